// Copying a port handle (a file descriptor) out of another process:
// pidfd_getfd where the kernel allows it, else a reopen of the descriptor's
// /proc entry. Either way the copy must be the port's own device, as the
// first opener recorded it in the shared section.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include "platform/linux/posix_internal.h"
#include "platform/linux/section.h"
#include "platform/platform.h"

#ifndef SYS_pidfd_open
#define SYS_pidfd_open 434
#endif
#ifndef SYS_pidfd_getfd
#define SYS_pidfd_getfd 438
#endif

namespace mirdaflux::platform {
namespace {

bool DescriptorIs(int fd, const DeviceIdentity& expected) {
  struct stat st;
  return fstat(fd, &st) == 0 && SameDevice(IdentityOf(st), expected);
}

// Whether the process that registered with `token` still has the library
// loaded; a token of 0 is not checked.
bool OwnerStillThere(uint32_t token) { return token == 0 || TokenAlive(token); }

// The owner's descriptor itself (same open file, same flags), or -1 with
// errno set. The kernel makes it close-on-exec. The token is checked once
// the pidfd is open: if it is alive then, the pidfd is the owner's, since a
// live process keeps its id.
int CopyByPidfd(pid_t owner, uint32_t token, int fd) {
  int pidfd = MoveAboveStdio(static_cast<int>(syscall(SYS_pidfd_open, owner, 0)));
  if (pidfd == -1) return -1;
  if (!OwnerStillThere(token)) {
    close(pidfd);
    errno = ESRCH;
    return -1;
  }
  int copy = static_cast<int>(syscall(SYS_pidfd_getfd, pidfd, fd, 0));
  int error = errno;
  close(pidfd);
  errno = error;
  return copy;
}

// A new open of the device behind the owner's descriptor, or -1. The entry is
// a link the owner can change at any moment, so it is resolved once, to a
// path-only descriptor that opens nothing, and only if that names the port's
// own character device (nothing that could block or have effects on open,
// such as a FIFO, /dev/tty or /dev/ptmx) is that same node opened.
int CopyByProc(pid_t owner, uint32_t token, int fd, const DeviceIdentity& expected) {
  if (expected.kind != DeviceIdentity::kCharDevice) return -1;
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/fd/%d", static_cast<int>(owner), fd);
  const int node = open(path, O_PATH | O_CLOEXEC);
  if (node == -1) return -1;
  int copy = -1;
  if (DescriptorIs(node, expected)) {
    snprintf(path, sizeof path, "/proc/self/fd/%d", node);
    copy = MoveAboveStdio(open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  }
  close(node);
  if (copy != -1 && !OwnerStillThere(token)) {
    close(copy);
    return -1;
  }
  return copy;
}

int CopyDescriptor(CopyPath path, pid_t owner, uint32_t token, int fd,
                   const DeviceIdentity& expected) {
  if (path == CopyPath::kProc) return CopyByProc(owner, token, fd, expected);
  int copy = CopyByPidfd(owner, token, fd);
  // Refused for want of the system call or of ptrace rights (a restrictive
  // ptrace scope); a gone owner or a closed descriptor fails for good.
  if (copy == -1 && path == CopyPath::kAny && (errno == ENOSYS || errno == EPERM)) {
    copy = CopyByProc(owner, token, fd, expected);
  }
  return copy;
}

}  // namespace

int MoveAboveStdio(int fd) {
  if (fd < 0 || fd > 2) return fd;
  // Left on 0 to 2, it would take what the program writes to its standard
  // streams (and handle 0 means none to the core).
  int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  close(fd);
  return moved;
}

bool IdentifyDescriptor(int fd, DeviceIdentity* identity) {
  struct stat st;
  if (fstat(fd, &st) == -1) return false;
  *identity = IdentityOf(st);
  return true;
}

bool CopyHandleVia(CopyPath path, const DeviceIdentity& expected, uint32_t owner_pid,
                   uint32_t owner_token, uint32_t handle, uint32_t* copy) {
  if (owner_pid == 0 || owner_pid > INT_MAX || handle > INT_MAX) return false;
  if (expected.kind == DeviceIdentity::kNone) return false;
  int fd = CopyDescriptor(path, static_cast<pid_t>(owner_pid), owner_token,
                          static_cast<int>(handle), expected);
  fd = MoveAboveStdio(fd);
  if (fd == -1) return false;
  // The owner's id may have gone to another process since it registered,
  // and any process may hold anything at that number.
  if (!DescriptorIs(fd, expected)) {
    close(fd);
    return false;
  }
  *copy = static_cast<uint32_t>(fd);
  return true;
}

// The address of the server that the socket `fd` is connected to; 0 when it
// is no connected socket.
socklen_t PeerOf(int fd, sockaddr_storage* peer) {
  socklen_t size = sizeof *peer;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(peer), &size) != 0) return 0;
  if (peer->ss_family != AF_INET && peer->ss_family != AF_INET6) return 0;
  return size;
}

static_assert(sizeof(sockaddr_in6) <= sizeof PortConnection::peer, "room for the server's address");

bool RecordPortDevice(int32_t port, uint32_t handle) {
  Section* section = SharedSection();
  DeviceIdentity identity;
  if (section == nullptr || port < 1 || port > kPortCount || handle == 0 || handle > INT_MAX ||
      !IdentifyDescriptor(static_cast<int>(handle), &identity)) {
    return false;
  }
  section->devices[port - 1] = identity;
  PortConnection& c = section->connections[port - 1];
  sockaddr_storage peer;
  const socklen_t size = PeerOf(static_cast<int>(handle), &peer);
  // A connection made again reaches the same server: its address stays.
  if (size != 0 && size <= sizeof c.peer) {
    memcpy(c.peer, &peer, size);
    c.peer_size = size;
  } else {
    c.peer_size = 0;
  }
  return true;
}

