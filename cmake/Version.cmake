# The project version is the one place a release changes: the configure
# step writes it into the files that carry it for those who never run CMake
# (the header's macros, the Python package's version and the soname it
# loads, mirdaflux(3)), so that a bump
# reaches all of them. A file is rewritten only when its version differs;
# the rewritten files are then committed with the bump.

# Replaces every match of `pattern` in `file` by `replacement` (both as for
# string(REGEX REPLACE)); fails the configure step if nothing matches.
function(mirdaflux_set_version file pattern replacement)
  file(READ ${file} content)
  if(NOT content MATCHES "${pattern}")
    message(FATAL_ERROR "${file}: no version line matching \"${pattern}\"")
  endif()
  string(REGEX REPLACE "${pattern}" "${replacement}" updated "${content}")
  if(NOT updated STREQUAL content)
    file(WRITE ${file} "${updated}")
    message(STATUS "${file}: version set to ${PROJECT_VERSION}")
  endif()
endfunction()

function(mirdaflux_sync_version source_dir)
  if(NOT PROJECT_VERSION MATCHES "^[0-9]+\\.[0-9]+\\.[0-9]+$")
    message(FATAL_ERROR "the project version \"${PROJECT_VERSION}\" needs three parts (1.2.3)")
  endif()
  set(header ${source_dir}/include/mirdaflux.h)
  foreach(part MAJOR MINOR PATCH)
    mirdaflux_set_version(${header} "#define MIRDAFLUX_VERSION_${part} [0-9]+"
                          "#define MIRDAFLUX_VERSION_${part} ${PROJECT_VERSION_${part}}")
  endforeach()
  mirdaflux_set_version(${header} "#define MIRDAFLUX_VERSION_STRING \"[0-9.]*\""
                        "#define MIRDAFLUX_VERSION_STRING \"${PROJECT_VERSION}\"")
  mirdaflux_set_version(${source_dir}/python/mirdaflux/_version.py "__version__ = \"[^\"]*\""
                        "__version__ = \"${PROJECT_VERSION}\"")
  mirdaflux_set_version(${source_dir}/python/mirdaflux/_library.py "SONAME = \"[^\"]*\""
                        "SONAME = \"libmirdaflux.so.${MIRDAFLUX_SOVERSION}\"")
  mirdaflux_set_version(${source_dir}/man/mirdaflux.3 "\"Mirdaflux [0-9.]+\""
                        "\"Mirdaflux ${PROJECT_VERSION}\"")
endfunction()
