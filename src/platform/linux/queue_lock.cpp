// The queue lock: a semaphore of count 0 or 1 in shared memory, kept as a
// first-come-first-served queue with a direct hand-off. Everything it asks
// of the system comes through QueueLockEnv (queue_lock.h).
//
// RECORDS. Each lock is a PortLockRecord; waiting threads of every port and
// process share kLockWaiterRecords LockWaiterRecords (section.h). A waiter
// claims a record (owner 0 -> its process's token), gives it a new
// generation, takes a ticket from the lock's counter and sets its bit in the
// lock's `queued` mask. The oldest queued waiter (most tickets given out
// after its own) is next.
//
// THE LOCK WORD (64 bits: holder's token | reservation << 32):
//
//     state      holder half   reservation half
//     FREE       0             0
//     HELD       token         0
//     RESERVED   0             record index + 1 | generation << 7
//
// Every move is one compare-and-swap on the word:
//
//     FREE     -> HELD      any thread: the fast path, or a waiter
//     RESERVED -> HELD      only the waiter the reservation names: its turn
//     HELD     -> FREE      the releaser, when no waiter is queued
//     HELD     -> RESERVED  the releaser: hands the lock to the oldest waiter
//     FREE     -> RESERVED  a waiter that finds it free with others queued,
//                           or the releaser's second look at the queue (I3)
//     HELD     -> RESERVED  anyone, when the holder's token is dead
//              or FREE
//     RESERVED -> RESERVED  anyone, when the reserved waiter ended or left,
//              or FREE      or lives but let kHolderCheckMs pass
//
// INVARIANTS (cited as "I<n>" at the operations that keep them):
//
//   I1. The word becomes HELD only by a take: from FREE by anyone, from
//       RESERVED only by the waiter whose record and generation it names.
//   I2. Nobody takes a turn out of order: a word that is released or found
//       FREE while waiters are queued becomes RESERVED for the oldest of
//       them. (The one exception: a fast-path take of FREE between a
//       release that saw no waiter and its second look, I3, comes before a
//       waiter that queued just then.)
//   I3. No waiter is missed. A waiter sets its queue bit, then loads the
//       word; a releaser changes the word, then loads the queue bits. Both
//       are a store then a load of another location, so all four are
//       seq_cst: a waiter the releaser does not see has seen the new word.
//       A releaser that freed the word looks at the queue once more.
//   I4. A reservation is for one claim. A record's generation goes up each
//       time it queues, so a reservation made for an earlier use of the
//       record is never taken by a later one. A hand-off looks, after its
//       CAS, whether its waiter is still queued under the same claim; a
//       waiter that leaves clears its tag, then loads the word once more.
//       Store then load on both sides again, seq_cst: either the waiter sees
//       the reservation and takes it, or the hand-off sees it gone and
//       passes it on.
//   I5. No wake is lost. A waiter marks its wake word (an RMW), loads the
//       word, and sleeps only while its wake word is unchanged; whoever
//       reserves the lock for it changes the word first and the wake word
//       after (Nudge: add 4, wake when bit 0 says it sleeps). The waiter's
//       RMW acquires the nudge's release, so it sees the new word. A waiter
//       killed after it was reserved the lock, or a releaser killed before
//       it woke the waiter, delays the queue by at most kHolderCheckMs.
//   I6. The lock is taken from a holder only when its token is dead (a
//       failed check counts as alive), and holder_ended is set before the
//       CAS that gives the lock back, so the next holder sees it. A release
//       by another process of a dead holder's lock goes the same way (the
//       binding's ReleasePortLock calls CheckEnded with the word it saw), so
//       a lock a waiter took over meanwhile stays with that waiter. A
//       CheckEnded whose CAS loses may leave the mark for a later holder,
//       which then clears a line that needed none: time, never a wrong
//       reply.
//   I7. A reservation whose waiter ended or left is passed on by the next
//       in line within kReservedStaleNs, by anyone at the holder check; one
//       whose waiter lives but did not take it within kHolderCheckMs is
//       passed over with every waiter of that process, which queue again
//       with their tickets when they next look.
//   I8. A record's owner goes 0 -> token, or dead token -> token (a record
//       taken over as it is, ClaimRecord's second pass; the claimer then
//       drops its old queue bit in Enqueue), only by the claimer's CAS; back
//       to 0 by the owner when it leaves or by anyone who finds the token
//       dead, after clearing the record's queue bit.
//
// Everything else (turn_ns, turn_waiter, the estimates, the display fields)
// is relaxed: it plans sleeps and waits, and a stale value costs time, never
// a wrong take. answer_due_ms, quiet_until_ms and holder_ended are relaxed
// too: they are written under the lock, and the take's acquire and the
// release's or hand-off's CAS order them.
#include "platform/linux/queue_lock.h"

