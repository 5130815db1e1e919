// What the POSIX backend offers beyond platform.h, for the tools that show the
// library's state and for the backend's own tests.
#ifndef MIRDAFLUX_PLATFORM_POSIX_POSIX_INTERNAL_H_
#define MIRDAFLUX_PLATFORM_POSIX_POSIX_INTERNAL_H_

#include <stddef.h>
#include <stdint.h>

#include "platform/platform.h"

namespace mirdaflux::platform {

// A waiter checks this often whether the holder of the lock it waits for
// still lives, so a lock whose holder ended (killed, or unloaded the library
// while holding it) is given back within about this many milliseconds of
// that end; a waiter whose timeout ends sooner checks once more at its end.
inline constexpr int64_t kHolderCheckMs = 100;

// The waiter next in line sleeps until shortly before the holder is
// expected to release (from the average hold), then spins on the lock word
// for at most this long past the expected release before it sleeps until
// woken, so a hand-off rarely waits for a wake-up and a holder that keeps
// the lock long costs a waiter one such spin.
inline constexpr int64_t kHandOffSpinNs = 30000;

// A named object created or opened with the lifetime of a Windows named
// mapping: it lives while any process has it open, and whoever opens it
// while no other process has it finds it all zero.
struct SharedObject {
  int fd = -1;           // holds the object's shared liveness lock
  void* view = nullptr;  // `size` bytes, read-write; null when not open
  size_t size = 0;
};

// Writes the shm name of `name` in this user's namespace ("/u<euid>.<Name>",
// or "/u<euid>.<ns>.<Name>" with MIRDAFLUX_NAMESPACE set) to `out`. False
// when MIRDAFLUX_NAMESPACE is set but not 1 to 32 of [A-Za-z0-9_-], or the
// name does not fit.
bool SharedObjectName(const char* name, char* out, size_t out_size);

// Creates or opens `name` with `size` bytes and maps all of it. False, with
// nothing held, when the name is refused, the object is not a regular file of
// this user with no group or other access, or other processes hold it with
// another size; an object that is not trusted is never modified.
bool OpenSharedObject(const char* name, size_t size, SharedObject* object);

// Unmaps and closes `object`, if open; the kernel drops its locks.
void CloseSharedObject(SharedObject* object);

// This process's liveness token: non-zero while the shared section is set
// up, unique among all processes that loaded the library during the
// section's life.
uint32_t LivenessToken();

// Whether the process that took `token` still has the library loaded. A
// failed check counts as alive, so a lock is never taken from a live holder.
bool TokenAlive(uint32_t token);

// A port lock as the shared section shows it at one moment.
inline constexpr int kShownWaiters = 16;
struct PortLockState {
  uint32_t holder_token = 0;  // 0 when free
  uint32_t holder_pid = 0;    // last holder's process id; meaningful when held
  bool holder_alive = false;
  int64_t held_for_ms = 0;    // how long it has been held (to about 10 ms); 0 when free
  uint32_t waiters = 0;       // queued waiters, counting any that ended waiting
  uint32_t live_waiters = 0;  // queued waiters whose process lives
  // The first min(live_waiters, kShownWaiters) live waiters' process ids, in
  // queue order (a process with several waiting threads shows once each).
  uint32_t waiter_pids[kShownWaiters] = {};
  bool reserved = false;  // free, but kept for the waiter next in line
};

// Reads the state of port 1..10's lock. False when the port is out of range
// or the shared section is not set up.
bool ReadPortLockState(int32_t port, PortLockState* state);

// The ways CopyHandleFromProcess may take; it uses kAny.
enum class CopyPath {
  kAny,    // pidfd_getfd, or the /proc reopen where that is refused
  kPidfd,  // pidfd_getfd only
  kProc,   // reopen /proc/<pid>/fd/<handle> only
};

// CopyHandleFromProcess by the given way.
bool CopyHandleVia(CopyPath path, uint32_t owner_pid, uint32_t handle, uint32_t* copy);

}  // namespace mirdaflux::platform

#endif  // MIRDAFLUX_PLATFORM_POSIX_POSIX_INTERNAL_H_
