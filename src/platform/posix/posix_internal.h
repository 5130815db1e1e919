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

// A waiter that has waited this long marks the lock as starving: from then
// on newcomers do not take the free lock, only waiters that have waited this
// long may.
inline constexpr int64_t kStarveAfterMs = 5;

// A starving mark lapses unless a waiter renews it within this time, so a
// starving waiter that dies blocks no one for longer. Renewed at every wake,
// which comes at least every kHolderCheckMs.
inline constexpr int64_t kStarveHoldMs = 2 * kHolderCheckMs;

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
struct PortLockState {
  uint32_t holder_token = 0;  // 0 when free
  uint32_t holder_pid = 0;    // last holder's process id; meaningful when held
  bool holder_alive = false;
  uint32_t waiters = 0;  // may count waiters that were killed waiting
  bool starving = false;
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

// What a port's device is, as the first opener found it: a character
// device by its number, anything else (a socket, say) by its file. Recorded
// in the shared section; a copy of another process's handle is kept only if
// it is the same. kNone matches nothing.
struct DeviceIdentity {
  enum Kind : uint32_t { kNone = 0, kCharDevice = 1, kFile = 2 };
  uint32_t kind = kNone;
  uint32_t reserved = 0;
  uint64_t device = 0;  // st_rdev of a character device, else st_dev
  uint64_t inode = 0;   // st_ino; 0 for a character device
};

// The identity of the open descriptor `fd`; kNone for /dev/tty and /dev/ptmx,
// which are a different device in every process. False when fstat fails.
bool IdentifyDescriptor(int fd, DeviceIdentity* identity);

// CopyHandleFromProcess by the given way, keeping only a copy of `expected`.
bool CopyHandleVia(CopyPath path, const DeviceIdentity& expected, uint32_t owner_pid,
                   uint32_t handle, uint32_t* copy);

// `fd` itself when it is 3 or above, else a close-on-exec duplicate at 3 or
// above with `fd` closed; -1 when `fd` is -1 or the duplicate fails.
int MoveAboveStdio(int fd);

}  // namespace mirdaflux::platform

#endif  // MIRDAFLUX_PLATFORM_POSIX_POSIX_INTERNAL_H_
