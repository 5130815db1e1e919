// The port locks on Windows: each port's named semaphore, with a guard and
// an owner record beside it, so that a lock whose holder ended is taken over
// by a waiter instead of staying taken.
//
// Per port p, three named objects, created by the first process that opens
// the port and opened by the others (CreatePortLock):
//   S  "Semaphore<p>ForMirdaflux": count 1 while the lock is free, 0 while it
//      is taken; maximum 1.
//   G  "PortGuard<p>ForMirdaflux", a mutex held for the few steps of a change
//      to S and R and never while a caller holds the lock. When its holder
//      ends inside a change, the system says so to the next thread that
//      takes it (WAIT_ABANDONED).
//   R  "PortOwner<p>ForMirdaflux", a mapping holding the OwnerRecord: who
//      holds the lock, a generation, and what the next holder must know.
//
// States, as they stand whenever G is free:
//   FREE      count 1; R names nobody.
//   HELD(P)   count 0; R names P (process id and creation mark); P runs.
//   ENDED(P)  count 0; R names P, which has ended (killed, or crashed) while
//             it held the lock.
//
// Moves, each under G; "g+1" is the new generation, stored last:
//   take       FREE -> HELD(me). One WaitForMultipleObjects takes S and G
//              together; R := me, g+1; G is released.
//   give back  HELD(P) or ENDED(P) -> FREE, by any thread of any process:
//              R := nobody, g+1, then ReleaseSemaphore. When P is another
//              process that has ended, the ended mark is set for the next
//              holder. On FREE the release fails with the count at its
//              maximum and nothing changes.
//   take over  ENDED(P) -> HELD(me), by a waiter whose slice of waiting ran
//              out: it reads g and P, finds P ended (OpenProcess and the
//              creation mark), takes G, and only if the generation is still
//              g sets the ended mark and R := me, g+1. S stays at 0.
//   unload     HELD(me) -> FREE with the ended mark, at DLL_PROCESS_DETACH.
//   settle     G came back abandoned: the change its holder was in may be
//              half done, and is put right before anything else (Settle),
//              except by a take, whose count of 1 shows that nothing was
//              left half done (invariant 5).
//
// Invariants:
//   1. S and R change only under G, so whenever G is free, the count is 1
//      exactly when R names nobody.
//   2. Every change of R stores the new generation last (release), and every
//      reader loads it first (acquire): a generation that is unchanged under
//      G means that R still names the holder read before G was taken.
//   3. Of the waiters that find the same ended holder, exactly one takes it
//      over: the first to hold G moves the generation on, and the check (2)
//      of each later one fails.
//   4. The count stays 0 through a takeover: the lock passes to the waiter
//      that checked, with no release in between that another could take.
//   5. A taker holds S and G together from its wait until R names it, and a
//      giver-back holds G from clearing R until its release. So a thread that
//      ends inside a change leaves G abandoned: count 0 with R naming nobody
//      is never left where it cannot be told from a taker that runs.
//   6. Settle leaves FREE, or HELD by a process that runs: a named holder
//      that runs keeps the lock; one that ended, or was only half written,
//      is given back with the ended mark; a record naming nobody is given
//      back as it is.
//
// Recovery: a waiter checks the holder after each slice of at most
// kHolderCheckMs, so it has the lock of an ended holder within about that
// long of the end; a caller that comes later checks after its first slice.
// What the new holder does on the line (EOT, the answer still due and the
// pause, then the input dropped) is the core's, told by TakeEndedHolderMark.
#include <stdio.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <new>

#include "platform/platform.h"
#include "platform/win32/win32_internal.h"
#include "shared/layout.h"