#include <limits.h>

#include <algorithm>

namespace mirdaflux::platform {
namespace {

constexpr auto kRelaxed = std::memory_order_relaxed;
constexpr auto kAcquire = std::memory_order_acquire;
constexpr auto kRelease = std::memory_order_release;
constexpr auto kAcqRel = std::memory_order_acq_rel;
constexpr auto kSeqCst = std::memory_order_seq_cst;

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

// Makes the owner of `waiter` look at the lock again; a system call only
// when it sleeps. Release: the change to the lock word made before is seen
// by the waiter whose wake RMW reads this (I5).
void Nudge(const QueueLockEnv& env, LockWaiterRecord* waiter) {
  if (waiter->wake.fetch_add(4, kRelease) & 1) env.wake(&waiter->wake);
}

// Takes the lock from `seen` (free, or reserved for the caller).
bool Take(const QueueLockEnv& env, PortLockRecord* record, uint64_t seen, uint32_t token) {
  // I1. Acquire: the holder sees what the previous holder wrote under the
  // lock.
  if (!record->word.compare_exchange_strong(seen, token, kAcquire, kRelaxed)) return false;
  NoteTaken(env, record);
  return true;
}

// How many waiters queued on the lock of `port` are older than `ticket`,
// leaving out the one with the reservation `turn_waiter`.
int OlderWaiters(const QueueLockEnv& env, PortLockRecord* record, int32_t port, uint32_t ticket,
                 uint32_t turn_waiter) {
  const uint64_t bits = record->queued.load(kAcquire);
  const uint32_t now = record->tickets.load(kAcquire);
  const uint32_t my_age = Age(now, ticket);
  int older = 0;
  ForEachQueued(env, bits, port, [&](int index, LockWaiterRecord& waiter, uint32_t tag, uint32_t) {
    if (ReservationOf(index, tag >> 4) == turn_waiter) return;
    if (Age(now, waiter.ticket.load(kAcquire)) > my_age) ++older;
  });
  return older;
}

// Drops the queue records of waiters on this lock whose process ended.
void ReclaimEnded(const QueueLockEnv& env, PortLockRecord* record, int32_t port) {
  ForEachQueued(env, record->queued.load(kAcquire), port,
                [&](int index, LockWaiterRecord& waiter, uint32_t, uint32_t owner) {
                  if (env.token_alive(owner)) return;
                  // I8: the bit before the owner, so nobody claims the record
                  // while it is queued (the owner CAS releases the bit's
                  // clearing). A claimer that came after another reclaimer's
                  // CAS may lose its bit here; it sets it again when it next
                  // looks.
                  record->queued.fetch_and(~(uint64_t{1} << index), kRelaxed);
                  waiter.owner.compare_exchange_strong(owner, 0, kRelease, kRelaxed);
                });
}

// Takes the waiters of the process with the token `owner` out of the queue
// of the lock of `port`, and nudges them: one that runs queues again at once
// (I7).
void PassOver(const QueueLockEnv& env, PortLockRecord* record, int32_t port, uint32_t owner) {
  ForEachQueued(env, record->queued.load(kAcquire), port,
                [&](int index, LockWaiterRecord& waiter, uint32_t, uint32_t queued_owner) {
                  if (queued_owner != owner) return;
                  record->queued.fetch_and(~(uint64_t{1} << index), kRelaxed);
                  Nudge(env, &waiter);
                });
}

// A single try: takes a free lock, after giving back one whose holder ended.
bool TryOnce(const QueueLockEnv& env, PortLockRecord* record, int32_t port, uint32_t token) {
  for (int round = 0; round < 4; ++round) {
    const uint64_t seen = record->word.load(kAcquire);
    if (seen == 0) {
      if (TakeFree(env, record, token)) return true;
      continue;
    }
    if (!CheckEnded(env, record, port, seen)) return false;
  }
  return false;
}

// Makes this thread's timed wakes exact for the planned wakes of one wait,
// and undoes it at the end.
class FineTimer {
 public:
  explicit FineTimer(const QueueLockEnv& env) : env_(env) {}
  ~FineTimer() {
    if (armed_) env_.restore_timer();
  }
  void Arm() {
    if (!armed_) armed_ = env_.fine_timer();
  }

