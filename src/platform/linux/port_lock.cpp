// The port locks: semaphores with count 0 or 1 shared by all processes, kept
// as first-come-first-served queues in the shared section (see
// PortLockRecord). Held means the lock word holds the holder's liveness
// token, so taking the lock and naming its holder are one compare-and-swap,
// and a lock whose holder ended can be told and given back. A release hands
// the lock to the oldest waiter by reserving it for that waiter; the waiter
// next in line is awake and spinning by the time the holder is expected to
// release, so the hand-off rarely waits for a wake-up.
#include <errno.h>
#include <limits.h>
#include <linux/futex.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "platform/linux/posix_internal.h"
#include "platform/linux/section.h"
#include "platform/platform.h"

namespace mirdaflux::platform {
namespace {

#if defined(__x86_64__) || defined(__i386__)
inline void CpuRelax() { __builtin_ia32_pause(); }
#else
inline void CpuRelax() {}
#endif

// How far before the expected release the next in line plans its wake is
// learned from how its wakes fell: a wake that came after the release moves
// the plan earlier by kLeadLateStepNs, one that came before moves it later
// by kLeadEarlyStepNs, so that about kLeadEarlyStepNs / (kLeadLateStepNs +
// kLeadEarlyStepNs) of hand-offs find the waiter still asleep. The line pays
// for such a hand-off a few µs (the timer is due), the waiter for each µs it
// wakes early a µs of spinning. It starts at the lateness of a timed wake on
// a virtual machine, and stays within kLongestLeadNs.
constexpr int64_t kLeadLateStepNs = 2000;
constexpr int64_t kLeadEarlyStepNs = 250;
constexpr int64_t kFirstLeadNs = 25000;
constexpr int64_t kLongestLeadNs = 200000;
// A reservation its waiter has not taken after this long is looked at by
// the next in line: a wake-up takes tens of µs, so its waiter has likely
// ended.
constexpr int64_t kReservedStaleNs = 2000000;
// The most that the spread of hold times adds to the next in line's spin.
constexpr int64_t kSpreadSpinNs = 200000;
// The unqueued wait (every waiter record taken) looks again this often.
constexpr int64_t kUnqueuedPollMs = 10;
// Bounds on the averages, so that one odd sample does not plan a wake far
// off: a hold longer than this is counted as this long.
constexpr int64_t kLongestHoldSampleNs = 100000000;

// Reservations name a waiter record by index + 1 in the low 7 bits and the
// generation of its claim above them.
constexpr uint32_t kGenerationMask = (1u << 25) - 1;
constexpr uint32_t kPortMask = 15;

uint32_t ReservationOf(int index, uint32_t generation) {
  return ((generation & kGenerationMask) << 7) | static_cast<uint32_t>(index + 1);
}
int IndexOf(uint32_t reservation) { return static_cast<int>(reservation & 127) - 1; }
uint32_t HolderOf(uint64_t word) { return static_cast<uint32_t>(word); }
uint32_t ReservedOf(uint64_t word) { return static_cast<uint32_t>(word >> 32); }
uint64_t Reserved(uint32_t reservation) { return uint64_t{reservation} << 32; }

int64_t NowNs() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

// For display only: a few ns where CLOCK_MONOTONIC costs tens.
int64_t CoarseMs() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1000000;
}

PortLockRecord* Record(LockHandle lock) {
  Section* section = SharedSection();
  if (section == nullptr || lock < 1 || lock > kPortCount) return nullptr;
  return &section->locks[lock - 1];
}

// A sleep that is no cancellation point (the system call itself, not the
// C library's wrapper): a wait on the lock never ends by thread
// cancellation, so SrvLock needs no deferral on its hot path.
void SleepWithoutCancellation(int64_t ms) {
  struct timespec span;
  span.tv_sec = ms / 1000;
  span.tv_nsec = (ms % 1000) * 1000000;
  syscall(SYS_clock_nanosleep, CLOCK_MONOTONIC, 0, &span, nullptr);
}

// A thread still inside a wait while the library is unloaded (an exiting
// process) finds blank records rather than none.
LockWaiterRecord* Waiters() {
  static LockWaiterRecord blank[kLockWaiterRecords];
  Section* section = SharedSection();
  return section != nullptr ? section->lock_waiters : blank;
}

// The shared (not private) futex operations: the words lie in memory that
// several processes map.
uint32_t* FutexWord(std::atomic<uint32_t>* word) { return reinterpret_cast<uint32_t*>(word); }

// Sleeps while `*word` is `expected`, until woken or the CLOCK_MONOTONIC time
// `until_ns`. True when the time came; false on any wake, change or signal.
bool FutexWaitUntil(std::atomic<uint32_t>* word, uint32_t expected, int64_t until_ns) {
  struct timespec until;
  until.tv_sec = until_ns / 1000000000;
  until.tv_nsec = until_ns % 1000000000;
  return syscall(SYS_futex, FutexWord(word), FUTEX_WAIT_BITSET, expected, &until, nullptr,
                 FUTEX_BITSET_MATCH_ANY) == -1 &&
         errno == ETIMEDOUT;
}

// Makes the owner of `waiter` look at the lock again; a system call only
// when it sleeps.
void Nudge(LockWaiterRecord* waiter) {
  if (waiter->wake.fetch_add(4) & 1) {
    syscall(SYS_futex, FutexWord(&waiter->wake), FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
  }
}

void NoteTaken(PortLockRecord* record) {
  record->holder_pid.store(CachedProcessId(), std::memory_order_relaxed);
  record->taken_ms.store(CoarseMs(), std::memory_order_relaxed);
}

// Takes the lock from `seen` (free, or reserved for the caller).
bool Take(PortLockRecord* record, uint64_t seen, uint32_t token) {
  if (!record->word.compare_exchange_strong(seen, token)) return false;
  NoteTaken(record);
  return true;
}

// Whether record `index` is still the queued waiter that `reservation` names.
bool StillQueued(int32_t port, uint32_t reservation) {
  const int index = IndexOf(reservation);
  if (index < 0 || index >= kLockWaiterRecords) return false;
  LockWaiterRecord& waiter = Waiters()[index];
  const uint32_t tag = waiter.tag.load();
  return waiter.owner.load() != 0 && (tag & kPortMask) == static_cast<uint32_t>(port) &&
         ReservationOf(index, tag >> 4) == reservation;
}

// How many tickets were given out after `ticket`, by the counter `now`
// read before; 0 for a ticket given out after that read.
uint32_t Age(uint32_t now, uint32_t ticket) {
  return static_cast<int32_t>(now - ticket) > 0 ? now - ticket : 0;
}

// One queued waiter as a scan saw it; `age` grows with time spent queued.
struct Queued {
  int index = -1;
  uint32_t reservation = 0;
  uint32_t age = 0;
};

// Calls visit(index, waiter, tag, owner) for each record among the queue
// bits `bits` that is queued on the lock of `port` and has an owner, with
// the tag and owner as read for the test.
template <typename Visit>
void ForEachQueued(uint64_t bits, int32_t port, Visit visit) {
  LockWaiterRecord* waiters = Waiters();
  for (; bits != 0; bits &= bits - 1) {
    const int index = __builtin_ctzll(bits);
    LockWaiterRecord& waiter = waiters[index];
    const uint32_t tag = waiter.tag.load();
    const uint32_t owner = waiter.owner.load();
    if ((tag & kPortMask) != static_cast<uint32_t>(port) || owner == 0) continue;
    visit(index, waiter, tag, owner);
  }
}

// The oldest and second oldest waiters queued on the lock of `port`. Records
// that change while read are skipped; a waiter that queues meanwhile reads
// the lock word after the caller's next CAS on it.
void OldestTwo(PortLockRecord* record, int32_t port, Queued* first, Queued* second) {
  const uint64_t bits = record->queued.load();
  const uint32_t now = record->tickets.load();
  ForEachQueued(bits, port, [&](int index, LockWaiterRecord& waiter, uint32_t tag, uint32_t) {
    const uint32_t ticket = waiter.ticket.load();
    if (waiter.tag.load() != tag) return;
    Queued seen{index, ReservationOf(index, tag >> 4), Age(now, ticket)};
    if (first->index < 0 || seen.age > first->age) {
      *second = *first;
      *first = seen;
    } else if (second->index < 0 || seen.age > second->age) {
      *second = seen;
    }
  });
}

// How many waiters queued on the lock of `port` are older than `ticket`,
// leaving out the one with the reservation `turn_waiter`.
int OlderWaiters(PortLockRecord* record, int32_t port, uint32_t ticket, uint32_t turn_waiter) {
  const uint64_t bits = record->queued.load();
  const uint32_t now = record->tickets.load();
  const uint32_t my_age = Age(now, ticket);
  int older = 0;
  ForEachQueued(bits, port, [&](int index, LockWaiterRecord& waiter, uint32_t tag, uint32_t) {
    if (ReservationOf(index, tag >> 4) == turn_waiter) return;
    if (Age(now, waiter.ticket.load()) > my_age) ++older;
  });
  return older;
}

// Replaces `seen` (a holder's word, a dead holder's, a free word or a stale
// reservation) by a reservation for the oldest queued waiter, or by 0 when
// none is queued. False, with nothing changed, when the word was no longer
// `seen`. The waiter after the reserved one is woken too if it sleeps
// without a plan, so that it plans to be awake for its own turn.
bool HandOn(PortLockRecord* record, int32_t port, uint64_t seen) {
  bool first_try = true;
  for (;;) {
    Queued first, second;
    OldestTwo(record, port, &first, &second);
    const uint64_t next = first.index < 0 ? 0 : Reserved(first.reservation);
    const int64_t now = NowNs();
    if (next != 0) {
      record->turn_ns.store(now, std::memory_order_relaxed);
      record->turn_waiter.store(first.reservation, std::memory_order_relaxed);
    }
    if (!record->word.compare_exchange_strong(seen, next)) return !first_try;
    first_try = false;
    seen = next;
    if (next == 0) {
      // A waiter that queued after the scan may have read the word before
      // the CAS; it is counted by now, so look again.
      Queued late, unused;
      OldestTwo(record, port, &late, &unused);
      if (late.index < 0) return true;
      continue;
    }
    LockWaiterRecord* waiters = Waiters();
    Nudge(&waiters[first.index]);
    if (second.index >= 0 && (waiters[second.index].wake.load() & 3) == 1) {
      Nudge(&waiters[second.index]);
    }
    // It may have left after the scan, before the CAS; then it did not see
    // the reservation, and this has to pass it on.
    if (StillQueued(port, first.reservation)) return true;
  }
}

// Drops the queue records of waiters on this lock whose process ended.
void ReclaimEnded(PortLockRecord* record, int32_t port) {
  ForEachQueued(record->queued.load(), port,
                [&](int index, LockWaiterRecord& waiter, uint32_t, uint32_t owner) {
                  if (TokenAlive(owner)) return;
                  // The bit before the owner: nobody claims the record before
                  // the CAS. A claimer that came after another reclaimer's CAS
                  // may lose its bit here; it sets it again when it next looks.
                  record->queued.fetch_and(~(uint64_t{1} << index));
                  waiter.owner.compare_exchange_strong(owner, 0);
                });
}

// Takes the waiters of the process with the token `owner` out of the queue
// of the lock of `port`, and nudges them: one that runs queues again at once.
void PassOver(PortLockRecord* record, int32_t port, uint32_t owner) {
  ForEachQueued(record->queued.load(), port,
                [&](int index, LockWaiterRecord& waiter, uint32_t, uint32_t queued_owner) {
                  if (queued_owner != owner) return;
                  record->queued.fetch_and(~(uint64_t{1} << index));
                  Nudge(&waiter);
                });
}

// The holder check: gives back the lock of a holder that ended, and passes
// on a reservation whose waiter ended or left. True when it changed the
// word. The mark goes up before the lock is free, so whoever takes it next
// sees it.
bool CheckEnded(PortLockRecord* record, int32_t port, uint64_t seen) {
  const uint32_t holder = HolderOf(seen);
  if (holder != 0) {
    if (TokenAlive(holder)) return false;
    record->holder_ended.store(1);
    ReclaimEnded(record, port);
    return HandOn(record, port, seen);
  }
  const uint32_t reservation = ReservedOf(seen);
  if (reservation == 0) return false;
  if (StillQueued(port, reservation)) {
    const uint32_t owner = Waiters()[IndexOf(reservation)].owner.load();
    if (TokenAlive(owner)) {
      // A live waiter that has not taken its reservation within the holder
      // check (stopped, or never scheduled) is passed over rather than
      // holding up everyone: out of the queue for now, it queues again when
      // it next looks, with its ticket, and so is first again. The other
      // waiters of its process go with it: a stopped process would cost a
      // holder check for each of its waiting threads.
      const int64_t reserved_at = record->turn_ns.load(std::memory_order_relaxed);
      if (reserved_at == 0 || NowNs() - reserved_at < kHolderCheckMs * 1000000) return false;
      PassOver(record, port, owner);
    }
  }
  ReclaimEnded(record, port);
  return HandOn(record, port, seen);
}

// Claims a free waiter record for this thread: its index, or -1 when every
// record is taken by a live waiter.
int ClaimRecord(uint32_t token) {
  LockWaiterRecord* waiters = Waiters();
  const int start = static_cast<int>((token * 7 + static_cast<uint32_t>(syscall(SYS_gettid))) %
                                     kLockWaiterRecords);
  for (int pass = 0; pass < 2; ++pass) {
    for (int k = 0; k < kLockWaiterRecords; ++k) {
      const int index = (start + k) % kLockWaiterRecords;
      uint32_t owner = waiters[index].owner.load(std::memory_order_relaxed);
      if (owner != 0 && (pass == 0 || TokenAlive(owner))) continue;
      // A record of a waiter that ended is taken over as it is; the claimer
      // drops its queued bit.
      if (waiters[index].owner.compare_exchange_strong(owner, token)) return index;
    }
  }
  return -1;
}

// Sets this thread's timer slack to 1 ns for the planned wakes of one wait
// and back at the end: with the default 50 µs a timed wake comes that much
// late. The thread's own slack is read once.
class FineTimer {
 public:
  ~FineTimer() {
    if (armed_) prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(ThreadSlack()), 0, 0, 0);
  }
  void Arm() {
    if (armed_ || ThreadSlack() <= 0) return;
    armed_ = prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0) == 0;
  }

