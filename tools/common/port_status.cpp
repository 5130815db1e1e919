// Reads the process counts and handle slots through the library's own code.
#include "port_status.h"

#include "platform/platform.h"
#include "ports/ports.h"

namespace mirdaflux {

SharedStatus ReadSharedStatus() {
  SharedStatus status;
  status.region_name = SlotRegionName();
  void* view = State().region.view;
  const int32_t* counts = platform::ProcessCounts();
  status.region = view != nullptr;
  status.counts = counts != nullptr;
  for (int32_t port = 1; port <= kPortCount; ++port) {
    PortStatus p;
    p.port = port;
    // Read without the port lock: a display may catch a change half made,
    // but must never wait behind a busy port.
    if (counts != nullptr) p.processes = counts[port - 1];
    if (view != nullptr) {
      const uint32_t* handles = HandleSlots(view, port);
      const uint32_t* owners = OwnerSlots(view, port);
      for (uint32_t i = 0; i < kSlotsPerPort; ++i) {
        if (handles[i] == 0 && owners[i] == 0) continue;
        SlotStatus s;
        s.index = i;
        s.pid = owners[i];
        s.handle = handles[i];
        s.alive = s.pid != 0 && ProcessAlive(s.pid);
        if (s.alive) s.name = ProcessName(s.pid);
        p.slots.push_back(s);
      }
    }
    ReadLockStatus(&p);
    status.ports.push_back(p);
  }
  return status;
}

}  // namespace mirdaflux