 private:
  const QueueLockEnv& env_;
  bool armed_ = false;
};

// One queued wait, in its steps: Enqueue, then Look at the word until a
// take or the deadline (planning with PlanWake, spinning or sleeping), then
// Leave.
class Waiter {
 public:
  Waiter(const QueueLockEnv& env, PortLockRecord* record, int32_t port, uint32_t token, int index)
      : env_(env),
        record_(record),
        port_(port),
        token_(token),
        index_(index),
        me_(env.waiters()[index]),
        bit_(uint64_t{1} << index),
        timer_(env) {}

  bool Run(int64_t deadline_ms) {
    Enqueue();
    next_check_ms_ = env_.now_ms() + kHolderCheckMs;
    bool obtained = false;
    for (;;) {
      const Step step = Look(deadline_ms);
      if (step == Step::kTaken) {
        obtained = true;
        break;
      }
      if (step == Step::kDeadline) break;
    }
    return Leave(obtained);
  }

 private:
  enum class Step { kTaken, kDeadline, kAgain };

  // A new generation, a ticket, the tag, then the queue bit (I3, I4).
  void Enqueue() {
    // A record left by a waiter that ended may still be queued somewhere; a
    // new generation first, so that nobody takes it for that waiter (I4).
    // Acquire on the claim (ClaimRecord) made the previous use's tag visible.
    const uint32_t old_tag = me_.tag.load(kRelaxed);
    generation_ = ((old_tag >> 4) + 1) & kGenerationMask;
    me_.tag.store(generation_ << 4, kRelease);
    // Through lock_record: the section may be gone (an exiting process), and
    // the tag is only as good as the shared memory it was read from.
    if (PortLockRecord* queued_on =
            env_.lock_record(static_cast<int32_t>(old_tag & kTagPortMask))) {
      queued_on->queued.fetch_and(~bit_, kRelaxed);
    }
    me_.pid.store(env_.process_id(), kRelaxed);
    // Acq_rel, stronger than needed: tickets only order the waiters among
    // themselves (the RMW does that), and I3's seq_cst fetch_or, not this,
    // publishes the queueing.
    ticket_ = record_->tickets.fetch_add(1, kAcqRel);
    me_.ticket.store(ticket_, kRelease);
    // Release: a scan that sees this tag sees the ticket.
    me_.tag.store((generation_ << 4) | static_cast<uint32_t>(port_), kRelease);
    // I3: seq_cst, the store half of the waiter's store-then-load; the load
    // of the word in Look follows it.
    record_->queued.fetch_or(bit_, kSeqCst);
    mine_ = Reserved(ReservationOf(index_, generation_));
  }

  // One look at the word, and what follows from it.
  Step Look(int64_t deadline_ms) {
    // Back in the queue if it was passed over or lost its bit to a
    // reclaimer (see ReclaimEnded): a hand-off would skip it, and with the
    // word 0 this loop would spin. Before the look at the word, as when it
    // first queued (I3: seq_cst).
    if ((record_->queued.load(kRelaxed) & bit_) == 0) record_->queued.fetch_or(bit_, kSeqCst);
    // I3: seq_cst, the load half, after the queue bit's RMW.
    const uint64_t seen = record_->word.load(kSeqCst);
    if (seen == mine_) return TakeTurn(seen) ? Step::kTaken : Step::kAgain;
    if (seen == 0) {  // I2: freed with waiters queued, to the oldest
      HandOn(env_, record_, port_, 0);
      return Step::kAgain;
    }
    const int64_t now_ms = env_.now_ms();
    if (now_ms >= next_check_ms_ || now_ms >= deadline_ms) {
      next_check_ms_ = now_ms + kHolderCheckMs;
      if (CheckEnded(env_, record_, port_, seen)) return Step::kAgain;
    }
    if (now_ms >= deadline_ms) return Step::kDeadline;
    int64_t until_ns = std::min(deadline_ms, next_check_ms_) * 1000000;

    const int64_t turn = record_->turn_ns.load(kRelaxed);
    last_turn_ = turn;
    const int ahead = TurnsAhead(turn);
    if (LooksAtStaleReservation(seen, turn, ahead, &until_ns)) return Step::kAgain;
    bool planned = false;
    if (turn != 0 && turn != spun_turn_) {
      WakeInputs in;
      in.bound_ns = until_ns;
      in.turn_ns = turn;
      in.hold_ns = record_->hold_ns.load(kRelaxed);
      in.hold_high_ns = record_->hold_high_ns.load(kRelaxed);
      in.lead_ns = WakeLead(record_);
      in.ahead = ahead;
      if (in.hold_ns != 0) {
        in.now_ns = env_.now_ns();
        const WakePlan plan = PlanWake(in);
        switch (plan.action) {
          case WakePlan::kSleepUntilTurn:
            planned = plan.planned;
            until_ns = plan.until_ns;
            timer_.Arm();
            break;
          case WakePlan::kSpin:
            Spin(seen, turn, plan.until_ns);
            return Step::kAgain;
          case WakePlan::kAwaitWake:
            spun_turn_ = turn;
            break;
          case WakePlan::kSleep:
            break;
        }
      }
    }
    Sleep(seen, turn, until_ns, planned, planned && ahead == 1);
    return Step::kAgain;
  }

