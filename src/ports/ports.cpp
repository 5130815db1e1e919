// The port table of this process, the handle lookup, and what happens when
// the library is loaded and unloaded.
#include "ports/ports.h"

#include <new>

#include "exchange/trace.h"
#include "ports/line_lock.h"

namespace mirdaflux {

ProcessState& State() {
  // Constructed on first use: the load notification may come before the
  // library's other static objects are initialised.
  static ProcessState state;
  return state;
}

int32_t LookupPort(SrvHandle h) {
  if (h == 0) return 0;
  for (int32_t port = 1; port <= kPortCount; ++port) {
    if (Entry(port).port_handle.load(std::memory_order_acquire) == h) return port;
  }
  return 0;
}

void CloseLockHandle(PortEntry& entry) {
  // seq_cst, against LockUse (see there): a call counted after this point
  // reads 0 and fails as for a closed port. Those counted before end within
  // their own timeouts.
  const platform::LockHandle lock = entry.lock_handle.exchange(0, std::memory_order_seq_cst);
  while (entry.lock_users.load(std::memory_order_seq_cst) != 0) platform::SleepMs(1);
  platform::ClosePortLock(lock);
}

void OnLibraryLoad() {
  ProcessState& state = State();
  for (PortEntry& entry : state.ports) {
    entry.port_handle.store(0);
    entry.open_count = 0;
  }
  state.region = platform::OpenSlotRegion();
}

// The child of a fork starts with no port open: what it inherited belongs to
// the parent, which registered it and counts for it. Its copies of the
// parent's descriptors are closed, so that they do not keep the device open
// after the parent has closed it. A mutex another thread of the parent held
// at the fork stays locked in the copy, so each one is made anew.
void OnProcessForked() {
  // The calls under way at the fork are on threads the child does not have.
  State().calls.store(0);
  for (PortEntry& entry : State().ports) {
    const SrvHandle h = entry.port_handle.exchange(0);
    if (h != 0) platform::CloseCopiedHandle(h);
    entry.lock_handle.store(0);
    entry.open_count = 0;
    entry.timeout_ms.store(0);
    entry.lock_users.store(0);
    entry.generation = 0;
    new (&entry.open_close) std::mutex;
  }
  LineAfterFork();
  trace::AfterFork();
}

// Ports still open are let go of as the backend requires: on POSIX this
// process stops counting as their user once unloaded, and a device it kept
// open (exclusively) would keep every later opener out.
//
// The loader runs this at exit too, while other threads may still be inside
// calls (a program whose main returns while a worker talks to a port). A
// call in progress keeps everything: the region stays mapped and the
// handles open, and the kernel takes them when the process ends. A dlclose
// with a call in progress takes the library's code from under that call
// anyway; every other unload finds no call and tears down.
bool OnLibraryUnload() {
  ProcessState& state = State();
  state.unloading.store(true);  // see CallScope
  if (state.calls.load() != 0) return false;
  for (PortEntry& entry : state.ports) {
    const SrvHandle h = entry.port_handle.exchange(0);
    if (h != 0) platform::RetirePortHandle(h);
  }
  for (int32_t port = 1; port <= kPortCount; ++port) LineClose(port);
  platform::CloseSlotRegion(&state.region);
  trace::Stop();
  return true;
}

}  // namespace mirdaflux
