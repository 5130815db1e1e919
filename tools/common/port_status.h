// What the library's shared state says about the ten ports: the process
// counts, the registered handle slots and the port locks. Read by
// `mirdaflux status` and checked by the demo.
#ifndef MIRDAFLUX_TOOLS_COMMON_PORT_STATUS_H_
#define MIRDAFLUX_TOOLS_COMMON_PORT_STATUS_H_

#include <stdint.h>

#include <string>
#include <vector>

namespace mirdaflux {

struct SlotStatus {
  uint32_t index = 0;     // 0..255 within the port
  bool slotless = false;  // an entry of a process that found every pair taken
  uint32_t pid = 0;
  uint32_t handle = 0;
  bool alive = false;  // the process still exists
  std::string name;    // its command name, when it could be read; control bytes escaped
};

enum class LockStatus { kUnknown, kFree, kHeld };

struct PortStatus {
  int32_t port = 0;
  int32_t processes = 0;  // processes that have the port open
  std::vector<SlotStatus> slots;
  LockStatus lock = LockStatus::kUnknown;
  uint32_t lock_pid = 0;  // holder, when held
  bool lock_holder_alive = false;
  uint32_t lock_waiters = 0;

  bool InUse() const { return processes != 0 || !slots.empty() || lock == LockStatus::kHeld; }
};

struct SharedStatus {
  std::string region_name;        // the shared region's object name, when known
  bool region = false;            // the slot region could be mapped
  bool counts = false;            // the process counts could be read
  std::string problem;            // why not, when they could not
  std::vector<PortStatus> ports;  // all ten, port 1 first
};

// Reads the state as it stands; loading the library into this process opens
// the region, so this always reflects the namespace of this process.
SharedStatus ReadSharedStatus();

// Parts that depend on the operating system, in one file per backend.
bool ProcessAlive(uint32_t pid);
std::string ProcessName(uint32_t pid);
std::string SlotRegionName();
// Why the shared state beside the region (the process counts) is missing.
std::string SharedStateProblem();
// Fills the lock fields of `port`; leaves kUnknown when it cannot tell.
void ReadLockStatus(PortStatus* port);

}  // namespace mirdaflux

#endif  // MIRDAFLUX_TOOLS_COMMON_PORT_STATUS_H_
