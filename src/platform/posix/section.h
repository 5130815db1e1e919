// The shared section of the POSIX backend: the layout of the pages that stand
// in for the loader-shared data section of the Windows library, and the
// process-local state that goes with it. Private to the backend.
#ifndef MIRDAFLUX_PLATFORM_POSIX_SECTION_H_
#define MIRDAFLUX_PLATFORM_POSIX_SECTION_H_

#include <stdint.h>

#include <atomic>

#include "platform/posix/posix_internal.h"

namespace mirdaflux::platform {

inline constexpr int kPortCount = 10;
inline constexpr const char kSectionName[] = "SharedSectionForMirdaflux";

// The section begins with this header in every layout there ever is. Any
// change to the layout after it (a field added at the end, say) takes a new
// version; processes of different versions never share a section: the one
// that finds a section of another version in use counts it as missing.
// Version 1 was a page without a header.
inline constexpr uint32_t kSectionMagic = 0x5844524Du;  // "MRDX" in memory
inline constexpr uint32_t kSectionVersion = 3;

struct SectionHeader {
  uint32_t magic;
  uint32_t version;
  uint32_t size;  // sizeof(Section) of the layout
  uint32_t reserved;
};

// Lock bytes of a shared object's file, far beyond its data. A lock on a
// byte past the end of a file is legal and touches no data.
//   kOpenLockByte: held exclusively while one process opens the object, so
//     that the test "am I alone?" and the clearing that follows are one step.
//   kDmsByte: every process that has the object open holds it shared; whoever
//     gets it exclusively is alone (the "dead man switch").
//   kLivenessBase + token: held exclusively, through a description of the
//     section file of its own, by the process that took the token; see
//     LivenessToken.
inline constexpr int64_t kOpenLockByte = int64_t{1} << 40;
inline constexpr int64_t kDmsByte = kOpenLockByte + 1;
inline constexpr int64_t kLivenessBase = int64_t{1} << 41;

// One port lock, a semaphore with count 0 or 1. Writers:
//   state: 0 -> token by the acquirer (CAS), token -> 0 by any releaser
//     (exchange), dead token -> 0 by a waiter that found the holder gone.
//   wake_seq: the futex word waiters sleep on; bumped by whoever frees the
//     lock while `waiters` is non-zero, so a waiter that read it before the
//     lock was freed does not go to sleep. Waiting on `state` itself would
//     not do: a waiter kept back by starvation must sleep while it is 0.
//   waiters: threads in the slow path of a wait, counted before they look at
//     `state`, so a release that sees 0 here is one that no sleeper missed. A
//     waiter killed in the slow path stays counted; that costs only a wake
//     system call per release.
//   holder_pid: written by the acquirer, for display only.
//   starve_until: CLOCK_MONOTONIC ms until which the lock is starving; set
//     and renewed by waiters that have waited kStarveAfterMs, cleared by such
//     a waiter when it leaves and by anyone who finds it lapsed.
//   sleepers: waiters inside the futex wait, counted before they go in; a
//     release that finds none bumps `wake_seq` but makes no system call.
//   holder_ended: set to 1 by whoever gives back the lock of a holder that
//     ended, before it frees the lock; cleared by the next holder, which
//     thereby learns that the line may carry the dead holder's input.
struct alignas(64) PortLockRecord {
  std::atomic<uint32_t> state;
  std::atomic<uint32_t> wake_seq;
  std::atomic<uint32_t> waiters;
  std::atomic<uint32_t> holder_pid;
  std::atomic<int64_t> starve_until;
  std::atomic<uint32_t> sleepers;
  std::atomic<uint32_t> holder_ended;
};

// The section. Zero is the initial state of every field but the header; the
// first process to open it after all others had closed it finds it zeroed
// and the header written by the opener.
struct Section {
  // Written once, by the opener that clears the section, before anyone maps
  // it; never changes after.
  SectionHeader header;
  // Taken as ++token_allocator at load; never 0, never reused in the life of
  // the section.
  std::atomic<uint32_t> token_allocator;
  // Read and written by the core under the port's lock.
  int32_t process_counts[kPortCount];
  PortLockRecord locks[kPortCount];
  // Written by the process that opens a port's device, under its lock; read
  // by joiners under the same lock.
  DeviceIdentity devices[kPortCount];
  // Who has each port open: written by the core under the port's lock.
  PortUsers users[kPortCount];
  // Updated by the core without the port's lock (see platform.h).
  PortCounters counters[kPortCount];
  // New fields go here, and any change to this layout (of PortLockRecord
  // too) raises kSectionVersion.
};

inline constexpr size_t kSectionSize = (sizeof(Section) + 4095) / 4096 * 4096;

// The header of this build's layout.
inline constexpr SectionHeader kSectionHeader = {kSectionMagic, kSectionVersion,
                                                 static_cast<uint32_t>(sizeof(Section)), 0};

static_assert(std::atomic<uint32_t>::is_always_lock_free &&
                  std::atomic<int64_t>::is_always_lock_free,
              "atomics in shared memory must be lock-free to work across processes");

// fcntl `command` (F_OFD_SETLK, F_OFD_SETLKW) of lock `type` on the one byte
// at `offset`; 0 or -1 as fcntl, retried when interrupted.
int LockByte(int fd, int command, short type, int64_t offset);

// Whether a description other than `fd`'s holds a lock on the byte at
// `offset` that conflicts with an exclusive one. A failed query counts as
// held.
bool OthersHold(int fd, int64_t offset);

// The section of this process, or null when it could not be set up at load.
// Stays mapped until unload.
Section* SharedSection();

// This process's id, read once at load and again in a forked child.
uint32_t CachedProcessId();

// CLOCK_MONOTONIC in milliseconds.
int64_t MonotonicMs();

}  // namespace mirdaflux::platform

#endif  // MIRDAFLUX_PLATFORM_POSIX_SECTION_H_
