// Copying a port handle (a file descriptor of a serial device) out of another
// process: pidfd_getfd where the kernel allows it, else a reopen of the
// descriptor's /proc entry.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include "platform/platform.h"
#include "platform/posix/posix_internal.h"

#ifndef SYS_pidfd_open
#define SYS_pidfd_open 434
#endif
#ifndef SYS_pidfd_getfd
#define SYS_pidfd_getfd 438
#endif

namespace mirdaflux::platform {
namespace {

// The owner's descriptor itself (same open file, same flags), or -1 with
// errno set.
int CopyByPidfd(pid_t owner, int fd) {
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, owner, 0));
  if (pidfd == -1) return -1;
  int copy = static_cast<int>(syscall(SYS_pidfd_getfd, pidfd, fd, 0));
  int error = errno;
  close(pidfd);
  errno = error;
  return copy;
}

// A new open of the device behind the owner's descriptor, or -1. The entry is
// a link the owner can change at any moment, so only a character device is
// opened (nothing that could block or have effects on open, such as a FIFO),
// and only if what was opened is still the device that was looked at.
int CopyByProc(pid_t owner, int fd) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/fd/%d", static_cast<int>(owner), fd);
  struct stat looked;
  if (stat(path, &looked) == -1 || !S_ISCHR(looked.st_mode)) return -1;
  int copy = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (copy == -1) return -1;
  struct stat opened;
  if (fstat(copy, &opened) == -1 || !S_ISCHR(opened.st_mode) || opened.st_rdev != looked.st_rdev) {
    close(copy);
    return -1;
  }
  return copy;
}

int CopyDescriptor(CopyPath path, pid_t owner, int fd) {
  if (path == CopyPath::kProc) return CopyByProc(owner, fd);
  int copy = CopyByPidfd(owner, fd);
  // Refused for want of the system call or of ptrace rights (a restrictive
  // ptrace scope); a gone owner or a closed descriptor fails for good.
  if (copy == -1 && path == CopyPath::kAny && (errno == ENOSYS || errno == EPERM)) {
    copy = CopyByProc(owner, fd);
  }
  return copy;
}

}  // namespace

bool CopyHandleVia(CopyPath path, uint32_t owner_pid, uint32_t handle, uint32_t* copy) {
  if (owner_pid == 0 || owner_pid > INT_MAX || handle > INT_MAX) return false;
  int fd = CopyDescriptor(path, static_cast<pid_t>(owner_pid), static_cast<int>(handle));
  if (fd == -1) return false;
  struct termios settings;
  if (tcgetattr(fd, &settings) == -1) {
    close(fd);
    return false;
  }
  if (fd == 0) {
    // Handle 0 means none to the core.
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, 1);
    close(fd);
    if (moved == -1) return false;
    fd = moved;
  }
  *copy = static_cast<uint32_t>(fd);
  return true;
}

bool CopyHandleFromProcess(uint32_t owner_pid, uint32_t handle, uint32_t* copy) {
  return CopyHandleVia(CopyPath::kAny, owner_pid, handle, copy);
}

void CloseCopiedHandle(uint32_t handle) {
  if (handle != 0 && handle <= INT_MAX) close(static_cast<int>(handle));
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

}  // namespace mirdaflux::platform
