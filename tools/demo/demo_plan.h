// What the demo's processes do, shared by the driver and its workers: the
// request fields, the data each worker sends, the burst the simulated device
// is told to stream, and the lines they exchange.
#ifndef MIRDAFLUX_TOOLS_DEMO_DEMO_PLAN_H_
#define MIRDAFLUX_TOOLS_DEMO_DEMO_PLAN_H_

#include <stdint.h>

#include <string>
#include <vector>

namespace mirdaflux::demo {

inline constexpr int32_t kPort = 1;
inline constexpr int32_t kBaud = 9600;
// Long enough to wait behind every other worker's transaction and a whole
// burst; a wait that long means something is wrong.
inline constexpr uint32_t kTimeoutMs = 2000;

inline constexpr int kWorkers = 4;
inline constexpr int kTransactions = 100;

// Every transaction: header "01", prefix "80"; the device echoes the data.
inline constexpr uint8_t kHeader[2] = {'0', '1'};
inline constexpr uint8_t kPrefix[2] = {'8', '0'};

// The burst worker's request, and the burst the device streams for it: a
// lead byte and kBurstLength digits per block, block k's digit i being
// '0' + (k + i) % 10.
inline constexpr uint8_t kBurstHeader[2] = {'0', '7'};
inline constexpr uint8_t kBurstPrefix[2] = {'0', '0'};
inline constexpr uint32_t kBurstBlocks = 5;
inline constexpr uint32_t kBurstLength = 16;
inline constexpr int kBursts = 10;

// The simulator's rule for the burst request, in its profile syntax.
inline std::string BurstRule() {
  return std::string(reinterpret_cast<const char*>(kBurstHeader), 2) + " " +
         std::string(reinterpret_cast<const char*>(kBurstPrefix), 2) +
         " burst=" + std::to_string(kBurstBlocks) + "," + std::to_string(kBurstLength);
}

inline std::vector<uint8_t> ExpectedBlock(uint32_t k) {
  std::vector<uint8_t> block(kBurstLength);
  for (uint32_t i = 0; i < kBurstLength; ++i) block[i] = static_cast<uint8_t>('0' + (k + i) % 10);
  return block;
}

// What a worker does besides its transactions.
enum class Role { kPlain, kStation, kBurst };

// Worker `id` (1-based): worker 3 sends with a station byte, worker 4 also
// runs the burst sequence under the port lock.
inline Role RoleOf(int id) {
  return id == 3 ? Role::kStation : id == 4 ? Role::kBurst : Role::kPlain;
}

// Data of transaction `seq` of worker `id`: of a length that varies, so that
// a reply of another worker's transaction cannot pass for this one's.
inline std::string TransactionData(int id, int seq) {
  std::string data = "w" + std::to_string(id) + "#" + std::to_string(seq) + ":";
  data.append(static_cast<size_t>((id * 7 + seq) % 13), static_cast<char>('a' + id));
  return data;
}

// Lines between driver and worker, one each, in this order:
//   worker: "opened <result>"   after SrvOpen
//   driver: "go"
//   worker: "done <transactions> <ok> <failed> <mismatched> <mean_us>
//            <max_us> <bursts> <blocks> <first problem, or ->"
//   driver: "close"
//   worker: "closed <result>"   after SrvClose, then it exits
struct WorkerReport {
  int transactions = 0;
  int ok = 0;
  int failed = 0;
  int mismatched = 0;
  double mean_us = 0;
  double max_us = 0;
  int bursts = 0;
  int blocks = 0;
  std::string problem;  // "-" when none
};

}  // namespace mirdaflux::demo

#endif  // MIRDAFLUX_TOOLS_DEMO_DEMO_PLAN_H_
