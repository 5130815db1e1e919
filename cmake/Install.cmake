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
# They are installed compressed, as Debian's packages have them (man reads
# both); -n keeps the name and time out, so that builds are reproducible.
find_program(MIRDAFLUX_GZIP gzip REQUIRED)
file(GLOB man_pages CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/man/*.[1-8])
set(compressed_pages "")
foreach(page IN LISTS man_pages)
  string(REGEX MATCH "[1-8]$" section ${page})
  if(section STREQUAL "3")
    set(component dev)
  else()
    set(component tools)
  endif()
  get_filename_component(name ${page} NAME)
  set(compressed ${CMAKE_BINARY_DIR}/man/${name}.gz)
  add_custom_command(OUTPUT ${compressed}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
    COMMAND ${MIRDAFLUX_GZIP} -9 -n -c ${page} > ${compressed}
    DEPENDS ${page} VERBATIM)
  list(APPEND compressed_pages ${compressed})
  install(FILES ${compressed} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section} COMPONENT ${component})
endforeach()
add_custom_target(man_pages_compressed ALL DEPENDS ${compressed_pages})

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
        execute_process(COMMAND ${ldconfig} RESULT_VARIABLE failed ERROR_VARIABLE why)
        if(failed)
          # As a user who may write the folder but not the loader's cache
          # (Debian's group staff and /usr/local): programs would not find
          # the library until the cache is made anew.
          string(STRIP "${why}" why)
          message(WARNING "ldconfig failed (${why}): run 'sudo ldconfig' before programs "
                          "use the library in ${libdir}")
        endif()
      endif()
    endif()
  endif()
]] run_ldconfig @ONLY)
install(CODE "${run_ldconfig}" COMPONENT runtime)

# Debian packages: `cpack -G DEB` in a build tree configured with
# -DCMAKE_INSTALL_PREFIX=/usr gives libmirdaflux0, libmirdaflux-dev and
# mirdaflux-tools.
set(CPACK_PACKAGE_NAME mirdaflux)
set(CPACK_PACKAGE_VENDOR "The Mirdaflux developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Mirdaflux: shared serial ports and framed exchanges")
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_SOURCE_DIR}/LICENSE)
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_COMPONENTS_ALL runtime dev tools)
if(MIRDAFLUX_LINE_PLUGIN)
  list(APPEND CPACK_COMPONENTS_ALL line)
endif()
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "The Mirdaflux developers")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The tools' own libraries come from the runtime package, being built here.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_LIBRARY_OUTPUT_DIRECTORY})
# A shlibs file for the runtime package, whose scripts then run ldconfig;
# the trigger runs it too when the package goes in with others at once.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/debian-runtime/triggers CONTENT "activate-noawait ldconfig\n")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${CMAKE_BINARY_DIR}/debian-runtime/triggers)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Packages carry stripped programs and libraries.
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(exact_version "${PROJECT_VERSION}")

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${package_runtime})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
  "The library through which several processes share up to ten serial ports
and talk to devices over a framed ASCII protocol, with the stand-in serial
device library libKestrilon.so.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME ${package_dev})
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "${package_runtime} (= ${exact_version})")
set(CPACK_COMPONENT_DEV_DESCRIPTION
  "Development files: the header mirdaflux.h, the link library, mirdaflux.pc,
the CMake package (target mirdaflux::mirdaflux) and mirdaflux(3).")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME ${package_tools})
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "${package_runtime} (= ${exact_version})")
set(CPACK_COMPONENT_TOOLS_DESCRIPTION
  "The command-line client mirdaflux runs transactions, bursts and raw
transfers on a shared port and shows which processes use it; mirdaflux-sim
simulates a device on a pseudo-terminal.")
set(CPACK_DEBIAN_LINE_PACKAGE_NAME libmirdaflux-line0)
set(CPACK_DEBIAN_LINE_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_LINE_PACKAGE_DEPENDS "${package_runtime} (= ${exact_version})")
set(CPACK_COMPONENT_LINE_DESCRIPTION
  "The plug-in libmirdaflux-line.so.0, an etcd client, through which ports
with a MIRDAFLUX_LINE<N> setting share one line with other hosts.")
include(CPack)
