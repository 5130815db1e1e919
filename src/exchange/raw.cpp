// The port lock, raw transfers and the burst sequence. None of these takes
// the port lock on its own: callers bracket them with SrvLock and SrvUnlock.
#include <string.h>

#include "device/sio.h"
#include "exchange/exchange.h"
#include "exchange/frame.h"
#include "platform/platform.h"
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

}  // namespace

// The lock calls have no cancellation point of their own (the waits are
// futex and plain system calls); what SrvLock does after a takeover defers
// cancellation itself. So their fast paths stay a few atomic operations.
extern "C" MIRDAFLUX_EXPORT int32_t MIRDAFLUX_CALL SrvLock(SrvHandle h) {
  const int32_t port = LookupPort(h);
  if (port == 0) return SRV_E_HANDLE;
  PortEntry& entry = Entry(port);
  LockUse use(entry);
  if (use.lock() == 0) return SRV_E_HANDLE;
  const CallDeadline deadline(PortTimeout(port));
  if (!platform::WaitPortLock(use.lock(), PortTimeout(port))) return SRV_E_LINE;
  // Closed by another thread while this one waited: give the lock back.
  if (entry.port_handle.load() != h) {
    platform::ReleasePortLock(use.lock());
    return SRV_E_HANDLE;
  }
  // On the port's current connection, which is made again if it was lost;
  // taken over from a holder that ended (or on a connection made again),
  // the line is cleared: what is on it is no one's. Otherwise the caller
  // drives the line and nothing is dropped.
  if (ReadyLine(port, h, use.lock(), PortTimeout(port), deadline, false) != SRV_OK) {
    platform::ReleasePortLock(use.lock());
    return SRV_E_LINE;
  }
  return SRV_OK;
}

extern "C" MIRDAFLUX_EXPORT int32_t MIRDAFLUX_CALL SrvUnlock(SrvHandle h) {
  const int32_t port = LookupPort(h);
  if (port == 0) return SRV_E_HANDLE;
  LockUse use(Entry(port));
  if (use.lock() == 0) return SRV_E_HANDLE;
  platform::ReleasePortLock(use.lock());
  return SRV_OK;
}

extern "C" MIRDAFLUX_EXPORT int32_t MIRDAFLUX_CALL SrvSend(SrvHandle h, const uint8_t* buffer,
                                                           uint32_t length) {
  const CancellationDeferred deferred;
  const int32_t port = LookupPort(h);
  if (port == 0) return SRV_E_HANDLE;
  if (length > 0 && buffer == nullptr) return SRV_E_REQUEST;
  NoteAnswerDue(port);
  return SioSend(h, buffer, length, PortTimeout(port)) == 1 ? SRV_OK : SRV_E_LINE;
}

extern "C" MIRDAFLUX_EXPORT int32_t MIRDAFLUX_CALL SrvReceive(SrvHandle h, uint8_t* buffer,
                                                              uint32_t length, uint32_t* received) {
  const CancellationDeferred deferred;
  const int32_t port = LookupPort(h);
  if (port == 0) return SRV_E_HANDLE;
  if ((length > 0 && buffer == nullptr) || received == nullptr) return SRV_E_REQUEST;
  return SioReceive(h, buffer, length, received, PortTimeout(port)) == 1 ? SRV_OK : SRV_E_LINE;
}

extern "C" MIRDAFLUX_EXPORT int32_t MIRDAFLUX_CALL SrvBurstStart(SrvHandle h, const uint8_t* header,
                                                                 const uint8_t* prefix,
                                                                 const uint8_t* data,
                                                                 uint32_t length) {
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
  NoteAnswerDue(port);
  return SioSend(h, request.data(), size, PortTimeout(port)) == 1 ? SRV_OK : SRV_E_LINE;
}

extern "C" MIRDAFLUX_EXPORT int32_t MIRDAFLUX_CALL SrvBurstReceive(SrvHandle h, uint8_t* buffer,
                                                                   uint32_t length) {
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
  if (SioReceive(h, block.data(), size, &received, PortTimeout(port)) != 1) return SRV_E_LINE;
  if (received != size) return SRV_E_REPLY;
  if (length > 0) memcpy(buffer, block.data() + 1, length);
  return SRV_OK;
}

extern "C" MIRDAFLUX_EXPORT int32_t MIRDAFLUX_CALL SrvBurstStop(SrvHandle h) {
  const CancellationDeferred deferred;
  const int32_t port = LookupPort(h);
  if (port == 0) return SRV_E_HANDLE;
  // A line that failed (a lost connection, say) fails at once.
  if (SioSend(h, &kEot, 1, PortTimeout(port)) != 1) return SRV_E_LINE;
  // Blocks the device sent before it saw the EOT are still on their way;
  // after the pause that follows every EOT they are dropped, so that the
  // next burst or transaction does not take them for its own.
  platform::SleepMs(kRetryPauseMs);
  platform::DiscardInput(h);
  return SRV_OK;
}
