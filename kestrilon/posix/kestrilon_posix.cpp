// The stand-in serial device library on POSIX terminals: the six Sio
// operations over termios. A handle is the file descriptor of the device.
// A port named by a network address is a line on a serial device server,
// which net.h serves; every operation tells the two apart by the handle.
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
#include "posix/net.h"
#include "posix/wait.h"
#include "shared/layout.h"

namespace {

using kestrilon::AboveStdio;
using kestrilon::Deadline;
using kestrilon::WaitFor;

constexpr int32_t kOk = 1;
constexpr int32_t kFailed = 0;
using mirdaflux::layout::kBaudRates;
using mirdaflux::layout::kPortCount;

// The termios speed of each of the baud rates, in their order.
constexpr speed_t kSpeedCodes[] = {B4800, B9600, B19200, B38400, B57600, B115200};
static_assert(sizeof kSpeedCodes / sizeof kSpeedCodes[0] ==
                  sizeof kBaudRates / sizeof kBaudRates[0],
              "one speed per baud rate");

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
  for (size_t i = 0; i < sizeof kBaudRates / sizeof kBaudRates[0]; ++i) {
    if (kBaudRates[i] == baud) {
      speed = kSpeedCodes[i];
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
  if (handle == nullptr || port < 1 || port > kPortCount) return kFailed;
  if (fixed30000 != 30000 || fixed2048 != 2048) return kFailed;
  char fallback[32];
  const char* path = PortPath(port, fallback, sizeof fallback);
  kestrilon::net::Address address;
  switch (kestrilon::net::ParseAddress(path, &address)) {
    case kestrilon::net::Parsed::kNotNetwork:
      break;
    case kestrilon::net::Parsed::kInvalid:
      return kFailed;
    case kestrilon::net::Parsed::kValid: {
      // A connection is the server's to grant: no lock of a device here.
      if (fixed9 != 9) return kFailed;
      const int socket_fd =
          kestrilon::net::Open(address, {baud, data_bits, parity, stop_bits}, timeout_ms);
      if (socket_fd < 0) return kFailed;
      *handle = static_cast<SrvHandle>(socket_fd);
      return kOk;
    }
  }
  // No controlling terminal, and no wait for carrier on open.
  const int fd = AboveStdio(open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (fd < 0) return kFailed;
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
  if (const kestrilon::net::Kind kind = kestrilon::net::Classify(fd);
      kind != kestrilon::net::Kind::kDevice) {
    return fixed9 == 9 && kestrilon::net::SetState(fd, kind, {baud, data_bits, parity, stop_bits})
               ? kOk
               : kFailed;
  }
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
  if (const kestrilon::net::Kind kind = kestrilon::net::Classify(fd);
      kind != kestrilon::net::Kind::kDevice) {
    return kestrilon::net::Send(fd, kind, buffer, count, timeout_ms) ? kOk : kFailed;
  }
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
  if (const kestrilon::net::Kind kind = kestrilon::net::Classify(fd);
      kind != kestrilon::net::Kind::kDevice) {
    return kestrilon::net::Receive(fd, kind, buffer, count, received, timeout_ms) ? kOk : kFailed;
  }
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
