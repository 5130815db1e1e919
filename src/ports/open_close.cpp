// SrvOpen and SrvClose: the first process opens the device, every further
// process joins with a copy of a registered handle.
#include "device/sio.h"
#include "exchange/trace.h"
#include "ports/line_lock.h"
#include "ports/link.h"
#include "ports/ports.h"

namespace mirdaflux {
namespace {

bool ValidSettings(int32_t port, int32_t baud, int32_t data_bits, int32_t parity,
                   int32_t stop_bits) {
  if (port < 1 || port > kPortCount) return false;
  if (!layout::IsBaudRate(baud)) return false;
  if (data_bits != 7 && data_bits != 8) return false;
  if (static_cast<uint32_t>(parity) > 2) return false;
  return stop_bits == 0 || stop_bits == 2;
}

// What the processes that share `port` have in common: the port's slot
// pairs in the region, the marks and slotless entries beside them, and the
// process count. Changed only under the port lock.
struct Shared {
  uint32_t* handles;
  uint32_t* owners;
  layout::PortUsers* users;
  int32_t* count;

  Shared(void* view, int32_t* counts, int32_t port)
      : handles(HandleSlots(view, port)),
        owners(OwnerSlots(view, port)),
        users(platform::SharedPortUsers(port)),
        count(&counts[port - 1]) {}

  // One for each process that has registered, with a pair or without; at
  // most 512, so it cannot overflow whatever the count held before.
  void Recount() const {
    int32_t n = 0;
    for (uint32_t i = 0; i < kSlotsPerPort; ++i) n += handles[i] != 0;
    for (uint32_t k = 0; k < layout::kSlotlessPerPort; ++k) n += users->slotless_marks[k] != 0;
    *count = n;
  }

  void ClearPair(uint32_t i) const { handles[i] = owners[i] = users->slot_marks[i] = 0; }
  void ClearSlotless(uint32_t k) const { users->slotless_pids[k] = users->slotless_marks[k] = 0; }

  // Drops what processes that have ended (killed, or gone without closing)
  // left registered, so that only live processes count and can be copied
  // from.
  void Sweep() const {
    for (uint32_t i = 0; i < kSlotsPerPort; ++i) {
      if ((handles[i] != 0 || owners[i] != 0 || users->slot_marks[i] != 0) &&
          !platform::ProcessLives(owners[i], users->slot_marks[i])) {
        ClearPair(i);
      }
    }
    for (uint32_t k = 0; k < layout::kSlotlessPerPort; ++k) {
      if (users->slotless_marks[k] != 0 &&
          !platform::ProcessLives(users->slotless_pids[k], users->slotless_marks[k])) {
        ClearSlotless(k);
      }
    }
    Recount();
  }

  void ClearAll() const {
    for (uint32_t i = 0; i < kSlotsPerPort; ++i) ClearPair(i);
    for (uint32_t k = 0; k < layout::kSlotlessPerPort; ++k) ClearSlotless(k);
  }

  // A copy of the first registered handle that can still be copied from its
  // owner, or 0.
  SrvHandle CopyRegistered(int32_t port) const {
    for (uint32_t i = 0; i < kSlotsPerPort; ++i) {
      if (handles[i] == 0) continue;
      uint32_t copy = 0;
      if (platform::CopyHandleFromProcess(port, owners[i], users->slot_marks[i], handles[i],
                                          &copy)) {
        return copy;
      }
    }
    return 0;
  }

  // This process takes a free pair for `h`, or, with every pair taken, an
  // entry without one: it then works but cannot be joined from. False when
  // both are full.
  bool Register(SrvHandle h) const {
    const uint32_t pid = platform::CurrentProcessId(), mark = platform::ProcessMark();
    for (uint32_t i = 0; i < kSlotsPerPort; ++i) {
      if (handles[i] == 0) {
        handles[i] = h;
        owners[i] = pid;
        users->slot_marks[i] = mark;
        return true;
      }
    }
    for (uint32_t k = 0; k < layout::kSlotlessPerPort; ++k) {
      if (users->slotless_marks[k] == 0) {
        users->slotless_pids[k] = pid;
        users->slotless_marks[k] = mark;
        return true;
      }
    }
    return false;
  }

