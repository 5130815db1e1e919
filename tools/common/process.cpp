// Child processes: posix_spawn with pipes, reads bounded by poll, ends seen
// through a pidfd.
#include "process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

// The environment of this process, from which Environment builds that of a child. POSIX leaves its
// declaration to the program.
extern char** environ;

namespace mirdaflux {
namespace {

using Clock = std::chrono::steady_clock;

// Rounds up, so that 0.4 ms left is a wait of 1 ms and not a poll that returns at once before the
// deadline. A deadline that has passed gives 0 and never a negative number, which poll would take
// as no bound.
int MsLeft(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Reads what `*fd` has into `buffer`; closes it and sets -1 at its end.
void Drain(int* fd, std::string* buffer) {
  char chunk[4096];
  const ssize_t n = read(*fd, chunk, sizeof chunk);
  if (n > 0) {
    buffer->append(chunk, static_cast<size_t>(n));
  } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
    close(*fd);
    *fd = -1;
  }
}

// An entry without '=' is a name as a whole: find gives npos, and substr then takes everything.
std::string NameOf(const std::string& entry) { return entry.substr(0, entry.find('=')); }

std::vector<std::string> Environment(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    bool replaced = false;
    // Compared by the full name, so that an extra "PATH=x" replaces PATH but leaves PATHEXT alone.
    // The inherited entry is dropped because two entries of one name would leave it to the child
    // which one counts.
    for (const std::string& x : extra) replaced = replaced || NameOf(x) == NameOf(entry);
    if (!replaced) env.push_back(entry);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

void ClosePair(int p[2]) {
  for (int i = 0; i < 2; ++i) {
    if (p[i] >= 0) close(p[i]);
    p[i] = -1;
  }
}

}  // namespace

// Keeps the pipes opened later from getting the numbers 0 to 2. In Start, a pipe end on such a
// number could be overwritten by another stream before it is placed.
void ReserveStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number is `fd` itself, as those below it are open.
    const int null = open("/dev/null", O_RDONLY);
    if (null != fd && null >= 0) close(null);
  }
}

Child::~Child() {
  // A child still running does not outlive its object; Kill also collects it, so no zombie is
  // left.
  Kill();
  CloseFds();
}

bool Child::Start(const std::vector<std::string>& argv, const ChildOptions& options) {
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  const bool piped = options.output_fd < 0;
  // All ends close on exec, so the child keeps only those placed by dup2, whose copies lose that
  // flag. Pipes not asked for or not reached stay at -1, which ClosePair skips. With output_fd set
  // there is no output pipe, and ReadLine has nothing to read.
  if ((options.input && pipe2(in, O_CLOEXEC) != 0) || (piped && pipe2(out, O_CLOEXEC) != 0) ||
      (piped && options.capture_err && pipe2(err, O_CLOEXEC) != 0)) {
    error_ = std::string("pipe: ") + strerror(errno);
    ClosePair(in);
    ClosePair(out);
    ClosePair(err);
    return false;
  }
  const std::vector<std::string> env = Environment(options.env);
  // These pointers lead into the strings of `env`, and those below into `argv`; neither may change
  // before the spawn.
  std::vector<char*> envp;
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  if ((options.stdio_closed && (!options.input || !piped)) ||
      (options.stdio_closed && !options.pass_fds.empty())) {
    error_ = "a child without standard descriptors needs pipes and takes no others";
    ClosePair(in);
    ClosePair(out);
    ClosePair(err);
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  std::vector<int> passed;
  if (options.stdio_closed) {
    // Moved above 4 first, so that placing one cannot overwrite the other.
    for (int* fd : {&in[0], &out[1]}) {
      // If in[0] were 4 and out[1] were 3, placing the input on 3 would destroy the output end.
      // Copies from 5 up are clear of both places.
      const int moved = fcntl(*fd, F_DUPFD_CLOEXEC, 5);
      close(*fd);
      *fd = moved;
    }
    posix_spawn_file_actions_adddup2(&actions, in[0], 3);
    posix_spawn_file_actions_adddup2(&actions, out[1], 4);
    for (int fd = 0; fd < 3; ++fd) posix_spawn_file_actions_addclose(&actions, fd);
    posix_spawn_file_actions_addclosefrom_np(&actions, 5);
  } else if (options.input) {
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  if (!options.stdio_closed) {
    const int out_fd = piped ? out[1] : options.output_fd;
    posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
    if (!piped) posix_spawn_file_actions_adddup2(&actions, out_fd, STDERR_FILENO);
    // Piped output without capture_err leaves descriptor 2 as it is in this process, so the
    // child's errors go where ours go.
    if (err[1] >= 0) posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    // Copies above every place they go to, so that placing one cannot
    // overwrite another that is still to be placed.
    const int first_free = 3 + static_cast<int>(options.pass_fds.size());
    for (size_t i = 0; i < options.pass_fds.size(); ++i) {
      // With two descriptors to pass, first_free is 5: the copies lie at 5 or above and go to 3
      // and 4 in the order of pass_fds.
      const int moved = fcntl(options.pass_fds[i], F_DUPFD_CLOEXEC, first_free);
      passed.push_back(moved);
      posix_spawn_file_actions_adddup2(&actions, moved, 3 + static_cast<int>(i));
    }
    // Nothing else of ours reaches the child: another child's pipe held open
    // there would hide that child's end of input.
    posix_spawn_file_actions_addclosefrom_np(&actions, first_free);
  }
  pid_t pid = -1;
  // A descriptor that could not be copied is -1. The spawn is then not tried, and the failure is
  // reported as EBADF through the same path as a failed spawn.
  const bool placed = std::find(passed.begin(), passed.end(), -1) == passed.end();
  const int rc =
      placed ? posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data()) : EBADF;
  posix_spawn_file_actions_destroy(&actions);
  for (int fd : passed) {
    if (fd >= 0) close(fd);
  }
  // The child's ends must not stay open here: with out[1] held, the output would never reach its
  // end, and with in[0] held, Send would not notice that the reader is gone.
  if (in[0] >= 0) close(in[0]);
  if (out[1] >= 0) close(out[1]);
  if (err[1] >= 0) close(err[1]);
  // Stored before the result is looked at, so that CloseFds releases them when the spawn failed.
  // The error comes as the return value, not in errno.
  in_ = in[1];
  out_ = out[0];
  err_ = err[0];
  if (rc != 0) {
    error_ = std::string(args[0]) + ": " + strerror(rc);
    CloseFds();
    return false;
  }
  pid_ = pid;
  return true;
}

bool Child::ReadLine(std::string* line, std::chrono::milliseconds bound) {
  const Clock::time_point deadline = Clock::now() + bound;
  for (;;) {
    // The buffer is searched before any read, as one read may bring several lines. At the end of
    // the output or at the bound, an unfinished line stays in the buffer, and Finish hands it out.
    const size_t nl = out_buffer_.find('\n');
    if (nl != std::string::npos) {
      *line = out_buffer_.substr(0, nl);
      out_buffer_.erase(0, nl + 1);
      return true;
    }
    if (out_ < 0) return false;
    pollfd p = {out_, POLLIN, 0};
    const int n = poll(&p, 1, MsLeft(deadline));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    Drain(&out_, &out_buffer_);
  }
}

bool Child::Send(const std::string& line) {
  if (in_ < 0) return false;
  const std::string text = line + "\n";
  // A child that has ended must not end us through SIGPIPE: it is blocked
  // around the write, and one that the write raised is taken before it is
  // unblocked.
  sigset_t pipe_signal, old;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, &old);
  size_t sent = 0;
  bool broken = false;
  // A pipe may take only part of the text, so the rest is sent in further rounds. Success means
  // that the pipe took the line, not that the child has read it.
  while (sent < text.size()) {
    const ssize_t n = write(in_, text.data() + sent, text.size() - sent);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      broken = n < 0 && errno == EPIPE;
      break;
    }
    sent += static_cast<size_t>(n);
  }
  // If the caller had SIGPIPE blocked already, a pending one is left to it. Otherwise it is taken
  // with a zero wait, so that a signal that is not there cannot hold us up.
  if (broken && !sigismember(&old, SIGPIPE)) {
    const timespec now = {0, 0};
    sigtimedwait(&pipe_signal, nullptr, &now);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return sent == text.size();
}

