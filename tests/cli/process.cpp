// Child processes for the tools' tests.
#include "process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace mirdaflux::test {
namespace {

using Clock = std::chrono::steady_clock;

// Clamps at 0 because poll takes a negative timeout as "wait forever"; past the deadline, poll
// then only checks what is ready now.
int MsLeft(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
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

}  // namespace

Process::~Process() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  CloseFds();
}

bool Process::Start(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  int out[2], err[2];
  // The child's original pipe ends close at execv; the copies dup2 makes don't carry the flag and
  // stay open.
  if (pipe2(out, O_CLOEXEC) != 0) return false;
  if (pipe2(err, O_CLOEXEC) != 0) {
    close(out[0]);
    close(out[1]);
    return false;
  }
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    for (const std::string& e : env) {
      // Splits at the first '=', so "A=b=c" sets A to "b=c"; an entry without '=' gets an empty
      // value.
      const size_t eq = e.find('=');
      setenv(e.substr(0, eq).c_str(), eq == std::string::npos ? "" : e.c_str() + eq + 1, 1);
    }
    const int null_in = open("/dev/null", O_RDONLY);
    dup2(null_in, STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    execv(args[0], args.data());
    // _exit skips the exit handlers and stdio buffers copied from the parent. Start has returned
    // true by then, so a failed execv shows up as exit status 127.
    _exit(127);
  }
  // While the parent held a write end, its reads would never reach the end of the output.
  close(out[1]);
  close(err[1]);
  out_ = out[0];
  err_ = err[0];
  if (pid_ < 0) {
    CloseFds();
    return false;
  }
  return true;
}

bool Process::ReadLine(std::string* line, std::chrono::milliseconds bound) {
  const Clock::time_point deadline = Clock::now() + bound;
  for (;;) {
    const size_t nl = out_buffer_.find('\n');
    if (nl != std::string::npos) {
      *line = out_buffer_.substr(0, nl);
      out_buffer_.erase(0, nl + 1);
      return true;
    }
    // An unterminated last line is not returned here; it stays in out_buffer_ for Finish.
    if (out_ < 0) return false;
    pollfd p = {out_, POLLIN, 0};
    const int n = poll(&p, 1, MsLeft(deadline));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    Drain(&out_, &out_buffer_);
  }
}

void Process::Signal(int sig) {
  // After Finish pid_ is -1, and kill(-1, sig) would signal every process the caller may signal.
  if (pid_ > 0) kill(pid_, sig);
}

ProcessResult Process::Finish(std::chrono::milliseconds bound) {
  ProcessResult result;
  const Clock::time_point deadline = Clock::now() + bound;
  // Both pipes are drained together, since a child blocked on a full stderr pipe would never end
  // its stdout. poll skips an entry whose descriptor is -1.
  while (out_ >= 0 || err_ >= 0) {
    pollfd p[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    const int n = poll(p, 2, MsLeft(deadline));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Any event counts, not just POLLIN: a closed pipe may report only POLLHUP, and Drain must see
    // the end to set -1.
    if (p[0].revents != 0) Drain(&out_, &out_buffer_);
    if (p[1].revents != 0) Drain(&err_, &err_buffer_);
  }
  if (pid_ > 0) {
    // The outputs end when the process does (or hands them on); a pidfd
    // tells when it has ended without polling waitpid.
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
    if (pidfd >= 0) {
      pollfd p = {pidfd, POLLIN, 0};
      while (poll(&p, 1, MsLeft(deadline)) < 0 && errno == EINTR) {
      }
      close(pidfd);
    }
    int status = 0;
    // WNOHANG gives 0 if the process still runs; it is then killed and exit_status keeps its -1.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    } else {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    // Keeps the destructor from signalling a reaped id that the system may have reused.
    pid_ = -1;
  }
  CloseFds();
  result.out.swap(out_buffer_);
  result.err.swap(err_buffer_);
  return result;
}

void Process::CloseFds() {
  if (out_ >= 0) close(out_);
  if (err_ >= 0) close(err_);
  out_ = err_ = -1;
}

ProcessResult RunProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                         std::chrono::milliseconds bound) {
  Process p;
  if (!p.Start(argv, env)) return ProcessResult();
  return p.Finish(bound);
}

}  // namespace mirdaflux::test
