// tx: a transaction, or a poll of them with a line per result and a summary.
#include <signal.h>
#include <stdio.h>

#include <chrono>
#include <vector>

#include "commands.h"
#include "lock_watch.h"
#include "open_port.h"
#include "output.h"

namespace mirdaflux {

int RunTransaction(const char* command, const Args& args) {
  Bytes header, prefix, data, station;
  if (!RequestFields(command, args, &header, &prefix, &data)) return kExitUsage;
  if (args.has_station && !FieldBytes(command, "station", args.station, args.hex, 1, &station)) {
    return kExitUsage;
  }
  OpenPort port(command, args.port, args.wait_ms);
  if (!port.ok()) return kExitFailed;

  // A single transaction keeps the plain form; a count, --json or -q make
  // it a poll with a line per result and a summary.
  const bool poll = args.has_count || args.json || args.quiet;
  sigset_t ending;
  if (poll) ending = BlockEndingSignals();
  PollSummary summary;
  summary.reconnects_before = Reconnects(port.port());
  // Cleared before the summary goes, as the port (and its watch) outlives it.
  struct ClearSummary {
    LockWatch& watch;
    ~ClearSummary() { watch.SetSummary(nullptr); }
  } clear_summary{port.watch()};
  if (poll) {
    port.watch().SetSummary([&] {
      summary.Print(args.json, port.port());
      return summary.failed == 0 ? kExitOk : kExitFailed;
    });
  }
  Bytes reply(args.reply_length);
  const uint32_t length = static_cast<uint32_t>(data.size());
  bool stopped = false;
  int32_t result = SRV_OK;
  for (uint32_t seq = 1; args.count == 0 || seq <= args.count; ++seq) {
    uint8_t reply_station = 0;
    const Clock::time_point start = Clock::now();
    result = port.watch().Around([&] {
      return args.has_station
                 ? SrvSendReceiveStNo(port.handle(), station.data(), header.data(), prefix.data(),
                                      data.data(), length, &reply_station, reply.data(),
                                      args.reply_length)
                 : SrvSendReceive(port.handle(), header.data(), prefix.data(), data.data(), length,
                                  reply.data(), args.reply_length);
    });
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (!poll) {
      if (!SrvSucceeded(result)) {
        const ReplyShape shape{args.reply_length, args.has_station};
        return Fail(command, "", result, &shape);
      }
      printf("result: %s\n", SrvResultText(result).c_str());
      if (args.has_station) ShowData("reply station", &reply_station, 1);
      ShowData("reply data", reply.data(), reply.size());
      return kExitOk;
    }
    summary.Add(result, ms);
    if (!args.quiet) PrintResult(args, seq, result, ms, reply_station, reply);
    // Nobody reads what the poll writes: it ends (main names the error).
    if (fflush(stdout) != 0 || ferror(stdout)) return kExitFailed;
    if (port.watch().Expired()) {
      stopped = true;
      break;
    }
    if (args.count != 0 && seq == args.count) break;
    const Clock::time_point next =
        std::min(start + std::chrono::milliseconds(args.interval_ms), port.watch().deadline());
    if (EndingSignalBefore(ending, next)) break;
    if (port.watch().Expired() || Clock::now() >= port.watch().deadline()) {
      stopped = true;
      break;
    }
  }
  summary.Print(args.json, port.port());
  if (stopped) {
    fprintf(stderr, "mirdaflux %s: stopped after --wait %u ms\n", command, args.wait_ms);
    return kExitFailed;
  }
  return summary.failed == 0 ? kExitOk : kExitFailed;
}

}  // namespace mirdaflux
