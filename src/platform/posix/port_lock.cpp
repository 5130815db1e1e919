// The port locks: semaphores with count 0 or 1 shared by all processes, built
// on a futex word in the shared section. Held means the state word holds the
// holder's liveness token, so taking the lock and naming its holder are one
// compare-and-swap, and a lock whose holder ended can be told and given back.
#include <limits.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "platform/platform.h"
#include "platform/posix/posix_internal.h"
#include "platform/posix/section.h"

namespace mirdaflux::platform {
namespace {

PortLockRecord* Record(LockHandle lock) {
  Section* section = SharedSection();
  if (section == nullptr || lock < 1 || lock > kPortCount) return nullptr;
  return &section->locks[lock - 1];
}

// The shared (not private) futex operations: the word lies in memory that
// several processes map.
uint32_t* FutexWord(std::atomic<uint32_t>* word) { return reinterpret_cast<uint32_t*>(word); }

// Sleeps while `*word` is `expected`, until woken or the CLOCK_MONOTONIC time
// `until_ms`. Returns early, for the caller to look again, on any wake,
// change or signal.
void FutexWaitUntil(std::atomic<uint32_t>* word, uint32_t expected, int64_t until_ms) {
  struct timespec until;
  until.tv_sec = until_ms / 1000;
  until.tv_nsec = (until_ms % 1000) * 1000000;
  syscall(SYS_futex, FutexWord(word), FUTEX_WAIT_BITSET, expected, &until, nullptr,
          FUTEX_BITSET_MATCH_ANY);
}

void FutexWake(std::atomic<uint32_t>* word, int count) {
  syscall(SYS_futex, FutexWord(word), FUTEX_WAKE, count, nullptr, nullptr, 0);
}

bool Starving(const PortLockRecord* record, int64_t now_ms) {
  int64_t until = record->starve_until.load(std::memory_order_relaxed);
  return until != 0 && now_ms < until;
}

// Bumping the sequence first makes a waiter that is about to sleep on its old
// value return at once rather than miss this wake. A waiter counts itself in
// `sleepers` before its futex wait reads the sequence, so a release that
// finds no sleeper after the bump has nobody to wake.
void WakeWaiters(PortLockRecord* record, bool all) {
  record->wake_seq.fetch_add(1);
  if (record->sleepers.load() != 0) FutexWake(&record->wake_seq, all ? INT_MAX : 1);
}

bool TryTake(PortLockRecord* record, uint32_t token) {
  uint32_t expected = 0;
  if (!record->state.compare_exchange_strong(expected, token)) return false;
  record->holder_pid.store(CachedProcessId(), std::memory_order_relaxed);
  return true;
}

// Gives back a lock whose holder has ended, unless someone else did first.
// The mark goes up before the lock is free, so whoever takes it next sees it.
void GiveBack(PortLockRecord* record, uint32_t dead_token) {
  record->holder_ended.store(1);
  if (record->state.compare_exchange_strong(dead_token, 0)) WakeWaiters(record, true);
}

// The slow path of a wait, in rounds: look at the lock, take it if allowed,
// otherwise sleep on the sequence word read at the start of the round.
//
// Fairness: a plain futex lock lets a releasing thread take the lock again
// before the waiter it woke runs. So a waiter that has waited kStarveAfterMs
// marks the lock as starving and renews the mark every round; while it is
// marked, the fast path and waiters younger than that leave a free lock
// alone, and a release wakes every waiter so the old ones can race for it.
//
// Lost wakes: a release wakes one sleeper when the lock is not starving. A
// waiter that then gives up without the lock (its timeout ended, or it may
// not take it yet) passes the wake on to all. One that is killed after being
// woken cannot; the others then find the lock free at their next check,
// within kHolderCheckMs.
bool WaitSlow(PortLockRecord* record, uint32_t token, uint32_t timeout_ms) {
  const int64_t start = MonotonicMs();
  const int64_t deadline = timeout_ms == kInfinite ? INT64_MAX : start + timeout_ms;
  int64_t next_check = start + kHolderCheckMs;
  bool obtained = false;
  bool marked = false;
  // Counted before `state` is read: see PortLockRecord.
  record->waiters.fetch_add(1);
  for (;;) {
    const uint32_t seq = record->wake_seq.load();
    const int64_t now = MonotonicMs();
    const bool old_waiter = now - start >= kStarveAfterMs;
    if (old_waiter) {
      record->starve_until.store(now + kStarveHoldMs, std::memory_order_relaxed);
      marked = true;
    }
    int64_t starve_until = record->starve_until.load(std::memory_order_relaxed);
    if (starve_until != 0 && now >= starve_until) {
      // Left by a starving waiter that died.
      record->starve_until.compare_exchange_strong(starve_until, 0, std::memory_order_relaxed);
      starve_until = 0;
    }
    const bool may_take = old_waiter || starve_until == 0;
    const uint32_t holder = record->state.load();
    if (holder == 0 && may_take) {
      if (TryTake(record, token)) {
        obtained = true;
        break;
      }
      continue;  // taken by someone else in between; look again
    }
    if (holder != 0 && (now >= next_check || now >= deadline)) {
      next_check = now + kHolderCheckMs;
      if (!TokenAlive(holder)) {
        GiveBack(record, holder);
        continue;
      }
    }
    if (now >= deadline) break;
    int64_t wake_at = std::min(deadline, next_check);
    if (!may_take) wake_at = std::min(wake_at, start + kStarveAfterMs);
    record->sleepers.fetch_add(1);
    FutexWaitUntil(&record->wake_seq, seq, wake_at);
    record->sleepers.fetch_sub(1);
  }
  record->waiters.fetch_sub(1);
  // Waiters still old enough renew the mark in their next round.
  if (marked) record->starve_until.store(0, std::memory_order_relaxed);
  if (!obtained && record->state.load() == 0 && record->waiters.load() != 0) {
    WakeWaiters(record, true);
  }
  return obtained;
}

}  // namespace

LockHandle CreatePortLock(int32_t port) {
  return Record(static_cast<LockHandle>(port)) != nullptr ? static_cast<LockHandle>(port) : 0;
}

// Uncontended: a load of the starving mark and one compare-and-swap.
bool WaitPortLock(LockHandle lock, uint32_t timeout_ms) {
  PortLockRecord* record = Record(lock);
  const uint32_t token = LivenessToken();
  if (record == nullptr || token == 0) return false;
  if (record->starve_until.load(std::memory_order_relaxed) == 0 && TryTake(record, token)) {
    return true;
  }
  return WaitSlow(record, token, timeout_ms);
}

// Uncontended: one exchange and a load of the waiter count.
void ReleasePortLock(LockHandle lock) {
  PortLockRecord* record = Record(lock);
  if (record == nullptr) return;
  if (record->state.exchange(0) == 0) return;  // a free lock stays free
  // Read after the exchange: a waiter counted too late to be seen here reads
  // `state` after the exchange and finds the lock free.
  if (record->waiters.load() != 0) WakeWaiters(record, Starving(record, MonotonicMs()));
}

bool TakeEndedHolderMark(LockHandle lock) {
  PortLockRecord* record = Record(lock);
  if (record == nullptr || record->holder_ended.load(std::memory_order_relaxed) == 0) return false;
  return record->holder_ended.exchange(0) != 0;
}

// The lock records live in the section, which stays mapped until unload, so
// a handle stays usable by other threads after it is closed; there is nothing
// to drop.
void ClosePortLock(LockHandle) {}

bool ReadPortLockState(int32_t port, PortLockState* state) {
  PortLockRecord* record = Record(static_cast<LockHandle>(port));
  if (record == nullptr) return false;
  state->holder_token = record->state.load();
  state->holder_pid = record->holder_pid.load(std::memory_order_relaxed);
  state->holder_alive = TokenAlive(state->holder_token);
  state->waiters = record->waiters.load();
  state->starving = Starving(record, MonotonicMs());
  return true;
}

}  // namespace mirdaflux::platform