 private:
  static int ThreadSlack() {
    static thread_local int slack = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
    return slack;
  }
  bool armed_ = false;
};

// Until when the next in line spins for a release expected at `expected`
// (from the low estimate): through the high estimate of the hold, so that
// a spread of holds (a paced line's answer comes a few tens of µs early or
// late) costs a longer spin rather than a wake-up for the line.
int64_t SpinEnd(PortLockRecord* record, int64_t expected) {
  const int64_t low = record->hold_ns.load(std::memory_order_relaxed);
  const int64_t high = record->hold_high_ns.load(std::memory_order_relaxed);
  // The spread term is bounded: holds of a few long exchanges (retries with
  // their pauses, a burst under the lock) must not turn into spinning.
  return expected + kHandOffSpinNs + std::clamp<int64_t>(high - low, 0, kSpreadSpinNs);
}

// Moves `average` towards `sample`, by 1/`down` of the distance when the
// sample is lower, by 1/`up` when higher; with down < up it follows a low
// quantile rather than the mean.
void Average(std::atomic<uint32_t>* average, int64_t sample, int64_t bound, int down, int up) {
  sample = std::clamp<int64_t>(sample, 0, bound);
  const int64_t old = average->load(std::memory_order_relaxed);
  const int64_t next = old == 0 ? sample : old + (sample - old) / (sample < old ? down : up);
  average->store(static_cast<uint32_t>(std::max<int64_t>(next, 1)), std::memory_order_relaxed);
}