  // Turns before this waiter's: the current one (held, or reserved for its
  // waiter), and one for each older waiter. The current turn's waiter is
  // left out of the older ones: it may not have taken its reservation yet,
  // or have taken it and not yet left the queue, and counted twice it would
  // make this waiter sleep through its own turn. 0 when no turn is known.
  int TurnsAhead(int64_t turn) {
    if (turn == 0) return 0;
    const uint32_t turn_waiter = record_->turn_waiter.load(kRelaxed);
    return OlderWaiters(env_, record_, port_, ticket_, turn_waiter) + 1;
  }

  // I1: the reservation is this waiter's; and what its wake taught it.
  bool TakeTurn(uint64_t seen) {
    if (!Take(env_, record_, seen, token_)) return false;
    // The releaser stamped the new turn just before it reserved the lock:
    // this waiter was awake by then or not.
    if (planned_turn_ == last_turn_ && planned_turn_ >= 0) {
      LearnLead(record_, woke_ns_ != 0 && woke_ns_ <= record_->turn_ns.load(kRelaxed));
    }
    return true;
  }

  // I7: reserved for the waiter before this one, which takes it within a
  // wake-up unless it ended: the next in line looks sooner than the holder
  // check, once per turn. True when the look changed the word; otherwise
  // `until_ns` may come sooner, for the look.
  bool LooksAtStaleReservation(uint64_t seen, int64_t turn, int ahead, int64_t* until_ns) {
    if (HolderOf(seen) != 0 || ahead != 1 || turn == checked_turn_) return false;
    const int64_t stale_at = turn + kReservedStaleNs;
    if (env_.now_ns() < stale_at) {
      *until_ns = std::min(*until_ns, stale_at);
      return false;
    }
    checked_turn_ = turn;
    return CheckEnded(env_, record_, port_, seen);
  }

  // The next in line spins through the release; relaxed loads, since a
  // change is followed by the seq_cst look in Look.
  void Spin(uint64_t seen, int64_t turn, int64_t spin_end) {
    while (record_->word.load(kRelaxed) == seen && env_.now_ns() < spin_end) env_.relax();
    if (record_->word.load(kRelaxed) == seen) spun_turn_ = turn;
  }

  // I5: the wake word marked (bit 0: asleep, bit 1: the sleep ends at a
  // planned time), then the word looked at, then a sleep only while the
  // wake word is unchanged. `for_turn`: a planned wake of the next in line,
  // whose timing TakeTurn learns from.
  void Sleep(uint64_t seen, int64_t turn, int64_t until_ns, bool planned, bool for_turn) {
    const uint32_t marks = planned ? 3 : 1;
    // Acquire: a nudge that came before this reads as a changed word below.
    const uint32_t wake = me_.wake.fetch_or(marks, kAcquire) | marks;
    if (for_turn) {
      planned_turn_ = turn;
      woke_ns_ = 0;
    }
    if (record_->word.load(kAcquire) == seen) env_.wait_until(&me_.wake, wake, until_ns);
    if (for_turn) woke_ns_ = env_.now_ns();
    me_.wake.fetch_and(~3u, kRelaxed);
  }

