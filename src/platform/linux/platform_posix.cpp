// The Linux backend's load and unload, its shared section and liveness
// tokens, the slot region, and the small services (process id, sleeping).
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "platform/linux/posix_internal.h"
#include "platform/linux/section.h"
#include "platform/platform.h"

namespace mirdaflux::platform {
namespace {

using layout::kLivenessBase;
using layout::kSectionName;
using layout::kSlotRegionName;
using layout::kSlotRegionSize;

// Process-local state. Written at load, at unload and in a forked child,
// each while no other thread of the process runs in the library; read by any
// thread in between.
struct Backend {
  SharedObject section_object;
  Section* section = nullptr;
  char section_name[128] = {};
  // A second description of the section file that holds only the lock on
  // this process's liveness byte. It cannot be the mapping's description:
  // a forked child shares that one, and would keep its parent "alive".
  int liveness_fd = -1;
  uint32_t token = 0;
  uint32_t pid = 0;
  SectionState state;
};

Backend backend;

// Opens a description of its own on the section file, takes a fresh token
// and locks its byte. Uses only calls that are safe in a forked child.
bool TakeLivenessToken() {
  int fd = MoveAboveStdio(
      shm_open(backend.section_name, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0));
  if (fd == -1) return false;
  struct stat ours, mapped;
  // The name could have been removed and made anew since the section was
  // opened; a lock on another file would prove nothing.
  if (fstat(fd, &ours) == -1 || fstat(backend.section_object.fd, &mapped) == -1 ||
      ours.st_dev != mapped.st_dev || ours.st_ino != mapped.st_ino) {
    close(fd);
    return false;
  }
  // Tokens are unique, so the lock is free unless the 32-bit allocator has
  // wrapped; then move on to the next one.
  for (int attempt = 0; attempt < 16; ++attempt) {
    uint32_t token = backend.section->token_allocator.fetch_add(1, std::memory_order_relaxed) + 1;
    if (token == 0) continue;
    if (LockByte(fd, F_OFD_SETLK, F_WRLCK, kLivenessBase + token) == 0) {
      backend.liveness_fd = fd;
      backend.token = token;
      return true;
    }
    if (errno != EAGAIN && errno != EACCES) break;
  }
  close(fd);
  return false;
}

// The version of a section that another version of the library has in use,
// read from its header without mapping it; 0 when it has none.
uint32_t VersionInUse() {
  int fd = shm_open(backend.section_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
  fd = MoveAboveStdio(fd);
  if (fd == -1) return 0;
  layout::SectionHeader header = {};
  const bool read = pread(fd, &header, sizeof header, 0) == static_cast<ssize_t>(sizeof header);
  close(fd);
  return read && header.magic == layout::kSectionMagic ? header.version : 1;
}

void SetUpSection() {
  if (!SharedObjectName(kSectionName, backend.section_name, sizeof backend.section_name)) {
    backend.state.result = OpenResult::kFailed;
    return;
  }
  backend.state.result = OpenSharedObject(kSectionName, kSectionSize, &kSectionHeader,
                                          sizeof kSectionHeader, &backend.section_object);
  if (backend.state.result != OpenResult::kOpened) {
    if (backend.state.result == OpenResult::kOtherVersion) {
      backend.state.version_in_use = VersionInUse();
    }
    return;
  }
  backend.section = static_cast<Section*>(backend.section_object.view);
  if (!TakeLivenessToken()) {
    backend.section = nullptr;
    backend.state.result = OpenResult::kFailed;
    CloseSharedObject(&backend.section_object);
  }
}

void TearDownSection() {
  if (backend.section == nullptr) return;
  backend.section = nullptr;
  // The core tears down only when no exported call is in progress; a
  // reader of the section outside the calls (the tools' status view) finds
  // a private zero page there instead of a hole, and the shared page is no
  // longer written by this process.
  void* view = backend.section_object.view;
  if (mmap(view, kSectionSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1,
           0) == view) {
    backend.section_object.view = nullptr;
  }
  // Closing the liveness description first ends this process's token: a
  // port lock it still holds can now be given back by the waiters.
  close(backend.liveness_fd);
  backend.liveness_fd = -1;
  backend.token = 0;
  CloseSharedObject(&backend.section_object);
}

// In a forked child: the inherited liveness description is the parent's (the
// parent's token stays alive as long as the parent keeps it), so the child
// takes a token of its own. Without one its port locks fail.
void RenewAfterFork() {
  backend.pid = static_cast<uint32_t>(getpid());
  if (backend.section == nullptr) return;
  if (backend.liveness_fd != -1) close(backend.liveness_fd);
  backend.liveness_fd = -1;
  backend.token = 0;
  TakeLivenessToken();
}

// Changes of port handles against forks, in one word: the low half counts
// the changes under way (BeginHandleChange), the high half the forks
// between their prepare step and their return. A change waits while a fork
// is under way; a fork waits until no change is, with a bound: a change may
// take long (a network port's connect, a close that drains the line), and a
// fork must not hang on it. Atomics and a futex rather than a pthread lock:
// the child cannot give back a lock that its parent's thread took (the lock
// names that thread), and one made anew in the child is one a thread
// checker takes for still held.
std::atomic<uint32_t> handle_changes{0};
constexpr uint32_t kForkUnit = 1u << 16;
constexpr uint32_t kChangeMask = kForkUnit - 1;
constexpr int64_t kLongestForkWaitMs = 1000;

uint32_t* HandleChangesWord() { return reinterpret_cast<uint32_t*>(&handle_changes); }

// Sleeps while the word is `seen`, until woken or CLOCK_MONOTONIC `until`
// (null: no limit).
void WaitHandleChanges(uint32_t seen, const struct timespec* until) {
  syscall(SYS_futex, HandleChangesWord(), FUTEX_WAIT_BITSET_PRIVATE, seen, until, nullptr,
          FUTEX_BITSET_MATCH_ANY);
}

void WakeHandleChanges() {
  syscall(SYS_futex, HandleChangesWord(), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

void BeforeFork() {
  uint32_t seen = handle_changes.fetch_add(kForkUnit) + kForkUnit;
  const int64_t until_ms = MonotonicMs() + kLongestForkWaitMs;
  const struct timespec until = {static_cast<time_t>(until_ms / 1000),
                                 static_cast<long>(until_ms % 1000) * 1000000};
  while ((seen & kChangeMask) != 0 && MonotonicMs() < until_ms) {
    WaitHandleChanges(seen, &until);
    seen = handle_changes.load();
  }
}

void AfterForkInParent() {
  handle_changes.fetch_sub(kForkUnit);
  WakeHandleChanges();
}

void AfterFork() {
  // The child's only thread made no change, and the fork is over.
  handle_changes.store(0);
  RenewAfterFork();
  OnProcessForked();
}

__attribute__((constructor)) void LoadBackend() {
  backend.pid = static_cast<uint32_t>(getpid());
  SetUpSection();
  pthread_atfork(BeforeFork, AfterForkInParent, AfterFork);
  OnLibraryLoad();
}

__attribute__((destructor)) void UnloadBackend() {
  if (OnLibraryUnload()) TearDownSection();
}

}  // namespace

Section* SharedSection() { return backend.section; }

uint32_t CachedProcessId() { return backend.pid; }

int64_t MonotonicMs() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1000000;
}

SectionState SharedSectionState() { return backend.state; }

uint64_t MonotonicUs() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return uint64_t(now.tv_sec) * 1000000 + uint64_t(now.tv_nsec) / 1000;
}

PortCounters* SharedPortCounters(int32_t port) {
  if (backend.section == nullptr || port < 1 || port > kPortCount) return nullptr;
  return &backend.section->counters[port - 1];
}

PortLink* SharedPortLink(int32_t port) {
  if (backend.section == nullptr || port < 1 || port > kPortCount) return nullptr;
  return &backend.section->connections[port - 1].link;
}

LineHost* SharedLineHost(int32_t port) {
  if (backend.section == nullptr || port < 1 || port > kPortCount) return nullptr;
  return &backend.section->line_hosts[port - 1];
}

uint32_t LivenessToken() { return backend.token; }

bool TokenAlive(uint32_t token) {
  if (token == 0 || backend.section == nullptr) return false;
  // Asked through the mapping's description, which holds no liveness lock,
  // so this process's own token shows as held too.
  return OthersHold(backend.section_object.fd, kLivenessBase + token);
}

SlotRegion OpenSlotRegion() {
  SharedObject object;
  if (!OpenSharedObject(kSlotRegionName, kSlotRegionSize, &object)) return SlotRegion{};
  SlotRegion region;
  region.mapping = static_cast<uintptr_t>(object.fd) + 1;
  region.view = object.view;
  return region;
}

void CloseSlotRegion(SlotRegion* region) {
  if (region->view != nullptr) munmap(region->view, kSlotRegionSize);
  if (region->mapping != 0) close(static_cast<int>(region->mapping - 1));
  *region = SlotRegion{};
}

int32_t* ProcessCounts() {
  return backend.section != nullptr ? backend.section->process_counts : nullptr;
}

PortUsers* SharedPortUsers(int32_t port) {
  if (backend.section == nullptr || port < 1 || port > kPortCount) return nullptr;
  return &backend.section->users[port - 1];
}

// The token is the mark: it is held exactly while the process has the
// library loaded, and never taken twice in the section's life.
uint32_t ProcessMark() { return backend.token; }

bool ProcessLives(uint32_t, uint32_t mark) { return TokenAlive(mark); }

uint32_t CurrentProcessId() {
  return backend.pid != 0 ? backend.pid : static_cast<uint32_t>(getpid());
}

void SleepMs(uint32_t ms) {
  struct timespec until;
  clock_gettime(CLOCK_MONOTONIC, &until);
  until.tv_sec += ms / 1000;
  until.tv_nsec += static_cast<long>(ms % 1000) * 1000000;
  if (until.tv_nsec >= 1000000000) {
    until.tv_sec += 1;
    until.tv_nsec -= 1000000000;
  }
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
  }
}

void BeginHandleChange() {
  uint32_t seen = handle_changes.load();
  for (;;) {
    if (seen >= kForkUnit) {
      WaitHandleChanges(seen, nullptr);
      seen = handle_changes.load();
    } else if (handle_changes.compare_exchange_weak(seen, seen + 1)) {
      return;
    }
  }
}

void EndHandleChange() {
  // The last change of those a fork waits for wakes it.
  const uint32_t left = handle_changes.fetch_sub(1) - 1;
  if (left >= kForkUnit && (left & kChangeMask) == 0) WakeHandleChanges();
}

int DeferCancellation() {
  int previous = PTHREAD_CANCEL_ENABLE;
  pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &previous);
  return previous;
}

void RestoreCancellation(int previous) { pthread_setcancelstate(previous, nullptr); }

}  // namespace mirdaflux::platform