// The lead of the next in line's planned wake (see kLeadLateStepNs), after a
// wake that came `early` or not.
int64_t WakeLead(PortLockRecord* record) {
  const int64_t lead = record->wake_lead_ns.load(std::memory_order_relaxed);
  return lead == 0 ? kFirstLeadNs : lead;
}
void LearnLead(PortLockRecord* record, bool early) {
  const int64_t lead = WakeLead(record) + (early ? -kLeadEarlyStepNs : kLeadLateStepNs);
  record->wake_lead_ns.store(static_cast<uint32_t>(std::clamp<int64_t>(lead, 1, kLongestLeadNs)),
                             std::memory_order_relaxed);
}

// A single try: takes a free lock, after giving back one whose holder ended.
bool TryOnce(PortLockRecord* record, int32_t port, uint32_t token) {
  for (int round = 0; round < 4; ++round) {
    const uint64_t seen = record->word.load();
    if (seen == 0) {
      if (Take(record, 0, token)) return true;
      continue;
    }
    if (!CheckEnded(record, port, seen)) return false;
  }
  return false;
}

// The wait of a thread with a waiter record `index`, until the CLOCK_MONOTONIC
// time `deadline_ms`.
//
// Lost wakes: a waiter reads its wake word, then the lock word, and sleeps
// only while the wake word is unchanged; whoever reserves the lock for it
// changes the lock word first and the wake word after. A waiter killed
// after it was reserved the lock, or a releaser killed before it woke the
// waiter, delays the queue by at most the holder check interval.
bool WaitQueued(PortLockRecord* record, int32_t port, uint32_t token, int index,
                int64_t deadline_ms) {
  LockWaiterRecord& me = Waiters()[index];
  const uint64_t bit = uint64_t{1} << index;
  // A record left by a waiter that ended may still be queued somewhere; a
  // new generation first, so that nobody takes it for that waiter.
  const uint32_t old_tag = me.tag.load();
  const uint32_t generation = ((old_tag >> 4) + 1) & kGenerationMask;
  me.tag.store(generation << 4);
  // Through Record: the section may be gone (an exiting process), and the
  // tag is only as good as the shared memory it was read from.
  if (PortLockRecord* queued_on = Record(static_cast<LockHandle>(old_tag & kPortMask))) {
    queued_on->queued.fetch_and(~bit);
  }
  me.pid.store(CachedProcessId(), std::memory_order_relaxed);
  const uint32_t ticket = record->tickets.fetch_add(1);
  me.ticket.store(ticket);
  me.tag.store((generation << 4) | static_cast<uint32_t>(port));
  record->queued.fetch_or(bit);
  const uint64_t mine = Reserved(ReservationOf(index, generation));

  FineTimer timer;
  int64_t next_check = MonotonicMs() + kHolderCheckMs;
  int64_t spun_turn = -1, checked_turn = -1;
  // The turn before this waiter's that it planned a wake for, and when that
  // wake came (0 while it sleeps).
  int64_t planned_turn = -1, woke_ns = 0, last_turn = -1;
  bool obtained = false;
  for (;;) {
    // Back in the queue if it was passed over or lost its bit to a
    // reclaimer (see ReclaimEnded): a hand-off would skip it, and with the
    // word 0 this loop would spin. Before the look at the word, as when it
    // first queued.
    if ((record->queued.load() & bit) == 0) record->queued.fetch_or(bit);
    const uint64_t seen = record->word.load();
    if (seen == mine) {
      if (Take(record, seen, token)) {
        // The releaser stamped the new turn just before it reserved the
        // lock: this waiter was awake by then or not.
        if (planned_turn == last_turn && planned_turn >= 0) {
          LearnLead(record,
                    woke_ns != 0 && woke_ns <= record->turn_ns.load(std::memory_order_relaxed));
        }
        obtained = true;
        break;
      }
      continue;
    }
    if (seen == 0) {  // freed with waiters queued: to the oldest
      HandOn(record, port, 0);
      continue;
    }
    const int64_t now_ms = MonotonicMs();
    if (now_ms >= next_check || now_ms >= deadline_ms) {
      next_check = now_ms + kHolderCheckMs;
      if (CheckEnded(record, port, seen)) continue;
    }
    if (now_ms >= deadline_ms) break;
    int64_t until_ns = std::min(deadline_ms, next_check) * 1000000;
    bool planned = false;

    // With the start of the current turn and the usual hold known, sleep
    // until shortly before this waiter's turn is expected; the next in line
    // then spins through the release.
    const int64_t turn = record->turn_ns.load(std::memory_order_relaxed);
    const int64_t hold = record->hold_ns.load(std::memory_order_relaxed);
    last_turn = turn;
    // Turns before this one's: the current one (held, or reserved for its
    // waiter), and one for each older waiter. The current turn's waiter is
    // left out of the older ones: it may not have taken its reservation
    // yet, or have taken it and not yet left the queue, and counted twice
    // it would make this waiter sleep through its own turn.
    const uint32_t turn_waiter = record->turn_waiter.load(std::memory_order_relaxed);
    const int ahead = turn != 0 ? OlderWaiters(record, port, ticket, turn_waiter) + 1 : 0;
    if (HolderOf(seen) == 0 && ahead == 1 && turn != checked_turn) {
      // Reserved for the waiter before this one, which takes it within a
      // wake-up unless it ended: the next in line looks sooner than the
      // holder check, once per turn.
      const int64_t stale_at = turn + kReservedStaleNs;
      if (NowNs() >= stale_at) {
        checked_turn = turn;
        if (CheckEnded(record, port, seen)) continue;
      } else {
        until_ns = std::min(until_ns, stale_at);
      }
    }
    if (turn != 0 && hold != 0 && turn != spun_turn) {
      const int64_t expected = turn + hold * ahead;
      const int64_t wake_at = expected - WakeLead(record);
      const int64_t now = NowNs();
      if (now < wake_at) {
        planned = wake_at <= until_ns;
        until_ns = std::min(until_ns, wake_at);
        timer.Arm();
      } else if (ahead == 1 && now < SpinEnd(record, expected)) {
        const int64_t spin_end = SpinEnd(record, expected);
        while (record->word.load(std::memory_order_relaxed) == seen && NowNs() < spin_end) {
          CpuRelax();
        }
        if (record->word.load(std::memory_order_relaxed) == seen) spun_turn = turn;
        continue;
      } else {
        spun_turn = turn;  // turns run late: wait to be woken
      }
    }

    const uint32_t wake = me.wake.fetch_or(planned ? 3 : 1) | (planned ? 3 : 1);
    if (planned && ahead == 1) {
      planned_turn = turn;
      woke_ns = 0;
    }
    if (record->word.load() == seen) FutexWaitUntil(&me.wake, wake, until_ns);
    if (planned && ahead == 1) woke_ns = NowNs();
    me.wake.fetch_and(~3u);
  }

  // Leave the queue, then look once more: a reservation made after the
  // waiter's last look, and before it left, is its own to take.
  me.tag.store(generation << 4);
  record->queued.fetch_and(~bit);
  if (!obtained) {
    const uint64_t seen = record->word.load();
    obtained = seen == mine && Take(record, seen, token);
  }
  me.owner.store(0);
  return obtained;
}