void Child::CloseInput() {
  if (in_ >= 0) close(in_);
  in_ = -1;
}

void Child::Signal(int sig) {
  if (pid_ > 0) kill(pid_, sig);
}

ChildResult Child::Finish(std::chrono::milliseconds bound) {
  ChildResult result;
  const Clock::time_point deadline = Clock::now() + bound;
  // Both pipes are read together, since a child blocked on a full one would never end. The input
  // stays open meanwhile: a child that runs until its input ends needs CloseInput first.
  while (out_ >= 0 || err_ >= 0) {
    pollfd p[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    const int n = poll(p, 2, MsLeft(deadline));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (p[0].revents != 0) Drain(&out_, &out_buffer_);
    if (p[1].revents != 0) Drain(&err_, &err_buffer_);
  }
  int status = 0;
  // Shares the one deadline with the reading. When that has passed the bound is zero or negative,
  // and Wait only checks whether the child has already ended. A child ended by a signal gives -1.
  if (Wait(std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()), &status)) {
    result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  } else {
    Kill();
  }
  CloseFds();
  result.out.swap(out_buffer_);
  result.err.swap(err_buffer_);
  return result;
}

bool Child::Wait(std::chrono::milliseconds bound, int* status) {
  if (pid_ <= 0) return false;
  const Clock::time_point deadline = Clock::now() + bound;
  // A pidfd becomes readable when the process ends.
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
  if (pidfd >= 0) {
    pollfd p = {pidfd, POLLIN, 0};
    while (poll(&p, 1, MsLeft(deadline)) < 0 && errno == EINTR) {
    }
    close(pidfd);
  }
  int st = 0;
  for (;;) {
    // Even after the pidfd reported the end, this call is needed to collect the status and remove
    // the zombie. 0 means still running; with a pidfd the full bound has then been used, so there
    // is no second wait.
    const pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) break;
    if (r < 0 && errno == EINTR) continue;
    // Kernels without pidfd: ask again at short intervals until the bound.
    if (r != 0 || pidfd >= 0 || Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (status != nullptr) *status = st;
  // Once collected, the pid may be given to another process, so Signal and Kill must not use it
  // again.
  pid_ = -1;
  return true;
}

void Child::Kill() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  // Waits without a bound, as SIGKILL cannot be caught or ignored. Only an interrupted wait is
  // repeated.
  while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

void Child::CloseFds() {
  for (int* fd : {&in_, &out_, &err_}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
}

ChildResult RunChild(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                     std::chrono::milliseconds bound) {
  Child child;
  ChildOptions options;
  options.env = env;
  // A failed start gives a default result; the reason in error_ goes with the child. Code that
  // needs it has to use Child itself.
  if (!child.Start(argv, options)) return ChildResult();
  return child.Finish(bound);
}

}  // namespace mirdaflux
