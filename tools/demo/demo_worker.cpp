// One process of the demo: opens port 1 through libmirdaflux.so, runs its
// transactions (and, for one worker, bursts) when the driver says go, checks
// every reply against what it sent, reports and closes.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>

#include <chrono>
#include <string>
#include <vector>

#include "demo_plan.h"
#include "mirdaflux.h"
#include "process.h"
#include "result_names.h"

// The burst sequence's own names for SrvLock and SrvUnlock: second export
// names of the same entries, which the header does not declare.
extern "C" {
int32_t MIRDAFLUX_CALL SrvBurstLock(SrvHandle h);
int32_t MIRDAFLUX_CALL SrvBurstUnlock(SrvHandle h);
}

namespace mirdaflux::demo {
namespace {

using Clock = std::chrono::steady_clock;

bool Expect(const char* line) {
  char buffer[64];
  if (fgets(buffer, sizeof buffer, stdin) == nullptr) return false;
  buffer[strcspn(buffer, "\n")] = '\0';
  return strcmp(buffer, line) == 0;
}

void Note(WorkerReport* report, const std::string& problem) {
  if (report->problem.empty()) report->problem = problem;
}

// One transaction of `data`, whose reply must be the same bytes.
void Transaction(SrvHandle h, int id, int seq, WorkerReport* r, double* total_us) {
  const std::string data = TransactionData(id, seq);
  const auto* bytes = reinterpret_cast<const uint8_t*>(data.data());
  const auto length = static_cast<uint32_t>(data.size());
  std::vector<uint8_t> reply(data.size());
  const uint8_t station = static_cast<uint8_t>('0' + id);
  uint8_t reply_station = 0;

  const Clock::time_point start = Clock::now();
  const int32_t result =
      RoleOf(id) == Role::kStation
          ? SrvSendReceiveStNo(h, &station, kHeader, kPrefix, bytes, length, &reply_station,
                               reply.data(), length)
          : SrvSendReceive(h, kHeader, kPrefix, bytes, length, reply.data(), length);
  const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
  *total_us += us;
  if (us > r->max_us) r->max_us = us;
  ++r->transactions;

  if (!SrvSucceeded(result)) {
    ++r->failed;
    Note(r, "transaction " + std::to_string(seq) + ": " + SrvResultText(result));
  } else if (std::string(reply.begin(), reply.end()) != data ||
             (RoleOf(id) == Role::kStation && reply_station != station)) {
    ++r->mismatched;
    Note(r, "transaction " + std::to_string(seq) + ": reply differs from the data sent");
  } else {
    ++r->ok;
  }
}

// The whole burst sequence; false at the first step that fails.
bool Burst(SrvHandle h, int n, WorkerReport* r) {
  const std::string what = "burst " + std::to_string(n) + ": ";
  int32_t result = SrvBurstLock(h);
  if (result != SRV_OK) {
    Note(r, what + "lock: " + SrvResultText(result));
    return false;
  }
  bool ok = true;
  result = SrvBurstStart(h, kBurstHeader, kBurstPrefix, nullptr, 0);
  if (result != SRV_OK) {
    Note(r, what + "start: " + SrvResultText(result));
    ok = false;
  }
  for (uint32_t k = 0; ok && k < kBurstBlocks; ++k) {
    std::vector<uint8_t> block(kBurstLength);
    result = SrvBurstReceive(h, block.data(), kBurstLength);
    if (result != SRV_OK) {
      Note(r, what + "block " + std::to_string(k + 1) + ": " + SrvResultText(result));
      ok = false;
    } else if (block != ExpectedBlock(k)) {
      Note(r, what + "block " + std::to_string(k + 1) + " is not the one the device sends");
      ok = false;
    } else {
      ++r->blocks;
    }
  }
  // EOT ends the device's stream, after a failed block too.
  result = SrvBurstStop(h);
  if (result != SRV_OK) {
    Note(r, what + "stop: " + SrvResultText(result));
    ok = false;
  }
  SrvBurstUnlock(h);
  if (ok) ++r->bursts;
  return ok;
}

int Main(int id) {
  const std::string name = "demo worker " + std::to_string(id);
  prctl(PR_SET_NAME, name.c_str());

  SrvHandle h = 0;
  const int32_t opened = SrvOpen(kPort, kBaud, 8, 0, 0, kTimeoutMs, &h);
  printf("opened %d\n", opened);
  fflush(stdout);
  if (opened != SRV_OK) return 1;
  if (!Expect("go")) {
    SrvClose(h);
    return 1;
  }

  WorkerReport r;
  double total_us = 0;
  bool bursts_ok = true;
  for (int seq = 1; seq <= kTransactions; ++seq) {
    Transaction(h, id, seq, &r, &total_us);
    // Bursts spread among the transactions, so that the others meet them.
    if (RoleOf(id) == Role::kBurst && bursts_ok && seq % (kTransactions / kBursts) == 0) {
      bursts_ok = Burst(h, seq / (kTransactions / kBursts), &r);
    }
  }
  r.mean_us = r.transactions > 0 ? total_us / r.transactions : 0;
  printf("done %d %d %d %d %.1f %.1f %d %d %s\n", r.transactions, r.ok, r.failed, r.mismatched,
         r.mean_us, r.max_us, r.bursts, r.blocks, r.problem.empty() ? "-" : r.problem.c_str());
  fflush(stdout);

  const bool told = Expect("close");
  const int32_t closed = SrvClose(h);
  printf("closed %d\n", closed);
  fflush(stdout);
  return told && closed == SRV_OK && r.problem.empty() ? 0 : 1;
}

}  // namespace
}  // namespace mirdaflux::demo

int main(int argc, char** argv) {
  mirdaflux::HoldClosedStandardDescriptors();
  const int id = argc == 2 ? atoi(argv[1]) : 0;
  if (id < 1 || id > mirdaflux::demo::kWorkers) {
    fprintf(stderr, "usage: mirdaflux-demo-worker ID (1 to %d); started by mirdaflux-demo\n",
            mirdaflux::demo::kWorkers);
    return 2;
  }
  return mirdaflux::demo::Main(id);
}
