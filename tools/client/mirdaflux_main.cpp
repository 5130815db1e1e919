// mirdaflux: a command-line client over the library's exported functions, to
// poke a device on a shared port and to see who holds the ports.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "bytes_text.h"
#include "mirdaflux.h"
#include "options.h"
#include "port_status.h"
#include "result_names.h"

namespace mirdaflux {
namespace {

struct Command {
  const char* name;
  const char* arguments;
  const char* summary;
  unsigned options;
  int (*run)(const char* name, const Args& args);
  const char* details;
};

void ShowData(const char* what, const uint8_t* bytes, size_t count) {
  printf("%s (%zu byte%s)", what, count, count == 1 ? "" : "s");
  if (count > 0)
    printf(": %s %s", HexString(bytes, count).c_str(), QuotedText(bytes, count).c_str());
  printf("\n");
}

int Fail(const char* command, const std::string& what, int32_t result) {
  fprintf(stderr, "mirdaflux %s: %s%s\n", command, what.empty() ? "" : (what + ": ").c_str(),
          SrvResultText(result).c_str());
  return kExitFailed;
}

// An open port for the length of a command.
class OpenPort {
 public:
  OpenPort(const char* command, const PortOptions& o) : command_(command), port_(o.port) {
    result_ = SrvOpen(o.port, o.baud, o.data_bits, o.parity, o.stop_bits, o.timeout_ms, &handle_);
    if (result_ != SRV_OK) {
      const std::string var = "KESTRILON_PORT" + std::to_string(o.port);
      const char* device = getenv(var.c_str());
      std::string where = "cannot open port " + std::to_string(o.port);
      if (device != nullptr) where += " (" + var + "=" + device + ")";
      Fail(command_, where, result_);
    }
  }
  ~OpenPort() {
    if (result_ == SRV_OK) SrvClose(handle_);
  }
  OpenPort(const OpenPort&) = delete;
  OpenPort& operator=(const OpenPort&) = delete;

  bool ok() const { return result_ == SRV_OK; }
  SrvHandle handle() const { return handle_; }
  int32_t port() const { return port_; }

 private:
  const char* command_;
  int32_t port_;
  int32_t result_;
  SrvHandle handle_ = 0;
};

// Holds the port lock for a scope when asked to.
class OptionalLock {
 public:
  OptionalLock(SrvHandle h, bool wanted) : h_(h), result_(wanted ? SrvLock(h) : SRV_OK) {
    held_ = wanted && result_ == SRV_OK;
  }
  ~OptionalLock() {
    if (held_) SrvUnlock(h_);
  }
  OptionalLock(const OptionalLock&) = delete;
  OptionalLock& operator=(const OptionalLock&) = delete;

  int32_t result() const { return result_; }

