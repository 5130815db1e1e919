// The queue lock: the port lock's protocol over the shared records of
// section.h, with everything it needs from the system passed in
// (QueueLockEnv), so that it runs the same in every process of a namespace
// and in one process under a test that plays the system. The protocol's
// chart is at the top of queue_lock.cpp.
#ifndef MIRDAFLUX_PLATFORM_LINUX_QUEUE_LOCK_H_
#define MIRDAFLUX_PLATFORM_LINUX_QUEUE_LOCK_H_

#include <stdint.h>

#include <atomic>

#include "platform/linux/section.h"

namespace mirdaflux::platform {

// What the lock asks of the system. Every member is set; the Linux binding
// (port_lock.cpp) fills them with the real calls, a test with its own.
struct QueueLockEnv {
  // The lock record of port 1..kPortCount, or null when out of range or the
  // shared section is gone (unloaded while a wait was under way).
  PortLockRecord* (*lock_record)(int32_t port);
  // The kLockWaiterRecords waiter records; blank ones once the section is
  // gone.
  LockWaiterRecord* (*waiters)();
  // One monotonic clock, in ns and in ms (the ms form may be cheaper), and
  // a coarse reading of it in ms, for display only.
  int64_t (*now_ns)();
  int64_t (*now_ms)();
  int64_t (*coarse_ms)();
  // This process's id and the calling thread's, for display and to spread
  // claims over the waiter records.
  uint32_t (*process_id)();
  uint32_t (*thread_id)();
  // Whether the process holding the liveness token still lives; a failed
  // check must answer true, so that a lock is never taken from a live
  // holder.
  bool (*token_alive)(uint32_t token);
  // Sleeps while `*word` is `expected`, until woken or the monotonic time
  // `until_ns`: true when the time came, false on a wake, a change or a
  // signal. `word` lies in memory that other processes map.
  bool (*wait_until)(std::atomic<uint32_t>* word, uint32_t expected, int64_t until_ns);
  // Wakes every thread sleeping in wait_until on `word`.
  void (*wake)(std::atomic<uint32_t>* word);
  // Sleeps `ms` ms; no cancellation point.
  void (*sleep_ms)(int64_t ms);
  // Makes the calling thread's timed wakes exact (true: armed) for the
  // planned wakes of one wait; restore_timer undoes what an armed one did.
  bool (*fine_timer)();
  void (*restore_timer)();
  // One pause of a spin.
  void (*relax)();
};

// The lock word: the holder's token in the low half (0: free), a
// reservation in the high half (0: none). A reservation names a waiter
// record by index + 1 in its low 7 bits and the generation of that record's
// claim in the 25 bits above; generations wrap modulo 2^25.
inline constexpr uint32_t kGenerationMask = (1u << 25) - 1;
inline constexpr uint32_t kTagPortMask = 15;
static_assert(kLockWaiterRecords < 127, "a record index + 1 fits the reservation's low 7 bits");
static_assert(kPortCount <= static_cast<int>(kTagPortMask), "a port fits the tag's low 4 bits");

inline uint32_t ReservationOf(int index, uint32_t generation) {
  return ((generation & kGenerationMask) << 7) | static_cast<uint32_t>(index + 1);
}
inline int IndexOf(uint32_t reservation) { return static_cast<int>(reservation & 127) - 1; }
inline uint32_t HolderOf(uint64_t word) { return static_cast<uint32_t>(word); }
inline uint32_t ReservedOf(uint64_t word) { return static_cast<uint32_t>(word >> 32); }
inline uint64_t Reserved(uint32_t reservation) { return uint64_t{reservation} << 32; }

// How many tickets were given out after `ticket`, by the counter `now` read
// before; 0 for a ticket given out after that read. Modulo 2^32: tickets
// compare by signed difference, so the counter may wrap.
inline uint32_t Age(uint32_t now, uint32_t ticket) {
  return static_cast<int32_t>(now - ticket) > 0 ? now - ticket : 0;
}

// The display fields of a take.
inline void NoteTaken(const QueueLockEnv& env, PortLockRecord* record) {
  record->holder_pid.store(env.process_id(), std::memory_order_relaxed);
  record->taken_ms.store(env.coarse_ms(), std::memory_order_relaxed);
}

// The fast path: takes a free lock with one compare-and-swap and three
// stores (the turn's spin record, the holder's pid and time). Inline, so that a binding whose env
// is a constant calls the system directly.
inline bool TakeFree(const QueueLockEnv& env, PortLockRecord* record, uint32_t token) {
  uint64_t free_word = 0;
  // Invariant 1 (free -> held). Acquire: the holder sees what the previous
  // holder wrote under the lock.
  if (!record->word.compare_exchange_strong(free_word, token, std::memory_order_acquire,
                                            std::memory_order_relaxed)) {
    return false;
  }
  record->turn_ns.store(0, std::memory_order_relaxed);
  NoteTaken(env, record);
  return true;
}

// The wait of a thread of the process with `token` for the lock of `port`,
// after TakeFree failed: a single try when `timeout_ms` is 0, no bound when
// it is kInfinite. True when the caller holds the lock.
bool WaitContended(const QueueLockEnv& env, PortLockRecord* record, int32_t port, uint32_t token,
                   uint32_t timeout_ms);

inline bool QueueLockWait(const QueueLockEnv& env, PortLockRecord* record, int32_t port,
                          uint32_t token, uint32_t timeout_ms) {
  return TakeFree(env, record, token) || WaitContended(env, record, port, token, timeout_ms);
}

// Releases the lock of `port`: to the oldest queued waiter if any, else
// free. A free or reserved lock is left as it is. Uncontended: a load, a
// compare-and-swap and a second look at the queue, and no call to `env`.
void QueueLockRelease(const QueueLockEnv& env, PortLockRecord* record, int32_t port);

// The pure parts, for the binding's state view and for the tests.

// One queued waiter as a scan saw it; `age` grows with time spent queued.
struct QueuedWaiter {
  int index = -1;
  uint32_t reservation = 0;
  uint32_t age = 0;
};

// Calls visit(index, waiter, tag, owner) for each record among the queue
// bits `bits` that is queued on the lock of `port` and has an owner, with
// the tag and owner as read for the test. Acquire: a tag seen queued comes
// with the ticket written before it.
template <typename Visit>
void ForEachQueued(const QueueLockEnv& env, uint64_t bits, int32_t port, Visit visit) {
  LockWaiterRecord* waiters = env.waiters();
  for (; bits != 0; bits &= bits - 1) {
    const int index = __builtin_ctzll(bits);
    LockWaiterRecord& waiter = waiters[index];
    const uint32_t tag = waiter.tag.load(std::memory_order_acquire);
    const uint32_t owner = waiter.owner.load(std::memory_order_acquire);
    if ((tag & kTagPortMask) != static_cast<uint32_t>(port) || owner == 0) continue;
    visit(index, waiter, tag, owner);
  }
}

// The oldest and second oldest waiters queued on the lock of `port`.
void OldestTwo(const QueueLockEnv& env, PortLockRecord* record, int32_t port, QueuedWaiter* first,
               QueuedWaiter* second);

// Whether the waiter `reservation` names is still queued on `port` under
// the same claim.
bool StillQueued(const QueueLockEnv& env, int32_t port, uint32_t reservation);

// Replaces `seen` (a holder's word, an ended holder's, a free word or a stale
// reservation) by a reservation for the oldest queued waiter, or by 0 when
// none is queued. False, with nothing changed, when the word was no longer
// `seen`.
bool HandOn(const QueueLockEnv& env, PortLockRecord* record, int32_t port, uint64_t seen);

// The holder check: gives back the lock of a holder that ended, passes on a
// reservation whose waiter ended, left, or lives but did not take it within
// kHolderCheckMs. True when it changed the word.
bool CheckEnded(const QueueLockEnv& env, PortLockRecord* record, int32_t port, uint64_t seen);

// Claims a free waiter record for a thread of the process with `token`: its
// index, or -1 when every record is taken by a live waiter.
int ClaimRecord(const QueueLockEnv& env, uint32_t token);

// The estimates. Average moves `average` towards `sample` (clamped to 0 ..
// `bound`) by 1/`down` of the distance when lower, 1/`up` when higher; the
// first sample is taken as it is, and the result is never below 1.
void Average(std::atomic<uint32_t>* average, int64_t sample, int64_t bound, int down, int up);
// Both hold estimates after a turn that lasted `held_ns`.
void NoteHold(PortLockRecord* record, int64_t held_ns);
// How far before the expected release the next in line plans its wake, and
// what a wake that came `early` (before the release) or late teaches it.
int64_t WakeLead(const PortLockRecord* record);
void LearnLead(PortLockRecord* record, bool early);
// Until when the next in line spins for a release expected at `expected`,
// with the low and high estimates of the hold.
int64_t SpinEnd(int64_t expected, int64_t low_ns, int64_t high_ns);

// The wake planner: what a queued waiter does next while the lock is held
// or reserved for another, from the current turn's start and the estimates.
struct WakeInputs {
  int64_t now_ns = 0;
  int64_t bound_ns = 0;      // the deadline, the next holder check or a stale look
  int64_t turn_ns = 0;       // the current turn's start; 0 when unknown
  int64_t hold_ns = 0;       // the low estimate; 0 when none yet
  int64_t hold_high_ns = 0;  // the high estimate
  int64_t lead_ns = 0;       // WakeLead
  int ahead = 0;             // turns before this waiter's, the current one counted
};
struct WakePlan {
  enum Action {
    kSleep,           // no estimate: until `until_ns` (the bound) or a wake
    kSleepUntilTurn,  // until shortly before its turn; `planned` unless the bound comes first
    kSpin,            // next in line, at the release: on the lock word until `until_ns`
    kAwaitWake,       // turns run late: until the bound or a wake, and no spin this turn
  };
  Action action = kSleep;
  int64_t until_ns = 0;
  bool planned = false;
};
WakePlan PlanWake(const WakeInputs& in);

}  // namespace mirdaflux::platform

#endif  // MIRDAFLUX_PLATFORM_LINUX_QUEUE_LOCK_H_
