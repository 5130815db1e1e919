// Reads the process counts and handle slots through the library's own code.
#include "port_status.h"

#include <ctype.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "platform/platform.h"
#include "ports/ports.h"

namespace mirdaflux {
namespace {

void AddCommand(SlotStatus* s) {
  CommandLine command = ProcessCommandLine(s->pid);
  s->command = std::move(command.args);
  s->command_cut = command.cut;
}

// Characters that a shell takes as they are within a word.
bool PlainForShell(const std::string& word) {
  if (word.empty()) return false;
  for (unsigned char c : word) {
    if (!(isalnum(c) || strchr("@%+=:,./-_", c) != nullptr)) return false;
  }
  return true;
}

// A path's last part.
std::string FileName(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::vector<std::string> PortStatus::Devices() const {
  std::vector<std::string> devices;
  for (const SlotStatus& s : slots) {
    if (s.device.empty() || std::find(devices.begin(), devices.end(), s.device) != devices.end()) {
      continue;
    }
    devices.push_back(s.device);
  }
  return devices;
}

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
      const layout::PortUsers* users = platform::SharedPortUsers(port);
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
        if (s.alive) {
          s.name = ProcessName(s.pid);
          AddCommand(&s);
          s.device = HandleDevice(s.pid, s.handle);
        }
        p.slots.push_back(s);
      }
      for (uint32_t k = 0; users != nullptr && k < layout::kSlotlessPerPort; ++k) {
        if (users->slotless_marks[k] == 0) continue;
        SlotStatus s;
        s.index = k;
        s.slotless = true;
        s.pid = users->slotless_pids[k];
        s.alive = platform::ProcessLives(s.pid, users->slotless_marks[k]);
        if (s.alive) {
          s.name = ProcessName(s.pid);
          AddCommand(&s);
        }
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

std::string CommandText(const std::vector<std::string>& args, bool cut, size_t max) {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string word = EscapedName(i == 0 ? FileName(args[i]) : args[i]);
    if (!PlainForShell(word)) {
      std::string quoted = "'";
      for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
      word = quoted + "'";
    }
    if (i != 0) out += ' ';
    out += word;
    if (out.size() > max) break;
  }
  if (out.size() > max || (cut && !out.empty())) {
    if (max < 3) max = 3;
    if (out.size() > max - 3) out.resize(max - 3);
    out += "...";
  }
  return out;
}

std::string ProcessLabel(const std::string& name, const CommandLine& command) {
  // The longest command line a label shows, so that a message stays a line.
  constexpr size_t kShown = 80;
  if (command.args.empty()) return EscapedName(name);
  const std::string text = CommandText(command.args, command.cut, kShown);
  // The system keeps the first 15 bytes of a command name.
  if (name.empty() || FileName(command.args[0]).substr(0, 15) == name) return text;
  return EscapedName(name) + " (" + text + ")";
}

std::string ProcessText(uint32_t pid) {
  if (!ProcessAlive(pid)) return "pid " + std::to_string(pid) + " (ended)";
  const std::string label = ProcessLabel(ProcessName(pid), ProcessCommandLine(pid));
  return "pid " + std::to_string(pid) + " (" + (label.empty() ? "" : label + ", ") + "alive)";
}

}  // namespace mirdaflux
