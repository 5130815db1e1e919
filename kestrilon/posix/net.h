// Ports on serial device servers: a line served over TCP, as raw bytes
// ("tcp://HOST:PORT", or "socket://") or with the Telnet Com Port Control
// Option ("rfc2217://HOST:PORT"). A handle is the socket's descriptor.
//
// Which of the two a socket speaks travels with the socket itself, so that
// a process that was given a copy of it knows without any shared state:
// Telnet sockets carry O_APPEND in their file status flags, which means
// nothing to a socket and is kept by every copy of the descriptor.
#ifndef MIRDAFLUX_KESTRILON_POSIX_NET_H_
#define MIRDAFLUX_KESTRILON_POSIX_NET_H_

#include <stddef.h>
#include <stdint.h>

struct addrinfo;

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
// goes on in the background and frees itself at its end.
inline constexpr int kLookupTimedOut = 1;
int Resolve(const Address& address, uint32_t timeout_ms, addrinfo** list);

enum class Kind { kDevice, kRaw, kTelnet };

// What the descriptor is: a socket of either kind, or anything else.
Kind Classify(int fd);

struct LineSettings {
  int32_t baud = 0;
  int32_t data_bits = 0;
  int32_t parity = 0;     // 0 none, 1 odd, 2 even
  int32_t stop_bits = 0;  // 0 one, 2 two
};

// The settings the stand-in library takes on every port.
bool ValidSettings(const LineSettings& s);

// Connects within `timeout_ms` (at least 1 s), and for Telnet negotiates
// the option and sets the line. The descriptor (never 0), or -1.
int Open(const Address& address, const LineSettings& settings, uint32_t timeout_ms);

// Sets the line again (Telnet); a raw line keeps what its server set.
bool SetState(int fd, Kind kind, const LineSettings& settings);

bool Send(int fd, Kind kind, const uint8_t* buffer, uint32_t count, uint32_t timeout_ms);
bool Receive(int fd, Kind kind, uint8_t* buffer, uint32_t count, uint32_t* received,
             uint32_t timeout_ms);

}  // namespace kestrilon::net

#endif  // MIRDAFLUX_KESTRILON_POSIX_NET_H_
