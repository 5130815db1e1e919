// The helper side of the backend's tests, and the test binaries' main: with
// "--helper" the binary answers commands on stdin, else it runs its tests.
#include "helper_process.h"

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

// Runs before the backend's constructor (priority 101 before the default).
__attribute__((constructor(101))) void KeepTestProcessApart() {
  if (getenv(kHelperMarker) == nullptr) setenv("MIRDAFLUX_NAMESPACE", kTestProcessNamespace, 1);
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

}  // namespace
}  // namespace mirdaflux::platform

int main(int argc, char** argv) {
  if (argc == 2 && strcmp(argv[1], "--helper") == 0) return mirdaflux::platform::RunHelper();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
