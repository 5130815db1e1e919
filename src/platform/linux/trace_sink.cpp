// Where the Linux backend writes the trace of exchanges, and what it can tell
// of a failed send or receive.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "platform/linux/posix_internal.h"
#include "platform/platform.h"

namespace mirdaflux::platform {
namespace {

// A sink is its descriptor + 1, shifted left, with the low bit set for a
// regular file, which never raises SIGPIPE.
constexpr TraceSink kRegularBit = 1;

TraceSink SinkOf(int fd, bool regular) {
  return (static_cast<TraceSink>(fd) + 1) << 1 | (regular ? kRegularBit : 0);
}
int FdOf(TraceSink sink) { return static_cast<int>((sink >> 1) - 1); }

// A pipe or socket whose reader went away raises SIGPIPE, which by default
// ends the process: the library's trace must not. The signal is blocked for
// the write and, if the write raised it, taken back unless the thread had
// one pending already.
void WriteWithoutSigpipe(int fd, const char* line, size_t length) {
  sigset_t pipe_only, before, pending;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipe_only, &before);
  ssize_t n;
  do {
    n = write(fd, line, length);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && errno == EPIPE && !was_pending) {
    const timespec zero = {0, 0};
    while (sigtimedwait(&pipe_only, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

}  // namespace

bool TraceSetting(char* out, size_t size) {
  const char* value = getenv("MIRDAFLUX_TRACE");
  if (value == nullptr || value[0] == '\0') return false;
  const size_t length = strlen(value);
  if (length >= size) return false;
  memcpy(out, value, length + 1);
  return true;
}

TraceSink OpenTraceSink(const char* destination) {
  if (strcmp(destination, "stderr") == 0) {
    return fcntl(STDERR_FILENO, F_GETFD) >= 0 ? SinkOf(STDERR_FILENO, false) : 0;
  }
  // Non-blocking, so that a pipe or terminal that is not read never holds
  // up an exchange; a FIFO without a reader is refused (ENXIO) rather than
  // waited for.
  const int fd = MoveAboveStdio(
      open(destination, O_WRONLY | O_APPEND | O_CREAT | O_NOCTTY | O_NONBLOCK | O_CLOEXEC, 0666));
  if (fd < 0) return 0;
  struct stat st;
  const bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  return SinkOf(fd, regular);
}

void WriteTraceLine(TraceSink sink, const char* line, size_t length) {
  if (sink == 0) return;
  const int fd = FdOf(sink);
  if ((sink & kRegularBit) == 0) {
    WriteWithoutSigpipe(fd, line, length);
    return;
  }
  while (write(fd, line, length) < 0 && errno == EINTR) {
  }
}

void CloseTraceSink(TraceSink sink) {
  if (sink == 0) return;
  const int fd = FdOf(sink);
  if (fd != STDERR_FILENO) close(fd);
}

uint64_t WallClockUs() {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return uint64_t(now.tv_sec) * 1000000 + uint64_t(now.tv_nsec) / 1000;
}

// A socket tells by its poll events: the far end's FIN shows as POLLRDHUP,
// a reset or a keepalive that went unanswered as POLLERR or POLLHUP. A
// terminal whose far side closed shows POLLHUP. Nothing is read or cleared.
LineFault WhyLineFailed(uint32_t handle) {
  if (handle == 0 || handle > INT_MAX) return LineFault::kUnknown;
  const int fd = static_cast<int>(handle);
  struct stat st;
  if (fstat(fd, &st) != 0) return LineFault::kUnknown;
  pollfd p = {fd, static_cast<short>(POLLIN | POLLRDHUP), 0};
  int n;
  do {
    n = poll(&p, 1, 0);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return LineFault::kUnknown;
  if (S_ISSOCK(st.st_mode)) {
    if ((p.revents & (POLLERR | POLLHUP)) != 0) return LineFault::kConnectionBroken;
    if ((p.revents & POLLRDHUP) != 0) return LineFault::kConnectionClosed;
    return LineFault::kUnknown;
  }
  return (p.revents & POLLHUP) != 0 ? LineFault::kHungUp : LineFault::kUnknown;
}

}  // namespace mirdaflux::platform
