// The POSIX side of the status view: processes from /proc, and the lock
// state from the backend's shared section.
#include <errno.h>
#include <signal.h>

#include <fstream>

#include "platform/posix/posix_internal.h"
#include "platform/posix/section.h"
#include "port_status.h"

namespace mirdaflux {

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

}  // namespace mirdaflux
