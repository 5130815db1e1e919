// The library's result codes in the tools' messages. The names and words
// are the header's (SrvResultName, SrvResultString), so that every tool
// and binding speaks of a code alike.
#ifndef MIRDAFLUX_TOOLS_COMMON_RESULT_NAMES_H_
#define MIRDAFLUX_TOOLS_COMMON_RESULT_NAMES_H_

#include <stdint.h>

#include <string>

namespace mirdaflux {

// The header's words followed by the code: "status B (-6)".
std::string SrvResultText(int32_t code);

// True for the two success codes.
inline bool SrvSucceeded(int32_t code) { return code == 0 || code == 1; }

}  // namespace mirdaflux

#endif  // MIRDAFLUX_TOOLS_COMMON_RESULT_NAMES_H_
