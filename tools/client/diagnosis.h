// Why a port could not be opened, or was opened on another device than the
// one named: what the client says beside the library's result.
#ifndef MIRDAFLUX_TOOLS_CLIENT_DIAGNOSIS_H_
#define MIRDAFLUX_TOOLS_CLIENT_DIAGNOSIS_H_

#include <stdint.h>

#include <string>

#include "options.h"
#include "port_status.h"

namespace mirdaflux {

// The device that port `o.port` is opened on in this run: -d, else
// KESTRILON_PORT<N>, else the serial device library's default.
std::string DevicePath(const PortOptions& o);

// A malformed network address, from -d or the environment, is a wrong
// command line: said before anything is opened. False when it is one.
bool DeviceNameUsable(const char* command, const PortOptions& o);

// What stands in the way of an open of `device` that ended with `result`
// (the shared state, the device, the server); "" when nothing can be told.
// May wait on the network, within kLookupBoundMs.
std::string OpenFailureCause(int32_t result, const std::string& device);

// Says that the port, opened with -d `device`, was joined on what other
// processes have it open on, which is not (or cannot be told to be) that
// device.
void SayJoinedElsewhere(const char* command, int32_t port, const std::string& device,
                        Reaches reaches);

}  // namespace mirdaflux

#endif  // MIRDAFLUX_TOOLS_CLIENT_DIAGNOSIS_H_
