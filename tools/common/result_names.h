// Names of the library's result codes, for the tools' messages.
#ifndef MIRDAFLUX_TOOLS_COMMON_RESULT_NAMES_H_
#define MIRDAFLUX_TOOLS_COMMON_RESULT_NAMES_H_

#include <stdint.h>

#include <string>

namespace mirdaflux {

// A short lower-case name: "ok", "status a", "bad reply", "status B", ...;
// "unknown result" for a code the library does not return.
const char* SrvResultName(int32_t code);

// The name followed by the code: "status B (-6)".
std::string SrvResultText(int32_t code);

// True for the two success codes.
inline bool SrvSucceeded(int32_t code) { return code == 0 || code == 1; }

}  // namespace mirdaflux

#endif  // MIRDAFLUX_TOOLS_COMMON_RESULT_NAMES_H_
