// What etcd says of a line that several hosts share: the host that holds it
// and those in line after it, asked through the library's line plug-in
// (libmirdaflux-line.so.0, beside the library), as the library itself asks.
#ifndef MIRDAFLUX_TOOLS_COMMON_LINE_QUERY_H_
#define MIRDAFLUX_TOOLS_COMMON_LINE_QUERY_H_

#include <stdint.h>

#include <string>
#include <vector>

namespace mirdaflux {

struct LineInLine {
  std::string holder;                // "" when no host is in line
  std::vector<std::string> waiting;  // in the order they get the line
};

// Of the line `setting` (etcd://HOST:PORT[,HOST:PORT...]/NAME), within
// `timeout_ms`. False with the reason in `*error` when the plug-in cannot
// be loaded or etcd did not answer.
bool AskLine(const std::string& setting, uint32_t timeout_ms, LineInLine* line, std::string* error);

}  // namespace mirdaflux

#endif  // MIRDAFLUX_TOOLS_COMMON_LINE_QUERY_H_