// The wait of a thread that found every waiter record taken: polls until a
// record frees or the lock is free.
bool WaitUnqueued(PortLockRecord* record, int32_t port, uint32_t token, int64_t deadline_ms) {
  for (;;) {
    if (TryOnce(record, port, token)) return true;
    const int64_t now = MonotonicMs();
    if (now >= deadline_ms) return false;
    SleepWithoutCancellation(std::min(kUnqueuedPollMs, deadline_ms - now));
    const int index = ClaimRecord(token);
    if (index >= 0) return WaitQueued(record, port, token, index, deadline_ms);
  }
}

}  // namespace

LockHandle CreatePortLock(int32_t port) {
  return Record(static_cast<LockHandle>(port)) != nullptr ? static_cast<LockHandle>(port) : 0;
}

// Uncontended: one compare-and-swap and two stores.
bool WaitPortLock(LockHandle lock, uint32_t timeout_ms) {
  PortLockRecord* record = Record(lock);
  const uint32_t token = LivenessToken();
  if (record == nullptr || token == 0) return false;
  uint64_t free_word = 0;
  if (record->word.compare_exchange_strong(free_word, token)) {
    record->turn_ns.store(0, std::memory_order_relaxed);
    NoteTaken(record);
    return true;
  }
  const int32_t port = static_cast<int32_t>(lock);
  if (timeout_ms == 0) return TryOnce(record, port, token);
  const int64_t deadline =
      timeout_ms == kInfinite ? INT64_MAX / 2000000 : MonotonicMs() + timeout_ms;
  const int index = ClaimRecord(token);
  if (index < 0) return WaitUnqueued(record, port, token, deadline);
  return WaitQueued(record, port, token, index, deadline);
}

