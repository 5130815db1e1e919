// The port locks on Linux: the queue lock (queue_lock.h, whose protocol is
// charted in queue_lock.cpp) over the records in the shared section, with
// the system it needs: CLOCK_MONOTONIC, the liveness tokens, shared futexes
// and the thread's timer slack. Held means the lock word holds the holder's
// liveness token, so taking the lock and naming its holder are one
// compare-and-swap, and a lock whose holder ended can be told and given back.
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
#include "platform/linux/queue_lock.h"
#include "platform/linux/section.h"
#include "platform/platform.h"

namespace mirdaflux::platform {
namespace {

#if defined(__x86_64__) || defined(__i386__)
void CpuRelax() { __builtin_ia32_pause(); }
#else
void CpuRelax() {}
#endif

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

PortLockRecord* LockRecord(int32_t port) {
  Section* section = SharedSection();
  if (section == nullptr || port < 1 || port > kPortCount) return nullptr;
  return &section->locks[port - 1];
}

PortLockRecord* Record(LockHandle lock) {
  return lock <= static_cast<LockHandle>(kPortCount) ? LockRecord(static_cast<int32_t>(lock))
                                                     : nullptr;
}

// A thread still inside a wait while the library is unloaded (an exiting
// process) finds blank records rather than none.
LockWaiterRecord* Waiters() {
  static LockWaiterRecord blank[kLockWaiterRecords];
  Section* section = SharedSection();
  return section != nullptr ? section->lock_waiters : blank;
}

uint32_t ThreadId() { return static_cast<uint32_t>(syscall(SYS_gettid)); }

// A sleep that is no cancellation point (the system call itself, not the
// C library's wrapper): a wait on the lock never ends by thread
// cancellation, so SrvLock needs no deferral on its hot path.
void SleepWithoutCancellation(int64_t ms) {
  struct timespec span;
  span.tv_sec = ms / 1000;
  span.tv_nsec = (ms % 1000) * 1000000;
  syscall(SYS_clock_nanosleep, CLOCK_MONOTONIC, 0, &span, nullptr);
}

// The shared (not private) futex operations: the words lie in memory that
// several processes map.
uint32_t* FutexWord(std::atomic<uint32_t>* word) { return reinterpret_cast<uint32_t*>(word); }

bool FutexWaitUntil(std::atomic<uint32_t>* word, uint32_t expected, int64_t until_ns) {
  struct timespec until;
  until.tv_sec = until_ns / 1000000000;
  until.tv_nsec = until_ns % 1000000000;
  return syscall(SYS_futex, FutexWord(word), FUTEX_WAIT_BITSET, expected, &until, nullptr,
                 FUTEX_BITSET_MATCH_ANY) == -1 &&
         errno == ETIMEDOUT;
}

void FutexWake(std::atomic<uint32_t>* word) {
  syscall(SYS_futex, FutexWord(word), FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

// The thread's timer slack, 1 ns for the planned wakes of one wait and back
// at the end: with the default 50 µs a timed wake comes that much late. The
// thread's own slack is read once.
int ThreadSlack() {
  static thread_local int slack = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
  return slack;
}
bool FineTimer() { return ThreadSlack() > 0 && prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0) == 0; }
void RestoreTimer() {
  prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(ThreadSlack()), 0, 0, 0);
}

// A constant, so that the fast path inlined here calls the system directly.
constexpr QueueLockEnv kLinuxEnv = {
    LockRecord,
    Waiters,
    NowNs,
    MonotonicMs,
    CoarseMs,
    CachedProcessId,
    ThreadId,
    TokenAlive,
    FutexWaitUntil,
    FutexWake,
    SleepWithoutCancellation,
    FineTimer,
    RestoreTimer,
    CpuRelax,
};

}  // namespace

LockHandle CreatePortLock(int32_t port) {
  return LockRecord(port) != nullptr ? static_cast<LockHandle>(port) : 0;
}

// Uncontended: one compare-and-swap and three stores.
bool WaitPortLock(LockHandle lock, uint32_t timeout_ms) {
  PortLockRecord* record = Record(lock);
  const uint32_t token = LivenessToken();
  if (record == nullptr || token == 0) return false;
  return QueueLockWait(kLinuxEnv, record, static_cast<int32_t>(lock), token, timeout_ms);
}

// Uncontended: a load, a compare-and-swap and a second look at the queue.
// A release by another process of the lock of a holder that has ended,
// before a waiter's check found it (a program freeing a port it saw stuck),
// marks the line as that check would: the dead holder's answer may still
// come, and the next holder clears the line first. The holder's own
// release costs no liveness check.
void ReleasePortLock(LockHandle lock) {
  PortLockRecord* record = Record(lock);
  if (record == nullptr) return;
  // Acquire, as QueueLockRelease's first look.
  const uint64_t seen = record->word.load(std::memory_order_acquire);
  const uint32_t holder = HolderOf(seen);
  if (holder != 0 && holder != LivenessToken() && !TokenAlive(holder)) {
    // I6: as a waiter's holder check does: marked, then handed on from
    // `seen` only, so a lock that a waiter took over meanwhile stays with it.
    CheckEnded(kLinuxEnv, record, static_cast<int32_t>(lock), seen);
    return;
  }
  QueueLockRelease(kLinuxEnv, record, static_cast<int32_t>(lock));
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
  // Under the lock, after the take's acquire: it sees the mark of I6.
  return record->holder_ended.exchange(0, std::memory_order_relaxed) != 0;
}

void MarkLineUnowned(LockHandle lock) {
  PortLockRecord* record = Record(lock);
  if (record != nullptr) record->holder_ended.store(1, std::memory_order_relaxed);
}

// The lock records live in the section, which stays mapped until unload, so
// a handle stays usable by other threads after it is closed; there is nothing
// to drop.
void ClosePortLock(LockHandle) {}

bool ReadPortLockState(int32_t port, PortLockState* state) {
  PortLockRecord* record = Record(static_cast<LockHandle>(port));
  if (record == nullptr) return false;
  *state = PortLockState{};
  const uint64_t word = record->word.load(std::memory_order_acquire);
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
  const uint64_t bits = record->queued.load(std::memory_order_acquire);
  const uint32_t now = record->tickets.load(std::memory_order_acquire);
  ForEachQueued(kLinuxEnv, bits, port,
                [&](int, LockWaiterRecord& waiter, uint32_t, uint32_t owner) {
                  shown[count++] = {Age(now, waiter.ticket.load(std::memory_order_acquire)),
                                    waiter.pid.load(std::memory_order_relaxed), TokenAlive(owner)};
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
