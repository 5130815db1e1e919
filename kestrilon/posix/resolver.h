// Addresses of serial device servers: "tcp://HOST:PORT" (or "socket://")
// for a line served as raw bytes, "rfc2217://HOST:PORT" for one served with
// the Telnet Com Port Control Option; and the name lookup that turns them
// into socket addresses within a deadline.
#ifndef MIRDAFLUX_KESTRILON_POSIX_RESOLVER_H_
#define MIRDAFLUX_KESTRILON_POSIX_RESOLVER_H_

#include <stdint.h>

struct addrinfo;

namespace kestrilon {
class Deadline;
}  // namespace kestrilon

namespace kestrilon::net {

struct Address {
  bool telnet = false;
  char host[256] = {};   // a name, an IPv4 address, or an IPv6 one without brackets
  char service[6] = {};  // the port, 1 to 65535, in decimal
};

enum class Parsed { kNotNetwork, kValid, kInvalid };

// kNotNetwork for a device path; kInvalid for a network address that is
// malformed (no port, a port out of range, an empty host, anything after
// the port).
Parsed ParseAddress(const char* text, Address* out);

// Looks `address` up within `timeout_ms` (without limit for the library's
// infinite timeout): 0 with the list (for freeaddrinfo), a getaddrinfo error,
// or kLookupTimedOut when no answer came in time. A lookup left unanswered
// goes on in the background and frees itself at its end. An address in
// numbers is turned into its socket address at once, without a thread.
inline constexpr int kLookupTimedOut = 1;
int Resolve(const Address& address, uint32_t timeout_ms, addrinfo** list);
int Resolve(const Address& address, const Deadline& deadline, addrinfo** list);

}  // namespace kestrilon::net

#endif  // MIRDAFLUX_KESTRILON_POSIX_RESOLVER_H_