  // Frees this process's pair or entry, found by its mark, which no other
  // process has (not even one that came to have our id).
  void Unregister(SrvHandle h) const {
    const uint32_t mark = platform::ProcessMark();
    for (uint32_t i = 0; i < kSlotsPerPort; ++i) {
      if (users->slot_marks[i] == mark && handles[i] == h) {
        ClearPair(i);
        return;
      }
    }
    for (uint32_t k = 0; k < layout::kSlotlessPerPort; ++k) {
      if (users->slotless_marks[k] == mark) {
        ClearSlotless(k);
        return;
      }
    }
  }
};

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
int32_t OpenUnderLock(const Shared& shared, int32_t port, bool first_here, const Settings& s,
                      SrvHandle* h) {
  PortEntry& entry = Entry(port);
  PortLockGuard guard(entry.lock_handle.load(), platform::kInfinite);
  // A wait without a limit ends only with the lock, unless the system
  // failed it; the shared state is then left alone.
  if (!guard.held()) return SRV_E_OPEN;

  const LineSettings line = {s.baud, s.data_bits, s.parity, s.stop_bits};
  if (!first_here) {
    // Already open here: the new settings apply to the device all share,
    // on the current connection if the device is one.
    *h = entry.port_handle.load();
    KeepConnection(port, *h, entry.lock_handle.load(), CallDeadline(s.timeout_ms));
    if (!ApplySettings(*h, s)) return SRV_E_ARGUMENT;
    NoteLineSettings(port, line);
    ++entry.open_count;
    entry.timeout_ms.store(s.timeout_ms);
    return SRV_OK;
  }

  shared.Sweep();
  if (LineAgree(port, *shared.count == 0) != SRV_OK) return SRV_E_OPEN;
  // From the device's open or the copy to the table entry, or to the close
  // of a handle that is not kept.
  const HandleChange change;
  bool opened_device = false;
  if (*shared.count == 0) {
    // Nobody alive has the port open: the device is opened anew.
    shared.ClearAll();
    if (SioOpen(port, s.baud, s.data_bits, s.parity, s.stop_bits, kFixed9, s.timeout_ms,
                kFixed30000, kFixed2048, h) != 1 ||
        *h == 0) {
      return SRV_E_OPEN;
    }
    if (!platform::RecordPortDevice(port, *h)) {
      SioClose(*h);
      return SRV_E_OPEN;
    }
    opened_device = true;
    // The port becomes active: its counters start anew.
    platform::ClearPortCounters(platform::SharedPortCounters(port));
    StartLink(port, *h);
  } else if (IsConnectionPort(port)) {
    // A copy of the current connection, or, while it is lost, one made anew.
    const int32_t joined = JoinConnection(port, line, entry.lock_handle.load(),
                                          CallDeadline(s.timeout_ms), h, &opened_device);
    if (joined != SRV_OK) return joined;
    if (!opened_device && !ApplySettings(*h, s)) {
      platform::CloseCopiedHandle(*h);
      return SRV_E_ARGUMENT;
    }
  } else {
    *h = shared.CopyRegistered(port);
    if (*h == 0) return SRV_E_ARGUMENT;
    if (!ApplySettings(*h, s)) {
      platform::CloseCopiedHandle(*h);
      return SRV_E_ARGUMENT;
    }
  }
  if (!shared.Register(*h)) {
    // As many processes as can be told apart have the port open.
    if (opened_device) {
      SioClose(*h);
    } else {
      platform::CloseCopiedHandle(*h);
    }
    return SRV_E_ARGUMENT;
  }
  shared.Recount();
  NoteLineSettings(port, line);
  NoteOnCurrent(port, *h);
  entry.port_handle.store(*h, std::memory_order_release);
  ++entry.open_count;
  entry.timeout_ms.store(s.timeout_ms);
  return SRV_OK;
}

// The part of a close that runs under the port lock.
void CloseUnderLock(const Shared& shared, int32_t port, SrvHandle h) {
  PortEntry& entry = Entry(port);
  PortLockGuard guard(entry.lock_handle.load(), platform::kInfinite);
  if (entry.open_count == 1) {
    // Should the system fail the wait, the shared state is left alone; the
    // pair is cleared by the sweep once this process has ended.
    if (guard.held()) {
      shared.Unregister(h);
      shared.Recount();
    }
    // Gone from the table before the descriptor is, so that the number is
    // never closed twice; no fork comes between the two.
    const HandleChange change;
    entry.port_handle.store(0, std::memory_order_release);
    SioClose(h);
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
  const CallScope call;
  if (!call.admitted()) return SRV_E_OPEN;
  const CancellationDeferred deferred;
  trace::Configure();
  ProcessState& state = State();
  int32_t* counts = platform::ProcessCounts();
  if (state.region.view == nullptr || counts == nullptr || platform::ProcessMark() == 0) {
    return SRV_E_OPEN;
  }
  if (!ValidSettings(port, baud, data_bits, parity, stop_bits) || handle == nullptr) {
    return SRV_E_ARGUMENT;
  }

  PortEntry& entry = Entry(port);
  std::lock_guard<std::mutex> serial(entry.open_close);
  // A line shared with other hosts: etcd must answer before anything opens.
  if (LineOpen(port, timeout_ms) != SRV_OK) return SRV_E_OPEN;
  const bool first_here = entry.open_count == 0;
  if (first_here) {
    const platform::LockHandle lock = platform::CreatePortLock(port);
    if (lock == 0) {
      LineClose(port);
      return SRV_E_OPEN;
    }
    entry.lock_handle.store(lock);
  }
  SrvHandle h = 0;
  const int32_t result =
      OpenUnderLock(Shared(state.region.view, counts, port), port, first_here,
                    Settings{baud, data_bits, parity, stop_bits, timeout_ms}, &h);
  if (result != SRV_OK) {
    if (first_here) {
      CloseLockHandle(entry);
      LineClose(port);
    }
    return result;
  }
  *handle = h;
  return SRV_OK;
}

extern "C" MIRDAFLUX_EXPORT int32_t MIRDAFLUX_CALL SrvClose(SrvHandle h) {
  const CallScope call;
  if (!call.admitted()) return SRV_E_HANDLE;
  const CancellationDeferred deferred;
  const int32_t port = LookupPort(h);
  if (port == 0) return SRV_E_HANDLE;
  PortEntry& entry = Entry(port);
  std::lock_guard<std::mutex> serial(entry.open_close);
  // Another thread may have closed the last open between the lookup and now.
  if (entry.open_count == 0 || entry.port_handle.load() != h) return SRV_E_HANDLE;
  CloseUnderLock(Shared(State().region.view, platform::ProcessCounts(), port), port, h);
  if (entry.open_count == 0) {
    CloseLockHandle(entry);
    LineClose(port);
  }
  return SRV_OK;
}
