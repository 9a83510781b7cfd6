# The Debian package: `cpack -G DEB` in the build tree writes buslens_<version>_<arch>.deb of
# everything `cmake --install` installs, below /usr, its dependencies found by dpkg-shlibdeps
# (dist/debdepends.cmake; no maintainer scripts: nothing in it needs ldconfig).
set(BUSLENS_PACKAGE_MAINTAINER "Buslens developers <buslens@example.org>" CACHE STRING
    "Maintainer named in the Debian package")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME buslens)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Buslens developers")
set(CPACK_PACKAGE_CONTACT ${BUSLENS_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "viewer for USB 2.0 bus traces")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE ${BUSLENS_WEB_ADDRESS})
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/debdepends.cmake)
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Buslens captures USB 2.0 traffic through a capture library, keeps every raw
packet with its time stamp, and decodes it into packets, transactions,
transfers, standard requests and descriptors. It opens and saves .zemta
files, pcap and pcapng (link type 288).
.
The package holds the viewer, a stand-in capture library that plays a model
of a USB 2.0 bus, and the command-line tools buslens-dump, buslens-convert
and buslens-synth.")
include(CPack)
