// Ports whose device is a connection to a server (a line on a serial device
// server): a connection that was lost is made again by the next call that
// needs the line, and every process that shares the port moves over to it.
//
// The processes share one connection, as they share a terminal: each holds a
// copy of the same socket. Its record (platform::PortLink) says which
// generation is current and whether it is lost. Everything here runs under
// the port lock:
//
// - A call finds the current connection lost (it ended under this call or an
//   earlier one). After the back-off (kFirstRetryMs from the loss, doubled
//   after each attempt that makes no connection, up to kLongestRetryMs) and
//   within the call's own timeout, it opens a new connection with the line's
//   settings through the serial device library, keeps it only if it reaches
//   the server the port was opened on, puts it in the place of its own
//   handle (the number, which is the caller's key to the port, stays) and
//   makes it the next generation. The line may still carry the answer to a
//   request sent before the loss, so the lock is marked as after a holder
//   that ended: the call sends EOT, waits until that answer can no longer
//   come and the pause after it, and drops the input, before anything of its
//   own goes out.
// - A process whose handle is on an older generation takes a copy of the
//   current one from a process that has it (the copy rules and identity
//   check of a join) and puts it in the place of its handle, before it uses
//   the line. When no live process has the current one (the one that made it
//   has closed the port since), it makes the connection again itself.
// - A connection that ends within kLongestRetryMs of being made counts as an
//   attempt that failed, so a server that takes connections and drops them
//   at once is not asked more often than one that is down.
#ifndef MIRDAFLUX_PORTS_LINK_H_
#define MIRDAFLUX_PORTS_LINK_H_

#include <stdint.h>

#include "mirdaflux.h"
#include "platform/platform.h"

namespace mirdaflux {

inline constexpr uint32_t kFirstRetryMs = 100;
inline constexpr uint32_t kLongestRetryMs = 3200;

// When a call must give up waiting (for the lock, a connection, a quiet
// line): its timeout from when it began; no end for kInfinite.
inline constexpr uint64_t kNoDeadline = UINT64_MAX;
class CallDeadline {
 public:
  explicit CallDeadline(uint32_t timeout_ms) : CallDeadline(platform::MonotonicUs(), timeout_ms) {}
  // From `started_us` (platform::MonotonicUs).
  CallDeadline(uint64_t started_us, uint32_t timeout_ms)
      : end_us_(timeout_ms == platform::kInfinite ? kNoDeadline
                                                  : started_us + uint64_t{timeout_ms} * 1000) {}

  // Milliseconds left (0 once passed), kInfinite without an end.
  uint32_t LeftMs() const {
    if (end_us_ == kNoDeadline) return platform::kInfinite;
    const uint64_t now = platform::MonotonicUs();
    return now >= end_us_ ? 0 : static_cast<uint32_t>((end_us_ - now) / 1000);
  }

  // The end in platform::MonotonicUs; kNoDeadline without one.
  uint64_t EndUs() const { return end_us_; }

 private:
  uint64_t end_us_;
};

struct LineSettings {
  int32_t baud;
  int32_t data_bits;
  int32_t parity;
  int32_t stop_bits;
};

// By the open that opened the port's device `h` while no process had the
// port open: whether it is a connection, and its record starts anew (the
// open notes the line's settings once it has succeeded).
void StartLink(int32_t port, SrvHandle h);

// By an open that set the line of `port` to `s` (a join, or a further open
// in a process): the settings a connection made again gets.
void NoteLineSettings(int32_t port, const LineSettings& s);

// By an open that registered `h` as this process's handle of `port`: it is
// on the current connection.
void NoteOnCurrent(int32_t port, SrvHandle h);

// Before a call puts anything on the line of `port`, through this process's
// handle `h`: moves `h` over to the current connection, or makes a lost one
// again once the back-off allows and within `deadline`; then, when the
// connection is found ended although nobody has noticed yet, notes the loss
// and makes it again. SRV_OK when `h` is on a connection that has not ended
// (or the port's device is no connection); SRV_E_LINE otherwise.
int32_t KeepConnection(int32_t port, SrvHandle h, platform::LockHandle lock,
                       const CallDeadline& deadline);

// After a call on the line failed: true, with the loss noted, when the
// connection behind `h` has ended; nothing more should go on it.
bool NoteIfEnded(int32_t port, SrvHandle h);

// For an open that joins `port` while other processes have it open, when
// the port's device is a connection: a copy of the current connection in
// `*h` (SRV_OK, `*opened` false), or, when it is lost or no live process has
// it, a connection made anew with the joiner's settings `s` within
// `deadline` (SRV_OK, `*opened` true). SRV_E_ARGUMENT when a live process
// has it but no copy could be taken; SRV_E_OPEN when no connection could be
// made.
int32_t JoinConnection(int32_t port, const LineSettings& s, platform::LockHandle lock,
                       const CallDeadline& deadline, SrvHandle* h, bool* opened);

// Whether `port`'s device is a connection, as its latest first open found.
bool IsConnectionPort(int32_t port);

}  // namespace mirdaflux

#endif  // MIRDAFLUX_PORTS_LINK_H_
