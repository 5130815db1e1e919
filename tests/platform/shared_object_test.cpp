// Tests of the backend's named shared objects and the slot region through
// helper processes: lifetime, trust, sizes and versions, namespaces.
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

using SharedObjectTest = PlatformTest;

// Opens the region in this process and checks it from both sides: the bytes through the mapping,
// and type, mode, owner and size through the file in /dev/shm.
TEST_F(SharedObjectTest, FreshObjectIsZeroAndPrivateToTheUser) {
  char name[128];
  ASSERT_TRUE(SharedObjectName(kSlotName, name, sizeof name));
  // Ties the tests' own path to the name the backend builds, since later tests plant and inspect
  // files at that path.
  EXPECT_EQ(ShmPath(kSlotName), std::string("/dev/shm") + name);

  SlotRegion region = OpenSlotRegion();
  ASSERT_NE(region.view, nullptr);
  EXPECT_NE(region.mapping, 0u);
  const auto* bytes = static_cast<const unsigned char*>(region.view);
  EXPECT_EQ(std::count(bytes, bytes + layout::kSlotRegionSize, 0),
            static_cast<long>(layout::kSlotRegionSize));
  struct stat st;
  ASSERT_EQ(stat(ShmPath(kSlotName).c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  // The mask keeps the setuid, setgid and sticky bits too, so the mode must be 0600 and nothing
  // more.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, geteuid());
  EXPECT_EQ(st.st_size, static_cast<off_t>(layout::kSlotRegionSize));
  CloseSlotRegion(&region);
  EXPECT_EQ(region.view, nullptr);
  EXPECT_EQ(region.mapping, 0u);
}

TEST_F(SharedObjectTest, NameWithoutNamespace) {
  unsetenv("MIRDAFLUX_NAMESPACE");
  char name[128];
  ASSERT_TRUE(SharedObjectName(kSlotName, name, sizeof name));
  // For user id 1000 the name starts with "/u1000." and the slot region's name follows at once,
  // with no namespace part.
  EXPECT_EQ(std::string(name), "/u" + std::to_string(geteuid()) + "." + kSlotName);
  char small[8];
  // A name that does not fit must be refused, not cut short, because a cut name would denote a
  // different object.
  EXPECT_FALSE(SharedObjectName(kSlotName, small, sizeof small));
}

TEST_F(SharedObjectTest, SecondProcessSeesWhatTheFirstWrote) {
  Helper a, b;
  ASSERT_EQ(a.Call("open Obj 8192"), "ok");
  // The value is above 2147483647, so it comes back right only if all 32 bits are kept and read as
  // unsigned.
  ASSERT_EQ(a.Call("write Obj 100 3735928559"), "ok 3735928559");
  ASSERT_EQ(b.Call("open Obj 8192"), "ok");
  EXPECT_EQ(b.Call("read Obj 100"), "ok 3735928559");
  // Now in the other direction, and at the end of the object: offset 8188 leaves just four bytes
  // before 8192.
  EXPECT_EQ(b.Call("write Obj 8188 7"), "ok 7");
  EXPECT_EQ(a.Call("read Obj 8188"), "ok 7");
}

// Holders overlap so that the object passes from a to b and c without a gap. Each zero check
// follows a write of something else (42, then 43), so a zero means that the object was made anew.
TEST_F(SharedObjectTest, LivesWhileAnyProcessHasItAndIsZeroAfterAllHolderEnded) {
  {
    Helper a, b;
    ASSERT_EQ(a.Call("open Obj 4096"), "ok");
    ASSERT_EQ(a.Call("write Obj 0 42"), "ok 42");
    ASSERT_EQ(b.Call("open Obj 4096"), "ok");
    a.Kill();
    Helper c;
    ASSERT_EQ(c.Call("open Obj 4096"), "ok");
    EXPECT_EQ(c.Call("read Obj 0"), "ok 42") << "b still has it";
    b.Kill();
    c.Kill();
  }
  Helper d;
  ASSERT_EQ(d.Call("open Obj 4096"), "ok");
  EXPECT_EQ(d.Call("read Obj 0"), "ok 0") << "every holder was killed";
  ASSERT_EQ(d.Call("write Obj 0 43"), "ok 43");
  // Helper d keeps running, so here the close alone must end its hold, not the end of the process.
  ASSERT_EQ(d.Call("close Obj"), "ok");
  Helper e;
  ASSERT_EQ(e.Call("open Obj 4096"), "ok");
  EXPECT_EQ(e.Call("read Obj 0"), "ok 0") << "the only holder closed it";
}

TEST_F(SharedObjectTest, WrongSizeIsRefusedWhileOthersHoldIt) {
  Helper a;
  ASSERT_EQ(a.Call("open Sized 4096"), "ok");
  ASSERT_EQ(a.Call("write Sized 0 9"), "ok 9");
  SharedObject object;
  // This process comes second and asks for twice the size. The refusal must leave the holder's
  // file at 4096 bytes and its contents as they were.
  EXPECT_FALSE(OpenSharedObject("Sized", 8192, &object));
  EXPECT_EQ(object.view, nullptr);
  EXPECT_EQ(a.Call("read Sized 0"), "ok 9");
  struct stat st;
  ASSERT_EQ(stat(ShmPath("Sized").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 4096);

  ASSERT_EQ(a.Call("close Sized"), "ok");
  // Works only if the refused attempt above left no hold behind in this process.
  ASSERT_TRUE(OpenSharedObject("Sized", 8192, &object)) << "alone, any size is made anew";
  EXPECT_EQ(object.size, 8192u);
  EXPECT_EQ(static_cast<const uint32_t*>(object.view)[0], 0u);
  CloseSharedObject(&object);
}

// Something planted under the slot region's name that must not be used nor
// changed.
struct Plant {
  const char* what;
  // Plants something at `path`; `spare` is a second name for plants that need another file behind
  // them. When a plant cannot be made, nothing is left at `path`, and the test skips it.
  void (*make)(const std::string& path, const std::string& spare);
};

// Makes a file of exactly the region's size, so that its size cannot be the reason for a refusal,
// and marks its start to show any later write. It returns void because the ASSERT macros need
// that.
void WriteFile(const std::string& path, mode_t mode) {
  // The descriptor that creates a file can write to it whatever the mode says, so this works for
  // mode 0000 too. O_EXCL makes a leftover file an error.
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, mode);
  ASSERT_NE(fd, -1) << path;
  // The umask cuts the mode given to open, for example 0666 to 0644 under 022; this sets it
  // exactly.
  fchmod(fd, mode);
  ASSERT_EQ(ftruncate(fd, layout::kSlotRegionSize), 0);
  ASSERT_EQ(pwrite(fd, "planted", 7, 0), 7);
  close(fd);
}

// A good object is a regular file of ours with mode 0600 and a single link. Each entry departs
// from that in its type, mode, owner or links.
const Plant kPlants[] = {
    {"symlink to a file of ours",
     [](const std::string& path, const std::string& spare) {
       // The target would pass every check by itself; only the link in front of it is wrong.
       WriteFile(spare, 0600);
       ASSERT_EQ(symlink(spare.c_str(), path.c_str()), 0);
     }},
    {"directory", [](const std::string& path, const std::string&) { mkdir(path.c_str(), 0700); }},
    {"fifo", [](const std::string& path, const std::string&) { mkfifo(path.c_str(), 0600); }},
    {"file others may read",
     [](const std::string& path, const std::string&) { WriteFile(path, 0640); }},
    {"file of another user",
     [](const std::string& path, const std::string&) {
       WriteFile(path, 0600);
       // Giving a file away needs privilege. Without it the file is removed, so the test skips
       // this plant instead of trying a file of ours.
       if (chown(path.c_str(), geteuid() + 1, static_cast<gid_t>(-1)) != 0) unlink(path.c_str());
     }},
    {"file of another user that anyone may write",
     [](const std::string& path, const std::string&) {
       // Here the mode bits alone would let this process open the file, so the owner has to be
       // looked at.
       WriteFile(path, 0666);
       if (chown(path.c_str(), geteuid() + 1, static_cast<gid_t>(-1)) != 0) unlink(path.c_str());
     }},
    {"hard link to a file of ours",
     [](const std::string& path, const std::string& spare) {
       WriteFile(spare, 0600);
       // Both names now lead to one file with the right type, mode, owner and size; only its link
       // count of 2 gives it away.
       ASSERT_EQ(link(spare.c_str(), path.c_str()), 0);
     }},
    {"file without the owner's access",
     [](const std::string& path, const std::string&) { WriteFile(path, 0000); }},
    {"file the owner may execute",
     [](const std::string& path, const std::string&) { WriteFile(path, 0700); }},
};

TEST_F(SharedObjectTest, UntrustedObjectCountsAsMissingAndIsLeftAlone) {
  for (const Plant& plant : kPlants) {
    SCOPED_TRACE(plant.what);
    const std::string path = ShmPath(kSlotName), spare = ShmPath("Spare");
    plant.make(path, spare);
    struct stat before;
    // lstat looks at a symlink itself, not at its target, both here and after the attempt.
    if (lstat(path.c_str(), &before) != 0) {
      std::cout << "skipped: " << plant.what << " (cannot be made here)\n";
      continue;
    }

    SlotRegion region = OpenSlotRegion();
    EXPECT_EQ(region.view, nullptr);
    EXPECT_EQ(region.mapping, 0u);

    struct stat after;
    ASSERT_EQ(lstat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_size, before.st_size);
    // Symlink and hard link plants keep their bytes in the spare file, so a write through the
    // planted name would show there.
    for (const std::string& file : {path, spare}) {
      char text[8] = {};
      // Without O_NONBLOCK, opening the fifo for reading would wait for a writer that never comes.
      int fd = open(file.c_str(), O_RDONLY | O_NONBLOCK);
      struct stat st;
      // Passes over what has no bytes to compare: the directory, the fifo, a spare that was not
      // made, and a file whose mode keeps this user out.
      if (fd != -1 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        EXPECT_EQ(pread(fd, text, 7, 0), 7);
        EXPECT_STREQ(text, "planted") << file;
      }
      if (fd != -1) close(fd);
    }
    // unlink fails on a directory, which rmdir then removes. The name must be free again, or the
    // next plant could not be made.
    if (unlink(path.c_str()) != 0) rmdir(path.c_str());
    unlink(spare.c_str());
  }
}

// Another user's file under our name with a read lease held on it: an open
// for writing would wait for the lease to be broken (45 s by default).
TEST_F(SharedObjectTest, LeasedPlantIsRefusedAtOnce) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to plant a file of another user";
  const std::string path = ShmPath(kSlotName);
  WriteFile(path, 0666);
  ASSERT_EQ(chown(path.c_str(), kNobody, static_cast<gid_t>(-1)), 0);
  // A read lease needs a descriptor opened for reading only, and no one may have the file open for
  // writing; WriteFile has closed its own by now.
  int leased = open(path.c_str(), O_RDONLY);
  ASSERT_NE(leased, -1);
  // The attempt to open starts a break of the lease, which the holder hears
  // of by SIGIO; its default action would end this process.
  signal(SIGIO, SIG_IGN);
  ASSERT_EQ(fcntl(leased, F_SETLEASE, F_RDLCK), 0);
  Helper helper;
  // Waits until the helper is up, so that its start does not count in the time measured below.
  ASSERT_EQ(helper.Call("ping").substr(0, 2), "ok");
  const std::string open_region =
      "open " + std::string(kSlotName) + " " + std::to_string(layout::kSlotRegionSize);
  const int64_t start = NowMs();
  EXPECT_EQ(helper.Call(open_region, 30000), "fail");
  // One second is far below the lease's 45, so an open that waits for the break cannot pass.
  EXPECT_LT(NowMs() - start, 1000);
  char text[8] = {};
  EXPECT_EQ(pread(leased, text, 7, 0), 7);
  EXPECT_STREQ(text, "planted");
  close(leased);
}

// Under a umask that takes every bit, two processes that start together
// must both find the objects the first one made; a process of another user
// (not root, which passes any mode) shows it.
TEST_F(SharedObjectTest, ProcessesStartingTogetherUnderAFullUmaskBothWork) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run helpers as another user";
  {
    // A build under a folder that only root may enter (root's home, say)
    // cannot be run as another user.
    Helper probe(true);
    probe.Send("counts");
    if (probe.Reply().empty()) GTEST_SKIP() << "this build cannot be run as another user";
  }
  // The helpers inherit this umask. A file created with mode 0600 then starts with no access at
  // all, even for its owner, until its mode is set explicitly.
  const mode_t old_umask = umask(0777);
  const std::string base = namespace_;
  int failures = 0;
  constexpr int kRounds = 200;
  // Whether the two starts collide is a matter of timing, hence the many rounds; five failures are
  // enough to stop.
  for (int round = 0; round < kRounds && failures < 5; ++round) {
    // Each round needs objects that do not exist yet, so it gets its own namespace: base "x" gives
    // "xr0", "xr1" and so on. The helpers take it from the environment, so it is set before they
    // start.
    namespace_ = base + "r" + std::to_string(round);
    setenv("MIRDAFLUX_NAMESPACE", namespace_.c_str(), 1);
    Helper a(true), b(true);
    // Both helpers get their commands before any reply is read; waiting for a's answer first would
    // let it finish its setup alone.
    a.Send("counts");
    b.Send("counts");
    const std::string open_region =
        std::string("open ") + kSlotName + " " + std::to_string(layout::kSlotRegionSize);
    a.Send(open_region);
    b.Send(open_region);
    for (Helper* h : {&a, &b}) {
      // Replies come in the order of the commands, and the two initializers run from left to
      // right, so the first is the answer to "counts".
      const std::string counts = h->Reply(), region = h->Reply();
      if (counts.substr(0, 2) != "ok" || region != "ok") {
        // Records the failure without returning: an ASSERT would leave the full umask and the
        // round's namespace in place for what follows.
        ADD_FAILURE() << "round " << round << ": counts \"" << counts << "\", region \"" << region
                      << "\"";
        ++failures;
      }
    }
    a.Kill();
    b.Kill();
    // Runs the fixture's teardown for this round while namespace_ still names it and after both
    // helpers are gone.
    PlatformTest::TearDown();
  }
  umask(old_umask);
  namespace_ = base;
  setenv("MIRDAFLUX_NAMESPACE", namespace_.c_str(), 1);
}

