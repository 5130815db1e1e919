# The development files of the installed library: mirdaflux.pc and the CMake
# package (mirdafluxConfig.cmake, its version file, the exported target
# mirdaflux::mirdaflux).
include(CMakePackageConfigHelpers)

set(mirdaflux_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/mirdaflux)
install(EXPORT mirdafluxTargets NAMESPACE mirdaflux:: DESTINATION ${mirdaflux_cmake_dir}
  COMPONENT dev)
# The soname stays libmirdaflux.so.0 for every 0.x release.
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/mirdafluxConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_SOURCE_DIR}/cmake/mirdafluxConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/mirdafluxConfigVersion.cmake
  DESTINATION ${mirdaflux_cmake_dir} COMPONENT dev)

# mirdaflux.pc is written when it is installed, so that its paths follow a
# prefix given to `cmake --install --prefix` as well as the configured one.
set(pc_template ${CMAKE_SOURCE_DIR}/cmake/mirdaflux.pc.in)
install(CODE "
  set(PROJECT_VERSION \"${PROJECT_VERSION}\")
  set(prefix \"\${CMAKE_INSTALL_PREFIX}\")
  foreach(pair \"libdir;${CMAKE_INSTALL_LIBDIR}\" \"includedir;${CMAKE_INSTALL_INCLUDEDIR}\")
    list(GET pair 0 name)
    list(GET pair 1 dir)
    if(IS_ABSOLUTE \"\${dir}\")
      set(\${name} \"\${dir}\")
    else()
      set(\${name} \"\\\${prefix}/\${dir}\")
    endif()
  endforeach()
  set(pc_dir \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig\")
  if(IS_ABSOLUTE \"${CMAKE_INSTALL_LIBDIR}\")
    set(pc_dir \"${CMAKE_INSTALL_LIBDIR}/pkgconfig\")
  endif()
  set(pc_file \"\$ENV{DESTDIR}\${pc_dir}/mirdaflux.pc\")
  message(STATUS \"Installing: \${pc_file}\")
  configure_file(\"${pc_template}\" \"\${pc_file}\" @ONLY)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${pc_file}\")
" COMPONENT dev)
