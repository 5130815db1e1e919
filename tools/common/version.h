// The version the tools print for --version: the library's own.
#ifndef MIRDAFLUX_TOOLS_COMMON_VERSION_H_
#define MIRDAFLUX_TOOLS_COMMON_VERSION_H_

#include "mirdaflux.h"

namespace mirdaflux {

// The header names the library's version; the build's project version stands
// in for a header that does not.
#ifdef MIRDAFLUX_VERSION_STRING
inline const char* LibraryVersion() { return MIRDAFLUX_VERSION_STRING; }
#else
inline const char* LibraryVersion() { return MIRDAFLUX_PROJECT_VERSION; }
#endif

}  // namespace mirdaflux

#endif  // MIRDAFLUX_TOOLS_COMMON_VERSION_H_
