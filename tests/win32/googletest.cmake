# GoogleTest for the cross build, compiled from Debian's sources (package
# googletest) with the MinGW compiler. find_package(GTest) then finds these
# targets through the redirect below. Every test program also gets stdout and
# stderr in binary mode: in text mode they write "\r\n", and the test
# discovery of CMake would take the "\r" as part of each test's name.
set(MIRDAFLUX_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest sources for the cross build")
if(NOT EXISTS ${MIRDAFLUX_GTEST_SOURCE_DIR}/CMakeLists.txt)
  message(FATAL_ERROR "No GoogleTest sources in ${MIRDAFLUX_GTEST_SOURCE_DIR} (Debian package googletest)")
endif()

set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(${MIRDAFLUX_GTEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)

# GoogleTest's own build names its targets GTest::gtest, GTest::gtest_main,
# GTest::gmock and GTest::gmock_main; only those that a test links are built.
target_sources(gtest INTERFACE ${CMAKE_CURRENT_LIST_DIR}/binary_stdio.cpp)

file(WRITE ${CMAKE_FIND_PACKAGE_REDIRECTS_DIR}/gtest-config.cmake
  "# The GTest:: targets are built by this project.\n")
file(WRITE ${CMAKE_FIND_PACKAGE_REDIRECTS_DIR}/gtest-config-version.cmake
  "set(PACKAGE_VERSION 1.12)\nset(PACKAGE_VERSION_COMPATIBLE TRUE)\n")