// A section that processes of another version have in use counts as
// missing; they keep it, and it is left as they made it.
TEST_F(SharedObjectTest, SectionOfAnotherVersionCountsAsMissing) {
  SharedObject held;
  // This process plays the holder of the other version: as long as it has the object open, a
  // helper may not make it anew.
  ASSERT_TRUE(OpenSharedObject(layout::kSectionName, kSectionSize, &held));
  // Starts from the valid header and changes the version alone, so nothing else can cause the
  // refusal.
  layout::SectionHeader other = kSectionHeader;
  other.version = 99;
  memcpy(held.view, &other, sizeof other);
  Helper newer;
  EXPECT_EQ(newer.Call("counts"), "null");
  // The second number is the version that was found, here the 99 written above.
  EXPECT_EQ(newer.Call("sectionstate"), "ok 2 99");
  EXPECT_EQ(newer.Numbers("wait 1 0")[0], 0) << "no lock without the section";
  EXPECT_EQ(memcmp(held.view, &other, sizeof other), 0);

  // A section of another size in use (an older layout) is another version too.
  CloseSharedObject(&held);
  // The size can change only when nobody holds the object. The first helper is still running, so
  // this also shows that it kept no hold on the section it turned down.
  ASSERT_TRUE(OpenSharedObject(layout::kSectionName, 4096, &held));
  Helper older;
  EXPECT_EQ(older.Call("counts"), "null");
  // The new object is all zeros, so the 1 is not read from a header in it; it stands for the
  // differing size.
  EXPECT_EQ(older.Call("sectionstate"), "ok 2 1");
  CloseSharedObject(&held);

  // Once nobody has it, it is made anew in this version.
  Helper alone;
  EXPECT_EQ(alone.Call("sectionstate"), "ok 0 0");
  EXPECT_EQ(alone.Numbers("counts"), std::vector<int64_t>(layout::kPortCount, 0));
}

