// The status view: the process counts, the handle slots and the port locks
// as the shared objects hold them (SharedView), with what the system tells
// of the processes named there.
#include "port_status.h"

#include <ctype.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "line_query.h"
#include "shared_view.h"

namespace mirdaflux {
namespace {

// Called for live slots only. The arguments are stored raw, so whoever shows them has to escape
// them, as CommandText does.
void AddCommand(SlotStatus* s) {
  CommandLine command = ProcessCommandLine(s->pid);
  s->command = std::move(command.args);
  s->command_cut = command.cut;
}

// Characters that a shell takes as they are within a word.
bool PlainForShell(const std::string& word) {
  // An empty argument counts as not plain, so CommandText shows it as '' instead of letting it
  // vanish between two spaces.
  if (word.empty()) return false;
  for (unsigned char c : word) {
    // The word arrives already escaped, and backslash is not in this list, so a word holding an
    // escape such as \x1B ends up in quotes. The unsigned type of `c` keeps the argument of
    // isalnum in its valid range.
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
    // Slots without a device (ended, slotless or unreadable) are passed over. The linear search
    // keeps the order of first appearance, which a set would lose.
    if (s.device.empty() || std::find(devices.begin(), devices.end(), s.device) != devices.end()) {
      continue;
    }
    devices.push_back(s.device);
  }
  return devices;
}

SharedStatus ReadSharedStatus() {
  const SharedView& view = SharedView::Get();
  SharedStatus status;
  status.region_name = SlotRegionName();
  status.region = view.region();
  status.counts = view.section();
  // A reason is looked up only for missing counts; a region that could not be mapped shows in
  // `region` alone.
  if (!status.counts) status.problem = SharedStateProblem();
  for (int32_t port = 1; port <= SharedView::PortCount(); ++port) {
    PortStatus p;
    p.port = port;
    p.processes = view.ProcessCount(port);
    for (const UserView& u : view.Users(port)) {
      SlotStatus s;
      s.index = u.index;
      s.slotless = u.slotless;
      s.pid = u.pid;
      s.handle = u.handle;
      // By its mark where there is one: a process that now has the id of
      // an ended owner is not that owner.
      s.alive = u.marked ? view.Lives(u.mark) : s.pid != 0 && ProcessAlive(s.pid);
      // For an ended owner these fields stay empty, because its id may by now belong to another
      // process, whose name and handles would be shown here by mistake.
      if (s.alive) {
        s.name = ProcessName(s.pid);
        AddCommand(&s);
        if (!s.slotless) s.device = HandleDevice(s.pid, s.handle);
      }
      p.slots.push_back(s);
    }
    ReadLockStatus(&p);
    ReadCounters(&p);
    // The shared line is not read here: ReadLine may wait on etcd for its whole timeout, so a
    // caller that wants it calls it for each port.
    if (p.processes != 0) ReadLink(&p);
    status.ports.push_back(p);
  }
  return status;
}

void ReadLink(PortStatus* port) {
  LinkView link;
  // Generation 0 counts as no connection, so `has_link` stays false and the other link fields keep
  // their defaults.
  if (!SharedView::Get().Link(port->port, &link) || link.generation == 0) return;
  port->has_link = true;
  port->generation = link.generation;
  port->reconnects = link.reconnects;
  port->failed_attempts = link.failed_attempts;
  port->link_lost = link.lost;
  port->last_loss_unix_ms = link.lost_at_unix_ms;
}

void ReadLine(PortStatus* port, uint32_t timeout_ms, std::map<std::string, LineAnswer>* asked) {
  LineView line;
  // What follows up to the etcd query comes from shared memory, so this host's own hold is filled
  // in even when etcd does not answer.
  if (!SharedView::Get().Line(port->port, &line) || line.setting.empty()) return;
  port->has_line = true;
  port->line_setting = line.setting;
  port->line_held = line.held;
  port->line_lease = line.lease;
  port->line_lease_ttl_ms = line.lease_ttl_ms;
  port->line_lease_left_ms = line.lease_left_ms;
  port->line_handovers = line.handovers;
  port->line_etcd_requests = line.etcd_requests;
  port->line_exchanges = line.exchanges;
  // Each line once, however many ports share it.
  auto [answer, fresh] = asked->try_emplace(line.setting);
  // A failed answer is kept in the map too, so three ports on one line whose etcd is down cost one
  // timeout, not three. The caller must pass the same map for all the ports of one view.
  if (fresh) {
    answer->second.asked =
        AskLine(line.setting, timeout_ms, &answer->second.in_line, &answer->second.error);
  }
  port->line_asked = answer->second.asked;
  port->etcd_error = answer->second.error;
  // On failure the holder and the waiting list stay empty, which looks like a line with nobody in
  // it; `line_asked` tells the two apart.
  if (port->line_asked) {
    port->line_holder = answer->second.in_line.holder;
    port->line_waiting = answer->second.in_line.waiting;
  }
}

bool SharedStateUsable() {
  const SharedView& view = SharedView::Get();
  return view.region() && view.section();
}

void ReadLockStatus(PortStatus* port) {
  LockView state;
  if (!SharedView::Get().Lock(port->port, &state)) return;
  // The token decides whether the lock is held, not the pid or whether the holder still runs, so a
  // lock left by an ended holder still shows as held.
  port->lock = state.holder_token != 0 ? LockStatus::kHeld : LockStatus::kFree;
  port->lock_pid = state.holder_pid;
  port->lock_holder_alive = state.holder_alive;
  if (port->lock == LockStatus::kHeld) port->lock_held_ms = state.held_for_ms;
  // Waiters that ended are not waiting.
  port->lock_waiters = state.live_waiters;
  port->waiter_pids = state.waiter_pids;
}

void ReadCounters(PortStatus* port) {
  CountersView c;
  if (!SharedView::Get().Counters(port->port, &c)) return;
  port->has_counters = true;
  port->transactions = c.transactions;
  for (int k = 0; k < 16; ++k) port->failures[k] = c.failures[k];
  port->retries = c.retries;
  port->longest_lock_wait_us = c.longest_lock_wait_us;
}

std::string SlotRegionName() { return SharedView::Get().region_path(); }

std::string SharedStateProblem() {
  const SharedView& view = SharedView::Get();
  const std::string& path = view.section_path();
  switch (view.section_found()) {
    case SectionFound::kOpened:
    case SectionFound::kBadName:
      return "";
    case SectionFound::kRefused:
      return "the shared section " + path +
             " is not a file of this user with mode 0600 and one link, so it is not used";
    case SectionFound::kOtherVersion:
      return "the shared section " + path + " is in use by processes of layout version " +
             std::to_string(view.version_in_use()) + "; this library has version " +
             std::to_string(SharedView::OwnVersion()) +
             ". Ports cannot be opened until those processes have ended";
    case SectionFound::kMissing:
      break;
  }
  return "the shared section " + path + " could not be set up";
}

std::string EscapedName(const std::string& name) {
  std::string out;
  for (unsigned char c : name) {
    // Backslash is escaped as well, so a literal \x09 in a name cannot be mistaken for an escaped
    // tab: a tab gives \x09, a backslash \x5C. Bytes are taken singly, so a two-byte UTF-8 letter
    // becomes two escapes.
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
      // A quote cannot stand inside single quotes, so each one closes them, adds an escaped quote
      // and opens them again: it's becomes 'it'\''s'.
      for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
      word = quoted + "'";
    }
    if (i != 0) out += ' ';
    out += word;
    // Once past `max` the rest would be cut off anyway, so long argument lists are not built in
    // full.
    if (out.size() > max) break;
  }
  // The dots count towards `max`: with 80, a text of 81 characters keeps 77 and gets "...". With
  // `cut` set, a text of 10 characters gets them too and becomes 13. The cut may fall inside a
  // quoted word or an escape.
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
  // The process can end after the check above, or its details may be unreadable; the label is then
  // empty and the text is just "pid 1234 (alive)".
  const std::string label = ProcessLabel(ProcessName(pid), ProcessCommandLine(pid));
  return "pid " + std::to_string(pid) + " (" + (label.empty() ? "" : label + ", ") + "alive)";
}

}  // namespace mirdaflux
