// A port opened for the length of a command, with its lock waits watched,
// and the port lock held for a scope.
#ifndef MIRDAFLUX_TOOLS_CLIENT_OPEN_PORT_H_
#define MIRDAFLUX_TOOLS_CLIENT_OPEN_PORT_H_

#include <stdint.h>

#include <atomic>

#include "lock_watch.h"
#include "mirdaflux.h"
#include "options.h"

namespace mirdaflux {

// Set when a close was left to the end of the process (OpenPort): main then
// ends with _exit, as the close is still running on a thread of its own.
extern std::atomic<bool> close_left_running;

// An open port for the length of a command, its lock waits watched. The
// open and the close, which wait for the port lock without a limit of
// their own, are bounded as the command's other waits are, by the timeout,
// unless --wait bounds the whole command.
class OpenPort {
 public:
  // Opens the port, saying on stderr why when it cannot (see ok()).
  OpenPort(const char* command, const PortOptions& o, uint32_t wait_ms);
  ~OpenPort();
  OpenPort(const OpenPort&) = delete;
  OpenPort& operator=(const OpenPort&) = delete;

  bool ok() const { return result_ == SRV_OK; }
  SrvHandle handle() const { return handle_; }
  int32_t port() const { return port_; }
  LockWatch& watch() { return watch_; }

 private:
  const char* command_;
  int32_t port_;
  const uint32_t lock_bound_ms_;  // of the open's and the close's wait for the lock
  LockWatch watch_;
  int32_t result_;
  SrvHandle handle_ = 0;
};

// Holds the port lock for a scope when asked to.
class OptionalLock {
 public:
  OptionalLock(OpenPort& port, bool wanted)
      : h_(port.handle()),
        result_(wanted ? port.watch().Around([&] { return SrvLock(h_); }) : SRV_OK) {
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

}  // namespace mirdaflux

#endif  // MIRDAFLUX_TOOLS_CLIENT_OPEN_PORT_H_
