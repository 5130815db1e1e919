// SrvOpen and SrvClose: the first process opens the device, every further
// process joins with a copy of a registered handle.
#include "device/sio.h"
#include "ports/ports.h"

namespace mirdaflux {
namespace {

constexpr int32_t kFixed9 = 9;
constexpr int32_t kFixed30000 = 30000;
constexpr int32_t kFixed2048 = 2048;

bool ValidSettings(int32_t port, int32_t baud, int32_t data_bits, int32_t parity,
                   int32_t stop_bits) {
  if (port < 1 || port > kPortCount) return false;
  switch (baud) {
    case 4800:
    case 9600:
    case 19200:
    case 38400:
    case 57600:
    case 115200:
      break;
    default:
      return false;
  }
  if (data_bits != 7 && data_bits != 8) return false;
  if (static_cast<uint32_t>(parity) > 2) return false;
  return stop_bits == 0 || stop_bits == 2;
}

// A copy of the first registered handle that can still be copied from its
// owner, or 0.
SrvHandle CopyRegisteredHandle(const uint32_t* handles, const uint32_t* owners) {
  for (uint32_t i = 0; i < kSlotsPerPort; ++i) {
    if (handles[i] == 0) continue;
    uint32_t copy = 0;
    if (platform::CopyHandleFromProcess(owners[i], handles[i], &copy)) return copy;
  }
  return 0;
}

void Register(uint32_t* handles, uint32_t* owners, SrvHandle h) {
  for (uint32_t i = 0; i < kSlotsPerPort; ++i) {
    if (handles[i] == 0) {
      handles[i] = h;
      owners[i] = platform::CurrentProcessId();
      return;
    }
  }
  // All slots taken: this process works but cannot be joined from.
}

// Frees this process's pair. A pair that names our process id but another
// handle is a stale one left by an ended process whose id we now carry, so
// the pair that matches both is preferred.
void Unregister(uint32_t* handles, uint32_t* owners, SrvHandle h) {
  const uint32_t pid = platform::CurrentProcessId();
  int32_t found = -1;
  for (uint32_t i = 0; i < kSlotsPerPort; ++i) {
    if (owners[i] != pid) continue;
    if (handles[i] == h) {
      found = static_cast<int32_t>(i);
      break;
    }
    if (found < 0) found = static_cast<int32_t>(i);
  }
  if (found >= 0) {
    handles[found] = 0;
    owners[found] = 0;
  }
}

struct Settings {
  int32_t baud;
  int32_t data_bits;
  int32_t parity;
  int32_t stop_bits;
  uint32_t timeout_ms;
};

bool ApplySettings(SrvHandle h, const Settings& s) {
  return SioSetState(h, s.baud, s.data_bits, s.parity, s.stop_bits, kFixed9) == 1 &&
         SioSetTimeouts(h, s.timeout_ms) == 1;
}

// The part of an open that runs under the port lock. On success `*h` is the
// port handle of this process.
int32_t OpenUnderLock(void* view, int32_t* counts, int32_t port, bool first_here, const Settings& s,
                      SrvHandle* h) {
  PortEntry& entry = Entry(port);
  PortLockGuard guard(entry.lock_handle.load(), platform::kInfinite);
  uint32_t* handles = HandleSlots(view, port);
  uint32_t* owners = OwnerSlots(view, port);
  int32_t& process_count = counts[port - 1];

  if (!first_here) {
    // Already open here: the new settings apply to the device all share.
    *h = entry.port_handle.load();
    if (!ApplySettings(*h, s)) return SRV_E_ARGUMENT;
  } else if (process_count == 0) {
    // Nobody has the port open: what the slots hold was left by processes
    // that ended without closing.
    for (uint32_t i = 0; i < kSlotsPerPort; ++i) handles[i] = owners[i] = 0;
    if (SioOpen(port, s.baud, s.data_bits, s.parity, s.stop_bits, kFixed9, s.timeout_ms,
                kFixed30000, kFixed2048, h) != 1 ||
        *h == 0) {
      return SRV_E_OPEN;
    }
    // The port becomes active: its counters start anew.
    platform::ClearPortCounters(platform::SharedPortCounters(port));
  } else {
    *h = CopyRegisteredHandle(handles, owners);
    if (*h == 0) return SRV_E_ARGUMENT;
    if (!ApplySettings(*h, s)) {
      platform::CloseCopiedHandle(*h);
      return SRV_E_ARGUMENT;
    }
  }

  if (first_here) {
    Register(handles, owners, *h);
    ++process_count;
    entry.port_handle.store(*h, std::memory_order_release);
  }
  ++entry.open_count;
  entry.timeout_ms.store(s.timeout_ms);
  return SRV_OK;
}

// The part of a close that runs under the port lock.
void CloseUnderLock(void* view, int32_t* counts, int32_t port, SrvHandle h) {
  PortEntry& entry = Entry(port);
  PortLockGuard guard(entry.lock_handle.load(), platform::kInfinite);
  if (entry.open_count == 1) {
    Unregister(HandleSlots(view, port), OwnerSlots(view, port), h);
    SioClose(h);
    entry.port_handle.store(0, std::memory_order_release);
    --counts[port - 1];
  }
  --entry.open_count;
}

}  // namespace
}  // namespace mirdaflux

using namespace mirdaflux;

extern "C" MIRDAFLUX_EXPORT int32_t MIRDAFLUX_CALL SrvOpen(int32_t port, int32_t baud,
                                                           int32_t data_bits, int32_t parity,
                                                           int32_t stop_bits, uint32_t timeout_ms,
                                                           SrvHandle* handle) {
  ProcessState& state = State();
  int32_t* counts = platform::ProcessCounts();
  if (state.region.view == nullptr || counts == nullptr) return SRV_E_OPEN;
  if (!ValidSettings(port, baud, data_bits, parity, stop_bits) || handle == nullptr) {
    return SRV_E_ARGUMENT;
  }

  PortEntry& entry = Entry(port);
  std::lock_guard<std::mutex> serial(entry.open_close);
  const bool first_here = entry.open_count == 0;
  if (first_here) {
    const platform::LockHandle lock = platform::CreatePortLock(port);
    if (lock == 0) return SRV_E_OPEN;
    entry.lock_handle.store(lock);
  }
  SrvHandle h = 0;
  const int32_t result =
      OpenUnderLock(state.region.view, counts, port, first_here,
                    Settings{baud, data_bits, parity, stop_bits, timeout_ms}, &h);
  if (result != SRV_OK) {
    if (first_here) CloseLockHandle(entry);
    return result;
  }
  *handle = h;
  return SRV_OK;
}

extern "C" MIRDAFLUX_EXPORT int32_t MIRDAFLUX_CALL SrvClose(SrvHandle h) {
  const int32_t port = LookupPort(h);
  if (port == 0) return SRV_E_HANDLE;
  PortEntry& entry = Entry(port);
  std::lock_guard<std::mutex> serial(entry.open_close);
  // Another thread may have closed the last open between the lookup and now.
  if (entry.open_count == 0 || entry.port_handle.load() != h) return SRV_E_HANDLE;
  CloseUnderLock(State().region.view, platform::ProcessCounts(), port, h);
  if (entry.open_count == 0) CloseLockHandle(entry);
  return SRV_OK;
}
