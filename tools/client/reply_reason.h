// Why a library call of the client failed, as the library's trace of
// exchanges tells it (MIRDAFLUX_TRACE, see mirdaflux(3)). Unless the user
// set the variable, the client points the trace at a file of its own in
// memory; a trace the user sends to a file is read there. Either is read
// from where it ended before the call, and the reason is the last result
// line of this process for the call's result code.
#ifndef MIRDAFLUX_TOOLS_CLIENT_REPLY_REASON_H_
#define MIRDAFLUX_TOOLS_CLIENT_REPLY_REASON_H_

#include <stdint.h>

#include <string>

namespace mirdaflux {

// Sets the trace up; before any thread starts and before the first SrvOpen.
void StartReasonTrace();

// Before each library call: what the trace holds so far is not its reason.
void MarkReasonTrace();

// The kind of a reason that a line shared with other hosts gave (etcd, the
// setting, the plug-in, the lease).
inline constexpr char kSharedLineKind[] = "shared line";

struct CallReason {
  std::string kind;  // one word: "length", "checksum", "lock", "connection", ...
  std::string text;  // for people: "10 bytes came, 5 expected"
};

// The reason of a call that has just returned `code`, when the trace has
// one.
bool LastReason(int32_t code, CallReason* reason);

// Of the reply that a transaction asked for, to say what -n means.
struct ReplyShape {
  uint32_t reply_length = 0;
  bool with_station = false;
};

// The result's words and code, "bad reply (-4)"; for -5 the reason tells
// a lock timeout, a lost connection or a line failure apart.
std::string FailureHead(int32_t code, const CallReason* reason);

// The failure in words: "bad reply (-4): 10 bytes came, 5 expected (-n 0:
// ...)", "lost connection (-5): ..."; without a reason "bad reply (-4)".
// `shape` may be null.
std::string FailureText(int32_t code, const CallReason* reason, const ReplyShape* shape);

// The line of the trace that is a result line of process `pid` for `code`
// gives its reason: false for any other line.
bool ParseResultLine(const std::string& line, uint32_t pid, int32_t code, CallReason* reason);

// A note of process `pid` on a line shared with other hosts ("... pid N
// port P line: WHAT: TEXT") gives TEXT: false for any other line.
bool ParseLineNote(const std::string& line, uint32_t pid, std::string* note);

}  // namespace mirdaflux

#endif  // MIRDAFLUX_TOOLS_CLIENT_REPLY_REASON_H_
