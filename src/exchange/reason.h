// Words for the trace of exchanges: bytes in a printable form, and why a
// reply was refused. Pure functions; no input or output.
#ifndef MIRDAFLUX_EXCHANGE_REASON_H_
#define MIRDAFLUX_EXCHANGE_REASON_H_

#include <stddef.h>
#include <stdint.h>

namespace mirdaflux {

// Writes `bytes` in double quotes with C escapes for quote, backslash and
// every byte outside printable ASCII (\n, \r, \t, else \x and two upper-case
// hex digits): 01 30 35 02 is "\x0105\x02". At most `shown` bytes are
// written; a longer run ends in `..."`. The result is always terminated and
// cut to `size`; returns its length.
size_t PrintableBytes(const uint8_t* bytes, size_t count, size_t shown, char* out, size_t size);

// Why an attempt or a call failed: `kind` is one word, for programs that
// read the trace, and `text` says it for people. Of a reply:
//   "no-reply"    nothing came
//   "length"      another count of bytes than the reply's length came
//   "status"      an error status, or a byte that is no status
//   "checksum"    the checksum characters differ from the sum
// Of the line and the lock (exchange/trace.h):
//   "send", "receive"  the serial device layer failed, for all one can tell
//   "connection"  the network connection of the port is lost
//   "hangup"      the line's far end is gone
//   "lock"        the port lock was not obtained within the timeout
//   "closed"      the port was closed while the call waited for its lock
// A kind of null means nothing failed.
struct Reason {
  Reason() { text[0] = '\0'; }
  const char* kind = nullptr;
  char text[160];
};

// Explains a count of `received` bytes (and `more` that came after the
// receive, not asked for) against `expected_length` within `timeout_ms`:
// kind "no-reply" or "length".
void ExplainLength(Reason* r, uint32_t received, uint32_t expected_length, uint32_t more,
                   uint32_t timeout_ms);

// Explains CheckReply's verdict on a reply of `received` bytes (at most
// `expected_length`, the reply's length L) that came within `timeout_ms`,
// after which `more` bytes came that the receive did not ask for. A wrong
// count is told before a checksum that the missing or extra bytes spoil,
// but after the status, as CheckReply orders its checks.
Reason ExplainReply(const uint8_t* reply, uint32_t received, uint32_t expected_length,
                    bool with_station, uint32_t more, uint32_t timeout_ms);

}  // namespace mirdaflux

#endif  // MIRDAFLUX_EXCHANGE_REASON_H_