// Uncontended: a load, a compare-and-swap and a second look at the queue.
void ReleasePortLock(LockHandle lock) {
  PortLockRecord* record = Record(lock);
  if (record == nullptr) return;
  const int32_t port = static_cast<int32_t>(lock);
  uint64_t seen = record->word.load();
  for (;;) {
    if (HolderOf(seen) == 0) return;  // a free lock stays free, a reserved one reserved
    if (record->queued.load() == 0) {
      if (!record->word.compare_exchange_weak(seen, 0)) continue;
      // A waiter counted too late to be seen above read the word before
      // the CAS, and may sleep: hand it the lock.
      if (record->queued.load() != 0) HandOn(record, port, 0);
      return;
    }
    const int64_t turn = record->turn_ns.load(std::memory_order_relaxed);
    // About the quarter of holds that are shortest: a next waiter that
    // wakes late costs the line a wake-up, one that wakes early only a spin;
    // and about the seventh that are longest, for the end of its spin.
    if (turn != 0) {
      const int64_t held = NowNs() - turn;
      Average(&record->hold_ns, held, kLongestHoldSampleNs, 4, 16);
      // Counted at most the longest spread past the low estimate: the high
      // estimate comes down slowly, and one long hold would keep it up for
      // hundreds of turns.
      const int64_t low = record->hold_ns.load(std::memory_order_relaxed);
      Average(&record->hold_high_ns, std::min(held, low + kSpreadSpinNs), kLongestHoldSampleNs, 64,
              4);
    }
    if (HandOn(record, port, seen)) return;
    seen = record->word.load();
  }
}

