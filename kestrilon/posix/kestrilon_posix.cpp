// The stand-in serial device library on POSIX terminals: the six Sio
// operations over termios. A handle is the file descriptor of the device.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include "device/sio.h"
#include "platform/platform.h"

namespace {

constexpr int32_t kOk = 1;
constexpr int32_t kFailed = 0;
constexpr int32_t kPortCount = 10;

struct Speed {
  int32_t baud;
  speed_t code;
};

constexpr Speed kSpeeds[] = {{4800, B4800},   {9600, B9600},   {19200, B19200},
                             {38400, B38400}, {57600, B57600}, {115200, B115200}};

// Handles are descriptors; 0 means none, so descriptor 0 is never handed out.
bool HandleToFd(SrvHandle handle, int* fd) {
  if (handle == 0 || handle > static_cast<SrvHandle>(INT_MAX)) return false;
  *fd = static_cast<int>(handle);
  return true;
}

bool BuildTermios(int fd, int32_t baud, int32_t data_bits, int32_t parity, int32_t stop_bits,
                  int32_t fixed9, termios* out) {
  if (fixed9 != 9) return false;
  speed_t speed = 0;
  bool found = false;
  for (const Speed& s : kSpeeds) {
    if (s.baud == baud) {
      speed = s.code;
      found = true;
    }
  }
  if (!found) return false;
  if (data_bits != 7 && data_bits != 8) return false;
  if (parity != 0 && parity != 1 && parity != 2) return false;
  if (stop_bits != 0 && stop_bits != 2) return false;

  termios t;
  if (tcgetattr(fd, &t) != 0) return false;
  // No echo, no line editing, no translation of any byte: the protocol
  // carries control characters and binary data.
  cfmakeraw(&t);
  t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
  t.c_cflag |= CLOCAL | CREAD | (data_bits == 7 ? CS7 : CS8);
  if (parity == 1) t.c_cflag |= PARENB | PARODD;
  if (parity == 2) t.c_cflag |= PARENB;
  if (stop_bits == 2) t.c_cflag |= CSTOPB;
  // Reads never block in the kernel; every wait is a poll with a deadline.
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  if (cfsetispeed(&t, speed) != 0 || cfsetospeed(&t, speed) != 0) return false;
  *out = t;
  return true;
}

// tcsetattr succeeds when any part of the request was applied, so the result
// is read back to see that the device took the speed and stop bits. Size and
// parity are not compared: pseudo-terminals keep 8 bits without parity
// whatever they are asked, and they must serve as ports.
bool ApplySettings(int fd, int32_t baud, int32_t data_bits, int32_t parity, int32_t stop_bits,
                   int32_t fixed9) {
  termios wanted;
  if (!BuildTermios(fd, baud, data_bits, parity, stop_bits, fixed9, &wanted)) return false;
  if (tcsetattr(fd, TCSANOW, &wanted) != 0) return false;
  termios now;
  if (tcgetattr(fd, &now) != 0) return false;
  return (now.c_cflag & CSTOPB) == (wanted.c_cflag & CSTOPB) &&
         cfgetospeed(&now) == cfgetospeed(&wanted) && cfgetispeed(&now) == cfgetispeed(&wanted);
}

// Handles may be duplicates of another process's descriptor or descriptors
// opened elsewhere, so the flag is checked rather than assumed.
bool MakeNonBlocking(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  if ((flags & O_NONBLOCK) != 0) return true;
  return fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

int64_t NowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// One deadline for a whole call, fixed when the call begins.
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

 private:
  bool infinite_;
  int64_t end_ms_;
};

// Waits for `events` on `fd` until the deadline. Returns the revents (0 when
// the deadline passed) or -1 on an error of poll itself.
int WaitFor(int fd, short events, const Deadline& deadline) {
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

const char* PortPath(int32_t port, char* buffer, size_t size) {
  char name[32];
  snprintf(name, sizeof name, "KESTRILON_PORT%d", port);
  const char* path = getenv(name);
  if (path != nullptr && path[0] != '\0') return path;
  snprintf(buffer, size, "/dev/ttyS%d", port - 1);
  return buffer;
}

}  // namespace

extern "C" {

KESTRILON_API int32_t MIRDAFLUX_CALL SioOpen(int32_t port, int32_t baud, int32_t data_bits,
                                             int32_t parity, int32_t stop_bits, int32_t fixed9,
                                             uint32_t timeout_ms, int32_t fixed30000,
                                             int32_t fixed2048, SrvHandle* handle) {
  (void)timeout_ms;  // every send and receive is given its own timeout
  if (handle == nullptr || port < 1 || port > kPortCount) return kFailed;
  if (fixed30000 != 30000 || fixed2048 != 2048) return kFailed;
  char fallback[32];
  const char* path = PortPath(port, fallback, sizeof fallback);
  // No controlling terminal, and no wait for carrier on open.
  int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return kFailed;
  if (fd == 0) {
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 1);
    close(fd);
    if (moved < 0) return kFailed;
    fd = moved;
  }
  // Exclusive use, by the convention that terminal programs and serial
  // libraries honour: a program that holds the device already keeps it, and
  // one that asks later is refused. The lock belongs to the open file
  // description, so every copy of this descriptor in the processes that
  // share the port holds it too, until the last of them is closed.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0 ||
      !ApplySettings(fd, baud, data_bits, parity, stop_bits, fixed9)) {
    close(fd);
    return kFailed;
  }
  // The first opener starts on a clean line: bytes left from an earlier
  // session would be taken for the first reply. Joining processes (through
  // SioSetState) must not do this, as another may be mid-exchange.
  tcflush(fd, TCIFLUSH);
  *handle = static_cast<SrvHandle>(fd);
  return kOk;
}

