// The framed request/response transactions, with and without a station.
#include <string.h>

#include "device/sio.h"
#include "exchange/exchange.h"
#include "exchange/frame.h"
#include "platform/platform.h"
#include "ports/ports.h"

namespace mirdaflux {

bool ClearLineAfterEndedHolder(platform::LockHandle lock, SrvHandle h, uint32_t timeout_ms) {
  if (!platform::TakeEndedHolderMark(lock)) return false;
  const CancellationDeferred deferred;  // the lock is held from here
  // EOT resets the device and ends a burst that the holder left running.
  SioSend(h, &kEot, 1, timeout_ms);
  // The pause follows even when the holder's timeout has passed: it may have
  // ended in its own pause, and its answer may still come within it.
  platform::SleepMs(platform::AnswerStillDueMs(lock) + kRetryPauseMs);
  platform::DiscardInput(h);
  return true;
}

int32_t ReadyLine(int32_t port, SrvHandle h, platform::LockHandle lock, uint32_t timeout_ms,
                  const CallDeadline& deadline, bool drop_input) {
  if (KeepConnection(port, h, lock, deadline) != SRV_OK) return SRV_E_LINE;
  if (ClearLineAfterEndedHolder(lock, h, timeout_ms)) {
    // A connection made again may have ended during the clearing (a server
    // that takes connections and drops them): nothing is sent on it, so no
    // answer is due from it either.
    return NoteIfEnded(port, h) ? SRV_E_LINE : SRV_OK;
  }
  if (drop_input) platform::DiscardInput(h);
  return SRV_OK;
}

int32_t ExchangeFrame(SrvHandle h, const uint8_t* request, uint32_t request_length, uint8_t* reply,
                      uint32_t reply_length, uint32_t timeout_ms, bool with_station) {
  if (SioSend(h, request, request_length, timeout_ms) != 1) return SRV_E_LINE;
  uint32_t received = 0;
  if (SioReceive(h, reply, reply_length, &received, timeout_ms) != 1) return SRV_E_LINE;
  return CheckReply(reply, received, reply_length, with_station);
}

namespace {

bool Succeeded(int32_t result) { return result == SRV_OK || result == SRV_OK_LOWER; }

// The port's shared counters (platform.h): relaxed atomics, no system call.
void NoteLockWait(platform::PortCounters* c, uint64_t asked_us) {
  if (c == nullptr) return;
  const uint64_t waited = platform::MonotonicUs() - asked_us;
  uint64_t longest = c->longest_lock_wait_us.load(std::memory_order_relaxed);
  while (waited > longest && !c->longest_lock_wait_us.compare_exchange_weak(
                                 longest, waited, std::memory_order_relaxed)) {
  }
}

int32_t NoteTransaction(platform::PortCounters* c, int32_t result, int attempts) {
  if (c == nullptr) return result;
  c->transactions.fetch_add(1, std::memory_order_relaxed);
  if (result < 0 && result > -16) c->failures[-result].fetch_add(1, std::memory_order_relaxed);
  if (attempts > 1) c->retries.fetch_add(uint64_t(attempts - 1), std::memory_order_relaxed);
  return result;
}

// Both transactions; `station` is used only `with_station`.
int32_t Transact(SrvHandle h, bool with_station, const uint8_t* station, const uint8_t* header,
                 const uint8_t* prefix, const uint8_t* data, uint32_t length,
                 uint8_t* reply_station, uint8_t* reply, uint32_t reply_length) {
  const int32_t port = LookupPort(h);
  if (port == 0) return SRV_E_HANDLE;

  const uint32_t request_size = FrameLength(length, kRequestOverhead, with_station);
  const uint32_t reply_size = FrameLength(reply_length, kReplyOverhead, with_station);
  if (request_size == 0 || reply_size == 0) return SRV_E_REQUEST;
  if (header == nullptr || prefix == nullptr || (length > 0 && data == nullptr) ||
      (reply_length > 0 && reply == nullptr) ||
      (with_station && (station == nullptr || reply_station == nullptr))) {
    return SRV_E_REQUEST;
  }

  // One buffer: the request, then the reply, which every attempt overwrites.
  FrameBuffer buffer(uint64_t{request_size} + reply_size);
  if (!buffer.ok()) return SRV_E_REQUEST;
  uint8_t* request = buffer.data();
  uint8_t* response = request + request_size;
  BuildRequestFrame(with_station ? station : nullptr, header, prefix, data, length, request);

  PortEntry& entry = Entry(port);
  const uint32_t timeout_ms = entry.timeout_ms.load(std::memory_order_relaxed);
  int32_t result = SRV_E_LINE;
  platform::PortCounters* counters = platform::SharedPortCounters(port);
  int attempts = 0;
  {
    LockUse use(entry);
    if (use.lock() == 0) return SRV_E_HANDLE;
    const uint64_t asked_us = counters != nullptr ? platform::MonotonicUs() : 0;
    const CallDeadline deadline(timeout_ms);
    PortLockGuard guard(use.lock(), timeout_ms);
    NoteLockWait(counters, asked_us);
    if (!guard.held()) return NoteTransaction(counters, SRV_E_LINE, 0);
    // Closed by another thread while this one waited for the lock: the
    // handle may already name something else.
    if (entry.port_handle.load() != h) return NoteTransaction(counters, SRV_E_HANDLE, 0);
    // Bytes that arrived before a request went out are never its reply: a
    // late answer to an earlier request, the rest of an over-long reply or
    // burst, or what a holder that ended left behind. So the input is
    // dropped before every attempt. Each failed attempt is followed by EOT
    // and a pause, the last one too, and by one more drop, so that an answer
    // that came late during the pause is gone before anyone else gets the
    // line. A connection that has ended takes nothing more: the next call
    // makes it again.
    if (ReadyLine(port, h, use.lock(), timeout_ms, deadline, true) != SRV_OK) {
      return NoteTransaction(counters, SRV_E_LINE, 0);
    }
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
      ++attempts;
      platform::NoteAnswerDue(use.lock(), timeout_ms);
      result =
          ExchangeFrame(h, request, request_size, response, reply_size, timeout_ms, with_station);
      if (Succeeded(result) || NoteIfEnded(port, h)) break;
      SioSend(h, &kEot, 1, timeout_ms);
      platform::SleepMs(kRetryPauseMs);
      platform::DiscardInput(h);
    }
  }
  NoteTransaction(counters, result, attempts);
  if (!Succeeded(result)) return result;

  // Reply data follows the first byte, the station if any, and the status.
  const uint32_t data_at = with_station ? 3 : 2;
  if (with_station) *reply_station = response[1];
  if (reply_length > 0) memcpy(reply, response + data_at, reply_length);
  return result;
}

}  // namespace
}  // namespace mirdaflux

using namespace mirdaflux;

extern "C" MIRDAFLUX_EXPORT int32_t MIRDAFLUX_CALL
SrvSendReceive(SrvHandle h, const uint8_t* header, const uint8_t* prefix, const uint8_t* data,
               uint32_t length, uint8_t* reply, uint32_t reply_length) {
  const CancellationDeferred deferred;
  return Transact(h, false, nullptr, header, prefix, data, length, nullptr, reply, reply_length);
}

extern "C" MIRDAFLUX_EXPORT int32_t MIRDAFLUX_CALL
SrvSendReceiveStNo(SrvHandle h, const uint8_t* station, const uint8_t* header,
                   const uint8_t* prefix, const uint8_t* data, uint32_t length,
                   uint8_t* reply_station, uint8_t* reply, uint32_t reply_length) {
  const CancellationDeferred deferred;
  return Transact(h, true, station, header, prefix, data, length, reply_station, reply,
                  reply_length);
}
