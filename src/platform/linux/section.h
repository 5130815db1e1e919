// The shared section of the Linux backend: the layout of the pages that stand
// in for the loader-shared data section of the Windows library, and the
// process-local state that goes with it. Its name, header, version and the
// counts it is made of are in shared/layout.h. Private to the backend.
#ifndef MIRDAFLUX_PLATFORM_LINUX_SECTION_H_
#define MIRDAFLUX_PLATFORM_LINUX_SECTION_H_

#include <stdint.h>

#include <atomic>

#include "platform/linux/posix_internal.h"
#include "shared/layout.h"

namespace mirdaflux::platform {

using layout::kPortCount;
using layout::PortUsers;

// The port locks are first-come-first-served queues with a direct hand-off.
// Each waiting thread takes a record from a pool shared by all ports and
// queues it on the lock; a release names the oldest queued record in the
// lock word ("reserved"), and only that waiter may take the lock then. A
// record, and the holder, carry the process's liveness token, so a waiter
// or holder that ended is seen and skipped or given back. The protocol's
// chart, its invariants and the memory order of each operation on these
// fields are in queue_lock.cpp.
inline constexpr int kLockWaiterRecords = 64;

// A waiting thread. Writers:
//   owner: 0 -> token, or dead token -> token, by the claiming waiter (CAS);
//     back to 0 by that waiter when it leaves, or dead token -> 0 by anyone
//     who finds it ended.
//   tag: (generation << 4) | port, written by the owner only: the generation
//     goes up at every claim, so a reservation of an earlier use is told
//     apart; port 0 means "not queued".
//   ticket: the owner's place in the lock's order, written before the tag.
//   wake: the futex word the owner sleeps on. Bit 0 set by the owner while
//     it sleeps (or is about to), bit 1 too when the sleep ends at a planned
//     time; whoever wants it to look again adds 4 and wakes it only when bit
//     0 was set.
//   pid: the owner's process id, for display.
struct LockWaiterRecord {
  std::atomic<uint32_t> owner;
  std::atomic<uint32_t> tag;
  std::atomic<uint32_t> ticket;
  std::atomic<uint32_t> wake;
  std::atomic<uint32_t> pid;
};

// One port lock, a semaphore with count 0 or 1. Writers:
//   word: low half the holder's token (0: free), high half a reservation
//     (0: none; else record index + 1 and its generation, see
//     ReservationOf). Held, free and reserved are (high/low half) 0/token,
//     0/0 and id/0:
//     taken by CAS (0 or our reservation -> token), released by CAS
//     (token -> 0 or the oldest waiter's reservation), passed on by CAS
//     when the reserved waiter left or ended or let kHolderCheckMs pass,
//     given back by CAS when the holder ended.
//   queued: bit i set while record i is queued here; set by the waiter after
//     its ticket and tag, before it looks at `word`, and cleared when it
//     leaves (or by whoever reclaims it or passes it over). A releaser looks at it after its
//     CAS on `word`, so a waiter it does not see has seen the new word.
//   tickets: the next ticket; fetch_add by each waiter that queues.
//   turn_ns: CLOCK_MONOTONIC ns when the current turn began, written by the
//     releaser that handed the lock on (0 after a take on the fast path):
//     with hold_ns it tells the next waiter when to be awake.
//   turn_waiter: the reservation the current turn was handed to, written
//     with turn_ns: its record stays queued for a moment after it takes the
//     lock, and a waiter counting the turns ahead counts it once.
//   taken_ms: coarse CLOCK_MONOTONIC ms of the latest take, for display.
//   hold_ns, hold_high_ns: a low and a high estimate of how long the lock
//     is held, updated by releasers that hand it on; wake_lead_ns:
//     how long before the low estimate's end the next waiter plans its wake,
//     learned by the waiters from how their wakes fell.
//   holder_pid: written by the taker, for display.
//   holder_ended: set to 1 by whoever gives back the lock of a holder that
//     ended, before it frees the lock (a waiter's CheckEnded, or another
//     process's release of that lock through ReleasePortLock), and by the
//     holder itself after it put a new connection in place
//     (MarkLineUnowned); cleared by the next holder (TakeEndedHolderMark),
//     which thereby learns that the line may carry input that is no one's.
struct alignas(64) PortLockRecord {
  std::atomic<uint64_t> word;
  std::atomic<uint64_t> queued;
  std::atomic<int64_t> turn_ns;
  std::atomic<int64_t> taken_ms;
  std::atomic<uint32_t> tickets;
  std::atomic<uint32_t> hold_ns;
  std::atomic<uint32_t> hold_high_ns;
  std::atomic<uint32_t> wake_lead_ns;
  std::atomic<uint32_t> holder_pid;
  std::atomic<uint32_t> holder_ended;
  std::atomic<uint32_t> turn_waiter;
  // CLOCK_MONOTONIC ms after which no answer to the holder's last request
  // can come; written by the holder before each send (NoteAnswerDue).
  std::atomic<int64_t> answer_due_ms;
  // CLOCK_MONOTONIC ms until which the line stays quiet after a holder
  // ended, 0 when it need not; raised by the holder that takes the lock
  // over (KeepLineQuiet), cleared by the holder that waited it out
  // (EndLineQuiet); both under the lock.
  std::atomic<int64_t> quiet_until_ms;
};

static_assert(kLockWaiterRecords <= 64, "one bit per record in PortLockRecord::queued");

// A port whose device is a connection to a server: what the core keeps of it
// (platform.h), and the server's address, recorded with the device by the
// process that opened it (under the port's lock) and compared when the
// connection is made again.
struct PortConnection {
  PortLink link;
  uint32_t peer_size;  // 0: the device is no connection
  uint8_t peer[28];    // a sockaddr_in or sockaddr_in6
};

// The section. Zero is the initial state of every field but the header; the
// first process to open it after all others had closed it finds it zeroed
// and the header written by the opener.
struct Section {
  // Written once, by the opener that clears the section, before anyone maps
  // it; never changes after.
  layout::SectionHeader header;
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
  // Waiters for the port locks, shared by all ports (see PortLockRecord).
  LockWaiterRecord lock_waiters[kLockWaiterRecords];
  // Ports whose device is a connection (see PortConnection).
  PortConnection connections[kPortCount];
  // Ports shared with other hosts (see LineHost).
  LineHost line_hosts[kPortCount];
  // New fields go here, and any change to this layout raises
  // layout::kSectionVersion: to the records it holds too (PortLockRecord,
  // PortUsers, DeviceIdentity, PortCounters, PortLink, PortConnection,
  // LineHost, LockWaiterRecord), whose definitions elsewhere are part of it.
};

inline constexpr size_t kSectionSize = (sizeof(Section) + 4095) / 4096 * 4096;

static_assert(offsetof(Section, header) == 0, "every layout begins with its header");
static_assert(sizeof(Section::process_counts) == layout::kProcessCountsSize,
              "the process counts are laid out as on Windows");

// The header of this build's layout.
inline constexpr layout::SectionHeader kSectionHeader = {
    layout::kSectionMagic, layout::kSectionVersion, static_cast<uint32_t>(sizeof(Section)), 0};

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

#endif  // MIRDAFLUX_PLATFORM_LINUX_SECTION_H_
