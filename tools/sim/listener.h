// The simulator's line served over TCP, as a serial device server serves
// one: a thread accepts one client at a time (a new one replaces the old),
// and passes bytes between it and the terminal the device sits on, raw or
// with Telnet and the Com Port Control Option. Line settings a Telnet client
// asks for are applied to the terminal (as far as it keeps them) and
// recorded as asked.
#ifndef MIRDAFLUX_TOOLS_SIM_LISTENER_H_
#define MIRDAFLUX_TOOLS_SIM_LISTENER_H_

#include <stdint.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

namespace mirdaflux::sim {

// What a Telnet client last asked for; zero until it asks. Parity and stop
// size in the wire's codes (parity 1 none, 2 odd, 3 even; stop 1 one, 2 two).
struct LineRequest {
  uint32_t baud = 0;
  uint8_t data_size = 0;
  uint8_t parity = 0;
  uint8_t stop_size = 0;
};

class Listener {
 public:
  Listener() = default;
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Listens on `address` ("HOST:PORT", "[V6]:PORT"; port 0 picks a free
  // one) and serves the terminal at `line_path`. False with a reason.
  bool Start(const std::string& address, bool telnet, const std::string& line_path,
             std::string* error);
  // Closes the client, the listening socket and the terminal. Idempotent.
  void Stop();

  // "tcp://HOST:PORT" or "rfc2217://HOST:PORT", with the port listened on.
  std::string Url() const;
  uint16_t port() const { return port_; }

  LineRequest Requested() const;
  uint64_t Connections() const { return connections_.load(); }

 private:
  void Run();

  int listen_fd_ = -1;
  int line_fd_ = -1;
  int wake_[2] = {-1, -1};
  bool telnet_ = false;
  std::string host_;
  uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<uint64_t> connections_{0};
  mutable std::mutex mutex_;
  LineRequest requested_;

  friend class Bridge;
};

}  // namespace mirdaflux::sim

#endif  // MIRDAFLUX_TOOLS_SIM_LISTENER_H_
