// The port lock, raw transfers and the burst sequence. None of these takes
// the port lock on its own: callers bracket them with SrvLock and SrvUnlock.
#include <stdio.h>
#include <string.h>

#include "device/sio.h"
#include "exchange/exchange.h"
#include "exchange/frame.h"
#include "exchange/reason.h"
#include "exchange/trace.h"
#include "platform/platform.h"
#include "ports/line_lock.h"
#include "ports/ports.h"

using namespace mirdaflux;

namespace {

uint32_t PortTimeout(int32_t port) {
  return Entry(port).timeout_ms.load(std::memory_order_relaxed);
}

// What the device sends next may come up to the port's timeout from now;
// kept for whoever takes the lock over should this process end meanwhile.
void NoteAnswerDue(int32_t port) {
  platform::NoteAnswerDue(Entry(port).lock_handle.load(), PortTimeout(port));
}

// The trace of a raw or burst call: what it sent or received, then its
// result, with the reason when it failed.
void TraceBytes(int32_t port, const char* function, const char* what, const uint8_t* bytes,
                uint32_t count) {
  trace::Line(port, function).Add(": %s ", what).Bytes(bytes, count).Write();
}

int32_t TraceResult(int32_t port, const char* function, int32_t result, uint64_t start_us,
                    const Reason& reason = Reason()) {
  trace::Line(port, function)
      .Result(result)
      .Add(", %.1f ms", trace::MsSince(start_us))
      .Why(reason)
      .Write();
  return result;
}

// What a receive of `length` bytes placed in `bytes`, `received` of them.
void TraceReceived(int32_t port, const char* function, const uint8_t* bytes, uint32_t received,
                   uint32_t length) {
  const uint32_t got = received < length ? received : length;
  char what[48];
  snprintf(what, sizeof what, "received %u of %u bytes", got, length);
  TraceBytes(port, function, what, bytes, got);
}

// A send of `count` bytes; its result, traced when `tracing`.
int32_t TracedSend(SrvHandle h, int32_t port, const char* function, bool tracing,
                   const uint8_t* bytes, uint32_t count) {
  const uint32_t timeout_ms = PortTimeout(port);
  const uint64_t start_us = tracing ? platform::MonotonicUs() : 0;
  const bool sent = SioSend(h, bytes, count, timeout_ms) == 1;
  if (!tracing) return sent ? SRV_OK : SRV_E_LINE;
  if (!sent) {
    return TraceResult(port, function, SRV_E_LINE, start_us,
                       trace::LineFailure(h, "send", count, timeout_ms));
  }
  char what[32];
  snprintf(what, sizeof what, "sent %u bytes", count);
  TraceBytes(port, function, what, bytes, count);
  return TraceResult(port, function, SRV_OK, start_us);
}

}  // namespace

// The lock calls have no cancellation point of their own (the waits are
// futex and plain system calls); what SrvLock does after a takeover defers
// cancellation itself. So their fast paths stay a few atomic operations.
extern "C" MIRDAFLUX_EXPORT int32_t MIRDAFLUX_CALL SrvLock(SrvHandle h) {
  const CallScope call;
  if (!call.admitted()) return SRV_E_HANDLE;
  const int32_t port = LookupPort(h);
  if (port == 0) return SRV_E_HANDLE;
  PortEntry& entry = Entry(port);
  LockUse use(entry);
  if (use.lock() == 0) return SRV_E_HANDLE;
  const uint32_t timeout_ms = PortTimeout(port);
  const bool tracing = trace::On();
  const uint64_t asked_us = platform::MonotonicUs();
  const CallDeadline deadline(asked_us, timeout_ms);
  LineWant want(port);
  const bool locked = platform::WaitPortLock(use.lock(), timeout_ms);
  want.Done();
  if (!locked) {
    if (tracing) TraceResult(port, "SrvLock", SRV_E_LINE, asked_us, trace::LockTimeout(timeout_ms));
    return SRV_E_LINE;
  }
  // Closed by another thread while this one waited: give the lock back.
  if (entry.port_handle.load() != h) {
    platform::ReleasePortLock(use.lock());
    return SRV_E_HANDLE;
  }
  // On the port's current connection, which is made again if it was lost;
  // taken over from a holder that ended (or on a connection made again),
  // the line is cleared: what is on it is no one's. Otherwise the caller
  // drives the line and nothing is dropped.
  LineAfterTakeover line = LineAfterTakeover::kUntouched;
  if (ReadyLine(port, h, use.lock(), timeout_ms, deadline, false, &line) != SRV_OK) {
    LineRelease(port, deadline);
    platform::ReleasePortLock(use.lock());
    if (line == LineAfterTakeover::kStillQuiet) WaitOutDeadline(deadline.EndUs());
    if (tracing) {
      TraceResult(port, "SrvLock", SRV_E_LINE, asked_us,
                  line == LineAfterTakeover::kStillQuiet ? trace::QuietLine(timeout_ms)
                                                         : trace::NoConnection(timeout_ms));
    }
    return SRV_E_LINE;
  }
  if (tracing) {
    if (line == LineAfterTakeover::kCleared || line == LineAfterTakeover::kWaitedOut) {
      trace::Takeover(port, "SrvLock", line == LineAfterTakeover::kCleared);
    }
    TraceResult(port, "SrvLock", SRV_OK, asked_us);
  }
  return SRV_OK;
}