 private:
  SrvHandle h_;
  int32_t result_;
  bool held_ = false;
};

bool Positional(const char* command, const Args& args, size_t min, size_t max) {
  if (args.positional.size() >= min && args.positional.size() <= max) return true;
  fprintf(stderr, "mirdaflux %s: %s arguments\nTry 'mirdaflux %s --help'.\n", command,
          args.positional.size() < min ? "missing" : "too many", command);
  return false;
}

// HEADER PREFIX [DATA] of a request.
bool RequestFields(const char* command, const Args& args, Bytes* header, Bytes* prefix,
                   Bytes* data) {
  if (!Positional(command, args, 2, 3)) return false;
  if (!FieldBytes(command, "header", args.positional[0], args.hex, 2, header)) return false;
  if (!FieldBytes(command, "prefix", args.positional[1], args.hex, 2, prefix)) return false;
  data->clear();
  return args.positional.size() < 3 ||
         FieldBytes(command, "data", args.positional[2], args.hex, 0, data);
}

int RunTransaction(const char* command, const Args& args) {
  Bytes header, prefix, data, station;
  if (!RequestFields(command, args, &header, &prefix, &data)) return kExitUsage;
  if (args.has_station && !FieldBytes(command, "station", args.station, args.hex, 1, &station)) {
    return kExitUsage;
  }
  OpenPort port(command, args.port);
  if (!port.ok()) return kExitFailed;

  Bytes reply(args.reply_length);
  uint8_t reply_station = 0;
  const uint32_t length = static_cast<uint32_t>(data.size());
  const int32_t result =
      args.has_station
          ? SrvSendReceiveStNo(port.handle(), station.data(), header.data(), prefix.data(),
                               data.data(), length, &reply_station, reply.data(), args.reply_length)
          : SrvSendReceive(port.handle(), header.data(), prefix.data(), data.data(), length,
                           reply.data(), args.reply_length);
  if (!SrvSucceeded(result)) return Fail(command, "", result);
  printf("result: %s\n", SrvResultText(result).c_str());
  if (args.has_station) ShowData("reply station", &reply_station, 1);
  ShowData("reply data", reply.data(), reply.size());
  return kExitOk;
}

int RunBurst(const char* command, const Args& args) {
  Bytes header, prefix, data;
  if (!RequestFields(command, args, &header, &prefix, &data)) return kExitUsage;
  OpenPort port(command, args.port);
  if (!port.ok()) return kExitFailed;

  OptionalLock lock(port.handle(), true);
  if (lock.result() != SRV_OK) return Fail(command, "port lock", lock.result());
  int32_t result = SrvBurstStart(port.handle(), header.data(), prefix.data(), data.data(),
                                 static_cast<uint32_t>(data.size()));
  if (result != SRV_OK) return Fail(command, "burst request", result);
  Bytes block(args.block_length);
  int status = kExitOk;
  for (uint32_t i = 1; i <= args.blocks; ++i) {
    result = SrvBurstReceive(port.handle(), block.data(), args.block_length);
    if (result != SRV_OK) {
      status = Fail(command, "block " + std::to_string(i), result);
      break;
    }
    ShowData(("block " + std::to_string(i)).c_str(), block.data(), block.size());
  }
  // The device streams until EOT, so it is sent after a failed block too.
  result = SrvBurstStop(port.handle());
  if (result != SRV_OK && status == kExitOk) status = Fail(command, "end of burst", result);
  return status;
}

int RunSend(const char* command, const Args& args) {
  if (!Positional(command, args, 1, 1)) return kExitUsage;
  Bytes data;
  if (!FieldBytes(command, "data", args.positional[0], args.hex, 0, &data)) return kExitUsage;
  OpenPort port(command, args.port);
  if (!port.ok()) return kExitFailed;
  OptionalLock lock(port.handle(), args.lock);
  if (lock.result() != SRV_OK) return Fail(command, "port lock", lock.result());
  const int32_t result = SrvSend(port.handle(), data.data(), static_cast<uint32_t>(data.size()));
  if (result != SRV_OK) return Fail(command, "", result);
  ShowData("sent", data.data(), data.size());
  return kExitOk;
}

int RunReceive(const char* command, const Args& args) {
  if (!Positional(command, args, 1, 1)) return kExitUsage;
  long long count = 0;
  if (!ParseNumber(args.positional[0], 0, 1 << 20, &count)) {
    fprintf(stderr, "mirdaflux %s: COUNT must be a number from 0 to %d, not '%s'\n", command,
            1 << 20, args.positional[0].c_str());
    return kExitUsage;
  }
  OpenPort port(command, args.port);
  if (!port.ok()) return kExitFailed;
  OptionalLock lock(port.handle(), args.lock);
  if (lock.result() != SRV_OK) return Fail(command, "port lock", lock.result());
  Bytes buffer(static_cast<size_t>(count));
  uint32_t received = 0;
  const int32_t result =
      SrvReceive(port.handle(), buffer.data(), static_cast<uint32_t>(count), &received);
  if (result != SRV_OK) return Fail(command, "", result);
  if (received > buffer.size()) received = static_cast<uint32_t>(buffer.size());
  printf("received %u of %lld bytes", received, count);
  if (received > 0) {
    printf(": %s %s", HexString(buffer.data(), received).c_str(),
           QuotedText(buffer.data(), received).c_str());
  }
  printf("\n");
  return kExitOk;
}

int RunLock(const char* command, const Args& args) {
  if (!Positional(command, args, 0, 1)) return kExitUsage;
  double seconds = 10;
  if (!args.positional.empty()) {
    char* end = nullptr;
    seconds = strtod(args.positional[0].c_str(), &end);
    if (args.positional[0].empty() || *end != '\0' || !(seconds >= 0) || seconds > 1e6) {
      fprintf(stderr, "mirdaflux %s: SECONDS must be a number from 0 to 1000000, not '%s'\n",
              command, args.positional[0].c_str());
      return kExitUsage;
    }
  }
  // Taken before the lock so that Ctrl-C cannot end us between SrvLock and
  // the wait; the signal ends the wait instead, and the lock is given back.
  sigset_t ending;
  sigemptyset(&ending);
  sigaddset(&ending, SIGINT);
  sigaddset(&ending, SIGTERM);
  sigaddset(&ending, SIGHUP);
  sigprocmask(SIG_BLOCK, &ending, nullptr);

  OpenPort port(command, args.port);
  if (!port.ok()) return kExitFailed;
  const int32_t result = SrvLock(port.handle());
  if (result != SRV_OK) return Fail(command, "port lock", result);
  if (seconds > 0) {
    printf("port %d locked by pid %d for %g s; Ctrl-C releases it sooner\n", port.port(),
           static_cast<int>(getpid()), seconds);
  } else {
    printf("port %d locked by pid %d until Ctrl-C\n", port.port(), static_cast<int>(getpid()));
  }
  fflush(stdout);

  int signal_number = -1;
  if (seconds > 0) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point until = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                       std::chrono::duration<double>(seconds));
    while (signal_number <= 0) {
      const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(until - Clock::now());
      if (left.count() <= 0) break;
      const timespec ts = {static_cast<time_t>(left.count() / 1000000000),
                           static_cast<long>(left.count() % 1000000000)};
      signal_number = sigtimedwait(&ending, nullptr, &ts);
    }
  } else {
    while (signal_number <= 0) signal_number = sigwaitinfo(&ending, nullptr);
  }
  SrvUnlock(port.handle());
  printf("port %d released%s\n", port.port(), signal_number > 0 ? " on a signal" : "");
  return kExitOk;
}