namespace mirdaflux::platform {
namespace {

using layout::kPortCount;
// The longest slice of a wait: how often a waiter checks the holder.
constexpr DWORD kHolderCheckMs = 100;
// How long an unload waits for G, held by others for a few steps only; one
// that gets no G leaves the lock to the holder check once this process ends.
constexpr DWORD kUnloadGuardWaitMs = 1000;

// The owner record of one port, alone in its mapping; zero in a new one.
// The holder fields and the generation change under G (invariant 1);
// `answer_due_ms` is written by the holder, `holder_ended` taken by the next.
struct OwnerRecord {
  std::atomic<uint32_t> generation;  // one more with each change of the holder
  std::atomic<uint32_t> holder_pid;  // 0: nobody
  std::atomic<uint32_t> holder_mark;
  // 1 when the lock was taken over, or given back, from a holder that ended
  // while it held it; whatever that holder left on the line is no one's.
  std::atomic<uint32_t> holder_ended;
  // The GetTickCount64 time by which no answer to the holder's last request
  // can come any more.
  std::atomic<uint64_t> answer_due_ms;
  // While not 0, the GetTickCount64 time until which the line must stay
  // quiet for an ended holder's answer: set by the holder that took over,
  // and left for the next one by a holder whose own timeout ended first.
  // Written only by the lock's holder.
  std::atomic<uint64_t> quiet_until_ms;
};
static_assert(sizeof(OwnerRecord) == 32, "the record's layout is shared by every process");
static_assert(std::atomic<uint64_t>::is_always_lock_free,
              "no lock of the C library in shared memory");

// A LockHandle points to one of these.
struct PortLock {
  HANDLE semaphore = nullptr;
  HANDLE guard = nullptr;
  HANDLE mapping = nullptr;
  OwnerRecord* record = nullptr;
  // This process as the record names it.
  uint32_t pid = 0;
  uint32_t mark = 0;
};

// The locks this process has open, one per port at most (the core creates a
// port's lock once for as long as the port is open here), for the unload.
std::atomic<PortLock*> open_locks[kPortCount] = {};

PortLock* FromHandle(LockHandle handle) { return reinterpret_cast<PortLock*>(handle); }

uint64_t NowMs() { return GetTickCount64(); }

void Destroy(PortLock* lock) {
  if (lock->record != nullptr) UnmapViewOfFile(lock->record);
  if (lock->mapping != nullptr) CloseHandle(lock->mapping);
  if (lock->guard != nullptr) CloseHandle(lock->guard);
  if (lock->semaphore != nullptr) CloseHandle(lock->semaphore);
  delete lock;
}

struct Holder {
  uint32_t generation;
  uint32_t pid;
  uint32_t mark;
};

// R as it stands; outside G the fields may be newer than the generation,
// never older (invariant 2).
Holder ReadHolder(const OwnerRecord* record) {
  Holder holder;
  holder.generation = record->generation.load(std::memory_order_acquire);
  holder.pid = record->holder_pid.load(std::memory_order_relaxed);
  holder.mark = record->holder_mark.load(std::memory_order_relaxed);
  return holder;
}

bool NamesMe(const PortLock* lock, const Holder& holder) {
  return holder.pid == lock->pid && holder.mark == lock->mark;
}

// Under G: R names `pid` and `mark` (0 and 0: nobody). The generation last,
// with release (invariant 2).
void SetHolder(PortLock* lock, uint32_t pid, uint32_t mark) {
  OwnerRecord* record = lock->record;
  record->holder_pid.store(pid, std::memory_order_relaxed);
  record->holder_mark.store(mark, std::memory_order_relaxed);
  record->generation.fetch_add(1, std::memory_order_release);
}

// Under G, taken as abandoned: puts right what the change that was cut
// short left (invariant 6). The ended mark is relaxed: G orders it.
void Settle(PortLock* lock) {
  const Holder holder = ReadHolder(lock->record);
  if (holder.pid != 0 && ProcessLives(holder.pid, holder.mark)) return;
  if (holder.pid != 0) lock->record->holder_ended.store(1, std::memory_order_relaxed);
  if (holder.pid != 0 || holder.mark != 0) SetHolder(lock, 0, 0);
  // Fails, changing nothing, when the count is 1 already.
  ReleaseSemaphore(lock->semaphore, 1, nullptr);
}

// The holder check after a slice that ran out, waiting at most `left` ms for
// G. True when this thread now holds the lock.
bool CheckHolder(PortLock* lock, DWORD left) {
  const Holder seen = ReadHolder(lock->record);
  if (seen.pid != 0 && ProcessLives(seen.pid, seen.mark)) return false;
  // The holder ended, or nobody is named. Then the lock was given back just
  // now (the next slice takes it), or a taker is between its wait and its
  // record (it holds G), or a thread ended inside a change and left G
  // abandoned (invariant 5): only G tells, and a look at it is enough.
  const DWORD got =
      WaitForSingleObject(lock->guard, seen.pid != 0 ? std::min(left, kHolderCheckMs) : 0);
  bool taken = false;
  if (got == WAIT_ABANDONED) {
    Settle(lock);
    // FREE now, unless a holder that runs is named.
    taken = WaitForSingleObject(lock->semaphore, 0) == WAIT_OBJECT_0;
    if (taken) SetHolder(lock, lock->pid, lock->mark);
  } else if (got == WAIT_OBJECT_0 && seen.pid != 0 &&
             lock->record->generation.load(std::memory_order_relaxed) == seen.generation) {
    // Still the holder that was found ended (invariants 2 and 3); the count
    // stays 0 (invariant 4).
    lock->record->holder_ended.store(1, std::memory_order_relaxed);
    SetHolder(lock, lock->pid, lock->mark);
    taken = true;
  }
  if (got == WAIT_OBJECT_0 || got == WAIT_ABANDONED) ReleaseMutex(lock->guard);
  return taken;
}

}  // namespace

LockHandle CreatePortLock(int32_t port) {
  if (port < 1 || port > kPortCount) return 0;
  PortLock* lock = new (std::nothrow) PortLock;
  if (lock == nullptr) return 0;
  // The same objects for every process: default security, as the region has.
  char name[40];
  layout::PortObjectName(layout::kPortLockName, port, name, sizeof name);
  lock->semaphore = CreateSemaphoreA(nullptr, 1, 1, name);
  layout::PortObjectName(layout::kPortGuardName, port, name, sizeof name);
  lock->guard = CreateMutexA(nullptr, FALSE, name);
  layout::PortObjectName(layout::kPortOwnerName, port, name, sizeof name);
  lock->mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                     sizeof(OwnerRecord), name);
  // A mapping of that name that is smaller than the record fails here.
  if (lock->mapping != nullptr) {
    lock->record = static_cast<OwnerRecord*>(
        MapViewOfFile(lock->mapping, FILE_MAP_WRITE, 0, 0, sizeof(OwnerRecord)));
  }
  lock->pid = GetCurrentProcessId();
  lock->mark = ProcessMark();
  // Each create fails when the name belongs to an object of another type.
  if (lock->semaphore == nullptr || lock->guard == nullptr || lock->record == nullptr ||
      lock->mark == 0) {
    Destroy(lock);
    return 0;
  }
  // Release: the unload finds the lock whole.
  open_locks[port - 1].store(lock, std::memory_order_release);
  return reinterpret_cast<LockHandle>(lock);
}