extern "C" MIRDAFLUX_EXPORT int32_t MIRDAFLUX_CALL SrvUnlock(SrvHandle h) {
  const CallScope call;
  if (!call.admitted()) return SRV_E_HANDLE;
  const int32_t port = LookupPort(h);
  if (port == 0) return SRV_E_HANDLE;
  LockUse use(Entry(port));
  if (use.lock() == 0) return SRV_E_HANDLE;
  LineRelease(port, CallDeadline(PortTimeout(port)));
  platform::ReleasePortLock(use.lock());
  if (trace::On()) trace::Line(port, "SrvUnlock").Result(SRV_OK).Write();
  return SRV_OK;
}

extern "C" MIRDAFLUX_EXPORT int32_t MIRDAFLUX_CALL SrvSend(SrvHandle h, const uint8_t* buffer,
                                                           uint32_t length) {
  const CallScope call;
  if (!call.admitted()) return SRV_E_HANDLE;
  const CancellationDeferred deferred;
  const int32_t port = LookupPort(h);
  if (port == 0) return SRV_E_HANDLE;
  if (length > 0 && buffer == nullptr) return SRV_E_REQUEST;
  if (LineBeforeSend(port, CallDeadline(PortTimeout(port))) != SRV_OK) return SRV_E_LINE;
  NoteAnswerDue(port);
  return TracedSend(h, port, "SrvSend", trace::On(), buffer, length);
}

namespace {

// Bytes that came while this host may have lost the line are not shown:
// none is counted.
int32_t ReceivedOnHeldLine(int32_t port, uint32_t* received) {
  if (LineAfterReceive(port) == SRV_OK) return SRV_OK;
  *received = 0;
  return SRV_E_LINE;
}

}  // namespace

extern "C" MIRDAFLUX_EXPORT int32_t MIRDAFLUX_CALL SrvReceive(SrvHandle h, uint8_t* buffer,
                                                              uint32_t length, uint32_t* received) {
  const CallScope call;
  if (!call.admitted()) return SRV_E_HANDLE;
  const CancellationDeferred deferred;
  const int32_t port = LookupPort(h);
  if (port == 0) return SRV_E_HANDLE;
  if ((length > 0 && buffer == nullptr) || received == nullptr) return SRV_E_REQUEST;
  const uint32_t timeout_ms = PortTimeout(port);
  if (LineBeforeReceive(port, CallDeadline(timeout_ms)) != SRV_OK) return SRV_E_LINE;
  if (!trace::On()) {
    if (SioReceive(h, buffer, length, received, timeout_ms) != 1) return SRV_E_LINE;
    return ReceivedOnHeldLine(port, received);
  }
  const uint64_t start_us = platform::MonotonicUs();
  if (SioReceive(h, buffer, length, received, timeout_ms) != 1) {
    return TraceResult(port, "SrvReceive", SRV_E_LINE, start_us,
                       trace::LineFailure(h, "receive", length, timeout_ms));
  }
  TraceReceived(port, "SrvReceive", buffer, *received, length);
  return TraceResult(port, "SrvReceive", ReceivedOnHeldLine(port, received), start_us);
}