void NoteAnswerDue(LockHandle lock, uint32_t timeout_ms) {
  PortLockRecord* record = Record(lock);
  if (record == nullptr) return;
  const int64_t due = timeout_ms == kInfinite ? INT64_MAX : MonotonicMs() + timeout_ms;
  record->answer_due_ms.store(due, std::memory_order_relaxed);
}

uint32_t AnswerStillDueMs(LockHandle lock) {
  PortLockRecord* record = Record(lock);
  if (record == nullptr) return 0;
  const int64_t left = record->answer_due_ms.load(std::memory_order_relaxed) - MonotonicMs();
  return left <= 0 ? 0 : static_cast<uint32_t>(std::min<int64_t>(left, kLongestAnswerWaitMs));
}

void KeepLineQuiet(LockHandle lock, uint32_t ms) {
  PortLockRecord* record = Record(lock);
  if (record == nullptr) return;
  // Under the lock; a later end set by an earlier holder that ended too
  // stands.
  const int64_t until = MonotonicMs() + ms;
  if (record->quiet_until_ms.load(std::memory_order_relaxed) < until) {
    record->quiet_until_ms.store(until, std::memory_order_relaxed);
  }
}

bool LineQuietMs(LockHandle lock, uint32_t* ms) {
  PortLockRecord* record = Record(lock);
  if (record == nullptr) return false;
  const int64_t until = record->quiet_until_ms.load(std::memory_order_relaxed);
  if (until == 0) return false;
  const int64_t left = until - MonotonicMs();
  *ms = left <= 0 ? 0 : static_cast<uint32_t>(std::min<int64_t>(left, UINT32_MAX));
  return true;
}