void ShowPort(const PortStatus& p) {
  printf("port %d: %d process%s", p.port, p.processes, p.processes == 1 ? "" : "es");
  switch (p.lock) {
    case LockStatus::kFree:
      printf(", lock free");
      break;
    case LockStatus::kHeld:
      printf(", lock held by pid %u%s", p.lock_pid, p.lock_holder_alive ? "" : " (ended)");
      break;
    case LockStatus::kUnknown:
      printf(", lock state unknown");
      break;
  }
  if (p.lock_waiters != 0) printf(", %u waiting", p.lock_waiters);
  printf("\n");
  for (const SlotStatus& s : p.slots) {
    if (s.slotless) {
      printf("  no slot:   pid %-8u              %s", s.pid, s.alive ? "alive" : "ended");
    } else {
      printf("  slot %3u: pid %-8u handle %-6u %s", s.index, s.pid, s.handle,
             s.alive ? "alive" : "ended");
    }
    if (!s.name.empty()) printf("  %s", s.name.c_str());
    printf("\n");
  }
  if (p.processes == 0 && !p.slots.empty()) {
    printf("  (slots left without processes: their owners ended without closing)\n");
  }
}

int RunStatus(const char* command, const Args& args) {
  if (!Positional(command, args, 0, 0)) return kExitUsage;
  const SharedStatus status = ReadSharedStatus();
  if (status.region_name.empty()) {
    fprintf(stderr, "mirdaflux %s: MIRDAFLUX_NAMESPACE must be 1 to 32 of A-Z a-z 0-9 _ -\n",
            command);
    return kExitFailed;
  }
  if (!status.region) {
    fprintf(stderr, "mirdaflux %s: the shared region %s is not available\n", command,
            status.region_name.c_str());
    return kExitFailed;
  }
  printf("shared region %s\n", status.region_name.c_str());
  if (!status.counts) printf("process counts not available\n");
  int shown = 0;
  for (const PortStatus& p : status.ports) {
    if (!args.all && !p.InUse()) continue;
    ShowPort(p);
    ++shown;
  }
  if (shown == 0) printf("no port is in use\n");
  if (!status.counts) {
    fprintf(
        stderr, "mirdaflux %s: %s\n", command,
        status.problem.empty() ? "the process counts are not available" : status.problem.c_str());
    return kExitFailed;
  }
  return kExitOk;
}