extern "C" MIRDAFLUX_EXPORT int32_t MIRDAFLUX_CALL SrvBurstStart(SrvHandle h, const uint8_t* header,
                                                                 const uint8_t* prefix,
                                                                 const uint8_t* data,
                                                                 uint32_t length) {
  const CallScope call;
  if (!call.admitted()) return SRV_E_HANDLE;
  const CancellationDeferred deferred;
  const int32_t port = LookupPort(h);
  if (port == 0) return SRV_E_HANDLE;
  const uint32_t size = FrameLength(length, kRequestOverhead, false);
  if (size == 0 || header == nullptr || prefix == nullptr || (length > 0 && data == nullptr)) {
    return SRV_E_REQUEST;
  }
  FrameBuffer request(size);
  if (!request.ok()) return SRV_E_REQUEST;
  BuildRequestFrame(nullptr, header, prefix, data, length, request.data());
  // Blocks read after this request must be its answer, not what was left.
  platform::DiscardInput(h);
  if (LineBeforeSend(port, CallDeadline(PortTimeout(port))) != SRV_OK) return SRV_E_LINE;
  NoteAnswerDue(port);
  return TracedSend(h, port, "SrvBurstStart", trace::On(), request.data(), size);
}

extern "C" MIRDAFLUX_EXPORT int32_t MIRDAFLUX_CALL SrvBurstReceive(SrvHandle h, uint8_t* buffer,
                                                                   uint32_t length) {
  const CallScope call;
  if (!call.admitted()) return SRV_E_HANDLE;
  const CancellationDeferred deferred;
  const int32_t port = LookupPort(h);
  if (port == 0) return SRV_E_HANDLE;
  // A block is one leading byte and the data.
  if (length == UINT32_MAX || (length > 0 && buffer == nullptr)) return SRV_E_REQUEST;
  const uint32_t size = length + 1;
  FrameBuffer block(size);
  if (!block.ok()) return SRV_E_REQUEST;
  uint32_t received = 0;
  NoteAnswerDue(port);  // the device goes on sending until EOT
  const uint32_t timeout_ms = PortTimeout(port);
  const bool tracing = trace::On();
  const uint64_t start_us = tracing ? platform::MonotonicUs() : 0;
  if (LineBeforeReceive(port, CallDeadline(timeout_ms)) != SRV_OK) return SRV_E_LINE;
  if (SioReceive(h, block.data(), size, &received, timeout_ms) != 1) {
    if (!tracing) return SRV_E_LINE;
    return TraceResult(port, "SrvBurstReceive", SRV_E_LINE, start_us,
                       trace::LineFailure(h, "receive", size, timeout_ms));
  }
  if (LineAfterReceive(port) != SRV_OK) {
    return tracing ? TraceResult(port, "SrvBurstReceive", SRV_E_LINE, start_us) : SRV_E_LINE;
  }
  if (tracing) TraceReceived(port, "SrvBurstReceive", block.data(), received, size);
  if (received != size) {
    if (!tracing) return SRV_E_REPLY;
    // A block has no status or checksum: only its count can be wrong.
    Reason reason;
    ExplainLength(&reason, received, size, 0, timeout_ms);
    return TraceResult(port, "SrvBurstReceive", SRV_E_REPLY, start_us, reason);
  }
  if (length > 0) memcpy(buffer, block.data() + 1, length);
  if (tracing) TraceResult(port, "SrvBurstReceive", SRV_OK, start_us);
  return SRV_OK;
}

extern "C" MIRDAFLUX_EXPORT int32_t MIRDAFLUX_CALL SrvBurstStop(SrvHandle h) {
  const CallScope call;
  if (!call.admitted()) return SRV_E_HANDLE;
  const CancellationDeferred deferred;
  const int32_t port = LookupPort(h);
  if (port == 0) return SRV_E_HANDLE;
  // A line that failed (a lost connection, say) fails at once.
  const uint32_t timeout_ms = PortTimeout(port);
  const bool tracing = trace::On();
  const uint64_t start_us = tracing ? platform::MonotonicUs() : 0;
  if (LineBeforeSend(port, CallDeadline(timeout_ms)) != SRV_OK) return SRV_E_LINE;
  if (SioSend(h, &kEot, 1, timeout_ms) != 1) {
    if (!tracing) return SRV_E_LINE;
    return TraceResult(port, "SrvBurstStop", SRV_E_LINE, start_us,
                       trace::LineFailure(h, "send", 1, timeout_ms));
  }
  // Blocks the device sent before it saw the EOT are still on their way;
  // after the pause that follows every EOT they are dropped, so that the
  // next burst or transaction does not take them for its own.
  platform::SleepMs(kRetryPauseMs);
  platform::DiscardInput(h);
  if (tracing) TraceResult(port, "SrvBurstStop", SRV_OK, start_us);
  return SRV_OK;
}
