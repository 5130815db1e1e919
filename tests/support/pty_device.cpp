// The test device on a pseudo-terminal.
#include "support/pty_device.h"

namespace mirdaflux::test {

// Joins a pty pair to a simulated device, giving the device the master end and storing it in
// device_ after Start has succeeded, so that ok() stays false when either step fails.
PtyDevice::PtyDevice(sim::Responder responder, sim::DeviceOptions options) {
  if (!pty_.Open(&error_)) return;
  auto device = std::make_unique<sim::Device>(pty_.ReleaseMaster(), std::move(responder), options);
  if (!device->Start(&error_)) return;
  device_ = std::move(device);
}

// Hangup accepts a null device_, so this also works after a failed set-up; when a test has hung up
// already, Stop and CloseKeeper run a second time.
PtyDevice::~PtyDevice() { Hangup(); }

std::string PtyDevice::PortEnv(int port) const {
  return "KESTRILON_PORT" + std::to_string(port) + "=" + path();
}

bool PtyDevice::WaitForRequests(uint64_t n, std::chrono::milliseconds bound) const {
  return WaitFor([n](const sim::Counters& c) { return c.requests >= n; }, bound);
}

bool PtyDevice::WaitForEots(uint64_t n, std::chrono::milliseconds bound) const {
  return WaitFor([n](const sim::Counters& c) { return c.eots >= n; }, bound);
}

bool PtyDevice::WaitForBytes(uint64_t n, std::chrono::milliseconds bound) const {
  return WaitFor([n](const sim::Counters& c) { return c.bytes_in >= n; }, bound);
}

void PtyDevice::Hangup() {
  // The device object stays for its records; only its thread and line end.
  if (device_ != nullptr) device_->Stop();
  pty_.CloseKeeper();
}

}  // namespace mirdaflux::test
