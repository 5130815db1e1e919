// The status view as the user sees it: the ports in use, their processes,
// lock and counters, as text or as one JSON document.
#ifndef MIRDAFLUX_TOOLS_CLIENT_STATUS_VIEW_H_
#define MIRDAFLUX_TOOLS_CLIENT_STATUS_VIEW_H_

#include <string>

#include "options.h"

namespace mirdaflux {

// The whole view, as text or (--json) as one JSON document on one line;
// false with a message on stderr when the state cannot be read in full
// (what could be read is in `out` then, or nothing).
bool StatusView(const char* command, const Args& args, std::string* out);

}  // namespace mirdaflux

#endif  // MIRDAFLUX_TOOLS_CLIENT_STATUS_VIEW_H_
