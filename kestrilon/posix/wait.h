// Deadlines and waits shared by the terminal and the network ports: one
// deadline for a whole call, fixed when the call begins.
#ifndef MIRDAFLUX_KESTRILON_POSIX_WAIT_H_
#define MIRDAFLUX_KESTRILON_POSIX_WAIT_H_

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <stdint.h>
#include <time.h>
#include <unistd.h>

#include "platform/platform.h"

namespace kestrilon {

// `fd` moved to 3 or above (it is closed), or -1. On 0 to 2 a device or a
// connection would take what the program writes to its standard streams,
// and handle 0 means none to the library.
inline int AboveStdio(int fd) {
  if (fd < 0 || fd > 2) return fd;
  const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  close(fd);
  return moved;
}

inline int64_t NowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

class Deadline {
 public:
  explicit Deadline(uint32_t timeout_ms)
      : infinite_(timeout_ms == mirdaflux::platform::kInfinite),
        end_ms_(NowMs() + static_cast<int64_t>(timeout_ms)) {}

  // Milliseconds for poll: -1 without limit, 0 once passed. Rounded up so
  // that a wait never ends before the deadline.
  int PollTimeout() const {
    if (infinite_) return -1;
    const int64_t left = end_ms_ - NowMs();
    if (left <= 0) return 0;
    return left > INT_MAX ? INT_MAX : static_cast<int>(left) + 1;
  }

  bool Passed() const { return !infinite_ && NowMs() >= end_ms_; }

  // The earlier of this deadline and `bound_ms` from now.
  Deadline Within(uint32_t bound_ms) const {
    Deadline d(bound_ms);
    if (!infinite_ && end_ms_ < d.end_ms_) d.end_ms_ = end_ms_;
    return d;
  }

 private:
  bool infinite_;
  int64_t end_ms_;
};

// Waits for `events` on `fd` until the deadline. Returns the revents (0 when
// the deadline passed) or -1 on an error of poll itself.
inline int WaitFor(int fd, short events, const Deadline& deadline) {
  for (;;) {
    pollfd p = {fd, events, 0};
    const int n = poll(&p, 1, deadline.PollTimeout());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) {
      if (deadline.Passed()) return 0;
      continue;
    }
    return p.revents;
  }
}

}  // namespace kestrilon

#endif  // MIRDAFLUX_KESTRILON_POSIX_WAIT_H_