bool IsConnection(uint32_t handle) {
  sockaddr_storage peer;
  return handle != 0 && handle <= INT_MAX && PeerOf(static_cast<int>(handle), &peer) != 0;
}

bool ConnectionEnded(uint32_t handle) {
  if (handle == 0 || handle > INT_MAX) return true;
  pollfd p = {static_cast<int>(handle), POLLRDHUP, 0};
  int n;
  do {
    n = poll(&p, 1, 0);
  } while (n < 0 && errno == EINTR);
  return n < 0 || (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

bool SameServer(int32_t port, uint32_t fresh) {
  Section* section = SharedSection();
  if (section == nullptr || port < 1 || port > kPortCount || fresh == 0 || fresh > INT_MAX) {
    return false;
  }
  const PortConnection& c = section->connections[port - 1];
  sockaddr_storage peer;
  const socklen_t size = PeerOf(static_cast<int>(fresh), &peer);
  return c.peer_size != 0 && size == c.peer_size && memcmp(&peer, c.peer, size) == 0;
}

bool ReplaceHandle(uint32_t handle, uint32_t from) {
  if (handle == 0 || handle > INT_MAX || from == 0 || from > INT_MAX || handle == from) {
    return false;
  }
  if (dup3(static_cast<int>(from), static_cast<int>(handle), O_CLOEXEC) == -1) return false;
  close(static_cast<int>(from));
  return true;
}

bool CopyHandleFromProcess(int32_t port, uint32_t owner_pid, uint32_t owner_mark, uint32_t handle,
                           uint32_t* copy) {
  Section* section = SharedSection();
  if (section == nullptr || port < 1 || port > kPortCount || owner_mark == 0) return false;
  return CopyHandleVia(CopyPath::kAny, section->devices[port - 1], owner_pid, owner_mark, handle,
                       copy);
}

void CloseCopiedHandle(uint32_t handle) {
  if (handle != 0 && handle <= INT_MAX) close(static_cast<int>(handle));
}

void RetirePortHandle(uint32_t handle) {
  if (handle == 0 || handle > INT_MAX) return;
  const int fd = static_cast<int>(handle);
  const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null == -1 || dup3(null, fd, O_CLOEXEC) == -1) close(fd);
  if (null != -1) close(null);
}

// A terminal drops its input queue in one call. A handle that is not a
// terminal (a socket, say) has what is waiting read and thrown away, without
// waiting for more; a peer that never stops sending ends the drop after a
// bounded number of reads rather than holding the caller.
bool DiscardInput(uint32_t handle) {
  if (handle == 0 || handle > INT_MAX) return false;
  const int fd = static_cast<int>(handle);
  if (tcflush(fd, TCIFLUSH) == 0) return true;
  if (errno != ENOTTY && errno != EINVAL) return false;
  constexpr int kMaxReads = 256;
  uint8_t sink[512];
  for (int reads = 0; reads < kMaxReads;) {
    const ssize_t n = recv(fd, sink, sizeof sink, MSG_DONTWAIT);
    if (n > 0) {
      ++reads;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n == 0 || errno == EAGAIN || errno == EWOULDBLOCK;
  }
  return true;
}

bool DiscardInputUntilQuiet(uint32_t handle, uint32_t quiet_ms, uint32_t longest_ms,
                            uint32_t* late_bytes, uint32_t* last_ms) {
  *late_bytes = 0;
  *last_ms = 0;
  if (handle == 0 || handle > INT_MAX) return false;
  const int fd = static_cast<int>(handle);
  const uint64_t start_us = MonotonicUs();
  const auto quick_ack = [fd] {
    // Cleared by the kernel as it sees fit, so set again before each wait.
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
  };
  quick_ack();
  // What a peer holds back comes once our acknowledgement has reached it: a
  // round trip or so after the drop began. On a connection whose round
  // trips are long the quiet is longer: twice the kernel's estimate of the
  // most a round trip takes (smoothed time and four deviations).
  struct tcp_info info {};
  socklen_t info_size = sizeof info;
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &info_size) == 0 &&
      info_size >= offsetof(struct tcp_info, tcpi_rttvar) + sizeof info.tcpi_rttvar) {
    const uint64_t round_trip_ms =
        (uint64_t{info.tcpi_rtt} + 4 * uint64_t{info.tcpi_rttvar}) / 1000;
    if (2 * round_trip_ms + 1 > quiet_ms) quiet_ms = static_cast<uint32_t>(2 * round_trip_ms + 1);
  }
  if (!DiscardInput(handle)) return false;
  for (;;) {
    const uint64_t now_us = MonotonicUs();
    const uint64_t spent_ms = (now_us - start_us) / 1000;
    if (spent_ms >= longest_ms) return false;
    const uint64_t left_ms = longest_ms - spent_ms;
    quick_ack();
    pollfd p{fd, POLLIN, 0};
    const int n = poll(&p, 1, static_cast<int>(left_ms < quiet_ms ? left_ms : quiet_ms));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return left_ms >= quiet_ms;
    if ((p.revents & POLLIN) == 0) return true;  // ended or failed: nothing more comes
    if (tcflush(fd, TCIFLUSH) == 0) {
      *late_bytes += 1;
    } else {
      uint8_t sink[512];
      const ssize_t got = recv(fd, sink, sizeof sink, MSG_DONTWAIT);
      if (got == 0) return true;
      if (got > 0) *late_bytes += static_cast<uint32_t>(got);
    }
    *last_ms = static_cast<uint32_t>((MonotonicUs() - start_us) / 1000);
  }
}

}  // namespace mirdaflux::platform
