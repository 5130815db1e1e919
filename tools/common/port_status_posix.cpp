// The POSIX side of the status view: processes from /proc, and the lock
// state from the backend's shared section.
#include <errno.h>
#include <signal.h>

#include <fstream>

#include "platform/posix/posix_internal.h"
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

void ReadLockStatus(PortStatus* port) {
  platform::PortLockState state;
  if (!platform::ReadPortLockState(port->port, &state)) return;
  port->lock = state.holder_token != 0 ? LockStatus::kHeld : LockStatus::kFree;
  port->lock_pid = state.holder_pid;
  port->lock_holder_alive = state.holder_alive;
  port->lock_waiters = state.waiters;
}

}  // namespace mirdaflux
