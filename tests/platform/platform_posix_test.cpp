// Tests of the POSIX backend through real processes: the test binary runs
// itself again as a helper ("--helper") that takes commands on stdin, one a
// line, and answers each with one line on stdout.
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
#include "platform/linux/posix_internal.h"
#include "platform/linux/section.h"
#include "platform/platform.h"
#include "process.h"
#include "shared/layout.h"

namespace mirdaflux::platform {
namespace {

constexpr char kHelperMarker[] = "PLATFORM_TEST_HELPER";
constexpr const char* kSlotName = layout::kSlotRegionName;
// The test process itself loads the backend under this invalid namespace, so
// it never sets up a section anywhere; each test hands its helpers (and its
// own calls) a namespace of its own.
constexpr char kTestProcessNamespace[] = "not.a.namespace";

// Runs before the backend's constructor (priority 101 before the default).
__attribute__((constructor(101))) void KeepTestProcessApart() {
  if (getenv(kHelperMarker) == nullptr) setenv("MIRDAFLUX_NAMESPACE", kTestProcessNamespace, 1);
}

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int64_t CpuMicros() {
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return (int64_t{usage.ru_utime.tv_sec} + usage.ru_stime.tv_sec) * 1000000 +
         usage.ru_utime.tv_usec + usage.ru_stime.tv_usec;
}

uint32_t ParseTimeout(const std::string& word) {
  return word == "inf" ? kInfinite : static_cast<uint32_t>(std::stoul(word));
}

// ---------------------------------------------------------------------------
// The helper side.

class HelperProcess {
 public:
  std::string Run(const std::string& line) {
    std::istringstream in(line);
    std::string command;
    in >> command;
    std::ostringstream out;
    out << "ok";
    if (command == "ping") {
      out << ' ' << getpid() << ' ' << LivenessToken();
    } else if (command == "hooks") {
      out << ' ' << test::Hooks().load_calls << ' ' << test::Hooks().counts_at_load << ' '
          << test::Hooks().token_at_load;
    } else if (command == "counts") {
      int32_t* counts = ProcessCounts();
      if (counts == nullptr) return "null";
      for (int i = 0; i < layout::kPortCount; ++i) out << ' ' << counts[i];
    } else if (command == "sectionstate") {
      SectionState state = SharedSectionState();
      out << ' ' << static_cast<int>(state.result) << ' ' << state.version_in_use;
    } else if (command == "setcount") {
      int port, value;
      in >> port >> value;
      ProcessCounts()[port - 1] = value;
    } else if (command == "open") {
      std::string name;
      size_t size;
      in >> name >> size;
      SharedObject object;
      if (!OpenSharedObject(name.c_str(), size, &object)) return "fail";
      objects_[name] = object;
    } else if (command == "read" || command == "write") {
      std::string name;
      size_t offset;
      uint32_t value = 0;
      in >> name >> offset >> value;
      auto* word = static_cast<volatile uint32_t*>(objects_.at(name).view) + offset / 4;
      if (command == "write") *word = value;
      out << ' ' << *word;
    } else if (command == "close") {
      std::string name;
      in >> name;
      CloseSharedObject(&objects_.at(name));
      objects_.erase(name);
    } else if (command == "wait") {
      int port;
      std::string timeout;
      in >> port >> timeout;
      int64_t cpu = CpuMicros(), start = NowMs();
      bool got = WaitPortLock(CreatePortLock(port), ParseTimeout(timeout));
      out << ' ' << got << ' ' << NowMs() - start << ' ' << CpuMicros() - cpu;
    } else if (command == "release") {
      int port;
      in >> port;
      ReleasePortLock(CreatePortLock(port));
    } else if (command == "lockstate") {
      int port;
      in >> port;
      PortLockState state;
      if (!ReadPortLockState(port, &state)) return "fail";
      out << ' ' << state.holder_token << ' ' << state.holder_pid << ' ' << state.holder_alive
          << ' ' << state.waiters << ' ' << state.live_waiters;
    } else if (command == "hammer") {
      Hammer(in, out);
    } else if (command == "fork") {
      int port;
      in >> port;
      Fork(port, out);
    } else if (command == "pty") {
      int master = posix_openpt(O_RDWR | O_NOCTTY);
      if (master == -1 || grantpt(master) != 0 || unlockpt(master) != 0) return "fail";
      std::string path = ptsname(master);
      int slave = open(path.c_str(), O_RDWR | O_NOCTTY);
      if (slave == -1) return "fail";
      out << ' ' << slave << ' ' << path;
    } else if (command == "replace") {
      // Puts something else at descriptor `fd`: a pipe, a socket, another
      // pty, a pty master, /dev/tty of the pty at `fd` (made the controlling
      // terminal), or a file by path.
      int fd;
      std::string kind;
      in >> fd >> kind;
      int fds[2] = {-1, -1};
      if (kind == "pipe") {
        if (pipe(fds) != 0) return "fail";
      } else if (kind == "socket") {
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return "fail";
      } else if (kind == "pty" || kind == "ptmx") {
        int master = posix_openpt(O_RDWR | O_NOCTTY);
        if (master == -1 || grantpt(master) != 0 || unlockpt(master) != 0) return "fail";
        fds[0] = kind == "ptmx" ? master : open(ptsname(master), O_RDWR | O_NOCTTY);
      } else if (kind == "tty") {
        if (setsid() == -1 || ioctl(fd, TIOCSCTTY, 0) != 0) return "fail";
        fds[0] = open("/dev/tty", O_RDWR | O_NOCTTY);
      } else {
        fds[0] = open(kind.c_str(), O_RDWR);
      }
      if (fds[0] == -1 || dup2(fds[0], fd) == -1) return "fail";
      close(fds[0]);
    } else if (command == "closefd") {
      int fd;
      in >> fd;
      close(fd);
    } else if (command == "dlopen") {
      module_ = dlopen(PROBE_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
      if (module_ == nullptr) return std::string("fail ") + dlerror();
    } else if (command == "dlhooks") {
      out << ' ' << Probe<int (*)()>("ProbeLoadCalls")() << ' '
          << Probe<int (*)()>("ProbeCountsAtLoad")() << ' '
          << Probe<uint32_t (*)()>("ProbeToken")();
    } else if (command == "dlsetcount") {
      int port, value;
      in >> port >> value;
      Probe<int32_t* (*)()>("ProbeProcessCounts")()[port - 1] = value;
    } else if (command == "dlwait") {
      int port;
      std::string timeout;
      in >> port >> timeout;
      out << ' ' << Probe<int (*)(int32_t, uint32_t)>("ProbeWait")(port, ParseTimeout(timeout));
    } else if (command == "dlclose") {
      if (dlclose(module_) != 0) return "fail";
      module_ = nullptr;
    } else {
      return "unknown command " + command;
    }
    return out.str();
  }

 private:
  template <typename F>
  F Probe(const char* name) {
    return reinterpret_cast<F>(dlsym(module_, name));
  }

  // Takes and releases the lock in a loop for a while, holding it for
  // `hold_us` each time as a transaction would; inside the lock, adds one to
  // a counter in a shared object by a plain read and write, so that two
  // holders at once would lose counts.
  void Hammer(std::istringstream& in, std::ostringstream& out) {
    int port;
    int64_t duration_ms, hold_us;
    uint32_t timeout_ms;
    std::string name;
    in >> port >> duration_ms >> timeout_ms >> hold_us >> name;
    SharedObject object;
    if (!OpenSharedObject(name.c_str(), 4096, &object)) {
      out << " -1";
      return;
    }
    auto* counter = static_cast<volatile uint32_t*>(object.view);
    LockHandle lock = CreatePortLock(port);
    int64_t rounds = 0, failures = 0, longest_us = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(duration_ms);
    for (auto now = std::chrono::steady_clock::now(); now < end;) {
      bool got = WaitPortLock(lock, timeout_ms);
      auto after = std::chrono::steady_clock::now();
      longest_us = std::max<int64_t>(
          longest_us, std::chrono::duration_cast<std::chrono::microseconds>(after - now).count());
      now = after;
      if (!got) {
        ++failures;
        continue;
      }
      uint32_t seen = *counter;
      while (std::chrono::steady_clock::now() - now < std::chrono::microseconds(hold_us)) {
      }
      *counter = seen + 1;
      ++rounds;
      ReleasePortLock(lock);
    }
    CloseSharedObject(&object);
    out << ' ' << rounds << ' ' << failures << ' ' << longest_us;
  }

  // The child must get a token of its own: one that lives exactly as long as
  // the child. It takes the lock and exits holding it; the parent must then
  // still be alive by its token and get the lock back.
  void Fork(int port, std::ostringstream& out) {
    const uint32_t parent_token = LivenessToken();
    pid_t child = fork();
    if (child == 0) {
      uint32_t token = LivenessToken();
      bool ok = token != 0 && token != parent_token && TokenAlive(token) &&
                TokenAlive(parent_token) && CurrentProcessId() == static_cast<uint32_t>(getpid()) &&
                WaitPortLock(CreatePortLock(port), 0);
      _exit(ok ? 0 : 1);
    }
    int status = -1;
    waitpid(child, &status, 0);
    int64_t start = NowMs();
    bool got = WaitPortLock(CreatePortLock(port), 5000);
    out << ' ' << (WIFEXITED(status) ? WEXITSTATUS(status) : -1) << ' ' << TokenAlive(parent_token)
        << ' ' << got << ' ' << NowMs() - start;
  }

  std::map<std::string, SharedObject> objects_;
  void* module_ = nullptr;
};

int RunHelper() {
  HelperProcess helper;
  char line[512];
  while (fgets(line, sizeof line, stdin) != nullptr) {
    std::string reply = helper.Run(line);
    printf("%s\n", reply.c_str());
    fflush(stdout);
  }
  return 0;
}

// ---------------------------------------------------------------------------
// The test side.

// A helper process, spawned with the current environment. Ended when the
// object goes: asked to exit by closing its input, killed by its id if it
// does not within a generous bound.
// The user that unprivileged helpers run as.
constexpr uid_t kNobody = 65534;

class Helper {
 public:
  // `as_nobody`: the helper runs as kNobody (the test process must be root).
  explicit Helper(bool as_nobody = false) {
    char exe[4096] = {};
    EXPECT_GT(readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
    std::vector<std::string> argv;
    if (as_nobody) {
      const std::string id = std::to_string(kNobody);
      argv = {"setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups"};
    }
    argv.insert(argv.end(), {exe, "--helper"});
    ChildOptions options;
    options.env = {std::string(kHelperMarker) + "=1"};
    options.input = true;
    options.capture_err = false;
    EXPECT_TRUE(child_.Start(argv, options)) << child_.error();
  }

  // Asked to exit by the end of its input; the child's own end kills one
  // that does not within the bound.
  ~Helper() {
    child_.CloseInput();
    child_.Wait(std::chrono::seconds(10));
  }

  Helper(const Helper&) = delete;
  Helper& operator=(const Helper&) = delete;

  pid_t pid() const { return child_.pid(); }
  int reply_fd() const { return child_.output_fd(); }

  void Send(const std::string& command) { ASSERT_TRUE(child_.Send(command)); }

  // The next reply line; "" when none comes within `timeout_ms`.
  std::string Reply(int timeout_ms = 10000) {
    std::string line;
    return child_.ReadLine(&line, std::chrono::milliseconds(timeout_ms)) ? line : "";
  }

  bool HasReply() const { return child_.HasLine(); }

  std::string Call(const std::string& command, int timeout_ms = 10000) {
    Send(command);
    return Reply(timeout_ms);
  }

  // The numbers after "ok" of a call's reply; a failed call fails the test.
  std::vector<int64_t> Numbers(const std::string& command) {
    std::string reply = Call(command);
    std::istringstream in(reply);
    std::string word;
    in >> word;
    EXPECT_EQ(word, "ok") << command << " -> \"" << reply << "\"";
    // Enough entries that a failed call fails the test rather than crashes it.
    if (word != "ok") return std::vector<int64_t>(layout::kPortCount, -1);
    std::vector<int64_t> numbers;
    for (int64_t n; in >> n;) numbers.push_back(n);
    return numbers;
  }

  // SIGKILL and reap.
  void Kill() { child_.Kill(); }

  // SIGKILL and wait until it has ended, but leave it unreaped.
  void KillLeavingZombie() {
    child_.Signal(SIGKILL);
    siginfo_t info;
    waitid(P_PID, static_cast<id_t>(child_.pid()), &info, WEXITED | WNOWAIT);
  }

 private:
  Child child_;
};

// Polls until `done` holds, at most `bound_ms`.
template <typename F>
bool Eventually(F done, int64_t bound_ms = 5000) {
  const int64_t deadline = NowMs() + bound_ms;
  while (!done()) {
    if (NowMs() > deadline) return false;
    usleep(1000);
  }
  return true;
}

// The index of the first helper to answer within `timeout_ms`, or -1.
int FirstToReply(const std::vector<Helper*>& helpers, int timeout_ms) {
  for (size_t i = 0; i < helpers.size(); ++i) {
    if (helpers[i]->HasReply()) return static_cast<int>(i);
  }
  std::vector<struct pollfd> fds;
  for (Helper* helper : helpers) fds.push_back({helper->reply_fd(), POLLIN, 0});
  if (poll(fds.data(), fds.size(), timeout_ms) < 1) return -1;
  for (size_t i = 0; i < fds.size(); ++i) {
    if (fds[i].revents != 0) return static_cast<int>(i);
  }
  return -1;
}

int OpenDescriptorCount() {
  int count = 0;
  DIR* dir = opendir("/proc/self/fd");
  while (readdir(dir) != nullptr) ++count;
  closedir(dir);
  return count;
}

// Each test works in a namespace of its own and removes its objects at the
// end.
class PlatformTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static int serial = 0;
    namespace_ = "pt" + std::to_string(getpid()) + "x" + std::to_string(++serial);
    setenv("MIRDAFLUX_NAMESPACE", namespace_.c_str(), 1);
  }

