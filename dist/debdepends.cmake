# Run by cpack after it has staged the package's files: the Debian package's Depends, found by
# dpkg-shlibdeps from the libraries the programs and the capture library link. CPack's own
# dependency search is off because it also makes postinst and postrm call ldconfig for any
# library below /usr/lib, the private capture library in /usr/lib/buslens included, which the
# dynamic linker never looks up there.
file(GLOB_RECURSE _staged LIST_DIRECTORIES false "${CPACK_TEMPORARY_DIRECTORY}/usr/bin/*"
     "${CPACK_TEMPORARY_DIRECTORY}/usr/lib/*.so*")
set(_args)
foreach(_f IN LISTS _staged)
  list(APPEND _args "-e${_f}")
endforeach()
if(NOT _args)
  message(FATAL_ERROR "debdepends: no program or library staged in ${CPACK_TEMPORARY_DIRECTORY}")
endif()
# dpkg-shlibdeps reads a debian/control in its working folder; an empty one does.
set(_work "${CPACK_TOPLEVEL_DIRECTORY}/shlibdeps")
file(REMOVE_RECURSE "${_work}")
file(WRITE "${_work}/debian/control" "")
execute_process(COMMAND dpkg-shlibdeps -O ${_args}
                WORKING_DIRECTORY "${_work}"
                RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_VARIABLE _err)
if(NOT _rc EQUAL 0 OR NOT _out MATCHES "shlibs:Depends=")
  message(FATAL_ERROR "debdepends: dpkg-shlibdeps failed (${_rc}): ${_err}")
endif()
string(REGEX REPLACE ".*shlibs:Depends=([^\n]*).*" "\\1" CPACK_DEBIAN_PACKAGE_DEPENDS "${_out}")
message(STATUS "Depends: ${CPACK_DEBIAN_PACKAGE_DEPENDS}")