KESTRILON_API int32_t MIRDAFLUX_CALL SioSetState(SrvHandle handle, int32_t baud, int32_t data_bits,
                                                 int32_t parity, int32_t stop_bits,
                                                 int32_t fixed9) {
  int fd;
  if (!HandleToFd(handle, &fd)) return kFailed;
  if (!ApplySettings(fd, baud, data_bits, parity, stop_bits, fixed9)) return kFailed;
  return MakeNonBlocking(fd) ? kOk : kFailed;
}

KESTRILON_API int32_t MIRDAFLUX_CALL SioSetTimeouts(SrvHandle handle, uint32_t timeout_ms) {
  (void)timeout_ms;  // kept by the caller and passed to every send and receive
  int fd;
  if (!HandleToFd(handle, &fd)) return kFailed;
  return fcntl(fd, F_GETFD) >= 0 ? kOk : kFailed;
}

KESTRILON_API int32_t MIRDAFLUX_CALL SioSend(SrvHandle handle, const uint8_t* buffer,
                                             uint32_t count, uint32_t timeout_ms) {
  if (count == 0) return kOk;
  int fd;
  if (buffer == nullptr || !HandleToFd(handle, &fd)) return kFailed;
  const Deadline deadline(timeout_ms);
  uint32_t sent = 0;
  while (sent < count) {
    const ssize_t n = write(fd, buffer + sent, count - sent);
    if (n > 0) {
      sent += static_cast<uint32_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return kFailed;
    const int revents = WaitFor(fd, POLLOUT, deadline);
    if (revents <= 0 || (revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return kFailed;
  }
  return kOk;
}

KESTRILON_API int32_t MIRDAFLUX_CALL SioReceive(SrvHandle handle, uint8_t* buffer, uint32_t count,
                                                uint32_t* received, uint32_t timeout_ms) {
  if (received == nullptr) return kFailed;
  if (count == 0) {
    *received = 0;
    return kOk;
  }
  int fd;
  if (buffer == nullptr || !HandleToFd(handle, &fd)) return kFailed;
  const Deadline deadline(timeout_ms);
  uint32_t got = 0;
  // Waiting first costs nothing when bytes are already there, and saves a
  // read that would find nothing when they are not (the usual case right
  // after a request went out).
  while (got < count) {
    const int revents = WaitFor(fd, POLLIN, deadline);
    if (revents < 0 || (revents & POLLNVAL) != 0) return kFailed;
    if (revents == 0) break;
    const ssize_t n = read(fd, buffer + got, count - got);
    if (n > 0) {
      got += static_cast<uint32_t>(n);
      continue;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    // End of file (a hang-up with nothing left to read) or EIO is what a
    // terminal reports once its far side is gone: no byte will come again.
    return kFailed;
  }
  *received = got;
  return kOk;
}

KESTRILON_API int32_t MIRDAFLUX_CALL SioClose(SrvHandle handle) {
  int fd;
  if (!HandleToFd(handle, &fd)) return kFailed;
  return close(fd) == 0 ? kOk : kFailed;
}

}  // extern "C"
