// Debian's ser2net as a serial device server for the tests and the
// benchmark: started on the loopback address with a configuration file of
// its own that serves one terminal twice (raw, and Telnet with the Com Port
// Control Option, both without character delay), on ports the kernel picked
// free, and stopped by its process id.
#ifndef MIRDAFLUX_TOOLS_COMMON_SER2NET_H_
#define MIRDAFLUX_TOOLS_COMMON_SER2NET_H_

#include <stdint.h>
#include <sys/types.h>

#include <string>

#include "process.h"

namespace mirdaflux {

// A free TCP port on 127.0.0.1 (bound once and released), or 0.
uint16_t FreeLoopbackPort();

// Whether something listens on `address`:`port`, an IPv4 address (read from
// /proc/net/tcp, so that looking does not connect and make a server open its
// device).
bool Listening(uint16_t port, const std::string& address = "127.0.0.1");

// The ser2net program, or "" when it is not installed.
std::string Ser2netPath();

class Ser2net {
 public:
  Ser2net();
  ~Ser2net();
  Ser2net(const Ser2net&) = delete;
  Ser2net& operator=(const Ser2net&) = delete;

  // More than one client at a time on each port (ser2net's max-connections),
  // all of whose bytes go to the line and each of which gets all of the
  // line's; set before Start. Otherwise a new client replaces the old.
  void set_max_connections(int n) { max_connections_ = n; }
  // The IPv4 address it listens on, 127.0.0.1 unless set before Start (the
  // address of a bridge to network namespaces, say).
  void set_address(const std::string& address) { address_ = address; }

  // Serves `line`; once both ports listen, true. A later Start (after Stop)
  // uses the same ports.
  bool Start(const std::string& line, std::string* error);
  // SIGTERM, then SIGKILL if it has not ended within a few seconds; reaped.
  void Stop();
  // SIGKILL at once, as a crash or a power cut ends it; reaped.
  void Kill();
  uint16_t raw_port() const { return raw_port_; }
  uint16_t telnet_port() const { return telnet_port_; }

  pid_t pid() const { return server_.pid(); }
  std::string RawUrl() const { return "tcp://" + address_ + ":" + std::to_string(raw_port_); }
  std::string TelnetUrl() const {
    return "rfc2217://" + address_ + ":" + std::to_string(telnet_port_);
  }

 private:
  bool Launch(const std::string& line, std::string* error);

  std::string dir_;
  std::string address_ = "127.0.0.1";
  int max_connections_ = 1;
  uint16_t raw_port_ = 0;
  uint16_t telnet_port_ = 0;
  Child server_;
};

}  // namespace mirdaflux

#endif  // MIRDAFLUX_TOOLS_COMMON_SER2NET_H_
