// What the Linux backend offers beyond platform.h, for the tools that show the
// library's state and for the backend's own tests.
#ifndef MIRDAFLUX_PLATFORM_LINUX_POSIX_INTERNAL_H_
#define MIRDAFLUX_PLATFORM_LINUX_POSIX_INTERNAL_H_

#include <stddef.h>
#include <stdint.h>

#include "platform/platform.h"
#include "shared/device_identity.h"
#include "shared/object_name.h"

namespace mirdaflux::platform {

// A waiter checks this often whether the holder of the lock it waits for
// still lives, so a lock whose holder ended (killed, or unloaded the library
// while holding it) is given back within about this many milliseconds of
// that end; a waiter whose timeout ends sooner checks once more at its end.
inline constexpr int64_t kHolderCheckMs = 100;

// The waiter next in line sleeps until shortly before the holder is
// expected to release (from a low estimate of the hold), then spins on the
// lock word for at most this long past the high estimate of the hold before
// it sleeps until woken, so a hand-off rarely waits for a wake-up and a
// holder that keeps the lock long costs a waiter one such spin.
inline constexpr int64_t kHandOffSpinNs = 30000;

// A named object created or opened with the lifetime of a Windows named
// mapping: it lives while any process has it open, and whoever opens it
// while no other process has it finds it all zero.
struct SharedObject {
  int fd = -1;           // holds the object's shared liveness lock
  void* view = nullptr;  // `size` bytes, read-write; null when not open
  size_t size = 0;
};

enum class OpenResult {
  kOpened,
  kRefused,       // not a regular file of this user with mode 0600 and one link, or leased
  kOtherVersion,  // in use by processes that made it with another size or header
  kFailed,        // the name is refused, no room for its pages, or the system failed
};

// Creates or opens `name` with `size` bytes and maps all of it. The first
// `header_size` bytes (at most 64) are the object's header: written by
// whoever clears the object, and compared by every process that joins. On
// any result but kOpened nothing is held, and an object that is not trusted
// is never modified. A new object is never seen with another mode than
// 0600, whatever the umask. Every page of an opened object has its memory,
// so no access to the view can fault (a full /dev/shm fails the open
// instead).
OpenResult OpenSharedObject(const char* name, size_t size, const void* header, size_t header_size,
                            SharedObject* object);

// The same without a header; true when opened.
bool OpenSharedObject(const char* name, size_t size, SharedObject* object);

// Unmaps and closes `object`, if open; the kernel drops its locks.
void CloseSharedObject(SharedObject* object);

// How setting up the shared section went at load. kOtherVersion: processes
// of another version of the library have the section in use, with the
// version `version_in_use` (1 for the layout without a header).
struct SectionState {
  OpenResult result = OpenResult::kFailed;
  uint32_t version_in_use = 0;
};
SectionState SharedSectionState();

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

// What a port's device is (shared/device_identity.h), as the first opener
// found it, is recorded in the shared section; a copy of another process's
// handle is kept only if it is the same.

// The identity of the open descriptor `fd`; kNone for /dev/tty and /dev/ptmx,
// which are a different device in every process. False when fstat fails.
bool IdentifyDescriptor(int fd, DeviceIdentity* identity);

// CopyHandleFromProcess by the given way, keeping only a copy of `expected`
// from the process that holds `owner_token`; a token of 0 is not checked
// (for the tests of the copy alone).
bool CopyHandleVia(CopyPath path, const DeviceIdentity& expected, uint32_t owner_pid,
                   uint32_t owner_token, uint32_t handle, uint32_t* copy);

// `fd` itself when it is 3 or above, else a close-on-exec duplicate at 3 or
// above with `fd` closed; -1 when `fd` is -1 or the duplicate fails.
int MoveAboveStdio(int fd);

}  // namespace mirdaflux::platform

#endif  // MIRDAFLUX_PLATFORM_LINUX_POSIX_INTERNAL_H_
