// The status view's text and JSON.
#include "status_view.h"

#include <stdio.h>
#include <time.h>

#include <chrono>
#include <map>
#include <vector>

#include "bytes_text.h"
#include "output.h"
#include "port_status.h"
#include "result_names.h"

namespace mirdaflux {
namespace {

// How long one view waits for etcd's answers about the shared lines, all
// of them together.
constexpr uint32_t kLineAskMs = 1000;

// The line's name: what follows the last '/' of its setting.
std::string LineName(const std::string& setting) { return setting.substr(setting.rfind('/') + 1); }

// Gives three rows, each ended by a newline: the line with its lease, the holder with the waiting
// hosts, and the counts. PortText calls it only when has_line is set.
std::string LineText(const PortStatus& p) {
  std::string out = "  shared line " + EscapedName(LineName(p.line_setting)) + " (" +
                    EscapedName(p.line_setting) + "): ";
  if (p.line_held) {
    out += "held by this host";
  } else {
    out += "not held by this host";
  }
  // A lease of 0 stands for no lease, here and in LineJson. Otherwise the number is shown in hex
  // and the times go from milliseconds to seconds: 7300 left of 10000 reads "7.3 of 10.0 s left".
  if (p.line_lease != 0) {
    out +=
        Format(", lease %llx, %.1f of %.1f s left", static_cast<unsigned long long>(p.line_lease),
               p.line_lease_left_ms / 1000.0, p.line_lease_ttl_ms / 1000.0);
  } else {
    out += ", no lease";
  }
  out += "\n";
  // The holder and the waiting hosts mean something only after etcd has answered. With an answer,
  // an empty holder is "none"; without one the holder is unknown and the error takes its place.
  if (p.line_asked) {
    out += "    holder " + (p.line_holder.empty() ? "none" : EscapedName(p.line_holder));
    out += Format(", %zu host%s waiting", p.line_waiting.size(),
                  p.line_waiting.size() == 1 ? "" : "s");
    // The first name follows a colon and later ones a space, so hosts a and b give ", 2 hosts
    // waiting: a b". With nobody waiting the row ends at "0 hosts waiting".
    for (size_t i = 0; i < p.line_waiting.size(); ++i) {
      out += (i == 0 ? ": " : " ") + EscapedName(p.line_waiting[i]);
    }
    out += "\n";
  } else {
    out += "    holder unknown: " + EscapedName(p.etcd_error) + "\n";
  }
  out += Format("    taken from another host %llu time%s, %llu etcd requests for %llu exchanges\n",
                static_cast<unsigned long long>(p.line_handovers), p.line_handovers == 1 ? "" : "s",
                static_cast<unsigned long long>(p.line_etcd_requests),
                static_cast<unsigned long long>(p.line_exchanges));
  return out;
}

// Builds the port's block row by row. The parts that depend on has_counters, has_link and has_line
// are left out when the flag is unset, and each part ends its own row, so StatusView can join the
// blocks as they are.
std::string PortText(const PortStatus& p) {
  std::string out =
      Format("port %d: %d process%s", p.port, p.processes, p.processes == 1 ? "" : "es");
  switch (p.lock) {
    case LockStatus::kFree:
      out += ", lock free";
      break;
    case LockStatus::kHeld:
      out += Format(", lock held by pid %u%s", p.lock_pid, p.lock_holder_alive ? "" : " (ended)");
      // A negative time means that it is not known how long the lock has been held; 0 is a real
      // value and is shown as "for 0.0 s".
      if (p.lock_held_ms >= 0) out += Format(" for %.1f s", p.lock_held_ms / 1000.0);
      break;
    case LockStatus::kUnknown:
      out += ", lock state unknown";
      break;
  }
  if (p.lock_waiters != 0) out += Format(", %u waiting", p.lock_waiters);
  out += "\n";
  const std::vector<std::string> devices = p.Devices();
  for (size_t i = 0; i < devices.size(); ++i) {
    // The label goes before the first device only, in the singular or plural by the count; later
    // devices follow a comma, as in "  devices a, b".
    out += (i == 0 ? devices.size() == 1 ? "  device " : "  devices " : ", ") +
           EscapedName(devices[i]);
  }
  if (!devices.empty()) out += "\n";
  for (const SlotStatus& s : p.slots) {
    // A slotless entry has no index or handle to show. The blanks in its format make up for the
    // missing handle, so that "alive" or "ended" starts in the same column in both forms; a change
    // to one format needs the same change in width in the other.
    if (s.slotless) {
      out += Format("  no slot:   pid %-8u              %s", s.pid, s.alive ? "alive" : "ended");
    } else {
      out += Format("  slot %3u: pid %-8u handle %-6u %s", s.index, s.pid, s.handle,
                    s.alive ? "alive" : "ended");
    }
    const std::string label = ProcessLabel(s.name, CommandLine{s.command, s.command_cut});
    if (!label.empty()) out += "  " + label;
    out += "\n";
  }
  for (uint32_t pid : p.waiter_pids) out += "  waiting: " + ProcessText(pid) + "\n";
  if (p.processes == 0 && !p.slots.empty()) {
    out += "  (slots left without processes: their owners ended without closing)\n";
  }
  if (p.has_counters) {
    uint64_t failed = 0;
    std::string by_code;
    // failures[k] counts the results with code -k, so the loop starts at 1 and covers -1 to -15.
    // With failures[4] = 2 and failures[5] = 1 the total is 3 and the list has two entries; codes
    // that never occurred are skipped.
    for (int k = 1; k < 16; ++k) {
      if (p.failures[k] == 0) continue;
      failed += p.failures[k];
      by_code += Format("%s%s %llu", by_code.empty() ? "" : ", ", SrvResultText(-k).c_str(),
                        static_cast<unsigned long long>(p.failures[k]));
    }
    out +=
        Format("  transactions %llu, failed %llu", static_cast<unsigned long long>(p.transactions),
               static_cast<unsigned long long>(failed));
    if (!by_code.empty()) out += " (" + by_code + ")";
    // The wait is kept in microseconds and shown in milliseconds: 12340 reads "12.3 ms".
    out += Format(", retries %llu, longest lock wait %.1f ms\n",
                  static_cast<unsigned long long>(p.retries), p.longest_lock_wait_us / 1000.0);
  }
  if (p.has_link) {
    out += Format("  connection %u, made again %u time%s", p.generation, p.reconnects,
                  p.reconnects == 1 ? "" : "s");
    if (p.failed_attempts != 0) {
      out += Format(", %u attempt%s failed", p.failed_attempts, p.failed_attempts == 1 ? "" : "s");
    }
    // 0 means that no loss is recorded. The text view gives the moment in local time to the
    // second, while PortJson gives it in UTC with milliseconds.
    if (p.last_loss_unix_ms != 0) {
      const time_t at = static_cast<time_t>(p.last_loss_unix_ms / 1000);
      char stamp[64];
      strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", localtime(&at));
      out += std::string(", last lost at ") + stamp;
    }
    // Both branches end the row that the connection number began, so the newline must stay in
    // each.
    out += p.link_lost ? " (lost now)\n" : "\n";
  }
  if (p.has_line) out += LineText(p);
  return out;
}

// For fields where empty text means that nothing is known: the key stays in the document with null
// instead of "".
std::string JsonOrNull(const std::string& text) { return text.empty() ? "null" : JsonText(text); }

// "name":..,"command":[..],"command_cut":.. of a live process.
std::string ProcessJsonFields(const std::string& name, const std::vector<std::string>& command,
                              bool cut) {
  std::string out = "\"name\":" + JsonOrNull(name) + ",\"command\":";
  // An empty command becomes null, not []. The opening bracket is written together with the first
  // element, so the loop needs at least one.
  if (command.empty()) {
    out += "null";
  } else {
    for (size_t i = 0; i < command.size(); ++i) out += (i == 0 ? "[" : ",") + JsonText(command[i]);
    out += "]";
  }
  return out + ",\"command_cut\":" + (cut ? "true" : "false");
}

// {"pid":..,"alive":..,"name":..,"command":[..],..} as the system has it now.
std::string ProcessJson(uint32_t pid) {
  // Asked once, so that the three fields agree: a process that has ended is not looked up, and its
  // name and command both come out as null.
  const bool alive = ProcessAlive(pid);
  const CommandLine command = alive ? ProcessCommandLine(pid) : CommandLine{};
  return Format("{\"pid\":%u,\"alive\":%s,", pid, alive ? "true" : "false") +
         ProcessJsonFields(alive ? ProcessName(pid) : "", command.args, command.cut) + "}";
}

// Gives a complete JSON value, null for a port without a shared line, so that PortJson can put it
// after its key unconditionally.
std::string LineJson(const PortStatus& p) {
  if (!p.has_line) return "null";
  std::string out = "{\"setting\":" + JsonText(p.line_setting) +
                    ",\"name\":" + JsonText(LineName(p.line_setting)) +
                    ",\"held\":" + (p.line_held ? "true" : "false") + ",\"lease\":";
  // The lease is a string of hex digits, the same as in the text view. As a JSON number a 64-bit
  // value above 2^53 would lose digits in readers that keep numbers as doubles.
  out += p.line_lease != 0 ? Format("\"%llx\"", static_cast<unsigned long long>(p.line_lease))
                           : std::string("null");
  out += Format(",\"lease_ttl_ms\":%lld,\"lease_left_ms\":%lld",
                static_cast<long long>(p.line_lease_ttl_ms),
                static_cast<long long>(p.line_lease_left_ms));
  out += ",\"holder\":" + (p.line_asked ? JsonOrNull(p.line_holder) : std::string("null"));
  out += ",\"waiting\":";
  // null says that etcd gave no answer, [] that it answered and nobody waits. etcd_error is the
  // counterpart: null with an answer, text without one.
  if (!p.line_asked) {
    out += "null";
  } else {
    out += "[";
    for (size_t i = 0; i < p.line_waiting.size(); ++i) {
      out += (i == 0 ? "" : ",") + JsonText(p.line_waiting[i]);
    }
    out += "]";
  }
  out += ",\"etcd_error\":" + (p.line_asked ? std::string("null") : JsonText(p.etcd_error));
  return out + Format(",\"handovers\":%llu,\"etcd_requests\":%llu,\"exchanges\":%llu}",
                      static_cast<unsigned long long>(p.line_handovers),
                      static_cast<unsigned long long>(p.line_etcd_requests),
                      static_cast<unsigned long long>(p.line_exchanges));
}

std::string PortJson(const PortStatus& p) {
  std::string out = Format("{\"port\":%d,\"processes\":%d,\"devices\":[", p.port, p.processes);
  const std::vector<std::string> devices = p.Devices();
  for (size_t i = 0; i < devices.size(); ++i) out += (i == 0 ? "" : ",") + JsonText(devices[i]);
  out += "],\"lock\":";
  // Each case opens the lock object and leaves it open, because the waiting count and the waiters
  // are added to it after the switch; the "]}" before "slots" closes it.
  switch (p.lock) {
    case LockStatus::kFree:
      out += "{\"state\":\"free\"";
      break;
    case LockStatus::kHeld:
      out += "{\"state\":\"held\",\"holder\":" + ProcessJson(p.lock_pid) +
             ",\"held_ms\":" + (p.lock_held_ms >= 0 ? std::to_string(p.lock_held_ms) : "null");
      break;
    case LockStatus::kUnknown:
      out += "{\"state\":\"unknown\"";
      break;
  }
  out += Format(",\"waiting\":%u,\"waiters\":[", p.lock_waiters);
  for (size_t i = 0; i < p.waiter_pids.size(); ++i) {
    out += (i == 0 ? "" : ",") + ProcessJson(p.waiter_pids[i]);
  }
  out += "]},\"slots\":[";
  for (size_t i = 0; i < p.slots.size(); ++i) {
    const SlotStatus& s = p.slots[i];
    out += i == 0 ? "{" : ",{";
    // Both forms write the same two keys, with null for a slotless entry, so that every slot
    // object has the same shape.
    out += s.slotless ? Format("\"slot\":null,\"handle\":null")
                      : Format("\"slot\":%u,\"handle\":%u", s.index, s.handle);
    out += Format(",\"pid\":%u,\"alive\":%s,", s.pid, s.alive ? "true" : "false");
    out += ProcessJsonFields(s.name, s.command, s.command_cut);
    out += ",\"device\":" + JsonOrNull(s.device) + "}";
  }
  out += "],\"connection\":";
  if (!p.has_link) {
    out += "null";
  } else {
    // The value goes into the format bare, so the quotes belong to the timestamp and null stays
    // without them.
    std::string lost_at = "null";
    if (p.last_loss_unix_ms != 0) lost_at = "\"" + UtcTimestamp(p.last_loss_unix_ms) + "\"";
    out += Format(
        "{\"generation\":%u,\"reconnects\":%u,\"failed_attempts\":%u,\"last_lost\":%s,"
        "\"lost\":%s}",
        p.generation, p.reconnects, p.failed_attempts, lost_at.c_str(),
        p.link_lost ? "true" : "false");
  }
  out += ",\"line\":" + LineJson(p);
  out += ",\"counters\":";
  // This early return has to close the port object itself. The full form below ends in two braces,
  // one for the counters and one for the port.
  if (!p.has_counters) return out + "null}";
  uint64_t failed = 0;
  std::string by_code;
  for (int k = 1; k < 16; ++k) {
    if (p.failures[k] == 0) continue;
    failed += p.failures[k];
    // Keys are the result codes as strings: failures[4] = 2 and failures[5] = 1 give
    // "-4":2,"-5":1. With no failures the object is {}.
    by_code += Format("%s\"%d\":%llu", by_code.empty() ? "" : ",", -k,
                      static_cast<unsigned long long>(p.failures[k]));
  }
  return out + Format(
                   "{\"transactions\":%llu,\"failed\":%llu,\"failures\":{%s},\"retries\":%llu,"
                   "\"longest_lock_wait_ms\":%.3f}}",
                   static_cast<unsigned long long>(p.transactions),
                   static_cast<unsigned long long>(failed), by_code.c_str(),
                   static_cast<unsigned long long>(p.retries), p.longest_lock_wait_us / 1000.0);
}

}  // namespace

bool StatusView(const char* command, const Args& args, std::string* out) {
  // RunStatus passes the same string for each redraw, so the last view must go first; the early
  // returns below then leave it empty.
  out->clear();
  SharedStatus status = ReadSharedStatus();
  // etcd is asked only of ports in use, once per line, all within one
  // bound.
  std::map<std::string, LineAnswer> lines;
  // A steady clock keeps the bound right when the system time is set during the wait.
  const auto asked_from = std::chrono::steady_clock::now();
  for (PortStatus& p : status.ports) {
    if (!p.InUse()) continue;
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - asked_from)
                           .count();
    // Each port gets what is left of the bound: if the first took 300 ms, the next may take 700.
    // Once the bound is spent it gets 0, and testing that first keeps the unsigned subtraction
    // from wrapping. The map carries the answers from one port to the next.
    ReadLine(&p, spent >= kLineAskMs ? 0 : kLineAskMs - static_cast<uint32_t>(spent), &lines);
  }
  // Tested before the region itself, as the next message needs the name.
  if (status.region_name.empty()) {
    fprintf(stderr, "mirdaflux %s: MIRDAFLUX_NAMESPACE must be 1 to 32 of A-Z a-z 0-9 _ -\n",
            command);
    return false;
  }
  if (!status.region) {
    fprintf(stderr, "mirdaflux %s: the shared region %s is not available\n", command,
            status.region_name.c_str());
    return false;
  }
  // Empty exactly when the counts could be read; otherwise it holds the given problem or a general
  // sentence. The text goes both into the JSON document and to stderr.
  const std::string problem = status.counts            ? ""
                              : status.problem.empty() ? "the process counts are not available"
                                                       : status.problem;
  if (args.json) {
    *out = "{\"type\":\"status\",\"time\":\"" + UtcTimestamp() +
           "\",\"region\":" + JsonText(status.region_name) + ",\"problem\":" + JsonOrNull(problem) +
           ",\"ports\":[";
    // A flag and not the index decides about the comma, since ports not in use are skipped unless
    // --all is given.
    bool first = true;
    for (const PortStatus& p : status.ports) {
      if (!args.all && !p.InUse()) continue;
      *out += (first ? "" : ",") + PortJson(p);
      first = false;
    }
    *out += "]}\n";
  } else {
    *out = "shared region " + status.region_name + "\n";
    if (!status.counts) *out += "process counts not available\n";
    int shown = 0;
    for (const PortStatus& p : status.ports) {
      if (!args.all && !p.InUse()) continue;
      *out += PortText(p);
      ++shown;
    }
    if (shown == 0) *out += "no port is in use\n";
  }
  // False here comes with a filled `out`, unlike the two returns above; RunStatus prints the view
  // and then exits as failed.
  if (!status.counts) {
    // The view is still shown: the region tells who used the ports.
    fprintf(stderr, "mirdaflux %s: %s\n", command, problem.c_str());
    return false;
  }
  return true;
}

}  // namespace mirdaflux
