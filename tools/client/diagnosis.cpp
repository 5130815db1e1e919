// Open failures explained.
#include "diagnosis.h"

#include <stdio.h>
#include <stdlib.h>

#include "mirdaflux.h"

namespace mirdaflux {

// Settles which device a port stands for and puts a failed or misdirected open into words.
// DevicePath prefers -d, then a KESTRILON_PORT variable that is not empty, then a name counted
// from zero, so port 3 becomes /dev/ttyS2. DeviceNameUsable checks that same name before an open.
// OpenFailureCause only returns text for the caller's message, while SayJoinedElsewhere prints its
// own.
std::string DevicePath(const PortOptions& o) {
  if (!o.device.empty()) return o.device;
  const char* env = getenv(("KESTRILON_PORT" + std::to_string(o.port)).c_str());
  if (env != nullptr && env[0] != '\0') return env;
  return "/dev/ttyS" + std::to_string(o.port - 1);
}

bool DeviceNameUsable(const char* command, const PortOptions& o) {
  const std::string device = DevicePath(o);
  const std::string problem = MalformedAddress(device);
  if (problem.empty()) return true;
  fprintf(stderr, "mirdaflux %s: the device of port %d, '%s' (%s), is %s\n", command, o.port,
          EscapedName(device).c_str(),
          o.device.empty() ? ("KESTRILON_PORT" + std::to_string(o.port)).c_str() : "-d",
          problem.c_str());
  return false;
}

std::string OpenFailureCause(int32_t result, const std::string& device) {
  std::string cause;
  if (result == SRV_E_OPEN) {
    // The device is probed only once the shared state is found usable; otherwise the shared state
    // is what gets explained.
    cause = SharedStateUsable() ? DeviceProblem(device) : SharedStateProblem();
    // An empty cause is also a valid answer from DeviceProblem, so the general sentence is kept
    // for an unusable shared state.
    if (cause.empty() && !SharedStateUsable()) cause = "the shared region cannot be used";
  } else if (result == SRV_E_ARGUMENT) {
    // The settings passed the checks here, so the open was a join that
    // found no handle it could use.
    cause =
        "other processes have the port open, and no copy of their handle could be taken or "
        "set up";
  }
  return cause;
}

void SayJoinedElsewhere(const char* command, int32_t port, const std::string& device,
                        Reaches reaches) {
  if (reaches == Reaches::kUnknown) {
    fprintf(stderr,
            "mirdaflux %s: port %d is in use by other processes, and whether on %s cannot be "
            "told: the name did not resolve within %d s\n",
            command, port, device.c_str(), kLookupBoundMs / 1000);
  } else {
    fprintf(stderr,
            "mirdaflux %s: port %d is in use by other processes on another device than %s; "
            "-d names the device only for the process that opens the port first\n",
            command, port, device.c_str());
  }
}

}  // namespace mirdaflux
