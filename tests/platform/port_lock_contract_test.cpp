// Tests of the port lock's contract to its callers (platform.h) through
// helper processes: timeouts, releases, re-entry, a holder or waiter that
// ends, and handles out of range. The queue itself is tested in
// port_lock_test.cpp and queue_lock_test.cpp.
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core_hooks_stub.h"
#include "helper_process.h"
#include "platform/linux/posix_internal.h"
#include "platform/linux/section.h"
#include "platform/platform.h"
#include "process.h"
#include "shared/layout.h"

namespace mirdaflux::platform {
namespace {

using PortLockTest = PlatformTest;

TEST_F(PortLockTest, TimedWaitFailsAfterItsTimeout) {
  Helper a, b;
  ASSERT_EQ(a.Numbers("wait 1 inf")[0], 1);
  for (int timeout : {0, 1, 50, 250}) {
    SCOPED_TRACE("timeout " + std::to_string(timeout));
    std::vector<int64_t> wait = b.Numbers("wait 1 " + std::to_string(timeout));
    EXPECT_EQ(wait[0], 0);
    EXPECT_GE(wait[1], timeout);
    EXPECT_LT(wait[1], timeout + 1000);
  }
  ASSERT_EQ(a.Call("release 1"), "ok");
  EXPECT_EQ(b.Numbers("wait 1 0")[0], 1) << "a free lock is taken at once";
}

TEST_F(PortLockTest, ReleaseOfAFreeLockChangesNothing) {
  Helper a, b, c;
  ASSERT_EQ(a.Numbers("wait 2 inf")[0], 1);
  ASSERT_EQ(a.Call("release 2"), "ok");
  ASSERT_EQ(a.Call("release 2"), "ok");
  EXPECT_EQ(b.Numbers("wait 2 inf")[0], 1);
  EXPECT_EQ(c.Numbers("wait 2 100")[0], 0) << "the second release did not count";
}

TEST_F(PortLockTest, NotReentrantAndAnyProcessMayRelease) {
  Helper a, b;
  ASSERT_EQ(a.Numbers("wait 3 inf")[0], 1);
  std::vector<int64_t> again = a.Numbers("wait 3 100");
  EXPECT_EQ(again[0], 0) << "the holder waits for itself";
  EXPECT_GE(again[1], 100);
  ASSERT_EQ(b.Call("release 3"), "ok");
  EXPECT_EQ(a.Numbers("wait 3 0")[0], 1);
  ASSERT_EQ(a.Call("release 3"), "ok");
}

TEST_F(PortLockTest, UnboundedWaiterGetsTheLockWhenReleased) {
  Helper a, b;
  ASSERT_EQ(a.Numbers("wait 4 inf")[0], 1);
  b.Send("wait 4 inf");
  ASSERT_TRUE(Eventually([&] { return a.Numbers("lockstate 4")[3] == 1; }));
  EXPECT_EQ(b.Reply(50), "") << "still waiting";
  ASSERT_EQ(a.Call("release 4"), "ok");
  std::istringstream reply(b.Reply());
  std::string ok;
  int got = 0;
  reply >> ok >> got;
  EXPECT_EQ(got, 1);
}

// Four processes take and release one lock in a loop: briefly (many
// rounds, for exclusion), and holding it a while as a transaction does (where
// a plain futex lock lets a releasing process take it again before the
// waiter it woke runs). The bounded waits are shorter than the run, so a
// process kept out that long fails one.
TEST_F(PortLockTest, HammeringProcessesExcludeEachOtherAndAllGetTheirTurn) {
  struct Run {
    int hold_us;
    int duration_ms;
  };
  for (Run run : {Run{0, 300}, Run{200, 1200}}) {
    SCOPED_TRACE("hold " + std::to_string(run.hold_us) + " us");
    SharedObject counter;
    ASSERT_TRUE(OpenSharedObject("Counter", 4096, &counter));
    constexpr int kProcesses = 4;
    std::vector<std::unique_ptr<Helper>> helpers;
    for (int i = 0; i < kProcesses; ++i) helpers.push_back(std::make_unique<Helper>());
    for (auto& helper : helpers) ASSERT_EQ(helper->Call("ping").substr(0, 2), "ok");
    for (auto& helper : helpers) {
      helper->Send("hammer 5 " + std::to_string(run.duration_ms) + " 1000 " +
                   std::to_string(run.hold_us) + " Counter");
    }
    int64_t total = 0, fewest = INT64_MAX;
    for (auto& helper : helpers) {
      std::istringstream reply(helper->Reply(20000));
      std::string ok;
      int64_t rounds = -1, failures = -1, longest_us = -1;
      reply >> ok >> rounds >> failures >> longest_us;
      ASSERT_EQ(ok, "ok");
      EXPECT_EQ(failures, 0) << "a 1 s wait failed while others went round";
      std::cout << "hold " << run.hold_us << " us: " << rounds << " rounds, longest wait "
                << longest_us << " us\n";
      total += rounds;
      fewest = std::min(fewest, rounds);
    }
    EXPECT_EQ(int64_t{static_cast<const volatile uint32_t*>(counter.view)[0]}, total)
        << "two holders at once lost counts";
    // A quarter: a process the loaded machine leaves unscheduled for part of
    // a short run loses rounds that no lock can give it; a lock that lets
    // the releaser take it straight back leaves the others far less.
    EXPECT_GE(fewest * kProcesses * 4, total) << "a process got less than a quarter of its share";
    CloseSharedObject(&counter);
  }
}

// A holder killed while holding; waiters already waiting, and waiters that
// come later, with a bound or a single try.
TEST_F(PortLockTest, LockOfAKilledHolderIsGivenBack) {
  {
    SCOPED_TRACE("two waiters waiting when the holder dies");
    Helper holder, w1, w2;
    ASSERT_EQ(holder.Numbers("wait 6 inf")[0], 1);
    w1.Send("wait 6 inf");
    w2.Send("wait 6 inf");
    ASSERT_TRUE(Eventually([&] { return holder.Numbers("lockstate 6")[3] == 2; }));
    const int64_t killed = NowMs();
    holder.Kill();
    std::vector<Helper*> waiting = {&w1, &w2};
    for (int round = 0; round < 2; ++round) {
      int first = FirstToReply(waiting, 5000);
      ASSERT_NE(first, -1) << "nobody got the lock";
      std::istringstream reply(waiting[first]->Reply());
      std::string ok;
      int got = 0;
      reply >> ok >> got;
      EXPECT_EQ(got, 1);
      if (round == 0)
        std::cout << "killed holder's lock given back after " << NowMs() - killed << " ms\n";
      ASSERT_EQ(waiting[first]->Call("release 6"), "ok");
      waiting.erase(waiting.begin() + first);
    }
  }
  for (const char* timeout : {"300", "0"}) {
    SCOPED_TRACE(std::string("a later waiter with timeout ") + timeout);
    Helper holder, later;
    ASSERT_EQ(holder.Numbers("wait 7 inf")[0], 1);
    holder.Kill();
    EXPECT_EQ(later.Numbers(std::string("wait 7 ") + timeout)[0], 1);
  }
}

TEST_F(PortLockTest, DeadQueuedWaiterDoesNotWedgeOthers) {
  Helper holder, later;
  // The holder takes the lock, a waiter queues and is killed, the holder
  // releases: the lock is then reserved for a waiter that ended.
  auto leave_dead_queued_waiter = [&] {
    ASSERT_EQ(holder.Numbers("wait 8 0")[0], 1);
    Helper queued;
    queued.Send("wait 8 inf");
    ASSERT_TRUE(Eventually([&] { return holder.Numbers("lockstate 8")[4] == 1; }));
    queued.Kill();
    EXPECT_EQ(holder.Numbers("lockstate 8")[4], 0) << "an ended waiter is not shown as live";
    ASSERT_EQ(holder.Call("release 8"), "ok");
  };

  leave_dead_queued_waiter();
  std::vector<int64_t> wait = later.Numbers("wait 8 1000");
  EXPECT_EQ(wait[0], 1);
  std::cout << "lock taken " << wait[1] << " ms after a queued waiter died\n";
  ASSERT_EQ(later.Call("release 8"), "ok");

  leave_dead_queued_waiter();
  EXPECT_EQ(later.Numbers("wait 8 0")[0], 1) << "a single try passes over the ended waiter";
}

TEST_F(PortLockTest, WaiterSleepsInTheKernel) {
  Helper holder, waiter;
  ASSERT_EQ(holder.Numbers("wait 9 inf")[0], 1);
  std::vector<int64_t> wait = waiter.Numbers("wait 9 300");
  EXPECT_EQ(wait[0], 0);
  std::cout << "waited " << wait[1] << " ms on " << wait[2] << " us of CPU\n";
  EXPECT_LT(wait[2], 30000) << "a waiter that polls uses its whole wait";
}

TEST(PortLockHandleTest, OnlyPortsOneToTenHaveLocks) {
  // This process has no section (see kTestProcessNamespace): nothing can be
  // created, and stray handles are ignored.
  for (int32_t port : {-1, 0, 1, layout::kPortCount, layout::kPortCount + 1}) {
    EXPECT_EQ(CreatePortLock(port), 0u);
  }
  EXPECT_FALSE(WaitPortLock(1, 0));
  ReleasePortLock(1);
  ClosePortLock(1);
}

TEST_F(PlatformTest, PortOutOfRangeHasNoLock) {
  Helper helper;
  EXPECT_EQ(helper.Numbers("wait 1 0")[0], 1);
  for (const char* port : {"0", "11", "-1"}) {
    EXPECT_EQ(helper.Numbers(std::string("wait ") + port + " 0")[0], 0) << port;
    EXPECT_EQ(helper.Call(std::string("lockstate ") + port), "fail") << port;
  }
}

}  // namespace
}  // namespace mirdaflux::platform