const Command kCommands[] = {
    {"tx", "HEADER PREFIX [DATA]", "one transaction: a request and its checked reply",
     kPortOptions | kHexOption | kStationOption | kReplyLengthOption, RunTransaction,
     "Sends a request frame with the 2-byte HEADER and PREFIX fields and DATA\n"
     "(with -s, a station byte too) and checks the reply, which must carry\n"
     "exactly the -n data bytes. Shows the result and the reply data.\n"
     "Example: mirdaflux tx -p 2 01 80 1234 -n 4\n"},
    {"burst", "HEADER PREFIX [DATA]", "a burst request and K blocks, under the port lock",
     kPortOptions | kHexOption | kBurstOptions, RunBurst,
     "Takes the port lock, sends the request frame, reads K blocks of a lead\n"
     "byte and M data bytes, sends EOT and gives the lock back.\n"
     "Example: mirdaflux burst 07 00 -k 5 -l 16\n"},
    {"send", "DATA", "raw bytes onto the line", kPortOptions | kHexOption | kLockOption, RunSend,
     "Sends DATA as it is, with no frame around it.\n"},
    {"receive", "COUNT", "raw bytes from the line", kPortOptions | kLockOption, RunReceive,
     "Waits up to the timeout for COUNT bytes and shows those that came.\n"},
    {"lock", "[SECONDS]", "hold the port lock for a while", kPortOptions, RunLock,
     "Takes the port lock and holds it for SECONDS (default 10; 0 until\n"
     "Ctrl-C), to see what other programs do meanwhile: transactions of\n"
     "programs that have the port open give up after their timeout, and\n"
     "programs that open or close the port wait until it is released.\n"},
    {"status", "", "which ports are in use, and by which processes", kAllOption, RunStatus,
     "Shows for each port in use the count of processes that have it open,\n"
     "the registered handle slots (process id, handle, whether the process\n"
     "still runs) and the port lock. Reads the state of the namespace that\n"
     "MIRDAFLUX_NAMESPACE selects.\n"},
};

void MainHelp(FILE* out) {
  fprintf(out,
          "Usage: mirdaflux COMMAND [OPTIONS] [ARGUMENTS]\n"
          "Talks to a device on a serial port shared through the Mirdaflux library.\n\n"
          "Commands:\n");
  for (const Command& c : kCommands) {
    const std::string call = std::string(c.name) + " " + c.arguments;
    fprintf(out, "  %-28s %s\n", call.c_str(), c.summary);
  }
  fprintf(out,
          "\nRun 'mirdaflux COMMAND --help' for a command's options. Port N is the\n"
          "device named by KESTRILON_PORT<N>. Exit status: 0 on success, 1 when the\n"
          "library or the device reports a failure, 2 for a wrong command line.\n");
}

void CommandHelp(const Command& c) {
  printf("Usage: mirdaflux %s [OPTIONS] %s\n%s\n", c.name, c.arguments, c.summary);
  printf("\n%s\nOptions:\n%s", c.details, OptionHelp(c.options).c_str());
}

}  // namespace
}  // namespace mirdaflux

int main(int argc, char** argv) {
  using namespace mirdaflux;
  if (argc < 2) {
    MainHelp(stderr);
    return kExitUsage;
  }
  const std::string name = argv[1];
  if (name == "-h" || name == "--help" || name == "help") {
    MainHelp(stdout);
    return kExitOk;
  }
  for (const Command& c : kCommands) {
    if (name != c.name) continue;
    Args args;
    if (!ParseArgs(c.name, c.options, argc - 1, argv + 1, &args)) return kExitUsage;
    if (args.help) {
      CommandHelp(c);
      return kExitOk;
    }
    const int status = c.run(c.name, args);
    fflush(stdout);
    return status;
  }
  fprintf(stderr, "mirdaflux: unknown command '%s'\nTry 'mirdaflux --help'.\n", name.c_str());
  return kExitUsage;
}
