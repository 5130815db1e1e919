// Spawning, driving and ending agent processes.
#include "support/agent.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <thread>

extern char** environ;

namespace mirdaflux::test {

namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

std::string NameOf(const std::string& entry) { return entry.substr(0, entry.find('=')); }

std::vector<std::string> BuildEnvironment(const AgentOptions& options) {
  std::vector<std::string> extra = options.env;
  if (options.fake_kestrilon) {
    // Searched before the library's run path, so the library's needed
    // libKestrilon.so resolves to the fake.
    std::string path = FakeKestrilonDir();
    const char* old = getenv("LD_LIBRARY_PATH");
    if (old != nullptr && old[0] != '\0') path += std::string(":") + old;
    extra.push_back("LD_LIBRARY_PATH=" + path);
    extra.push_back("KESTRILON_FAKE=" + options.fake_script);
  }
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    bool replaced = false;
    for (const std::string& x : extra) replaced = replaced || NameOf(x) == NameOf(entry);
    if (!replaced) env.push_back(entry);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

int RemainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(left);
}

}  // namespace

const char* AgentPath() { return MIRDAFLUX_AGENT_PATH; }
const char* FakeKestrilonDir() { return MIRDAFLUX_FAKE_KESTRILON_DIR; }

std::vector<std::string> Words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

Agent::Agent(const AgentOptions& options) : end_bound_(options.end_bound) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    error_ = std::string("socketpair: ") + strerror(errno);
    return;
  }
  AgentOptions adjusted = options;
  if (options.stdio_closed) adjusted.env.push_back("MIRDAFLUX_AGENT_FD=3");
  const std::vector<std::string> env = BuildEnvironment(adjusted);
  std::vector<char*> envp;
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  std::vector<std::string> words = options.wrapper;
  words.push_back(AgentPath());
  std::vector<char*> argv;
  for (const std::string& word : words) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  if (options.stdio_closed) {
    posix_spawn_file_actions_adddup2(&actions, 0, 3);
    for (int fd = 0; fd < 3; ++fd) posix_spawn_file_actions_addclose(&actions, fd);
  }
  // Nothing else of the test process reaches the agent: another agent's
  // socket held open there would hide that agent's end of input.
  posix_spawn_file_actions_addclosefrom_np(&actions, options.stdio_closed ? 4 : 3);
  pid_t pid = -1;
  const int rc = options.wrapper.empty()
                     ? posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data())
                     : posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (rc != 0) {
    error_ = std::string("posix_spawn ") + AgentPath() + ": " + strerror(rc);
    close(fds[0]);
    return;
  }
  pid_ = pid;
  sock_ = fds[0];
}

Agent::~Agent() {
  if (pid_ > 0) {
    if (sock_ >= 0) shutdown(sock_, SHUT_WR);
    if (!Reap(end_bound_, nullptr)) Kill();
  }
  if (sock_ >= 0) close(sock_);
}

bool Agent::Send(const std::string& line) {
  if (sock_ < 0) return false;
  const std::string text = line + "\n";
  size_t sent = 0;
  while (sent < text.size()) {
    const ssize_t n = send(sock_, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

bool Agent::ReadLine(std::string* line, milliseconds timeout) {
  if (sock_ < 0) return false;
  const Clock::time_point deadline = Clock::now() + timeout;
  for (;;) {
    const size_t newline = buffer_.find('\n');
    if (newline != std::string::npos) {
      *line = buffer_.substr(0, newline);
      buffer_.erase(0, newline + 1);
      return true;
    }
    pollfd p = {sock_, POLLIN, 0};
    const int n = poll(&p, 1, RemainingMs(deadline));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *line = "<timeout>";
      return false;
    }
    char chunk[4096];
    const ssize_t got = recv(sock_, chunk, sizeof chunk, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      *line = "<eof>";
      return false;
    }
    buffer_.append(chunk, static_cast<size_t>(got));
  }
}

std::string Agent::Call(const std::string& line, milliseconds timeout) {
  if (!Send(line)) return "<eof>";
  std::string answer;
  ReadLine(&answer, timeout);
  return answer;
}

void Agent::Kill() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  int status;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

bool Agent::WaitExit(milliseconds bound, int* status) { return Reap(bound, status); }

bool Agent::Reap(milliseconds bound, int* status) {
  if (pid_ <= 0) return true;
  int st = 0;
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
  if (pidfd >= 0) {
    pollfd p = {pidfd, POLLIN, 0};
    const Clock::time_point deadline = Clock::now() + bound;
    int n;
    while ((n = poll(&p, 1, RemainingMs(deadline))) < 0 && errno == EINTR) {
    }
    close(pidfd);
    if (n <= 0) return false;
    while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
  } else {
    // Kernels without pidfd: ask again at short intervals until the bound.
    const Clock::time_point deadline = Clock::now() + bound;
    while (waitpid(pid_, &st, WNOHANG) == 0) {
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(milliseconds(5));
    }
  }
  if (status != nullptr) *status = st;
  pid_ = -1;
  return true;
}

}  // namespace mirdaflux::test
