// What the library's shared state says about the ten ports: the process
// counts, the registered handle slots and the port locks. Read by
// `mirdaflux status` and checked by the demo.
#ifndef MIRDAFLUX_TOOLS_COMMON_PORT_STATUS_H_
#define MIRDAFLUX_TOOLS_COMMON_PORT_STATUS_H_

#include <stdint.h>

#include <map>
#include <string>
#include <vector>

#include "line_query.h"

namespace mirdaflux {

struct SlotStatus {
  uint32_t index = 0;     // 0..255 within the port
  bool slotless = false;  // an entry of a process that found every pair taken
  uint32_t pid = 0;
  uint32_t handle = 0;
  bool alive = false;  // the process still exists
  // Of a live process, as far as they could be read, as the system has them
  // (not escaped): its command name, its arguments and what its handle
  // reaches.
  std::string name;
  std::vector<std::string> command;
  bool command_cut = false;  // the arguments were longer than kCommandBytes
  std::string device;        // not escaped; "" when it cannot be told
};

enum class LockStatus { kUnknown, kFree, kHeld };

struct PortStatus {
  int32_t port = 0;
  int32_t processes = 0;  // processes that have the port open
  std::vector<SlotStatus> slots;
  LockStatus lock = LockStatus::kUnknown;
  uint32_t lock_pid = 0;  // holder, when held
  bool lock_holder_alive = false;
  int64_t lock_held_ms = -1;          // how long the holder has held it; -1 when unknown
  uint32_t lock_waiters = 0;          // waiting processes that still run
  std::vector<uint32_t> waiter_pids;  // those, when they could be told

  // Since the port became active; absent where the backend keeps none.
  bool has_counters = false;
  uint64_t transactions = 0;
  uint64_t failures[16] = {};  // failures[k]: transactions that ended with -k
  uint64_t retries = 0;
  uint64_t longest_lock_wait_us = 0;

  // For a port whose device is a connection to a server: which one it is on
  // (1 for the one the port was opened on), how often it was made again
  // since the port became active, and when the latest was lost.
  bool has_link = false;
  uint32_t generation = 0;
  uint32_t reconnects = 0;
  uint32_t failed_attempts = 0;   // attempts that made no connection
  bool link_lost = false;         // lost now, not made again yet
  int64_t last_loss_unix_ms = 0;  // 0 when none was lost

  // For a port whose line is shared with other hosts: the setting, this
  // host's hold on it, and, as etcd tells it, the host that holds the line
  // and those in line after it (etcd_error says why not, when etcd did
  // not answer).
  bool has_line = false;
  std::string line_setting;
  bool line_held = false;
  int64_t line_lease = 0;
  int64_t line_lease_ttl_ms = 0;
  int64_t line_lease_left_ms = 0;
  uint64_t line_handovers = 0;
  uint64_t line_etcd_requests = 0;
  uint64_t line_exchanges = 0;
  bool line_asked = false;  // etcd answered
  std::string line_holder;  // "" when no host holds it
  std::vector<std::string> line_waiting;
  std::string etcd_error;

  bool InUse() const { return processes != 0 || !slots.empty() || lock == LockStatus::kHeld; }
  // The devices that the live slots reach, each once, in slot order.
  std::vector<std::string> Devices() const;
};

struct SharedStatus {
  std::string region_name;        // the shared region's object name, when known
  bool region = false;            // the slot region could be mapped
  bool counts = false;            // the process counts could be read
  std::string problem;            // why not, when they could not
  std::vector<PortStatus> ports;  // all ten, port 1 first
};

// Reads the state as it stands, in the namespace that MIRDAFLUX_NAMESPACE
// names (SharedView: the objects by name, read-only).
SharedStatus ReadSharedStatus();

// Whether this process could map the slot region and the process counts;
// without them no port opens.
bool SharedStateUsable();

// A process name for display: control characters, backslash and bytes
// beyond ASCII as \xHH, so that no name can steer the terminal.
std::string EscapedName(const std::string& name);

// A process's arguments, of at most kCommandBytes in all.
inline constexpr size_t kCommandBytes = 4096;
struct CommandLine {
  std::vector<std::string> args;
  bool cut = false;  // there were more
};

// A command line for display: the program's file name without its folder,
// then its arguments, each escaped as EscapedName does and single-quoted
// where a shell would need it; cut to `max` characters with "...".
std::string CommandText(const std::vector<std::string>& args, bool cut, size_t max);

// How a process is named to the user: its command line (CommandText); when
// its command name is not that of its program file (a process that named
// itself), that name first and the command line in brackets; the name alone
// when the command line cannot be read.
std::string ProcessLabel(const std::string& name, const CommandLine& command);

// "pid 1234 (mirdaflux lock 0, alive)" or "pid 1234 (ended)".
std::string ProcessText(uint32_t pid);

// Parts that depend on the operating system, in one file per backend.
bool ProcessAlive(uint32_t pid);
// Its command name as the system has it; "" when it cannot be read.
std::string ProcessName(uint32_t pid);
// Its arguments; none when they cannot be read (another user's process, a
// process that is ending).
CommandLine ProcessCommandLine(uint32_t pid);
// What the port handle `h` of process `pid` reaches: the device's path, or
// for a network port the address of the server it is connected to
// ("tcp://127.0.0.1:2217", "rfc2217://[::1]:2217"); "" when it cannot be
// told.
std::string HandleDevice(uint32_t pid, uint32_t h);
// Why `device` names no device: a network address that is malformed (no
// port, a port out of range, an empty host, something after the port); ""
// for any other name.
std::string MalformedAddress(const std::string& device);
// Why this process cannot open the device at `path` ("no such device",
// "access denied", "busy, held by pid 42 (name, alive)", ...); "" when it
// finds nothing wrong with it.
std::string DeviceProblem(const std::string& path);
// Whether the port handle `h` of this process reaches `device` (a path, or
// a network address): a process that joins a port in use copies the handle
// of the others, whatever device it names. kUnknown when the address's name
// did not resolve.
enum class Reaches { kNo, kYes, kUnknown };
// How long the tools wait for a name to resolve: a name server that does not
// answer holds a lookup for 30 s and more.
inline constexpr uint32_t kLookupBoundMs = 2000;
Reaches HandleReaches(uint32_t h, const std::string& device);
std::string SlotRegionName();
// Why the shared state beside the region (the process counts) is missing.
std::string SharedStateProblem();
// Fills the lock fields of `port`; leaves kUnknown when it cannot tell.
void ReadLockStatus(PortStatus* port);
// Fills the counters of `port` when the backend keeps them.
void ReadCounters(PortStatus* port);
// Fills the connection fields of `port` when its device is a connection.
void ReadLink(PortStatus* port);
// Fills the shared-line fields of `port` when its line is shared with other
// hosts, asking etcd within `timeout_ms` (see line_query.h) unless `asked`
// has that line's answer already; the answer goes into `asked`.
struct LineAnswer {
  bool asked = false;
  LineInLine in_line;
  std::string error;
};
void ReadLine(PortStatus* port, uint32_t timeout_ms, std::map<std::string, LineAnswer>* asked);

}  // namespace mirdaflux

#endif  // MIRDAFLUX_TOOLS_COMMON_PORT_STATUS_H_
