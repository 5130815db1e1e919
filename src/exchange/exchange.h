// Shared pieces of the framed and raw operations.
#ifndef MIRDAFLUX_EXCHANGE_EXCHANGE_H_
#define MIRDAFLUX_EXCHANGE_EXCHANGE_H_

#include <stddef.h>
#include <stdint.h>

#include <new>

#include "exchange/reason.h"
#include "mirdaflux.h"
#include "platform/platform.h"
#include "ports/link.h"

namespace mirdaflux {

// Attempts of one transaction, and the pause after each failed one.
inline constexpr int kAttempts = 3;
inline constexpr uint32_t kRetryPauseMs = 100;

// What one attempt of a traced transaction did, for the lines that follow
// it (exchange/trace.h).
struct AttemptTrace {
  int32_t port = 0;
  const char* function = nullptr;
  int attempt = 0;
  uint32_t received = 0;  // what the receive stored, when it succeeded
  Reason reason;          // of a failed send or receive
};

// One attempt: sends the request and reads exactly `reply_length` bytes.
// The result of CheckReply, or -5 when the send or the receive failed. With
// `trace`, the frames sent and received go to the trace and the attempt is
// recorded there.
int32_t ExchangeFrame(SrvHandle h, const uint8_t* request, uint32_t request_length, uint8_t* reply,
                      uint32_t reply_length, uint32_t timeout_ms, bool with_station,
                      AttemptTrace* trace = nullptr);

enum class LineAfterTakeover {
  kUntouched,   // no holder ended: the line is as the last holder left it
  kCleared,     // this holder sent EOT, waited the line out and dropped its input
  kWaitedOut,   // an earlier holder left it marked quiet: waited out, input dropped
  kStillQuiet,  // it must stay quiet beyond the caller's deadline
};

// Called by a thread that has just taken the port lock. When the lock was
// given back because its holder ended while holding it, sends EOT and marks
// the line quiet until that holder's answer can no longer come (and the
// pause after it). While the line is marked, the holder waits that out and
// drops the input, none of which belongs to anyone; but when the quiet
// lasts beyond `deadline_us` it waits for nothing and the mark stays, for
// the holders after it.
LineAfterTakeover SettleLineAfterEndedHolder(platform::LockHandle lock, SrvHandle h,
                                             uint32_t timeout_ms, uint64_t deadline_us);

// For a caller that got kStillQuiet and has given the lock back: sleeps
// until its deadline, at which it fails as a lock wait that timed out does.
void WaitOutDeadline(uint64_t deadline_us);

// Called by a thread that has just taken the lock of `port` (its handle `h`
// here), before it puts anything on the line: the line's connection kept
// (KeepConnection) within `deadline`, the line settled after a holder that
// ended or a connection made again (SettleLineAfterEndedHolder, whose
// verdict goes to `line`), and with `drop_input` the waiting input dropped
// otherwise. SRV_OK, or SRV_E_LINE when there is no line to use: no
// connection, one that ended during the clearing, or a line that must stay
// quiet beyond the deadline (`line` kStillQuiet: the caller gives the lock
// back and waits out its deadline).
int32_t ReadyLine(int32_t port, SrvHandle h, platform::LockHandle lock, uint32_t timeout_ms,
                  const CallDeadline& deadline, bool drop_input, LineAfterTakeover* line);

// Room for a frame for the length of one call: on the stack for frames of
// ordinary size, from the heap beyond. ok() is false when the heap refused.
class FrameBuffer {
 public:
  // Where size_t is 32 bits, a size beyond it is refused rather than cut.
  explicit FrameBuffer(uint64_t size)
      : heap_(size > sizeof(local_) && size <= SIZE_MAX ? new (std::nothrow)
                                                              uint8_t[static_cast<size_t>(size)]
                                                        : nullptr),
        data_(size > sizeof(local_) ? heap_ : local_) {}
  ~FrameBuffer() { delete[] heap_; }
  FrameBuffer(const FrameBuffer&) = delete;
  FrameBuffer& operator=(const FrameBuffer&) = delete;

  bool ok() const { return data_ != nullptr; }
  uint8_t* data() { return data_; }

 private:
  uint8_t local_[512];
  uint8_t* heap_;
  uint8_t* data_;
};

}  // namespace mirdaflux

#endif  // MIRDAFLUX_EXCHANGE_EXCHANGE_H_
