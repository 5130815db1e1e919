// The trace of exchanges that MIRDAFLUX_TRACE turns on: a line for every
// frame sent and received, for each failed attempt with its reason, and for
// each call's result, on the standard error stream or appended to a file.
// Off, it costs a relaxed load and a branch where a line could be written.
//
// Every line is "mirdaflux TIME pid PID port PORT FUNCTION..." (TIME in UTC,
// ISO 8601 with microseconds), and a call's last line is its result:
// "FUNCTION: CODE NAME[, what it did] [KIND] TEXT", the part from KIND on
// only when it failed (see Reason for the kinds).
#ifndef MIRDAFLUX_EXCHANGE_TRACE_H_
#define MIRDAFLUX_EXCHANGE_TRACE_H_

#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "exchange/reason.h"
#include "mirdaflux.h"
#include "platform/platform.h"

namespace mirdaflux::trace {

// True while lines have somewhere to go. A call decides once, at its start,
// whether it traces.
extern std::atomic<bool> active;
inline bool On() { return active.load(std::memory_order_relaxed); }

// Reads MIRDAFLUX_TRACE again, at every SrvOpen, and opens its destination
// when the value changed since (or the last try failed). A destination that
// cannot be opened leaves the trace off and no call fails for it.
void Configure();

// In the child of a fork: the lock that guards the destination is made
// anew; the destination, inherited, stays.
void AfterFork();

// At unload: the destination is closed, once no thread is writing to it.
void Stop();

// One line, built in place and written whole with Write.
class Line {
 public:
  // `port` 0 leaves the port out.
  Line(int32_t port, const char* function);
  Line(const Line&) = delete;
  Line& operator=(const Line&) = delete;

  Line& Add(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // `count` bytes in the printable form of PrintableBytes.
  Line& Bytes(const uint8_t* bytes, uint32_t count);
  // ": CODE NAME".
  Line& Result(int32_t code);
  // " [KIND] TEXT"; nothing when `reason.kind` is null.
  Line& Why(const Reason& reason);
  void Write();

 private:
  char text_[2048];
  size_t used_ = 0;
};

// Milliseconds since `start_us` on the monotonic clock.
double MsSince(uint64_t start_us);

// The reason for a failed send or receive (`kind` "send" or "receive"
// unless the line tells more) of `count` bytes on `handle`.
Reason LineFailure(SrvHandle handle, const char* what, uint32_t count, uint32_t timeout_ms);

// The reason for a lock that was not obtained within `timeout_ms`.
Reason LockTimeout(uint32_t timeout_ms);
// The lock was had, but the line stays quiet for an ended holder's answer
// past the caller's timeout.
Reason QuietLine(uint32_t timeout_ms);
// The port's network connection is lost and was not made again (or ended
// again at once) within `timeout_ms`.
Reason NoConnection(uint32_t timeout_ms);

// The line of a call that cleared the line after a holder that ended
// (SettleLineAfterEndedHolder): with `sent_eot` it took the lock over itself;
// without, an earlier holder whose timeout ended first left the line marked
// quiet, and this one waited out the rest.
void Takeover(int32_t port, const char* function, bool sent_eot);

}  // namespace mirdaflux::trace

#endif  // MIRDAFLUX_EXCHANGE_TRACE_H_
