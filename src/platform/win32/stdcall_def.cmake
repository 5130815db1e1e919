# Writes the module-definition file that the MinGW linker and dlltool need for
# __stdcall exports. On i686 a __stdcall function's symbol is _Name@N, N the
# bytes of its arguments; every argument of the exported functions is 4 bytes
# (an integer or a pointer), so N is 4 times the argument count read from the
# function's declaration in `header`. Linked with --kill-at and given to
# dlltool -k, the names leave the DLL and enter the import library undecorated.
#
# mirdaflux_write_stdcall_def(<out> <library> <header> NAMES <names...>
#                             [ALIASES <second=entry>...])
# ALIASES makes each second name an export of its entry's address.
function(mirdaflux_write_stdcall_def out library header)
  cmake_parse_arguments(PARSE_ARGV 3 arg "" "" "NAMES;ALIASES")
  file(READ ${header} text)
  # Comments may mention names and parentheses; only declarations count.
  string(REGEX REPLACE "/\\*([^*]|\\*+[^*/])*\\*+/" "" text "${text}")
  string(REGEX REPLACE "//[^\n]*" "" text "${text}")

  set(entry_of "")
  foreach(pair IN LISTS arg_ALIASES)
    string(REPLACE "=" ";" pair "${pair}")
    list(GET pair 0 second)
    list(GET pair 1 entry)
    set(entry_of_${second} ${entry})
  endforeach()

  set(lines "")
  foreach(name IN LISTS arg_NAMES)
    set(entry ${name})
    if(DEFINED entry_of_${name})
      set(entry ${entry_of_${name}})
    endif()
    if(NOT text MATCHES "MIRDAFLUX_CALL[ \t\r\n]+${entry}[ \t\r\n]*\\(([^)]*)\\)")
      message(FATAL_ERROR "${entry} is not declared MIRDAFLUX_CALL in ${header}")
    endif()
    string(STRIP "${CMAKE_MATCH_1}" args)
    if(args STREQUAL "" OR args STREQUAL "void")
      set(count 0)
    else()
      string(REGEX REPLACE "[^,]" "" commas "${args}")
      string(LENGTH "${commas}" count)
      math(EXPR count "${count} + 1")
    endif()
    math(EXPR bytes "4 * ${count}")
    if(entry STREQUAL name)
      string(APPEND lines "    ${name}@${bytes}\n")
    else()
      string(APPEND lines "    ${name}@${bytes} = ${entry}@${bytes}\n")
    endif()
  endforeach()
  file(CONFIGURE OUTPUT ${out} CONTENT
    "; Generated from the export list: decorated __stdcall names.\nLIBRARY ${library}\nEXPORTS\n${lines}")
endfunction()
