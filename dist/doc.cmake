# /usr/share/doc/buslens: the machine-readable copyright file (the project's licence setting and
# the licence the captures in tests/data/captures come with, their text taken from their LICENSE)
# and the changelog, compressed as Debian keeps it.
set(_captures_licence_file ${CMAKE_SOURCE_DIR}/tests/data/captures/LICENSE)
file(STRINGS ${_captures_licence_file} _copyright_lines REGEX "^Copyright ")
list(GET _copyright_lines 0 BUSLENS_CAPTURES_COPYRIGHT)
string(REGEX REPLACE "^Copyright (\\([cC]\\) )?" "" BUSLENS_CAPTURES_COPYRIGHT "${BUSLENS_CAPTURES_COPYRIGHT}")
# The licence's text below its title, each line indented by one blank, blank lines as " .".
file(STRINGS ${_captures_licence_file} _licence_lines)
set(BUSLENS_CAPTURES_LICENCE "")
set(_in_text OFF)
foreach(_line IN LISTS _licence_lines)
  if(_line MATCHES "^Redistribution")
    set(_in_text ON)
  endif()
  if(NOT _in_text)
    continue()
  endif()
  if(_line STREQUAL "")
    string(APPEND BUSLENS_CAPTURES_LICENCE " .\n")
  else()
    string(APPEND BUSLENS_CAPTURES_LICENCE " ${_line}\n")
  endif()
endforeach()
string(REGEX REPLACE "\n$" "" BUSLENS_CAPTURES_LICENCE "${BUSLENS_CAPTURES_LICENCE}")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_captures_licence_file})
configure_file(copyright.in copyright @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/copyright DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/buslens)

set(_changelog ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz)
add_custom_command(OUTPUT ${_changelog}
  COMMAND ${GZIP_EXECUTABLE} -9 -n -c ${CMAKE_CURRENT_SOURCE_DIR}/changelog > ${_changelog}
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/changelog
  VERBATIM)
add_custom_target(buslens_changelog ALL DEPENDS ${_changelog})
install(FILES ${_changelog} DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/buslens)