bool WaitPortLock(LockHandle handle, uint32_t timeout_ms) {
  PortLock* lock = FromHandle(handle);
  if (lock == nullptr) return false;
  const HANDLE both[2] = {lock->semaphore, lock->guard};
  const uint64_t deadline = timeout_ms == kInfinite ? UINT64_MAX : NowMs() + timeout_ms;
  for (;;) {
    const uint64_t now = NowMs();
    const DWORD left = deadline == UINT64_MAX ? INFINITE
                       : now >= deadline      ? 0
                                              : static_cast<DWORD>(deadline - now);
    const DWORD got = WaitForMultipleObjects(2, both, TRUE, std::min(left, kHolderCheckMs));
    if (got - WAIT_OBJECT_0 < 2 || got - WAIT_ABANDONED_0 < 2) {
      // The count was 1, so the lock was free, even where G was abandoned:
      // no change that is cut short leaves a holder named with the count at
      // 1 (invariant 5).
      SetHolder(lock, lock->pid, lock->mark);
      ReleaseMutex(lock->guard);
      return true;
    }
    if (got != WAIT_TIMEOUT) return false;
    if (CheckHolder(lock, left)) return true;
    // A wait that reached its end has had one more try and check.
    if (left == 0) return false;
  }
}

void ReleasePortLock(LockHandle handle) {
  PortLock* lock = FromHandle(handle);
  if (lock == nullptr) return;
  // Whether the holder is another process that has ended, found before G so
  // that G is held for the change alone.
  const Holder seen = ReadHolder(lock->record);
  const bool ended_other =
      seen.pid != 0 && !NamesMe(lock, seen) && !ProcessLives(seen.pid, seen.mark);
  // Without a bound: G is held for a few steps by a thread that runs, and a
  // release that gave up would leave the lock taken for good.
  const DWORD got = WaitForSingleObject(lock->guard, INFINITE);
  if (got == WAIT_ABANDONED) {
    Settle(lock);
  } else if (got != WAIT_OBJECT_0) {
    return;
  }
  OwnerRecord* record = lock->record;
  if (record->holder_pid.load(std::memory_order_relaxed) != 0 ||
      record->holder_mark.load(std::memory_order_relaxed) != 0) {
    // That holder's answer may still come: the next holder is told, as it is
    // after a takeover (invariant 2 says it is still that holder).
    if (ended_other && record->generation.load(std::memory_order_relaxed) == seen.generation) {
      record->holder_ended.store(1, std::memory_order_relaxed);
    }
    SetHolder(lock, 0, 0);
  }
  // On a free lock this fails with ERROR_TOO_MANY_POSTS and the count stays
  // at its maximum of 1.
  ReleaseSemaphore(lock->semaphore, 1, nullptr);
  ReleaseMutex(lock->guard);
}