  // Leave the queue, then look once more: a reservation made after the
  // waiter's last look, and before it left, is its own to take (I4).
  bool Leave(bool obtained) {
    // I4: seq_cst, the store half of the leaver's store-then-load.
    me_.tag.store(generation_ << 4, kSeqCst);
    record_->queued.fetch_and(~bit_, kRelease);
    if (!obtained) {
      // I4: seq_cst, the load half.
      const uint64_t seen = record_->word.load(kSeqCst);
      obtained = seen == mine_ && Take(env_, record_, seen, token_);
    }
    // I8: release, so that the next claimer sees this use's tag.
    me_.owner.store(0, kRelease);
    return obtained;
  }

  const QueueLockEnv& env_;
  PortLockRecord* const record_;
  const int32_t port_;
  const uint32_t token_;
  const int index_;
  LockWaiterRecord& me_;
  const uint64_t bit_;
  FineTimer timer_;
  uint32_t generation_ = 0;
  uint32_t ticket_ = 0;
  uint64_t mine_ = 0;
  int64_t next_check_ms_ = 0;
  // The turn this waiter spun through, or looked at for a stale
  // reservation; -1 for none.
  int64_t spun_turn_ = -1, checked_turn_ = -1;
  // The turn before this waiter's that it planned a wake for, and when that
  // wake came (0 while it sleeps); the turn of the latest look.
  int64_t planned_turn_ = -1, woke_ns_ = 0, last_turn_ = -1;
};

// The wait of a thread that found every waiter record taken: polls until a
// record frees or the lock is free.
bool WaitUnqueued(const QueueLockEnv& env, PortLockRecord* record, int32_t port, uint32_t token,
                  int64_t deadline_ms) {
  for (;;) {
    if (TryOnce(env, record, port, token)) return true;
    const int64_t now = env.now_ms();
    if (now >= deadline_ms) return false;
    env.sleep_ms(std::min(kUnqueuedPollMs, deadline_ms - now));
    const int index = ClaimRecord(env, token);
    if (index >= 0) return Waiter(env, record, port, token, index).Run(deadline_ms);
  }
}

}  // namespace

void OldestTwo(const QueueLockEnv& env, PortLockRecord* record, int32_t port, QueuedWaiter* first,
               QueuedWaiter* second) {
  // I3: seq_cst, the load half of the releaser's store-then-load (its CAS on
  // the word came before). Records that change while read are skipped; a
  // waiter that queues meanwhile loads the word after the caller's next CAS.
  const uint64_t bits = record->queued.load(kSeqCst);
  const uint32_t now = record->tickets.load(kAcquire);
  ForEachQueued(env, bits, port, [&](int index, LockWaiterRecord& waiter, uint32_t tag, uint32_t) {
    const uint32_t ticket = waiter.ticket.load(kAcquire);
    if (waiter.tag.load(kAcquire) != tag) return;
    QueuedWaiter seen{index, ReservationOf(index, tag >> 4), Age(now, ticket)};
    if (first->index < 0 || seen.age > first->age) {
      *second = *first;
      *first = seen;
    } else if (second->index < 0 || seen.age > second->age) {
      *second = seen;
    }
  });
}

bool StillQueued(const QueueLockEnv& env, int32_t port, uint32_t reservation) {
  const int index = IndexOf(reservation);
  if (index < 0 || index >= kLockWaiterRecords) return false;
  LockWaiterRecord& waiter = env.waiters()[index];
  // I4: seq_cst, the load half of the hand-off's CAS-then-load.
  const uint32_t tag = waiter.tag.load(kSeqCst);
  return waiter.owner.load(kAcquire) != 0 && (tag & kTagPortMask) == static_cast<uint32_t>(port) &&
         ReservationOf(index, tag >> 4) == reservation;
}

bool HandOn(const QueueLockEnv& env, PortLockRecord* record, int32_t port, uint64_t seen) {
  bool first_try = true;
  for (;;) {
    QueuedWaiter first, second;
    OldestTwo(env, record, port, &first, &second);
    const uint64_t next = first.index < 0 ? 0 : Reserved(first.reservation);
    const int64_t now = env.now_ns();
    if (next != 0) {
      record->turn_ns.store(now, kRelaxed);
      record->turn_waiter.store(first.reservation, kRelaxed);
    }
    // I2 (to the oldest), I3 and I4: seq_cst, the store half of the
    // releaser's store-then-load against the waiters' queue bits and tags;
    // it also releases what the holder wrote.
    if (!record->word.compare_exchange_strong(seen, next, kSeqCst, kRelaxed)) return !first_try;
    first_try = false;
    seen = next;
    if (next == 0) {
      // I3: a waiter that queued after the scan may have loaded the word
      // before the CAS; it is counted by now, so look again.
      QueuedWaiter late, unused;
      OldestTwo(env, record, port, &late, &unused);
      if (late.index < 0) return true;
      continue;
    }
    // I5: the word first, then the wake. The waiter after the reserved one
    // is nudged too if it sleeps without a plan (wake bits 01), so that it
    // plans to be awake for its own turn.
    LockWaiterRecord* waiters = env.waiters();
    Nudge(env, &waiters[first.index]);
    if (second.index >= 0 && (waiters[second.index].wake.load(kRelaxed) & 3) == 1) {
      Nudge(env, &waiters[second.index]);
    }
    // I4: it may have left after the scan, before the CAS; then it did not
    // see the reservation, and this has to pass it on.
    if (StillQueued(env, port, first.reservation)) return true;
  }
}

bool CheckEnded(const QueueLockEnv& env, PortLockRecord* record, int32_t port, uint64_t seen) {
  const uint32_t holder = HolderOf(seen);
  if (holder != 0) {
    if (env.token_alive(holder)) return false;
    // I6: the mark before the CAS in HandOn, which releases it.
    record->holder_ended.store(1, kRelaxed);
    ReclaimEnded(env, record, port);
    return HandOn(env, record, port, seen);
  }
  const uint32_t reservation = ReservedOf(seen);
  if (reservation == 0) return false;
  if (StillQueued(env, port, reservation)) {
    const uint32_t owner = env.waiters()[IndexOf(reservation)].owner.load(kAcquire);
    if (env.token_alive(owner)) {
      // I7: a live waiter that has not taken its reservation within the
      // holder check (stopped, or never scheduled) is passed over rather
      // than holding up everyone: out of the queue for now, it queues again
      // when it next looks, with its ticket, and so is first again. The
      // other waiters of its process go with it: a stopped process would
      // cost a holder check for each of its waiting threads.
      const int64_t reserved_at = record->turn_ns.load(kRelaxed);
      if (reserved_at == 0 || env.now_ns() - reserved_at < kHolderCheckMs * 1000000) return false;
      PassOver(env, record, port, owner);
    }
  }
  ReclaimEnded(env, record, port);
  return HandOn(env, record, port, seen);
}

int ClaimRecord(const QueueLockEnv& env, uint32_t token) {
  LockWaiterRecord* waiters = env.waiters();
  const int start = static_cast<int>((token * 7 + env.thread_id()) % kLockWaiterRecords);
  for (int pass = 0; pass < 2; ++pass) {
    for (int k = 0; k < kLockWaiterRecords; ++k) {
      const int index = (start + k) % kLockWaiterRecords;
      uint32_t owner = waiters[index].owner.load(kRelaxed);
      if (owner != 0 && (pass == 0 || env.token_alive(owner))) continue;
      // I8. A record of a waiter that ended is taken over as it is; the
      // claimer drops its queued bit (Enqueue). Acquire: on the first pass
      // the previous use's release of the record is seen; on the second, a
      // dead owner's later stores are seen because its end is (the liveness
      // check is a system call after the process ended), not by this load.
      // The release half is not relied on: the claimer publishes its
      // record with the release store of its tag.
      if (waiters[index].owner.compare_exchange_strong(owner, token, kAcqRel, kRelaxed)) {
        return index;
      }
    }
  }
  return -1;
}

void Average(std::atomic<uint32_t>* average, int64_t sample, int64_t bound, int down, int up) {
  sample = std::clamp<int64_t>(sample, 0, bound);
  const int64_t old = average->load(kRelaxed);
  const int64_t next = old == 0 ? sample : old + (sample - old) / (sample < old ? down : up);
  average->store(static_cast<uint32_t>(std::max<int64_t>(next, 1)), kRelaxed);
}

void NoteHold(PortLockRecord* record, int64_t held_ns) {
  // About the quarter of holds that are shortest: a next waiter that wakes
  // late costs the line a wake-up, one that wakes early only a spin; and
  // about the seventh that are longest, for the end of its spin.
  Average(&record->hold_ns, held_ns, kLongestHoldSampleNs, 4, 16);
  // Counted at most the longest spread past the low estimate: the high
  // estimate comes down slowly, and one long hold would keep it up for
  // hundreds of turns.
  const int64_t low = record->hold_ns.load(kRelaxed);
  Average(&record->hold_high_ns, std::min(held_ns, low + kSpreadSpinNs), kLongestHoldSampleNs, 64,
          4);
}

int64_t WakeLead(const PortLockRecord* record) {
  const int64_t lead = record->wake_lead_ns.load(kRelaxed);
  return lead == 0 ? kFirstLeadNs : lead;
}

void LearnLead(PortLockRecord* record, bool early) {
  const int64_t lead = WakeLead(record) + (early ? -kLeadEarlyStepNs : kLeadLateStepNs);
  record->wake_lead_ns.store(static_cast<uint32_t>(std::clamp<int64_t>(lead, 1, kLongestLeadNs)),
                             kRelaxed);
}

int64_t SpinEnd(int64_t expected, int64_t low_ns, int64_t high_ns) {
  // Through the high estimate of the hold, so that a spread of holds (a
  // paced line's answer comes a few tens of µs early or late) costs a longer
  // spin rather than a wake-up for the line. The spread term is bounded:
  // holds of a few long exchanges (retries with their pauses, a burst under
  // the lock) must not turn into spinning.
  return expected + kHandOffSpinNs + std::clamp<int64_t>(high_ns - low_ns, 0, kSpreadSpinNs);
}

WakePlan PlanWake(const WakeInputs& in) {
  WakePlan plan;
  plan.until_ns = in.bound_ns;
  if (in.turn_ns == 0 || in.hold_ns == 0) return plan;
  // Sleep until shortly before this waiter's turn is expected; the next in
  // line then spins through the release.
  const int64_t expected = in.turn_ns + in.hold_ns * in.ahead;
  const int64_t wake_at = expected - in.lead_ns;
  if (in.now_ns < wake_at) {
    plan.action = WakePlan::kSleepUntilTurn;
    plan.planned = wake_at <= in.bound_ns;
    plan.until_ns = std::min(in.bound_ns, wake_at);
    return plan;
  }
  const int64_t spin_end = SpinEnd(expected, in.hold_ns, in.hold_high_ns);
  if (in.ahead == 1 && in.now_ns < spin_end) {
    plan.action = WakePlan::kSpin;
    plan.until_ns = spin_end;
    return plan;
  }
  plan.action = WakePlan::kAwaitWake;  // turns run late: wait to be woken
  return plan;
}

bool WaitContended(const QueueLockEnv& env, PortLockRecord* record, int32_t port, uint32_t token,
                   uint32_t timeout_ms) {
  if (timeout_ms == 0) return TryOnce(env, record, port, token);
  const int64_t deadline =
      timeout_ms == kInfinite ? INT64_MAX / 2000000 : env.now_ms() + timeout_ms;
  const int index = ClaimRecord(env, token);
  if (index < 0) return WaitUnqueued(env, record, port, token, deadline);
  return Waiter(env, record, port, token, index).Run(deadline);
}

void QueueLockRelease(const QueueLockEnv& env, PortLockRecord* record, int32_t port) {
  // Acquire: a holder's own release sees its take; another thread's sees
  // the token it frees.
  uint64_t seen = record->word.load(kAcquire);
  for (;;) {
    if (HolderOf(seen) == 0) return;  // a free lock stays free, a reserved one reserved
    // I3: seq_cst; the uncontended release's look at the queue before its
    // CAS only picks the path, the one after it is what I3 needs.
    if (record->queued.load(kSeqCst) == 0) {
      // I3: seq_cst, the store half; it also releases what the holder wrote.
      if (!record->word.compare_exchange_weak(seen, 0, kSeqCst, kAcquire)) continue;
      // I3: seq_cst, the load half: a waiter counted too late to be seen
      // above loaded the word before the CAS, and may sleep: hand it the
      // lock.
      if (record->queued.load(kSeqCst) != 0) HandOn(env, record, port, 0);
      return;
    }
    const int64_t turn = record->turn_ns.load(kRelaxed);
    if (turn != 0) NoteHold(record, env.now_ns() - turn);
    if (HandOn(env, record, port, seen)) return;
    seen = record->word.load(kAcquire);
  }
}

}  // namespace mirdaflux::platform