  void TearDown() override {
    // Objects of this user, and of kNobody for the helpers that run as it.
    const std::string infix = "." + namespace_ + ".";
    DIR* dir = opendir("/dev/shm");
    for (struct dirent* entry; (entry = readdir(dir)) != nullptr;) {
      const std::string file = entry->d_name;
      if (file[0] != 'u' || file.find(infix) == std::string::npos) continue;
      std::string path = std::string("/dev/shm/") + entry->d_name;
      if (unlink(path.c_str()) != 0) rmdir(path.c_str());
    }
    closedir(dir);
    setenv("MIRDAFLUX_NAMESPACE", kTestProcessNamespace, 1);
  }

  std::string ShmPath(const std::string& name) const {
    return "/dev/shm/u" + std::to_string(geteuid()) + "." + namespace_ + "." + name;
  }

  std::string namespace_;
};

// ---------------------------------------------------------------------------
// Shared objects and the slot region.

using SharedObjectTest = PlatformTest;

TEST_F(SharedObjectTest, FreshObjectIsZeroAndPrivateToTheUser) {
  char name[128];
  ASSERT_TRUE(SharedObjectName(kSlotName, name, sizeof name));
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
  EXPECT_EQ(std::string(name), "/u" + std::to_string(geteuid()) + "." + kSlotName);
  char small[8];
  EXPECT_FALSE(SharedObjectName(kSlotName, small, sizeof small));
}

TEST_F(SharedObjectTest, SecondProcessSeesWhatTheFirstWrote) {
  Helper a, b;
  ASSERT_EQ(a.Call("open Obj 8192"), "ok");
  ASSERT_EQ(a.Call("write Obj 100 3735928559"), "ok 3735928559");
  ASSERT_EQ(b.Call("open Obj 8192"), "ok");
  EXPECT_EQ(b.Call("read Obj 100"), "ok 3735928559");
  EXPECT_EQ(b.Call("write Obj 8188 7"), "ok 7");
  EXPECT_EQ(a.Call("read Obj 8188"), "ok 7");
}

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
  EXPECT_FALSE(OpenSharedObject("Sized", 8192, &object));
  EXPECT_EQ(object.view, nullptr);
  EXPECT_EQ(a.Call("read Sized 0"), "ok 9");
  struct stat st;
  ASSERT_EQ(stat(ShmPath("Sized").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 4096);

  ASSERT_EQ(a.Call("close Sized"), "ok");
  ASSERT_TRUE(OpenSharedObject("Sized", 8192, &object)) << "alone, any size is made anew";
  EXPECT_EQ(object.size, 8192u);
  EXPECT_EQ(static_cast<const uint32_t*>(object.view)[0], 0u);
  CloseSharedObject(&object);
}

// Something planted under the slot region's name that must not be used nor
// changed.
struct Plant {
  const char* what;
  void (*make)(const std::string& path, const std::string& spare);
};

void WriteFile(const std::string& path, mode_t mode) {
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, mode);
  ASSERT_NE(fd, -1) << path;
  fchmod(fd, mode);
  ASSERT_EQ(ftruncate(fd, layout::kSlotRegionSize), 0);
  ASSERT_EQ(pwrite(fd, "planted", 7, 0), 7);
  close(fd);
}

const Plant kPlants[] = {
    {"symlink to a file of ours",
     [](const std::string& path, const std::string& spare) {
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
       if (chown(path.c_str(), geteuid() + 1, static_cast<gid_t>(-1)) != 0) unlink(path.c_str());
     }},
    {"file of another user that anyone may write",
     [](const std::string& path, const std::string&) {
       WriteFile(path, 0666);
       if (chown(path.c_str(), geteuid() + 1, static_cast<gid_t>(-1)) != 0) unlink(path.c_str());
     }},
    {"hard link to a file of ours",
     [](const std::string& path, const std::string& spare) {
       WriteFile(spare, 0600);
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
    for (const std::string& file : {path, spare}) {
      char text[8] = {};
      int fd = open(file.c_str(), O_RDONLY | O_NONBLOCK);
      struct stat st;
      if (fd != -1 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        EXPECT_EQ(pread(fd, text, 7, 0), 7);
        EXPECT_STREQ(text, "planted") << file;
      }
      if (fd != -1) close(fd);
    }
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
  int leased = open(path.c_str(), O_RDONLY);
  ASSERT_NE(leased, -1);
  // The attempt to open starts a break of the lease, which the holder hears
  // of by SIGIO; its default action would end this process.
  signal(SIGIO, SIG_IGN);
  ASSERT_EQ(fcntl(leased, F_SETLEASE, F_RDLCK), 0);
  Helper helper;
  ASSERT_EQ(helper.Call("ping").substr(0, 2), "ok");
  const std::string open_region =
      "open " + std::string(kSlotName) + " " + std::to_string(layout::kSlotRegionSize);
  const int64_t start = NowMs();
  EXPECT_EQ(helper.Call(open_region, 30000), "fail");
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
  const mode_t old_umask = umask(0777);
  const std::string base = namespace_;
  int failures = 0;
  constexpr int kRounds = 200;
  for (int round = 0; round < kRounds && failures < 5; ++round) {
    namespace_ = base + "r" + std::to_string(round);
    setenv("MIRDAFLUX_NAMESPACE", namespace_.c_str(), 1);
    Helper a(true), b(true);
    a.Send("counts");
    b.Send("counts");
    const std::string open_region =
        std::string("open ") + kSlotName + " " + std::to_string(layout::kSlotRegionSize);
    a.Send(open_region);
    b.Send(open_region);
    for (Helper* h : {&a, &b}) {
      const std::string counts = h->Reply(), region = h->Reply();
      if (counts.substr(0, 2) != "ok" || region != "ok") {
        ADD_FAILURE() << "round " << round << ": counts \"" << counts << "\", region \"" << region
                      << "\"";
        ++failures;
      }
    }
    a.Kill();
    b.Kill();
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
  ASSERT_TRUE(OpenSharedObject(layout::kSectionName, kSectionSize, &held));
  layout::SectionHeader other = kSectionHeader;
  other.version = 99;
  memcpy(held.view, &other, sizeof other);
  Helper newer;
  EXPECT_EQ(newer.Call("counts"), "null");
  EXPECT_EQ(newer.Call("sectionstate"), "ok 2 99");
  EXPECT_EQ(newer.Numbers("wait 1 0")[0], 0) << "no lock without the section";
  EXPECT_EQ(memcmp(held.view, &other, sizeof other), 0);

  // A section of another size in use (an older layout) is another version too.
  CloseSharedObject(&held);
  ASSERT_TRUE(OpenSharedObject(layout::kSectionName, 4096, &held));
  Helper older;
  EXPECT_EQ(older.Call("counts"), "null");
  EXPECT_EQ(older.Call("sectionstate"), "ok 2 1");
  CloseSharedObject(&held);

  // Once nobody has it, it is made anew in this version.
  Helper alone;
  EXPECT_EQ(alone.Call("sectionstate"), "ok 0 0");
  EXPECT_EQ(alone.Numbers("counts"), std::vector<int64_t>(layout::kPortCount, 0));
}

TEST_F(SharedObjectTest, InvalidNamespaceFailsEveryNamedObject) {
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
    unlink(ShmPath(kSlotName).c_str());
  }

  // A process loaded under an invalid namespace has no section and no lock.
  setenv("MIRDAFLUX_NAMESPACE", "has.dot", 1);
  Helper helper;
  EXPECT_EQ(helper.Call("counts"), "null");
  EXPECT_EQ(helper.Numbers("wait 1 0")[0], 0);
  EXPECT_EQ(ProcessCounts(), nullptr) << "this process was loaded under " << kTestProcessNamespace;
  EXPECT_EQ(CreatePortLock(1), 0u);
  EXPECT_EQ(LivenessToken(), 0u);
}

// ---------------------------------------------------------------------------
// The shared section: process counts, load and unload.

using SectionTest = PlatformTest;

TEST_F(SectionTest, CountsAreSharedAndZeroWheneverNoOtherProcessHasTheLibrary) {
  {
    Helper a, b;
    EXPECT_EQ(a.Numbers("hooks"), (std::vector<int64_t>{1, 1, 1}))
        << "the core's load hook runs once, after the section and token are set up";
    EXPECT_EQ(a.Numbers("counts"), std::vector<int64_t>(layout::kPortCount, 0));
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
    ASSERT_EQ(d.Call("setcount 10 1"), "ok");
  }
  Helper e;
  EXPECT_EQ(e.Numbers("counts"), std::vector<int64_t>(layout::kPortCount, 0))
      << "after an orderly exit";
}

TEST_F(SectionTest, TokensAreUniqueAndLiveExactlyAsLongAsTheirProcess) {
  Helper a, b;
  std::vector<int64_t> pa = a.Numbers("ping"), pb = b.Numbers("ping");
  EXPECT_NE(pa[1], 0);
  EXPECT_NE(pb[1], 0);
  EXPECT_NE(pa[1], pb[1]);
  ASSERT_EQ(a.Numbers("wait 1 inf")[0], 1);
  std::vector<int64_t> state = b.Numbers("lockstate 1");
  EXPECT_EQ(state[0], pa[1]) << "the lock names its holder's token";
  EXPECT_EQ(state[1], pa[0]);
  EXPECT_EQ(state[2], 1) << "holder alive";
  a.KillLeavingZombie();
  EXPECT_EQ(b.Numbers("lockstate 1")[2], 0) << "dead before it is reaped";
}

TEST_F(SectionTest, ForkedChildTakesATokenOfItsOwn) {
  Helper a;
  std::vector<int64_t> result = a.Numbers("fork 8");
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
  ASSERT_EQ(a.Call("dlsetcount 2 5"), "ok");
  EXPECT_EQ(a.Numbers("counts")[1], 5) << "one section, two mappings";

  ASSERT_EQ(a.Numbers("dlwait 4 0")[0], 1);
  EXPECT_EQ(b.Numbers("wait 4 0")[0], 0);
  ASSERT_EQ(a.Call("dlclose"), "ok");
  std::vector<int64_t> wait = b.Numbers("wait 4 5000");
  EXPECT_EQ(wait[0], 1) << "a lock held by an unloaded copy is given back";
  std::cout << "lock of an unloaded holder given back after " << wait[1] << " ms\n";
  EXPECT_EQ(a.Numbers("ping")[0], a.pid());
}

// ---------------------------------------------------------------------------
// Port locks.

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

// ---------------------------------------------------------------------------
// Copying a port handle from another process.

class CopyHandleTest : public PlatformTest, public ::testing::WithParamInterface<CopyPath> {
 protected:
  // A helper that holds a pty slave; its descriptor number and device.
  void SetUp() override {
    PlatformTest::SetUp();
    owner_ = std::make_unique<Helper>();
    std::istringstream reply(owner_->Call("pty"));
    std::string ok, path;
    reply >> ok >> fd_ >> path;
    ASSERT_EQ(ok, "ok");
    ASSERT_EQ(stat(path.c_str(), &device_), 0);
    int fd = open(path.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_TRUE(IdentifyDescriptor(fd, &identity_));
    close(fd);
    ASSERT_EQ(identity_.kind, DeviceIdentity::kCharDevice);
  }

  void TearDown() override {
    owner_.reset();
    PlatformTest::TearDown();
  }

  // Expects a failed copy that opened nothing and left `copy` alone.
  void ExpectRefused(uint32_t pid, uint32_t fd, const DeviceIdentity& expected) {
    int before = OpenDescriptorCount();
    uint32_t copy = 12345;
    EXPECT_FALSE(CopyHandleVia(GetParam(), expected, pid, 0, fd, &copy));
    EXPECT_EQ(copy, 12345u);
    EXPECT_EQ(OpenDescriptorCount(), before);
  }
  void ExpectRefused(uint32_t pid, uint32_t fd) { ExpectRefused(pid, fd, identity_); }

  std::unique_ptr<Helper> owner_;
  int fd_ = -1;
  struct stat device_ = {};
  DeviceIdentity identity_;
};

TEST_P(CopyHandleTest, CopiesTheDeviceOfALiveProcess) {
  uint32_t copy = 0;
  ASSERT_TRUE(CopyHandleVia(GetParam(), identity_, owner_->pid(), 0, fd_, &copy));
  EXPECT_GE(copy, 3u);
  EXPECT_TRUE(isatty(static_cast<int>(copy)));
  struct stat st;
  ASSERT_EQ(fstat(static_cast<int>(copy), &st), 0);
  EXPECT_EQ(st.st_rdev, device_.st_rdev) << "the owner's device";
  EXPECT_NE(fcntl(static_cast<int>(copy), F_GETFD) & FD_CLOEXEC, 0);
  CloseCopiedHandle(copy);
  EXPECT_EQ(fcntl(static_cast<int>(copy), F_GETFD), -1);
}

TEST_P(CopyHandleTest, CopyLandsAboveTheStandardDescriptors) {
  int saved[3];
  for (int fd = 0; fd < 3; ++fd) saved[fd] = fcntl(fd, F_DUPFD_CLOEXEC, 10);
  for (int fd = 0; fd < 3; ++fd) close(fd);
  uint32_t copy = 0;
  bool copied = CopyHandleVia(GetParam(), identity_, owner_->pid(), 0, fd_, &copy);
  bool low_free = fcntl(0, F_GETFD) == -1 && fcntl(1, F_GETFD) == -1 && fcntl(2, F_GETFD) == -1;
  for (int fd = 0; fd < 3; ++fd) {
    dup2(saved[fd], fd);
    close(saved[fd]);
  }
  ASSERT_TRUE(copied);
  EXPECT_GE(copy, 3u);
  EXPECT_TRUE(isatty(static_cast<int>(copy)));
  EXPECT_TRUE(low_free) << "nothing left behind on 0 to 2";
  CloseCopiedHandle(copy);
}

TEST_P(CopyHandleTest, FailsCleanlyWithoutTheDescriptor) {
  ExpectRefused(owner_->pid(), 999999);
  ExpectRefused(0, fd_);
  ASSERT_EQ(owner_->Call("closefd " + std::to_string(fd_)), "ok");
  ExpectRefused(owner_->pid(), fd_);
}

TEST_P(CopyHandleTest, FailsCleanlyWhenTheOwnerHasEnded) {
  pid_t pid = owner_->pid();
  owner_->KillLeavingZombie();
  ExpectRefused(pid, fd_);
  owner_->Kill();
  ExpectRefused(pid, fd_);
}

TEST_P(CopyHandleTest, NothingMatchesAnUnrecordedDevice) {
  ExpectRefused(owner_->pid(), fd_, DeviceIdentity());
}

// What a slot may name when its owner's id went to another process, or the
// owner put something else at the number: never the port's device.
TEST_P(CopyHandleTest, RefusesAnythingButThePortsDevice) {
  for (const char* kind : {"pty", "ptmx", "tty", "socket", "pipe", "/dev/null", "/etc/hostname"}) {
    SCOPED_TRACE(kind);
    Helper other;
    std::istringstream reply(other.Call("pty"));
    std::string ok;
    int fd = -1;
    reply >> ok >> fd;
    ASSERT_EQ(ok, "ok");
    ASSERT_EQ(other.Call("replace " + std::to_string(fd) + " " + kind), "ok");
    ExpectRefused(other.pid(), fd);
  }
}

// /dev/tty of the port's own pty: through /proc it would open the copier's
// controlling terminal, whatever that is.
TEST_P(CopyHandleTest, RefusesTheControllingTerminalEvenOfThePortsDevice) {
  ASSERT_EQ(owner_->Call("replace " + std::to_string(fd_) + " tty"), "ok");
  ExpectRefused(owner_->pid(), fd_);
}

// A handle that is not a terminal (a socket, say) is shared by its file, but
// only as the same open file: a reopen through /proc is never tried.
TEST_P(CopyHandleTest, SharesASocketByItsFile) {
  ASSERT_EQ(owner_->Call("replace " + std::to_string(fd_) + " socket"), "ok");
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/fd/%d", owner_->pid(), fd_);
  struct stat st;
  ASSERT_EQ(stat(path, &st), 0);
  DeviceIdentity socket;
  socket.kind = DeviceIdentity::kFile;
  socket.device = st.st_dev;
  socket.inode = st.st_ino;
  if (GetParam() == CopyPath::kProc) {
    ExpectRefused(owner_->pid(), fd_, socket);
    return;
  }
  ExpectRefused(owner_->pid(), fd_);
  uint32_t copy = 0;
  ASSERT_TRUE(CopyHandleVia(GetParam(), socket, owner_->pid(), 0, fd_, &copy));
  EXPECT_GE(copy, 3u);
  CloseCopiedHandle(copy);
}

INSTANTIATE_TEST_SUITE_P(Paths, CopyHandleTest,
                         ::testing::Values(CopyPath::kAny, CopyPath::kPidfd, CopyPath::kProc),
                         [](const ::testing::TestParamInfo<CopyPath>& info) {
                           switch (info.param) {
                             case CopyPath::kAny:
                               return "Any";
                             case CopyPath::kPidfd:
                               return "Pidfd";
                             case CopyPath::kProc:
                               return "Proc";
                           }
                           return "Unknown";
                         });

}  // namespace
}  // namespace mirdaflux::platform

int main(int argc, char** argv) {
  if (argc == 2 && strcmp(argv[1], "--helper") == 0) return mirdaflux::platform::RunHelper();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
