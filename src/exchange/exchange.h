// Shared pieces of the framed and raw operations.
#ifndef MIRDAFLUX_EXCHANGE_EXCHANGE_H_
#define MIRDAFLUX_EXCHANGE_EXCHANGE_H_

#include <stddef.h>
#include <stdint.h>

#include <new>

#include "mirdaflux.h"
#include "platform/platform.h"
#include "ports/link.h"

namespace mirdaflux {

// Attempts of one transaction, and the pause after each failed one.
inline constexpr int kAttempts = 3;
inline constexpr uint32_t kRetryPauseMs = 100;

// One attempt: sends the request and reads exactly `reply_length` bytes.
// The result of CheckReply, or -5 when the send or the receive failed.
int32_t ExchangeFrame(SrvHandle h, const uint8_t* request, uint32_t request_length, uint8_t* reply,
                      uint32_t reply_length, uint32_t timeout_ms, bool with_station);

// Called by a thread that has just taken the port lock. When the lock was
// given back because its holder ended while holding it, sends EOT, waits
// until that holder's answer can no longer come (and the pause after it),
// then drops the input: none of it belongs to anyone. True in that case.
bool ClearLineAfterEndedHolder(platform::LockHandle lock, SrvHandle h, uint32_t timeout_ms);

// Called by a thread that has just taken the lock of `port` (its handle `h`
// here), before it puts anything on the line: the line's connection kept
// (KeepConnection) within `deadline`, the line cleared after a holder that
// ended or a connection made again, and with `drop_input` the waiting input
// dropped otherwise. SRV_OK, or SRV_E_LINE when there is no line to use.
int32_t ReadyLine(int32_t port, SrvHandle h, platform::LockHandle lock, uint32_t timeout_ms,
                  const CallDeadline& deadline, bool drop_input);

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
