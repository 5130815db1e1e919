// A simulated device on one line: a thread that reads what a client sends,
// parses it, asks a responder what to answer, writes the answer, and keeps a
// trace and counters. It is put on a pseudo-terminal (pty.h) or a terminal.
//
// Typical use:
//   PtyPair pty;
//   pty.Open(&error);
//   Device device(pty.ReleaseMaster(), EchoResponder());
//   device.Start(&error);
//   ... a client opens pty.slave_path() ...
//   device.WaitUntil([](const Counters& c) { return c.requests >= 1; }, 5s);
//   device.Stop();
#ifndef MIRDAFLUX_TOOLS_SIM_DEVICE_H_
#define MIRDAFLUX_TOOLS_SIM_DEVICE_H_

#include <stdint.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pty.h"
#include "sim/frame_parser.h"

namespace mirdaflux::sim {

using Clock = std::chrono::steady_clock;

// What the device does about one request.
struct Action {
  enum class Kind { kSilence, kSend, kBurst };

  Kind kind = Kind::kSilence;
  // Wait this long after the request before the first byte goes out.
  uint32_t delay_ms = 0;
  // kSend: written as they are (a reply, or any bytes at all).
  std::vector<uint8_t> bytes;
  // kBurst: written one after another; an EOT from the client drops the
  // blocks not yet begun. With repeat_until_eot the list starts over after
  // its last block, so the stream ends only with an EOT.
  std::vector<std::vector<uint8_t>> blocks;
  bool repeat_until_eot = false;

  static Action Silence() { return Action(); }
  static Action Send(std::vector<uint8_t> bytes, uint32_t delay_ms = 0);
  static Action Burst(std::vector<std::vector<uint8_t>> blocks, bool repeat_until_eot = false,
                      uint32_t delay_ms = 0);
};

// Called on the device thread for every request (checksum_ok tells whether
// its checksum was right). It may keep state: calls never overlap.
using Responder = std::function<Action(const Request&)>;

struct Counters {
  uint64_t requests = 0;       // request events, bad checksums included
  uint64_t bad_checksums = 0;  // requests whose checksum did not match
  uint64_t eots = 0;
  uint64_t malformed = 0;
  uint64_t interleaved = 0;
  uint64_t replies = 0;       // kSend answers and injections fully written
  uint64_t burst_blocks = 0;  // burst blocks fully written
  uint64_t bytes_in = 0;
  uint64_t bytes_out = 0;
  uint64_t write_errors = 0;
};

struct TraceEntry {
  enum class Direction { kReceived, kSent };
  enum class Sent { kNone, kReply, kBurstBlock, kInjected };

  Clock::time_point time;
  Direction direction = Direction::kReceived;
  Event event;                 // kReceived: what the parser found
  Sent sent = Sent::kNone;     // kSent: what kind of output
  std::vector<uint8_t> bytes;  // kSent: the bytes written
};

// One line for a trace entry, times relative to `origin`, e.g.
//   +0.012 <- request hd="05" px="0A" data="" sum=DB good |...|
//   +0.013 -> reply 02 41 03 42 34 |.A.B4| sum good
std::string FormatTraceEntry(const TraceEntry& entry, Clock::time_point origin);

struct DeviceOptions {
  StationMode station_mode = StationMode::kAuto;
  // An unfinished frame or garbage is settled after this much quiet on the
  // line (0: only when the device stops).
  uint32_t idle_flush_ms = 50;
  // Oldest trace entries, requests and raw bytes are dropped past these.
  size_t max_trace = 100000;
  size_t max_raw_bytes = 16u << 20;
};

class Device {
 public:
  // Serves `fd`, which the device takes over and closes. The descriptor is
  // made non-blocking.
  Device(int fd, Responder responder, DeviceOptions options = DeviceOptions());
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // Opens a terminal device raw at `baud` (0 keeps its speed) and serves
  // it. Null on failure, with the reason in `error`.
  static std::unique_ptr<Device> OpenTerminal(const std::string& path, int baud,
                                              Responder responder, DeviceOptions options,
                                              std::string* error);

  // Starts the thread; false (with a reason) if it could not be set up.
  bool Start(std::string* error = nullptr);
  // Settles pending input, ends the thread and closes the line. Idempotent.
  void Stop();

  void SetResponder(Responder responder);
  // Called on the device thread with every trace entry as it is recorded.
  void SetObserver(std::function<void(const TraceEntry&)> observer);
  // Queues unsolicited output after whatever is already queued.
  void Inject(std::vector<uint8_t> bytes, uint32_t delay_ms = 0);

  Counters counters() const;
  std::vector<TraceEntry> Trace() const;
  std::vector<Request> Requests() const;  // request events in order
  std::vector<uint8_t> ReceivedBytes() const;
  std::vector<uint8_t> SentBytes() const;
  // Forgets trace, requests, raw bytes and counters.
  void ClearRecords();

  // Waits until `done` holds for the counters or `bound` has passed; true
  // when it holds.
  bool WaitUntil(const std::function<bool(const Counters&)>& done,
                 std::chrono::milliseconds bound) const;

 private:
  struct Output {
    Clock::time_point due;
    std::vector<uint8_t> bytes;
    size_t written = 0;
    TraceEntry::Sent what = TraceEntry::Sent::kReply;
  };
  struct BurstState {
    std::vector<std::vector<uint8_t>> blocks;
    size_t next = 0;
    bool repeat = false;
    Clock::time_point due;
  };

  void Run();
  void ReadInput(bool* hung_up);
  void Handle(std::vector<Event>& events, bool respond);
  void Schedule(const Action& action, Clock::time_point now);
  void WriteOutput();
  void Record(const TraceEntry& entry);
  // Next queued output, refilled from an active burst; null when none.
  Output* Head();

  int fd_;
  int wake_fd_ = -1;
  DeviceOptions options_;
  FrameParser parser_;
  std::thread thread_;
  bool started_ = false;
  Clock::time_point last_input_;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool stop_ = false;
  Responder responder_;
  std::function<void(const TraceEntry&)> observer_;
  std::deque<Output> output_;
  std::unique_ptr<BurstState> burst_;
  Counters counters_;
  std::deque<TraceEntry> trace_;
  std::deque<Request> requests_;
  std::deque<uint8_t> received_;
  std::deque<uint8_t> sent_;
};

}  // namespace mirdaflux::sim

#endif  // MIRDAFLUX_TOOLS_SIM_DEVICE_H_
