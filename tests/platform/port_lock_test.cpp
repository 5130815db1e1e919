// Tests of the port lock's queue through forked processes: the order of
// turns, waiters that leave or end, what the lock state shows, and a stress
// run in which processes are killed at any point, inside the lock code too.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/posix_internal.h"
#include "platform/platform.h"
#include "shared/layout.h"

namespace mirdaflux::platform {
namespace {

// The whole test process, and every child it forks, works in a namespace of
// its own; set before the backend's constructor (priority 101 runs first).
std::string& NamespaceName() {
  static std::string name;
  return name;
}

void RemoveSharedObjects() {
  for (const char* object : {layout::kSectionName, layout::kSlotRegionName}) {
    char name[128];
    if (layout::UserObjectName(geteuid(), NamespaceName().c_str(), object, name, sizeof name)) {
      unlink((layout::kShmDirectory + std::string(name)).c_str());
    }
  }
}

// The namespace's files go when the test process ends; forked children end
// with _exit and leave them to it.
__attribute__((constructor(101))) void UseANamespaceOfOurOwn() {
  NamespaceName() = "plt" + std::to_string(getpid());
  setenv("MIRDAFLUX_NAMESPACE", NamespaceName().c_str(), 1);
  atexit(RemoveSharedObjects);
}

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Polls until `done` holds, at most `bound_ms`.
template <typename F>
bool Eventually(F done, int64_t bound_ms = 10000) {
  const int64_t deadline = NowMs() + bound_ms;
  while (!done()) {
    if (NowMs() > deadline) return false;
    usleep(1000);
  }
  return true;
}

PortLockState StateOf(int32_t port) {
  PortLockState state;
  EXPECT_TRUE(ReadPortLockState(port, &state));
  return state;
}

// Memory shared with the children, zeroed.
template <typename T>
T* SharedBlock() {
  void* p = mmap(nullptr, sizeof(T), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  EXPECT_NE(p, MAP_FAILED);
  return new (p) T();
}

template <typename T>
void FreeBlock(T* block) {
  block->~T();
  munmap(block, sizeof(T));
}

// Runs `body` in a forked child, which exits with its result (0 for true).
template <typename F>
pid_t Child(F body) {
  const pid_t pid = fork();
  if (pid == 0) _exit(body() ? 0 : 1);
  return pid;
}

int ExitStatus(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void KillAndReap(pid_t pid) {
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// Forks a child in which `threads` threads each take the lock of `port`
// once, within 20 s, count the turn in `taken` and give the lock back; the
// child exits 0 when every thread got it.
pid_t ChildThreadsTakingOnce(int32_t port, int threads, std::atomic<int>* taken = nullptr) {
  return Child([=] {
    const LockHandle lock = CreatePortLock(port);
    std::vector<std::thread> running;
    std::atomic<int> failed{0};
    for (int i = 0; i < threads; ++i) {
      running.emplace_back([&] {
        if (!WaitPortLock(lock, 20000)) {
          ++failed;
          return;
        }
        if (taken != nullptr) taken->fetch_add(1);
        ReleasePortLock(lock);
      });
    }
    for (std::thread& t : running) t.join();
    return failed == 0;
  });
}

class PortLockQueueTest : public ::testing::Test {
 protected:
  static void TearDownTestSuite() { RemoveSharedObjects(); }
  void SetUp() override { ASSERT_NE(LivenessToken(), 0u) << "no shared section"; }
};

struct Order {
  std::atomic<int> taken{0};
  std::atomic<int> order[16];
  std::atomic<int64_t> at_ms[16];
};

// Waiters queue one after the other while the lock is held; each takes the
// lock, notes its turn and gives it back.
TEST_F(PortLockQueueTest, WaitersGetTheirTurnsInArrivalOrder) {
  constexpr int32_t kPort = 1;
  constexpr int kWaiters = 6;
  Order* order = SharedBlock<Order>();
  ASSERT_TRUE(WaitPortLock(CreatePortLock(kPort), 0));
  std::vector<pid_t> pids;
  for (int i = 0; i < kWaiters; ++i) {
    pids.push_back(Child([=] {
      if (!WaitPortLock(CreatePortLock(kPort), kInfinite)) return false;
      order->order[order->taken.fetch_add(1)] = i;
      ReleasePortLock(CreatePortLock(kPort));
      return true;
    }));
    ASSERT_TRUE(Eventually([&] { return StateOf(kPort).live_waiters == uint32_t(i + 1); }));
  }
  PortLockState state = StateOf(kPort);
  EXPECT_EQ(state.waiters, uint32_t{kWaiters});
  for (int i = 0; i < kWaiters; ++i) {
    EXPECT_EQ(state.waiter_pids[i], uint32_t(pids[i])) << "shown in queue order";
  }
  ReleasePortLock(CreatePortLock(kPort));
  for (pid_t pid : pids) EXPECT_EQ(ExitStatus(pid), 0);
  ASSERT_EQ(order->taken.load(), kWaiters);
  for (int i = 0; i < kWaiters; ++i) EXPECT_EQ(order->order[i].load(), i);
  EXPECT_EQ(StateOf(kPort).waiters, 0u);
  FreeBlock(order);
}

// The waiter first in line leaves, by its timeout or by being killed, while
// the lock is held or just after it was handed to it; the one behind it
// must still get its turn soon after the release.
// A waiter that is stopped (Ctrl-Z, a debugger) while the lock is handed to
// it does not hold up the others: its turn passes on within about the holder
// check, and it queues again when it runs.
TEST_F(PortLockQueueTest, AStoppedWaiterIsPassedOver) {
  constexpr int32_t kPort = 3;
  const LockHandle lock = CreatePortLock(kPort);
  ASSERT_TRUE(WaitPortLock(lock, 0));
  const pid_t stopped = Child([=] {
    if (!WaitPortLock(lock, 20000)) return false;
    ReleasePortLock(lock);
    return true;
  });
  ASSERT_TRUE(Eventually([&] { return StateOf(kPort).live_waiters == 1; }));
  ASSERT_EQ(kill(stopped, SIGSTOP), 0);
  int status = 0;
  ASSERT_EQ(waitpid(stopped, &status, WUNTRACED), stopped);
  ReleasePortLock(lock);  // reserved for the stopped waiter
  for (int round = 0; round < 3; ++round) {
    const int64_t start = NowMs();
    EXPECT_TRUE(WaitPortLock(lock, 3000)) << round;
    EXPECT_LT(NowMs() - start, 1000) << round;
    ReleasePortLock(lock);
  }
  ASSERT_EQ(kill(stopped, SIGCONT), 0);
  EXPECT_EQ(ExitStatus(stopped), 0) << "it gets its turn once it runs";
  EXPECT_TRUE(WaitPortLock(lock, 0));
  ReleasePortLock(lock);
}

// A stopped process with many threads waiting on one lock (a thread per
// device on the line, say) costs the others one pass-over, not one for each
// of its threads: every pass-over waits out a holder check.
TEST_F(PortLockQueueTest, AStoppedProcessIsPassedOverWithAllItsWaiters) {
  constexpr int32_t kPort = 9;
  constexpr int kThreads = 16;
  const LockHandle lock = CreatePortLock(kPort);
  ASSERT_TRUE(WaitPortLock(lock, 0));
  const pid_t stopped = ChildThreadsTakingOnce(kPort, kThreads);
  ASSERT_TRUE(Eventually([&] { return StateOf(kPort).live_waiters == uint32_t{kThreads}; }));
  ASSERT_EQ(kill(stopped, SIGSTOP), 0);
  int status = 0;
  EXPECT_EQ(waitpid(stopped, &status, WUNTRACED), stopped);
  ReleasePortLock(lock);  // reserved for one of the stopped threads
  const int64_t start = NowMs();
  EXPECT_TRUE(WaitPortLock(lock, 10000));
  const int64_t waited = NowMs() - start;
  std::cout << "the lock passed " << kThreads << " stopped waiters after " << waited << " ms\n";
  EXPECT_LT(waited, 1000);
  ReleasePortLock(lock);
  EXPECT_EQ(kill(stopped, SIGCONT), 0);
  EXPECT_EQ(ExitStatus(stopped), 0) << "each of its threads gets its turn once it runs";
}

TEST_F(PortLockQueueTest, WaiterThatLeavesOrEndsDoesNotStallTheQueue) {
  enum class Leave { kTimesOut, kKilledBeforeRelease, kKilledAfterRelease };
  struct Case {
    const char* name;
    Leave leave;
  };
  const Case cases[] = {{"times out", Leave::kTimesOut},
                        {"killed, then the lock released", Leave::kKilledBeforeRelease},
                        {"killed as the lock is released", Leave::kKilledAfterRelease}};
  int32_t port = 2;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Order* order = SharedBlock<Order>();
    LockHandle lock = CreatePortLock(port);
    ASSERT_TRUE(WaitPortLock(lock, 0));
    const uint32_t first_timeout = c.leave == Leave::kTimesOut ? 200 : kInfinite;
    const pid_t first = Child([=] {
      // A waiter that ends holding the lock would leave it to the check.
      if (WaitPortLock(CreatePortLock(port), first_timeout)) return false;
      return true;
    });
    ASSERT_TRUE(Eventually([&] { return StateOf(port).live_waiters == 1; }));
    const pid_t second = Child([=] {
      if (!WaitPortLock(CreatePortLock(port), kInfinite)) return false;
      order->at_ms[0] = NowMs();
      ReleasePortLock(CreatePortLock(port));
      return true;
    });
    ASSERT_TRUE(Eventually([&] { return StateOf(port).live_waiters == 2; }));
    int64_t released = 0;
    switch (c.leave) {
      case Leave::kTimesOut:
        EXPECT_EQ(ExitStatus(first), 0) << "the first waiter timed out";
        released = NowMs();
        ReleasePortLock(lock);
        break;
      case Leave::kKilledBeforeRelease:
        KillAndReap(first);
        released = NowMs();
        ReleasePortLock(lock);
        break;
      case Leave::kKilledAfterRelease:
        // Stopped, so the reservation is surely made for it, then killed.
        kill(first, SIGSTOP);
        ASSERT_EQ(waitpid(first, nullptr, WUNTRACED), first);
        released = NowMs();
        ReleasePortLock(lock);
        EXPECT_TRUE(StateOf(port).reserved);
        KillAndReap(first);
        break;
    }
    EXPECT_EQ(ExitStatus(second), 0) << "the second waiter got the lock";
    std::cout << c.name << ": the next waiter had the lock " << order->at_ms[0] - released
              << " ms after the release\n";
    EXPECT_LT(order->at_ms[0] - released, 5000);
    EXPECT_FALSE(TakeEndedHolderMark(lock)) << "no holder ended";
    EXPECT_TRUE(WaitPortLock(lock, 1000)) << "free again";
    ReleasePortLock(lock);
    FreeBlock(order);
    ++port;
  }
}

TEST_F(PortLockQueueTest, StateShowsTheHolderHowLongAndOnlyLiveWaiters) {
  constexpr int32_t kPort = 5;
  LockHandle lock = CreatePortLock(kPort);
  PortLockState state = StateOf(kPort);
  EXPECT_EQ(state.holder_token, 0u);
  EXPECT_EQ(state.held_for_ms, 0);
  ASSERT_TRUE(WaitPortLock(lock, 0));
  const int64_t taken = NowMs();
  std::vector<pid_t> pids;
  for (int i = 0; i < 3; ++i) {
    pids.push_back(Child([=] { return WaitPortLock(CreatePortLock(kPort), kInfinite); }));
    ASSERT_TRUE(Eventually([&] { return StateOf(kPort).live_waiters == uint32_t(i + 1); }));
  }
  KillAndReap(pids[1]);
  ASSERT_TRUE(Eventually([&] { return NowMs() - taken >= 200; }));
  state = StateOf(kPort);
  EXPECT_EQ(state.holder_token, LivenessToken());
  EXPECT_EQ(state.holder_pid, uint32_t(getpid()));
  EXPECT_TRUE(state.holder_alive);
  EXPECT_GE(state.held_for_ms, 180) << "coarse, but not that coarse";
  EXPECT_LE(state.held_for_ms, NowMs() - taken + 20);
  EXPECT_EQ(state.waiters, 3u) << "the ended waiter is still queued";
  EXPECT_EQ(state.live_waiters, 2u);
  EXPECT_EQ(state.waiter_pids[0], uint32_t(pids[0]));
  EXPECT_EQ(state.waiter_pids[1], uint32_t(pids[2]));
  EXPECT_EQ(state.waiter_pids[2], 0u);
  // Each live waiter takes the lock and exits holding it; the next check
  // gives it back, past the ended one.
  ReleasePortLock(lock);
  EXPECT_EQ(ExitStatus(pids[0]), 0);
  EXPECT_EQ(ExitStatus(pids[2]), 0);
  EXPECT_TRUE(WaitPortLock(lock, 5000));
  EXPECT_TRUE(TakeEndedHolderMark(lock)) << "the last waiter ended holding it";
  EXPECT_FALSE(TakeEndedHolderMark(lock)) << "once";
  ReleasePortLock(lock);
  EXPECT_EQ(StateOf(kPort).waiters, 0u);
}

// More waiting threads than there are waiter records: those without one
// wait unqueued, and every one gets the lock.
TEST_F(PortLockQueueTest, MoreWaitersThanRecordsAllGetTheLock) {
  constexpr int32_t kPort = 6;
  constexpr int kThreads = 80;
  std::atomic<int>* done = SharedBlock<std::atomic<int>>();
  LockHandle lock = CreatePortLock(kPort);
  ASSERT_TRUE(WaitPortLock(lock, 0));
  const pid_t child = ChildThreadsTakingOnce(kPort, kThreads, done);
  ASSERT_TRUE(Eventually([&] { return StateOf(kPort).waiters >= 60; }));
  ReleasePortLock(lock);
  EXPECT_EQ(ExitStatus(child), 0);
  EXPECT_EQ(done->load(), kThreads);
  FreeBlock(done);
}

// More threads than waiter records, each taking the lock again as soon as
// it gave it back: the threads without a record must not lose every freed
// record to a thread that comes straight back from its turn.
TEST_F(PortLockQueueTest, MoreWaitersThanRecordsAllGetTurnsWhileOthersComeBack) {
  constexpr int32_t kPort = 7;
  constexpr int kThreads = 96;
  struct Turns {
    std::atomic<bool> stop{false};
    std::atomic<int> failed{0};
    std::atomic<int> turns[kThreads];
  };
  Turns* shared = SharedBlock<Turns>();
  const pid_t child = Child([=] {
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([=] {
        const LockHandle lock = CreatePortLock(kPort);
        while (!shared->stop.load()) {
          if (!WaitPortLock(lock, 30000)) {
            shared->failed.fetch_add(1);
            return;
          }
          shared->turns[i].fetch_add(1);
          usleep(50);
          ReleasePortLock(lock);
        }
      });
    }
    for (std::thread& t : threads) t.join();
    return true;
  });
  usleep(3000000);
  shared->stop.store(true);
  EXPECT_EQ(ExitStatus(child), 0);
  EXPECT_EQ(shared->failed.load(), 0);
  int least = std::numeric_limits<int>::max(), total = 0;
  for (int i = 0; i < kThreads; ++i) {
    least = std::min(least, shared->turns[i].load());
    total += shared->turns[i].load();
  }
  std::cout << total << " turns, the fewest of one thread " << least << "\n";
  // Fair turns would give each thread total / kThreads; a tenth of that is
  // far from starving.
  EXPECT_GE(least, total / kThreads / 10);
  FreeBlock(shared);
}

// What the stress workers share with the test.
struct Stress {
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> inside{0};  // pid << 32 | tid of the thread in the lock
  std::atomic<int64_t> turns{0};
  std::atomic<int64_t> timeouts{0};
  std::atomic<int64_t> overlaps{0};       // two live holders at once
  std::atomic<int64_t> marks_missing{0};  // a dead holder's turn not marked
  std::atomic<int> killed_count{0};
  std::atomic<uint32_t> killed[4096];  // pids, stored before the kill

  bool Killed(uint32_t pid) const {
    const int n = std::min(killed_count.load(), 4096);
    for (int i = 0; i < n; ++i) {
      if (killed[i].load() == pid) return true;
    }
    return false;
  }
};

// Two threads per process take the lock, with all kinds of timeouts or
// without limit, note who is inside, and give it back.
void StressWorker(Stress* s, int32_t port, unsigned seed, bool unbounded) {
  auto work = [=](unsigned thread_seed) {
    std::mt19937 random(thread_seed);
    const uint32_t timeouts[] = {0, 1, 5, 50, kInfinite};
    const uint32_t unbounded_timeouts[] = {kInfinite};
    const uint64_t me = (uint64_t{uint32_t(getpid())} << 32) | uint32_t(syscall(SYS_gettid));
    LockHandle lock = CreatePortLock(port);
    while (!s->stop.load()) {
      if (!WaitPortLock(lock, unbounded ? unbounded_timeouts[0] : timeouts[random() % 5])) {
        s->timeouts.fetch_add(1);
        continue;
      }
      const bool marked = TakeEndedHolderMark(lock);
      const uint64_t before = s->inside.exchange(me);
      if (before != 0) {
        if (!s->Killed(uint32_t(before >> 32))) s->overlaps.fetch_add(1);
        if (!marked) s->marks_missing.fetch_add(1);
      }
      const auto until =
          std::chrono::steady_clock::now() + std::chrono::microseconds(random() % 50);
      while (std::chrono::steady_clock::now() < until) {
      }
      s->inside.store(0);
      s->turns.fetch_add(1);
      ReleasePortLock(lock);
    }
  };
  std::thread other(work, seed * 2 + 1);
  work(seed * 2);
  other.join();
}

// Without bounded waits, every ended holder and waiter is found by the
// holder checks alone; with them, also by the checks at the end of waits.
TEST_F(PortLockQueueTest, ProcessesKilledAnywhereNeitherBreakExclusionNorStallTheLock) {
  constexpr int kWorkers = 6;
  constexpr int64_t kRunMs = 2000;
  // Under load a killed holder costs a holder check or two; a stall this
  // long means the lock is wedged.
  constexpr int64_t kStallMs = 3000;
  for (bool unbounded : {false, true}) {
    SCOPED_TRACE(unbounded ? "waits without limit" : "waits with all kinds of timeouts");
    const int32_t port = unbounded ? 8 : 7;
    Stress* s = SharedBlock<Stress>();
    std::mt19937 random(12345);
    unsigned seed = 1;
    std::vector<pid_t> workers;
    auto start_worker = [&] {
      const unsigned worker_seed = seed++;
      return Child([=] {
        StressWorker(s, port, worker_seed, unbounded);
        return true;
      });
    };
    for (int i = 0; i < kWorkers; ++i) workers.push_back(start_worker());
    const int64_t start = NowMs();
    int64_t last_turns = 0, last_progress = start, longest_stall = 0;
    int kills = 0;
    while (NowMs() - start < kRunMs) {
      usleep(2000 + random() % 15000);  // the pace of the kills, not a wait for an event
      const int victim = static_cast<int>(random() % kWorkers);
      const int slot = s->killed_count.load();
      if (slot < 4096) {
        s->killed[slot] = uint32_t(workers[victim]);
        s->killed_count.store(slot + 1);
      }
      KillAndReap(workers[victim]);
      ++kills;
      workers[victim] = start_worker();
      const int64_t turns = s->turns.load(), now = NowMs();
      if (turns != last_turns) {
        last_turns = turns;
        last_progress = now;
      }
      longest_stall = std::max(longest_stall, now - last_progress);
      ASSERT_LT(now - last_progress, kStallMs) << "no turn for that long";
    }
    s->stop = true;
    // Workers still waiting without limit get their turns and stop.
    for (pid_t pid : workers) EXPECT_EQ(ExitStatus(pid), 0);
    std::cout << (unbounded ? "unbounded: " : "bounded: ") << kills << " processes killed; "
              << s->turns.load() << " turns, " << s->timeouts.load()
              << " timed out waits; longest time without a turn " << longest_stall << " ms\n";
    EXPECT_GT(s->turns.load(), 0);
    EXPECT_EQ(s->overlaps.load(), 0) << "two live holders at once";
    EXPECT_EQ(s->marks_missing.load(), 0) << "a dead holder's lock given back unmarked";
    LockHandle lock = CreatePortLock(port);
    EXPECT_TRUE(WaitPortLock(lock, 5000)) << "the lock is not left wedged";
    ReleasePortLock(lock);
    EXPECT_EQ(StateOf(port).live_waiters, 0u);
    FreeBlock(s);
  }
}

}  // namespace
}  // namespace mirdaflux::platform
