// The per-process port table and the shared slot layout, used by every
// exported function.
#ifndef MIRDAFLUX_PORTS_PORTS_H_
#define MIRDAFLUX_PORTS_PORTS_H_

#include <stdint.h>

#include <atomic>
#include <mutex>

#include "mirdaflux.h"
#include "platform/platform.h"
#include "shared/layout.h"

// Definitions of exported functions. On Windows the export list decides.
#if defined(_WIN32)
#define MIRDAFLUX_EXPORT
#else
#define MIRDAFLUX_EXPORT __attribute__((visibility("default")))
#endif

namespace mirdaflux {

using layout::kPortCount;
using layout::kSlotsPerPort;

// The values SioOpen and SioSetState always get for their fixed arguments.
inline constexpr int32_t kFixed9 = 9;
inline constexpr int32_t kFixed30000 = 30000;
inline constexpr int32_t kFixed2048 = 2048;

// One entry per port in this process. `port_handle`, `lock_handle` and
// `timeout_ms` are read without `open_close` by the transactions on other
// threads, hence atomic; they and `open_count` change only in SrvOpen and
// SrvClose, under `open_close` and the port lock. `port_handle` changes only
// while the port lock is held, so a call that holds the lock and still finds
// its handle there knows the port was not closed under it.
struct PortEntry {
  std::atomic<SrvHandle> port_handle{0};
  std::atomic<platform::LockHandle> lock_handle{0};
  int32_t open_count = 0;
  std::atomic<uint32_t> timeout_ms{0};
  // Calls that are using `lock_handle`; a close waits for them to end
  // before it closes the handle.
  std::atomic<int32_t> lock_users{0};
  // For a port whose device is a connection: the generation (see
  // platform::PortLink) of the connection `port_handle` is on. Read and
  // written under the port lock.
  uint32_t generation = 0;
  // Serialises SrvOpen and SrvClose of this port within the process, so that
  // two threads cannot both create a lock handle for a port that is not yet
  // open, and a close cannot close a lock handle that a new open just stored.
  std::mutex open_close;
};

// State of the library in this process, set up at load.
struct ProcessState {
  PortEntry ports[kPortCount];
  platform::SlotRegion region;
  // Exported calls under way in this process (CallScope), and whether the
  // library is being unloaded; see OnLibraryUnload.
  std::atomic<int32_t> calls{0};
  std::atomic<bool> unloading{false};
};

ProcessState& State();

// One exported call, counted from its start to its return, so that an
// unload never takes away what a call in progress uses. Once the unload has
// begun a call is not admitted: it touches nothing and fails as for a
// missing region or port.
class CallScope {
 public:
  // Counted before the look at `unloading`, and the unload sets it before
  // it looks at the count, both seq_cst: of a call and an unload that meet,
  // at least one sees the other.
  CallScope() : state_(State()) {
    state_.calls.fetch_add(1);
    admitted_ = !state_.unloading.load();
  }
  ~CallScope() { state_.calls.fetch_sub(1); }
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;

  bool admitted() const { return admitted_; }

 private:
  ProcessState& state_;
  bool admitted_;
};

// The entry of port 1..10.
inline PortEntry& Entry(int32_t port) { return State().ports[port - 1]; }

// The port number (1..10) whose handle in this process is `h`, or 0.
int32_t LookupPort(SrvHandle h);

// The kSlotsPerPort handle slots and owner slots of `port` in the region
// view (see layout.h).
inline uint32_t* HandleSlots(void* view, int32_t port) {
  return reinterpret_cast<uint32_t*>(static_cast<uint8_t*>(view) + layout::HandleSlotsOffset(port));
}
inline uint32_t* OwnerSlots(void* view, int32_t port) {
  return reinterpret_cast<uint32_t*>(static_cast<uint8_t*>(view) + layout::OwnerSlotsOffset(port));
}

// This call's use of the port's lock handle: while it lasts, a close on
// another thread does not close the handle. lock() is 0 when the port was
// closed before the use began.
//
// The use is counted before it reads the handle, and CloseLockHandle takes
// the handle out before it reads the count: a store then a load of another
// location on both sides, so all four are seq_cst, and of a use and a close
// that meet at least one sees the other. The end of a use releases what it
// did with the handle to the close that sees the count fall.
class LockUse {
 public:
  explicit LockUse(PortEntry& entry) : entry_(entry) {
    entry_.lock_users.fetch_add(1, std::memory_order_seq_cst);
    lock_ = entry_.lock_handle.load(std::memory_order_seq_cst);
  }
  ~LockUse() { entry_.lock_users.fetch_sub(1, std::memory_order_release); }
  LockUse(const LockUse&) = delete;
  LockUse& operator=(const LockUse&) = delete;

  platform::LockHandle lock() const { return lock_; }

 private:
  PortEntry& entry_;
  platform::LockHandle lock_;
};

// Takes the lock handle out of `entry` and closes it once no call uses it.
void CloseLockHandle(PortEntry& entry);

// Thread cancellation deferred for the length of an exported call.
class CancellationDeferred {
 public:
  CancellationDeferred() : previous_(platform::DeferCancellation()) {}
  ~CancellationDeferred() { platform::RestoreCancellation(previous_); }
  CancellationDeferred(const CancellationDeferred&) = delete;
  CancellationDeferred& operator=(const CancellationDeferred&) = delete;

 private:
  int previous_;
};

// A change of this process's port handles for a scope (see
// platform::BeginHandleChange).
class HandleChange {
 public:
  HandleChange() { platform::BeginHandleChange(); }
  ~HandleChange() { platform::EndHandleChange(); }
  HandleChange(const HandleChange&) = delete;
  HandleChange& operator=(const HandleChange&) = delete;
};

// Holds a port lock for a scope.
class PortLockGuard {
 public:
  PortLockGuard(platform::LockHandle lock, uint32_t timeout_ms)
      : lock_(lock), held_(platform::WaitPortLock(lock, timeout_ms)) {}
  ~PortLockGuard() {
    if (held_) platform::ReleasePortLock(lock_);
  }
  PortLockGuard(const PortLockGuard&) = delete;
  PortLockGuard& operator=(const PortLockGuard&) = delete;

  bool held() const { return held_; }

 private:
  platform::LockHandle lock_;
  bool held_;
};

}  // namespace mirdaflux

#endif  // MIRDAFLUX_PORTS_PORTS_H_
