# find_package(mirdaflux) gives the imported target mirdaflux::mirdaflux.
include("${CMAKE_CURRENT_LIST_DIR}/mirdafluxTargets.cmake")
