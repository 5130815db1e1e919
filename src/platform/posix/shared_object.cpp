// Named shared memory with the lifetime of a Windows named mapping, built on
// POSIX shared memory and open-file-description locks in the way of SQLite's
// WAL-index shared memory on Unix.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/posix/posix_internal.h"
#include "platform/posix/section.h"

namespace mirdaflux::platform {
namespace {

constexpr size_t kMaxNamespaceLength = 32;

bool ValidNamespace(const char* ns) {
  size_t length = strlen(ns);
  if (length == 0 || length > kMaxNamespaceLength) return false;
  for (size_t i = 0; i < length; ++i) {
    char c = ns[i];
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Only a regular file of this user that nobody else may open is ours: an
// object planted by another user, or one that others could write, is never
// used and never touched.
bool Trusted(int fd) {
  struct stat st;
  if (fstat(fd, &st) == -1) return false;
  if (!S_ISREG(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0) return false;
  // A umask may have taken the owner's own bits from a new object, which
  // would keep this user's other processes out.
  return (st.st_mode & 0700) == 0600 || fchmod(fd, 0600) == 0;
}

bool ClearTo(int fd, size_t size) {
  return ftruncate(fd, 0) == 0 && ftruncate(fd, static_cast<off_t>(size)) == 0;
}

// Under the open lock: takes the shared dead-man-switch lock and clears the
// object if no other description has it.
bool JoinOrClear(int fd, size_t size) {
  if (LockByte(fd, F_OFD_SETLK, F_WRLCK, kDmsByte) == 0) {
    // Alone: nobody has it open, whatever it holds is left from the past.
    return ClearTo(fd, size) && LockByte(fd, F_OFD_SETLK, F_RDLCK, kDmsByte) == 0;
  }
  if (LockByte(fd, F_OFD_SETLK, F_RDLCK, kDmsByte) == -1) return false;
  // The holders that kept us from the exclusive lock may have ended since;
  // if none is left we are alone after all.
  if (!OthersHold(fd, kDmsByte)) return ClearTo(fd, size);
  struct stat st;
  return fstat(fd, &st) == 0 && st.st_size == static_cast<off_t>(size);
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

bool SharedObjectName(const char* name, char* out, size_t out_size) {
  const char* ns = getenv("MIRDAFLUX_NAMESPACE");
  int length;
  unsigned euid = geteuid();
  if (ns == nullptr) {
    length = snprintf(out, out_size, "/u%u.%s", euid, name);
  } else if (ValidNamespace(ns)) {
    length = snprintf(out, out_size, "/u%u.%s.%s", euid, ns, name);
  } else {
    return false;
  }
  return length > 0 && static_cast<size_t>(length) < out_size;
}

bool OpenSharedObject(const char* name, size_t size, SharedObject* object) {
  char shm_name[128];
  if (size == 0 || !SharedObjectName(name, shm_name, sizeof shm_name)) return false;
  // O_NOFOLLOW: a symlink planted under the name fails here.
  int fd = shm_open(shm_name, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd == -1) return false;
  if (!Trusted(fd) || LockByte(fd, F_OFD_SETLKW, F_WRLCK, kOpenLockByte) == -1) {
    close(fd);
    return false;
  }
  void* view = MAP_FAILED;
  if (JoinOrClear(fd, size)) {
    view = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  }
  LockByte(fd, F_OFD_SETLK, F_UNLCK, kOpenLockByte);
  if (view == MAP_FAILED) {
    close(fd);  // also drops the shared lock, if it was taken
    return false;
  }
  object->fd = fd;
  object->view = view;
  object->size = size;
  return true;
}

void CloseSharedObject(SharedObject* object) {
  if (object->view != nullptr) munmap(object->view, object->size);
  if (object->fd != -1) close(object->fd);
  *object = SharedObject{};
}

}  // namespace mirdaflux::platform