void EndLineQuiet(LockHandle lock) {
  PortLockRecord* record = Record(lock);
  if (record != nullptr) record->quiet_until_ms.store(0, std::memory_order_relaxed);
}

bool TakeEndedHolderMark(LockHandle lock) {
  PortLockRecord* record = Record(lock);
  if (record == nullptr || record->holder_ended.load(std::memory_order_relaxed) == 0) return false;
  return record->holder_ended.exchange(0) != 0;
}

void MarkLineUnowned(LockHandle lock) {
  PortLockRecord* record = Record(lock);
  if (record != nullptr) record->holder_ended.store(1);
}

// The lock records live in the section, which stays mapped until unload, so
// a handle stays usable by other threads after it is closed; there is nothing
// to drop.
void ClosePortLock(LockHandle) {}

bool ReadPortLockState(int32_t port, PortLockState* state) {
  PortLockRecord* record = Record(static_cast<LockHandle>(port));
  if (record == nullptr) return false;
  *state = PortLockState{};
  const uint64_t word = record->word.load();
  state->holder_token = HolderOf(word);
  state->reserved = state->holder_token == 0 && ReservedOf(word) != 0;
  state->holder_pid = record->holder_pid.load(std::memory_order_relaxed);
  state->holder_alive = TokenAlive(state->holder_token);
  if (state->holder_token != 0) {
    state->held_for_ms =
        std::max<int64_t>(0, CoarseMs() - record->taken_ms.load(std::memory_order_relaxed));
  }
  struct Shown {
    uint32_t age, pid;
    bool alive;
  };
  Shown shown[kLockWaiterRecords];
  int count = 0;
  const uint64_t bits = record->queued.load();
  const uint32_t now = record->tickets.load();
  ForEachQueued(bits, port, [&](int, LockWaiterRecord& waiter, uint32_t, uint32_t owner) {
    shown[count++] = {Age(now, waiter.ticket.load()), waiter.pid.load(), TokenAlive(owner)};
  });
  std::sort(shown, shown + count, [](const Shown& a, const Shown& b) { return a.age > b.age; });
  state->waiters = static_cast<uint32_t>(count);
  for (int i = 0; i < count; ++i) {
    if (!shown[i].alive) continue;
    if (state->live_waiters < static_cast<uint32_t>(kShownWaiters)) {
      state->waiter_pids[state->live_waiters] = shown[i].pid;
    }
    ++state->live_waiters;
  }
  return true;
}

}  // namespace mirdaflux::platform