TEST_F(SharedObjectTest, InvalidNamespaceFailsEveryNamedObject) {
  // In turn: empty, three characters that are not allowed, a letter outside ASCII, and 33
  // characters, one more than the longest valid name below.
  const char* kInvalid[] = {"",    "has.dot",   "has space",
                            "a/b", "x\xc3\xa9", "123456789012345678901234567890123"};
  for (const char* ns : kInvalid) {
    SCOPED_TRACE(std::string("namespace \"") + ns + "\"");
    setenv("MIRDAFLUX_NAMESPACE", ns, 1);
    char name[128];
    EXPECT_FALSE(SharedObjectName(kSlotName, name, sizeof name));
    SharedObject object;
    EXPECT_FALSE(OpenSharedObject("Obj", 4096, &object));
    EXPECT_EQ(OpenSlotRegion().view, nullptr);
  }
  const char* kValid[] = {"A-z_09", "12345678901234567890123456789012"};
  for (const char* ns : kValid) {
    SCOPED_TRACE(std::string("namespace \"") + ns + "\"");
    namespace_ = ns;
    setenv("MIRDAFLUX_NAMESPACE", ns, 1);
    SlotRegion region = OpenSlotRegion();
    EXPECT_NE(region.view, nullptr);
    CloseSlotRegion(&region);
    // These names are the same in every run, so a file left here would be met by the next one.
    unlink(ShmPath(kSlotName).c_str());
  }

  // A process loaded under an invalid namespace has no section and no lock.
  setenv("MIRDAFLUX_NAMESPACE", "has.dot", 1);
  Helper helper;
  EXPECT_EQ(helper.Call("counts"), "null");
  EXPECT_EQ(helper.Numbers("wait 1 0")[0], 0);
  // The namespace that counts is the one at load time, so the setenv calls above do not give this
  // process a section.
  EXPECT_EQ(ProcessCounts(), nullptr) << "this process was loaded under " << kTestProcessNamespace;
  EXPECT_EQ(CreatePortLock(1), 0u);
  EXPECT_EQ(LivenessToken(), 0u);
}

}  // namespace
}  // namespace mirdaflux::platform
