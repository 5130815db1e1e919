// The POSIX side of the status view: processes, device locks and futex
// waits from /proc, and the lock state and counters from the backend's
// shared section.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stddef.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>

#include "platform/posix/posix_internal.h"
#include "platform/posix/section.h"
#include "port_status.h"

namespace mirdaflux {
namespace {

bool IsNumber(const char* s) {
  if (*s == '\0') return false;
  for (; *s != '\0'; ++s) {
    if (*s < '0' || *s > '9') return false;
  }
  return true;
}

// The process, other than this one, that holds a lock on the file of `st`
// (flock, POSIX or open-file-description lock); 0 when none is listed.
uint32_t LockHolder(const struct stat& st) {
  std::ifstream in("/proc/locks");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string word; words >> word;) w.push_back(word);
    // "1: FLOCK ADVISORY WRITE 1234 00:19:6 0 EOF"; blocked requests carry
    // "->" after the number.
    if (w.size() < 6 || w[1] == "->") continue;
    unsigned major_number = 0, minor_number = 0;
    unsigned long long inode = 0;
    if (sscanf(w[5].c_str(), "%x:%x:%llu", &major_number, &minor_number, &inode) != 3) continue;
    if (major_number != major(st.st_dev) || minor_number != minor(st.st_dev) ||
        inode != st.st_ino) {
      continue;
    }
    const long pid = strtol(w[4].c_str(), nullptr, 10);
    if (pid > 0 && static_cast<pid_t>(pid) != getpid()) return static_cast<uint32_t>(pid);
  }
  return 0;
}

std::string Busy(const struct stat& st) {
  const uint32_t holder = LockHolder(st);
  return holder != 0 ? "busy, held by " + ProcessText(holder) : "busy, held by another program";
}

// Where the shared section is mapped in process `pid`: its first address,
// or 0 when it is not.
uintptr_t SectionMapping(const std::string& pid, const std::string& section_path) {
  std::ifstream in("/proc/" + pid + "/maps");
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() < section_path.size() ||
        line.compare(line.size() - section_path.size(), section_path.size(), section_path) != 0) {
      continue;
    }
    unsigned long long start = 0, offset = 0;
    char perms[8];
    if (sscanf(line.c_str(), "%llx-%*[0-9a-f] %7s %llx", &start, perms, &offset) == 3 &&
        offset == 0) {
      return static_cast<uintptr_t>(start);
    }
  }
  return 0;
}

// The processes with a thread asleep on the wake word of a port lock: the
// waiters that still run. A killed waiter is asleep nowhere.
void FindWaiters(std::vector<PortStatus>* ports) {
  char name[128];
  if (!platform::SharedObjectName(platform::kSectionName, name, sizeof name)) return;
  const std::string section_path = std::string("/dev/shm") + name;
  constexpr size_t kFirst = offsetof(platform::Section, locks);
  constexpr size_t kRecord = sizeof(platform::PortLockRecord);
  constexpr size_t kWord = offsetof(platform::PortLockRecord, wake_seq);
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return;
  std::vector<std::set<uint32_t>> found(ports->size());
  while (dirent* p = readdir(proc)) {
    if (!IsNumber(p->d_name)) continue;
    const std::string pid = p->d_name;
    DIR* tasks = opendir(("/proc/" + pid + "/task").c_str());
    if (tasks == nullptr) continue;
    uintptr_t base = 0;
    bool looked = false;
    while (dirent* t = readdir(tasks)) {
      if (!IsNumber(t->d_name)) continue;
      std::ifstream in("/proc/" + pid + "/task/" + t->d_name + "/syscall");
      long number = -1;
      unsigned long long address = 0;
      std::string first;
      if (!(in >> number >> std::hex >> address) || number != SYS_futex) continue;
      if (!looked) {
        base = SectionMapping(pid, section_path);
        looked = true;
      }
      if (base == 0 || address < base + kFirst) continue;
      const size_t at = static_cast<size_t>(address - base - kFirst);
      const size_t port = at / kRecord;
      if (at % kRecord == kWord && port < ports->size()) {
        found[port].insert(static_cast<uint32_t>(strtoul(pid.c_str(), nullptr, 10)));
      }
    }
    closedir(tasks);
  }
  closedir(proc);
  for (size_t i = 0; i < ports->size(); ++i) {
    PortStatus& port = (*ports)[i];
    port.waiter_pids.assign(found[i].begin(), found[i].end());
    port.lock_waiters = static_cast<uint32_t>(port.waiter_pids.size());
  }
}

}  // namespace

bool ProcessAlive(uint32_t pid) {
  if (pid == 0) return false;
  // EPERM: it exists, under another user.
  return kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

std::string ProcessName(uint32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

std::string SlotRegionName() {
  char name[128];
  if (!platform::SharedObjectName("SharedMomoryForMirdaflux", name, sizeof name)) return "";
  return std::string("/dev/shm") + name;
}

std::string SharedStateProblem() {
  char name[128];
  if (!platform::SharedObjectName(platform::kSectionName, name, sizeof name)) return "";
  const std::string path = std::string("/dev/shm") + name;
  const platform::SectionState state = platform::SharedSectionState();
  switch (state.result) {
    case platform::OpenResult::kOpened:
      return "";
    case platform::OpenResult::kRefused:
      return "the shared section " + path +
             " is not a file of this user with mode 0600 and one link, so it is not used";
    case platform::OpenResult::kOtherVersion:
      return "the shared section " + path + " is in use by processes of layout version " +
             std::to_string(state.version_in_use) + "; this library has version " +
             std::to_string(platform::kSectionVersion) +
             ". Ports cannot be opened until those processes have ended";
    case platform::OpenResult::kFailed:
      break;
  }
  return "the shared section " + path + " could not be set up";
}

void ReadLockStatus(PortStatus* port) {
  platform::PortLockState state;
  if (!platform::ReadPortLockState(port->port, &state)) return;
  port->lock = state.holder_token != 0 ? LockStatus::kHeld : LockStatus::kFree;
  port->lock_pid = state.holder_pid;
  port->lock_holder_alive = state.holder_alive;
  port->lock_waiters = state.waiters;
}

void ReadCounters(PortStatus* port) {
  const platform::PortCounters* c = platform::SharedPortCounters(port->port);
  if (c == nullptr) return;
  constexpr auto kRelaxed = std::memory_order_relaxed;
  port->has_counters = true;
  port->transactions = c->transactions.load(kRelaxed);
  for (int k = 0; k < 16; ++k) port->failures[k] = c->failures[k].load(kRelaxed);
  port->retries = c->retries.load(kRelaxed);
  port->longest_lock_wait_us = c->longest_lock_wait_us.load(kRelaxed);
}

void ReadWaiters(std::vector<PortStatus>* ports) { FindWaiters(ports); }

std::string DeviceProblem(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    return errno == ENOENT || errno == ENOTDIR ? "no such device" : strerror(errno);
  }
  const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == EACCES || errno == EPERM) return "access denied";
    if (errno == EBUSY) return Busy(st);
    return strerror(errno);
  }
  std::string problem;
  if (!isatty(fd)) {
    problem = "not a terminal";
  } else if (flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
    problem = Busy(st);
  }
  close(fd);  // and with it our lock, if we got it
  return problem;
}

}  // namespace mirdaflux
