// Reads the process counts and handle slots through the library's own code.
#include "port_status.h"

#include <stdio.h>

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
  if (!status.counts) status.problem = SharedStateProblem();
  for (int32_t port = 1; port <= kPortCount; ++port) {
    PortStatus p;
    p.port = port;
    // Read without the port lock: a display may catch a change half made,
    // but must never wait behind a busy port.
    if (counts != nullptr) p.processes = counts[port - 1];
    if (view != nullptr) {
      const uint32_t* handles = HandleSlots(view, port);
      const uint32_t* owners = OwnerSlots(view, port);
      const platform::PortUsers* users = platform::SharedPortUsers(port);
      for (uint32_t i = 0; i < kSlotsPerPort; ++i) {
        if (handles[i] == 0 && owners[i] == 0) continue;
        SlotStatus s;
        s.index = i;
        s.pid = owners[i];
        s.handle = handles[i];
        // By its mark where there is one: a process that now has the id of
        // an ended owner is not that owner.
        s.alive = users != nullptr ? platform::ProcessLives(s.pid, users->slot_marks[i])
                                   : s.pid != 0 && ProcessAlive(s.pid);
        if (s.alive) s.name = EscapedName(ProcessName(s.pid));
        p.slots.push_back(s);
      }
      for (uint32_t k = 0; users != nullptr && k < platform::kSlotlessPerPort; ++k) {
        if (users->slotless_marks[k] == 0) continue;
        SlotStatus s;
        s.index = k;
        s.slotless = true;
        s.pid = users->slotless_pids[k];
        s.alive = platform::ProcessLives(s.pid, users->slotless_marks[k]);
        if (s.alive) s.name = EscapedName(ProcessName(s.pid));
        p.slots.push_back(s);
      }
    }
    ReadLockStatus(&p);
    ReadCounters(&p);
    if (p.processes != 0) ReadLink(&p);
    status.ports.push_back(p);
  }
  return status;
}

void ReadLink(PortStatus* port) {
  const platform::PortLink* link = platform::SharedPortLink(port->port);
  constexpr auto kRelaxed = std::memory_order_relaxed;
  if (link == nullptr || link->generation.load(kRelaxed) == 0) return;
  port->has_link = true;
  port->generation = link->generation.load(kRelaxed);
  port->reconnects = link->reconnects.load(kRelaxed);
  port->failed_attempts = link->failed_attempts.load(kRelaxed);
  port->link_lost = link->lost.load(kRelaxed) != 0;
  port->last_loss_unix_ms = link->lost_at_unix_ms.load(kRelaxed);
}

bool SharedStateUsable() {
  return State().region.view != nullptr && platform::ProcessCounts() != nullptr;
}

std::string EscapedName(const std::string& name) {
  std::string out;
  for (unsigned char c : name) {
    if (c < 0x20 || c >= 0x7F || c == '\\') {
      char esc[8];
      snprintf(esc, sizeof esc, "\\x%02X", c);
      out += esc;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string ProcessText(uint32_t pid) {
  if (!ProcessAlive(pid)) return "pid " + std::to_string(pid) + " (ended)";
  const std::string name = ProcessName(pid);
  return "pid " + std::to_string(pid) + " (" + (name.empty() ? "" : EscapedName(name) + ", ") +
         "alive)";
}

}  // namespace mirdaflux
