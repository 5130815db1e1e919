// Named shared memory with the lifetime of a Windows named mapping, built on
// POSIX shared memory and open-file-description locks in the way of SQLite's
// WAL-index shared memory on Unix.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "platform/linux/posix_internal.h"
#include "platform/linux/section.h"

namespace mirdaflux::platform {
namespace {

using layout::kDmsByte;
using layout::kOpenLockByte;
// Where shm_open keeps its objects; opened by path here for O_TMPFILE.
using layout::kShmDirectory;

// See TrustedObject.
OpenResult CheckTrusted(int fd) {
  struct stat st;
  if (fstat(fd, &st) == -1) return OpenResult::kFailed;
  return TrustedObject(st) ? OpenResult::kOpened : OpenResult::kRefused;
}

// Gives each of the first `size` bytes its memory now, keeping what they
// hold. A file that is only sized has its pages promised: on a full tmpfs
// the first write to one of them kills the writer with SIGBUS, in whichever
// process that happens. False when the system has no room (ENOSPC, or the
// memory limit); a file system that cannot reserve is written to instead
// when `alone` (the object is all zero and no one else has it), and is
// taken as it is otherwise: writing would race the others' writes.
bool ReservePages(int fd, size_t size, bool alone) {
  int result;
  do {
    result = fallocate(fd, 0, 0, static_cast<off_t>(size));
  } while (result == -1 && errno == EINTR);
  if (result == 0) return true;
  if (errno != EOPNOTSUPP) return false;
  if (!alone) return true;
  static const char kZeros[4096] = {};
  for (size_t at = 0; at < size; at += sizeof kZeros) {
    const size_t count = std::min(sizeof kZeros, size - at);
    ssize_t written;
    do {
      written = pwrite(fd, kZeros, count, static_cast<off_t>(at));
    } while (written == -1 && errno == EINTR);
    if (written != static_cast<ssize_t>(count)) return false;
  }
  return true;
}

bool ClearTo(int fd, size_t size, const void* header, size_t header_size) {
  if (ftruncate(fd, 0) != 0 || ftruncate(fd, static_cast<off_t>(size)) != 0) return false;
  if (!ReservePages(fd, size, true)) return false;
  return header_size == 0 ||
         pwrite(fd, header, header_size, 0) == static_cast<ssize_t>(header_size);
}

// Under the open lock: takes the shared dead-man-switch lock and clears the
// object if no other description has it; else checks that the others made
// it with this size and header, and reserves its pages (ReservePages), since
// an older build may only have sized it.
OpenResult JoinOrClear(int fd, size_t size, const void* header, size_t header_size) {
  if (LockByte(fd, F_OFD_SETLK, F_WRLCK, kDmsByte) == 0) {
    // Alone: nobody has it open, whatever it holds is left from the past.
    return ClearTo(fd, size, header, header_size) &&
                   LockByte(fd, F_OFD_SETLK, F_RDLCK, kDmsByte) == 0
               ? OpenResult::kOpened
               : OpenResult::kFailed;
  }
  if (LockByte(fd, F_OFD_SETLK, F_RDLCK, kDmsByte) == -1) return OpenResult::kFailed;
  // The holders that kept us from the exclusive lock may have ended since;
  // if none is left we are alone after all.
  if (!OthersHold(fd, kDmsByte)) {
    return ClearTo(fd, size, header, header_size) ? OpenResult::kOpened : OpenResult::kFailed;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) return OpenResult::kFailed;
  if (header_size > 0) {
    unsigned char found[64];
    if (header_size > sizeof found) return OpenResult::kFailed;
    if (pread(fd, found, header_size, 0) != static_cast<ssize_t>(header_size) ||
        memcmp(found, header, header_size) != 0) {
      return OpenResult::kOtherVersion;
    }
  }
  if (st.st_size != static_cast<off_t>(size)) return OpenResult::kOtherVersion;
  // Made by a build that only sized it, its pages may still be promised.
  return ReservePages(fd, size, false) ? OpenResult::kOpened : OpenResult::kFailed;
}

// A new object under `path` that is never seen with any mode but 0600,
// whatever the umask: made unnamed, given its mode, then named. -1 with
// errno EEXIST when another process named one first.
int CreateObject(const char* path) {
  int fd = open(kShmDirectory, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  fd = MoveAboveStdio(fd);
  if (fd == -1) return -1;
  if (fchmod(fd, 0600) != 0) {
    close(fd);
    return -1;
  }
  // AT_EMPTY_PATH takes a capability on older kernels; the /proc link of the
  // descriptor does not.
  int linked = linkat(fd, "", AT_FDCWD, path, AT_EMPTY_PATH);
  if (linked == -1 && errno != EEXIST) {
    char self[64];
    snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    linked = linkat(AT_FDCWD, self, AT_FDCWD, path, AT_SYMLINK_FOLLOW);
  }
  if (linked == -1) {
    int error = errno;
    close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

// Opens the object under `path`, or makes it. O_NONBLOCK: a lease that
// someone holds on a file planted there fails the open at once instead of
// stalling it.
int OpenOrCreate(const char* path, OpenResult* result) {
  for (int attempt = 0; attempt < 4; ++attempt) {
    int fd = open(path, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd == -1 && errno == ENOENT) {
      fd = CreateObject(path);
      if (fd == -1 && errno == EEXIST) continue;  // made by another process just now
    }
    fd = MoveAboveStdio(fd);
    if (fd == -1) {
      *result = errno == ENOENT || errno == ENOMEM || errno == EMFILE || errno == ENFILE ||
                        errno == ENOSPC
                    ? OpenResult::kFailed
                    : OpenResult::kRefused;
      return -1;
    }
    struct stat st;
    if (fstat(fd, &st) == 0 && st.st_nlink == 0) {
      close(fd);  // removed since it was opened; whatever is there now
      continue;
    }
    *result = CheckTrusted(fd);
    if (*result == OpenResult::kOpened) return fd;
    close(fd);
    return -1;
  }
  *result = OpenResult::kFailed;
  return -1;
}

}  // namespace

int LockByte(int fd, int command, short type, int64_t offset) {
  struct flock lock = {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = offset;
  lock.l_len = 1;
  int result;
  do {
    result = fcntl(fd, command, &lock);
  } while (result == -1 && errno == EINTR);
  return result;
}

bool OthersHold(int fd, int64_t offset) {
  struct flock lock = {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = offset;
  lock.l_len = 1;
  if (fcntl(fd, F_OFD_GETLK, &lock) == -1) return true;
  return lock.l_type != F_UNLCK;
}

namespace {

// An opener holds the open lock for a few microseconds; one that was
// stopped or is being debugged right there must not hold up every other
// load, so the wait for it is bounded (about 2 s), after which the object
// counts as missing.
bool TakeOpenLock(int fd) {
  constexpr int kTries = 2000;
  for (int tries = 0; tries < kTries; ++tries) {
    if (LockByte(fd, F_OFD_SETLK, F_WRLCK, kOpenLockByte) == 0) return true;
    if (errno != EAGAIN && errno != EACCES) return false;
    usleep(1000);
  }
  return false;
}

}  // namespace

OpenResult OpenSharedObject(const char* name, size_t size, const void* header, size_t header_size,
                            SharedObject* object) {
  char shm_name[128];
  if (size == 0 || header_size > size || !SharedObjectName(name, shm_name, sizeof shm_name)) {
    return OpenResult::kFailed;
  }
  char path[sizeof kShmDirectory + sizeof shm_name];
  snprintf(path, sizeof path, "%s%s", kShmDirectory, shm_name);
  OpenResult result;
  int fd = OpenOrCreate(path, &result);
  if (fd == -1) return result;
  if (!TakeOpenLock(fd)) {
    close(fd);
    return OpenResult::kFailed;
  }
  void* view = MAP_FAILED;
  result = JoinOrClear(fd, size, header, header_size);
  if (result == OpenResult::kOpened) {
    view = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (view == MAP_FAILED) result = OpenResult::kFailed;
  }
  LockByte(fd, F_OFD_SETLK, F_UNLCK, kOpenLockByte);
  if (view == MAP_FAILED) {
    close(fd);  // also drops the shared lock, if it was taken
    return result;
  }
  object->fd = fd;
  object->view = view;
  object->size = size;
  return OpenResult::kOpened;
}

bool OpenSharedObject(const char* name, size_t size, SharedObject* object) {
  return OpenSharedObject(name, size, nullptr, 0, object) == OpenResult::kOpened;
}

void CloseSharedObject(SharedObject* object) {
  if (object->view != nullptr) munmap(object->view, object->size);
  if (object->fd != -1) close(object->fd);
  *object = SharedObject{};
}

}  // namespace mirdaflux::platform