bool TakeEndedHolderMark(LockHandle handle) {
  PortLock* lock = FromHandle(handle);
  if (lock == nullptr || lock->record->holder_ended.load(std::memory_order_relaxed) == 0) {
    return false;
  }
  // Once: the exchange alone decides who has the mark. Relaxed, as the
  // kernel objects that passed the lock on order the store before it.
  return lock->record->holder_ended.exchange(0, std::memory_order_relaxed) != 0;
}

void NoteAnswerDue(LockHandle handle, uint32_t timeout_ms) {
  PortLock* lock = FromHandle(handle);
  if (lock == nullptr) return;
  const uint64_t due = timeout_ms == kInfinite ? UINT64_MAX : NowMs() + timeout_ms;
  lock->record->answer_due_ms.store(due, std::memory_order_relaxed);
}

uint32_t AnswerStillDueMs(LockHandle handle) {
  PortLock* lock = FromHandle(handle);
  if (lock == nullptr) return 0;
  const uint64_t due = lock->record->answer_due_ms.load(std::memory_order_relaxed);
  const uint64_t now = NowMs();
  if (due <= now) return 0;
  return static_cast<uint32_t>(std::min<uint64_t>(due - now, kLongestAnswerWaitMs));
}

void KeepLineQuiet(LockHandle handle, uint32_t ms) {
  PortLock* lock = FromHandle(handle);
  if (lock == nullptr) return;
  // A later end set by an earlier holder that ended too stands.
  const uint64_t until = NowMs() + ms;
  if (lock->record->quiet_until_ms.load(std::memory_order_relaxed) < until) {
    lock->record->quiet_until_ms.store(until, std::memory_order_relaxed);
  }
}

bool LineQuietMs(LockHandle handle, uint32_t* ms) {
  PortLock* lock = FromHandle(handle);
  if (lock == nullptr) return false;
  const uint64_t until = lock->record->quiet_until_ms.load(std::memory_order_relaxed);
  if (until == 0) return false;
  const uint64_t now = NowMs();
  *ms = until <= now ? 0 : static_cast<uint32_t>(std::min<uint64_t>(until - now, UINT32_MAX));
  return true;
}

void EndLineQuiet(LockHandle handle) {
  PortLock* lock = FromHandle(handle);
  if (lock != nullptr) lock->record->quiet_until_ms.store(0, std::memory_order_relaxed);
}

void ClosePortLock(LockHandle handle) {
  PortLock* lock = FromHandle(handle);
  if (lock == nullptr) return;
  for (std::atomic<PortLock*>& entry : open_locks) {
    PortLock* expected = lock;
    // Relaxed: only the pointer is compared; nothing is published by it.
    entry.compare_exchange_strong(expected, nullptr, std::memory_order_relaxed);
  }
  Destroy(lock);
}

void GiveBackLocksOfThisProcess() {
  for (std::atomic<PortLock*>& entry : open_locks) {
    PortLock* lock = entry.load(std::memory_order_acquire);
    if (lock == nullptr || !NamesMe(lock, ReadHolder(lock->record))) continue;
    const DWORD got = WaitForSingleObject(lock->guard, kUnloadGuardWaitMs);
    if (got == WAIT_ABANDONED) {
      Settle(lock);
    } else if (got != WAIT_OBJECT_0) {
      continue;
    }
    if (NamesMe(lock, ReadHolder(lock->record))) {
      // The request this process sent last may still be answered.
      lock->record->holder_ended.store(1, std::memory_order_relaxed);
      SetHolder(lock, 0, 0);
      ReleaseSemaphore(lock->semaphore, 1, nullptr);
    }
    ReleaseMutex(lock->guard);
  }
}

}  // namespace mirdaflux::platform
