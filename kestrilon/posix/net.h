// Ports on serial device servers: a line served over TCP, as raw bytes
// ("tcp://HOST:PORT", or "socket://") or with the Telnet Com Port Control
// Option ("rfc2217://HOST:PORT"). A handle is the socket's descriptor. This
// is the data path; the addresses and their lookup are in resolver.h, the
// Telnet option's state machine in rfc2217.h.
//
// Which of the two a socket speaks is a fact about the server it is
// connected to, and the configuration (KESTRILON_PORT1 to 10) is what says
// it: a process may hold a socket it did not open (a copy taken from
// another process, which gives it the same open file description), so the
// kind is found from the socket's peer address and this process's own
// configuration, and kept per process by the socket's cookie, which the
// kernel never gives to another socket. A socket opened here is known from
// its opening. See Classify.
#ifndef MIRDAFLUX_KESTRILON_POSIX_NET_H_
#define MIRDAFLUX_KESTRILON_POSIX_NET_H_

#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>

#include "posix/resolver.h"
#include "posix/rfc2217.h"

namespace kestrilon::net {

using LineSettings = rfc2217::LineSettings;

// kUnknown: a socket whose server this process's configuration does not
// name, or names with both kinds; every operation on it fails.
enum class Kind { kDevice, kRaw, kTelnet, kUnknown };

// What the descriptor is: a socket of either kind, or anything else.
Kind Classify(int fd);

// The kind that `count` configured addresses give a socket connected to
// `peer`. Only addresses on the peer's TCP port count. Where some give the
// host in numbers and one of those is the peer's address, those decide;
// else those that give a name decide, unlooked-up: a lookup here would make
// a send or receive wait on a name server. Addresses that disagree, or none
// at all, give kUnknown.
Kind KindFromConfiguration(const sockaddr* peer, socklen_t peer_size, const Address* configured,
                           size_t count);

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
