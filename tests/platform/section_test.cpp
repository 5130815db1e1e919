// Tests of the backend's shared section through helper processes: the
// process counts, the liveness tokens, a fork, and a copy of the backend
// loaded and unloaded with dlopen.
#include "platform/linux/section.h"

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
#include "platform/platform.h"
#include "process.h"
#include "shared/layout.h"

namespace mirdaflux::platform {
namespace {

using SectionTest = PlatformTest;

// The helpers overlap on purpose: b outlives a, so the 7 is still there when c starts. Once no
// process has the library, the next one must find zeros, and this is checked after kills and after
// a normal exit.
TEST_F(SectionTest, CountsAreSharedAndZeroWheneverNoOtherProcessHasTheLibrary) {
  {
    Helper a, b;
    EXPECT_EQ(a.Numbers("hooks"), (std::vector<int64_t>{1, 1, 1}))
        << "the core's load hook runs once, after the section and token are set up";
    EXPECT_EQ(a.Numbers("counts"), std::vector<int64_t>(layout::kPortCount, 0));
    // Ports count from 1 and the answer's vector from 0, so port 3 shows up at index 2.
    ASSERT_EQ(a.Call("setcount 3 7"), "ok");
    EXPECT_EQ(b.Numbers("counts")[2], 7);
    a.Kill();
    Helper c;
    EXPECT_EQ(c.Numbers("counts")[2], 7) << "b still has the library loaded";
    b.Kill();
    c.Kill();
  }
  {
    Helper d;
    EXPECT_EQ(d.Numbers("counts"), std::vector<int64_t>(layout::kPortCount, 0))
        << "after every holder was killed";
    // Leaves a count that is not zero behind; without it the zeros that e reads would prove
    // nothing.
    ASSERT_EQ(d.Call("setcount 10 1"), "ok");
  }
  Helper e;
  EXPECT_EQ(e.Numbers("counts"), std::vector<int64_t>(layout::kPortCount, 0))
      << "after an orderly exit";
}

TEST_F(SectionTest, TokensAreUniqueAndLiveExactlyAsLongAsTheirProcess) {
  Helper a, b;
  // A ping answers with the process id first and the liveness token second.
  std::vector<int64_t> pa = a.Numbers("ping"), pb = b.Numbers("ping");
  EXPECT_NE(pa[1], 0);
  EXPECT_NE(pb[1], 0);
  EXPECT_NE(pa[1], pb[1]);
  // Takes the lock of port 1 and keeps it, so that b has a holder to look up.
  ASSERT_EQ(a.Numbers("wait 1 inf")[0], 1);
  std::vector<int64_t> state = b.Numbers("lockstate 1");
  EXPECT_EQ(state[0], pa[1]) << "the lock names its holder's token";
  EXPECT_EQ(state[1], pa[0]);
  EXPECT_EQ(state[2], 1) << "holder alive";
  // A zombie keeps its process id until it is waited for, so a check by id alone would still find
  // the holder alive.
  a.KillLeavingZombie();
  EXPECT_EQ(b.Numbers("lockstate 1")[2], 0) << "dead before it is reaped";
}

TEST_F(SectionTest, ForkedChildTakesATokenOfItsOwn) {
  Helper a;
  std::vector<int64_t> result = a.Numbers("fork 8");
  // Stops here on a short answer, which the lines below would index past its end.
  ASSERT_EQ(result.size(), 4u);
  EXPECT_EQ(result[0], 0) << "child's own token, alive with the parent's";
  EXPECT_EQ(result[1], 1) << "the child's exit does not end the parent's token";
  EXPECT_EQ(result[2], 1) << "the lock the child died holding is given back";
}

TEST_F(SectionTest, ModuleLoadedWithDlopenJoinsTheSectionAndLeavesItOnDlclose) {
  Helper a, b;
  ASSERT_EQ(a.Call("dlopen"), "ok");
  std::vector<int64_t> hooks = a.Numbers("dlhooks");
  EXPECT_EQ(hooks[0], 1);
  EXPECT_EQ(hooks[1], 1);
  EXPECT_NE(hooks[2], a.Numbers("ping")[1]) << "the module's copy takes a token of its own";
  // Written through the module's mapping and read back through the helper's own.
  ASSERT_EQ(a.Call("dlsetcount 2 5"), "ok");
  EXPECT_EQ(a.Numbers("counts")[1], 5) << "one section, two mappings";

  ASSERT_EQ(a.Numbers("dlwait 4 0")[0], 1);
  // With no time to wait b must fail, which proves that the lock is held before the unload.
  EXPECT_EQ(b.Numbers("wait 4 0")[0], 0);
  ASSERT_EQ(a.Call("dlclose"), "ok");
  // Helper a lives on, so only the dlclose can have freed the lock, not the end of a process.
  std::vector<int64_t> wait = b.Numbers("wait 4 5000");
  EXPECT_EQ(wait[0], 1) << "a lock held by an unloaded copy is given back";
  std::cout << "lock of an unloaded holder given back after " << wait[1] << " ms\n";
  EXPECT_EQ(a.Numbers("ping")[0], a.pid());
}

}  // namespace
}  // namespace mirdaflux::platform
