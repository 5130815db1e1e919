// The helper processes of the backend's tests: each test binary runs itself
// again as a helper ("--helper") that takes commands on stdin, one a line,
// and answers each with one line on stdout; the test side drives helpers
// through Helper, each test in a namespace of its own (PlatformTest). The
// binary's main is in helper_process.cpp.
#ifndef MIRDAFLUX_TESTS_PLATFORM_HELPER_PROCESS_H_
#define MIRDAFLUX_TESTS_PLATFORM_HELPER_PROCESS_H_

#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "process.h"
#include "shared/layout.h"

namespace mirdaflux::platform {

inline constexpr char kHelperMarker[] = "PLATFORM_TEST_HELPER";
inline constexpr const char* kSlotName = layout::kSlotRegionName;
// The test process itself loads the backend under this invalid namespace, so
// it never sets up a section anywhere; each test hands its helpers (and its
// own calls) a namespace of its own.
inline constexpr char kTestProcessNamespace[] = "not.a.namespace";

inline int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A helper process, spawned with the current environment. Ended when the
// object goes: asked to exit by closing its input, killed by its id if it
// does not within a generous bound.
// The user that unprivileged helpers run as.
inline constexpr uid_t kNobody = 65534;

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
inline bool Eventually(F done, int64_t bound_ms = 5000) {
  const int64_t deadline = NowMs() + bound_ms;
  while (!done()) {
    if (NowMs() > deadline) return false;
    usleep(1000);
  }
  return true;
}

// The index of the first helper to answer within `timeout_ms`, or -1.
inline int FirstToReply(const std::vector<Helper*>& helpers, int timeout_ms) {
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

inline int OpenDescriptorCount() {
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

}  // namespace mirdaflux::platform

#endif  // MIRDAFLUX_TESTS_PLATFORM_HELPER_PROCESS_H_
