# What `cmake --install` adds to the library's own rules (src/): the tools,
# the man pages, the licence, and the Debian packages that CPack makes of
# the three components runtime, dev and tools.

# Installed programs find the installed libraries through their run path.
# Where the build tree has the same layout, they carry that run path from
# the start (CMake pads a run path that it rewrites at install with an empty
# element, which means the current directory).
file(RELATIVE_PATH bin_to_lib ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
file(RELATIVE_PATH build_bin_to_lib ${CMAKE_RUNTIME_OUTPUT_DIRECTORY} ${CMAKE_LIBRARY_OUTPUT_DIRECTORY})
set(tools mirdaflux-client mirdaflux-sim)
set_target_properties(${tools} PROPERTIES INSTALL_RPATH "$ORIGIN/${bin_to_lib}")
if(bin_to_lib STREQUAL build_bin_to_lib)
  set_target_properties(${tools} PROPERTIES BUILD_WITH_INSTALL_RPATH ON)
endif()
install(TARGETS ${tools} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  COMPONENT tools)

# Section 3 goes with the header, the programs' pages with the programs.
file(GLOB man_pages CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/man/*.[1-8])
foreach(page IN LISTS man_pages)
  string(REGEX MATCH "[1-8]$" section ${page})
  if(section STREQUAL "3")
    set(component dev)
  else()
    set(component tools)
  endif()
  install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section} COMPONENT ${component})
endforeach()

# Every package carries the licence as its copyright file.
set(MIRDAFLUX_LICENSE MIT)
set(package_runtime libmirdaflux${MIRDAFLUX_SOVERSION})
set(package_dev libmirdaflux-dev)
set(package_tools mirdaflux-tools)
file(READ ${CMAKE_SOURCE_DIR}/LICENSE license_text)
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/copyright
  CONTENT "Mirdaflux\nLicense: ${MIRDAFLUX_LICENSE}\n\n${license_text}")
foreach(component runtime dev tools)
  install(FILES ${CMAKE_BINARY_DIR}/copyright
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package_${component}} COMPONENT ${component})
endforeach()

# A library installed into a directory that the dynamic linker searches is
# found at once, without a manual ldconfig. Package installs (DESTDIR) leave
# that to the package manager.
string(CONFIGURE [[
  set(libdir "@CMAKE_INSTALL_LIBDIR@")
  if(NOT IS_ABSOLUTE "${libdir}")
    set(libdir "${CMAKE_INSTALL_PREFIX}/${libdir}")
  endif()
  if("$ENV{DESTDIR}" STREQUAL "")
    find_program(ldconfig ldconfig PATHS /sbin /usr/sbin NO_CACHE)
    if(ldconfig)
      execute_process(COMMAND ${ldconfig} -v -N -X OUTPUT_VARIABLE searched ERROR_QUIET)
      string(FIND "\n${searched}" "\n${libdir}:" at)
      if(NOT at EQUAL -1)
        message(STATUS "Running ldconfig for ${libdir}")
        execute_process(COMMAND ${ldconfig})
      endif()
    endif()
  endif()
]] run_ldconfig @ONLY)
install(CODE "${run_ldconfig}" COMPONENT runtime)
