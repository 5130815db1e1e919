// Opening and closing a port within the command's bounds.
#include "open_port.h"

#include <stdio.h>
#include <stdlib.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "diagnosis.h"
#include "output.h"
#include "port_status.h"
#include "reply_reason.h"

namespace mirdaflux {

std::atomic<bool> close_left_running{false};

OpenPort::OpenPort(const char* command, const PortOptions& o, uint32_t wait_ms)
    : command_(command),
      port_(o.port),
      lock_bound_ms_(wait_ms != 0 ? kNoBound : o.timeout_ms),
      watch_(command, o.port, wait_ms) {
  // The serial device library finds the port's device by this name.
  if (!o.device.empty()) {
    setenv(("KESTRILON_PORT" + std::to_string(o.port)).c_str(), o.device.c_str(), 1);
  }
  result_ = watch_.Bounded(lock_bound_ms_, [&] {
    return SrvOpen(o.port, o.baud, o.data_bits, o.parity, o.stop_bits, o.timeout_ms, &handle_);
  });
  if (result_ == SRV_OK && !o.device.empty()) {
    const Reaches reaches = watch_.Around([&] { return HandleReaches(handle_, o.device); });
    if (reaches != Reaches::kYes) {
      // Joined a port that other processes have open, on another device
      // or on one that cannot be told.
      watch_.Bounded(lock_bound_ms_, [&] { return SrvClose(handle_); });
      result_ = SRV_E_ARGUMENT;
      SayJoinedElsewhere(command, o.port, o.device, reaches);
      return;
    }
  }
  if (result_ == SRV_OK) return;
  const std::string device = DevicePath(o);
  std::string cause;
  CallReason reason;
  if (result_ == SRV_E_OPEN && LastReason(result_, &reason) && reason.kind == kSharedLineKind) {
    // etcd, the setting or the plug-in: the device was never tried.
    Fail(command_, "cannot open port " + std::to_string(o.port) + " on " + device, result_);
    return;
  }
  if (result_ == SRV_E_OPEN) {
    // Looking into the cause may wait on the network too, within --wait.
    watch_.Around([&] {
      cause = OpenFailureCause(result_, device);
      return 0;
    });
  } else {
    cause = OpenFailureCause(result_, device);
  }
  Fail(command_,
       "cannot open port " + std::to_string(o.port) + " on " + device +
           (cause.empty() ? "" : ": " + cause),
       result_);
}

OpenPort::~OpenPort() {
  if (result_ != SRV_OK) return;
  // The close may wait for the port lock: what was printed shows first.
  fflush(stdout);
  if (lock_bound_ms_ == kNoBound) {
    watch_.Around([&] { return SrvClose(handle_); });
    return;
  }
  // On a thread of its own, so that a close kept waiting past the bound
  // by another process's lock can be left to the end of the process (a
  // process that ends stops being a user of its ports) while the command
  // ends with its own exit status.
  struct Closing {
    std::mutex mutex;
    std::condition_variable done_changed;
    bool done = false;
  };
  const auto closing = std::make_shared<Closing>();
  std::thread closer([closing, h = handle_] {
    SrvClose(h);
    std::lock_guard<std::mutex> lock(closing->mutex);
    closing->done = true;
    closing->done_changed.notify_all();
  });
  PortStatus p;
  const bool done = watch_.Around([&] {
    std::unique_lock<std::mutex> lock(closing->mutex);
    Clock::time_point until = Clock::now() + std::chrono::milliseconds(lock_bound_ms_);
    while (!closing->done_changed.wait_until(lock, until, [&] { return closing->done; })) {
      if (OtherLockHolder(port_, &p) != 0) return false;
      until = Clock::now() + kHolderRecheck;
    }
    return true;
  });
  if (done) {
    closer.join();
    return;
  }
  closer.detach();
  close_left_running = true;
  fprintf(stderr,
          "mirdaflux %s: port %d is locked by %s: not waiting longer than %u ms (-t) to close "
          "it; it is given back as this process ends\n",
          command_, port_, ProcessText(p.lock_pid).c_str(), lock_bound_ms_);
}

}  // namespace mirdaflux
