// A simulated device on a pseudo-terminal for tests: the client (an agent,
// or the serial device library in this process) opens path(); the device on
// the master end answers through a responder the test sets.
#ifndef MIRDAFLUX_TESTS_SUPPORT_PTY_DEVICE_H_
#define MIRDAFLUX_TESTS_SUPPORT_PTY_DEVICE_H_

#include <stdint.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sim/device.h"
#include "sim/profile.h"

namespace mirdaflux::test {

// Bound for waiting on what a device should see; generous, since a miss
// costs only this much of a failing test.
inline constexpr std::chrono::milliseconds kWaitBound{10000};

class PtyDevice {
 public:
  explicit PtyDevice(sim::Responder responder = sim::EchoResponder(),
                     sim::DeviceOptions options = sim::DeviceOptions());
  ~PtyDevice();
  PtyDevice(const PtyDevice&) = delete;
  PtyDevice& operator=(const PtyDevice&) = delete;

  // False when the pty or the device thread could not be set up.
  bool ok() const { return device_ != nullptr; }
  const std::string& error() const { return error_; }

  // The slave end that clients open.
  const std::string& path() const { return pty_.slave_path(); }
  // "KESTRILON_PORT<port>=<path>", for AgentOptions::env.
  std::string PortEnv(int port) const;

  void SetResponder(sim::Responder responder) { device_->SetResponder(std::move(responder)); }
  // Bytes the device sends unasked (stale bytes on the line, say).
  void Inject(std::vector<uint8_t> bytes, uint32_t delay_ms = 0) {
    device_->Inject(std::move(bytes), delay_ms);
  }

  std::vector<sim::Request> Requests() const { return device_->Requests(); }
  sim::Counters Counters() const { return device_->counters(); }
  uint64_t RequestCount() const { return Counters().requests; }
  uint64_t EotCount() const { return Counters().eots; }
  std::vector<uint8_t> ReceivedBytes() const { return device_->ReceivedBytes(); }
  std::vector<uint8_t> SentBytes() const { return device_->SentBytes(); }
  std::vector<sim::TraceEntry> Trace() const { return device_->Trace(); }
  void ClearRecords() { device_->ClearRecords(); }

  // Wait until the device has seen at least `n` requests (or EOTs, or
  // received bytes), or the bound has passed; true when it has.
  bool WaitForRequests(uint64_t n, std::chrono::milliseconds bound = kWaitBound) const;
  bool WaitForEots(uint64_t n, std::chrono::milliseconds bound = kWaitBound) const;
  bool WaitForBytes(uint64_t n, std::chrono::milliseconds bound = kWaitBound) const;
  bool WaitFor(const std::function<bool(const sim::Counters&)>& done,
               std::chrono::milliseconds bound = kWaitBound) const {
    return device_->WaitUntil(done, bound);
  }

  // The device goes away: its thread ends and both pty ends here close, so
  // the slave is hung up and a client's reads and writes fail from then on.
  void Hangup();

  sim::Device& device() { return *device_; }

 private:
  PtyPair pty_;
  std::unique_ptr<sim::Device> device_;
  std::string error_;
};

}  // namespace mirdaflux::test

#endif  // MIRDAFLUX_TESTS_SUPPORT_PTY_DEVICE_H_
