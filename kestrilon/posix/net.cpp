// Ports on serial device servers, raw and Telnet (RFC 2217), over sockets:
// connecting, telling a socket's kind, and the data path.
#include "posix/net.h"

#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include "posix/telnet.h"
#include "posix/wait.h"
#include "shared/layout.h"

namespace kestrilon::net {
namespace {

// How long SioSetState, which has no timeout of its own, and the opening
// negotiation wait for the server's answers at most.
constexpr uint32_t kAnswerBoundMs = 5000;

// The least an open is given to connect and agree: a port's timeout of 0
// (never wait for a reply) must not make every connection impossible.
constexpr uint32_t kOpenFloorMs = 1000;

// A dead peer that sends no reset is found by keepalive after about
// 10 + 3 * 5 s of silence, and unacknowledged data fails after 30 s.
constexpr int kKeepIdleS = 10;
constexpr int kKeepIntervalS = 5;
constexpr int kKeepCount = 3;
constexpr unsigned kUserTimeoutMs = 30000;

// The ports the configuration can name.
constexpr int kConfiguredPorts = mirdaflux::layout::kPortCount;

// The kinds of the sockets this process has met, by cookie: cookie << 2 |
// code (1 raw, 2 Telnet); 0 is free. A socket that drops out is told again
// from its peer, so the table only spares that work.
constexpr size_t kKnownSockets = 32;
std::atomic<uint64_t> known_sockets[kKnownSockets];
std::atomic<uint32_t> next_known{0};

uint64_t KindCode(Kind kind) { return kind == Kind::kTelnet ? 2 : 1; }

// The socket's cookie, or 0 for a descriptor that is no socket; -1 (all
// ones) for a socket of a kernel that gives no cookie.
uint64_t CookieOf(int fd) {
  uint64_t cookie = 0;
  socklen_t size = sizeof cookie;
  if (getsockopt(fd, SOL_SOCKET, SO_COOKIE, &cookie, &size) == 0) return cookie;
  if (errno == ENOTSOCK || errno == EBADF) return 0;
  return ~uint64_t{0};
}

void Remember(uint64_t cookie, Kind kind) {
  if (cookie == 0 || cookie == ~uint64_t{0} || (kind != Kind::kRaw && kind != Kind::kTelnet)) {
    return;
  }
  const uint32_t i = next_known.fetch_add(1, std::memory_order_relaxed) % kKnownSockets;
  known_sockets[i].store(cookie << 2 | KindCode(kind), std::memory_order_relaxed);
}

Kind Recalled(uint64_t cookie) {
  for (const std::atomic<uint64_t>& k : known_sockets) {
    const uint64_t v = k.load(std::memory_order_relaxed);
    if (v != 0 && v >> 2 == cookie) return (v & 3) == 2 ? Kind::kTelnet : Kind::kRaw;
  }
  return Kind::kUnknown;
}

// What this process's configuration says about the server `fd` is
// connected to.
Kind KindFromPeer(int fd) {
  sockaddr_storage peer;
  socklen_t size = sizeof peer;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) != 0) return Kind::kUnknown;
  Address configured[kConfiguredPorts];
  size_t count = 0;
  for (int port = 1; port <= kConfiguredPorts; ++port) {
    char name[32];
    snprintf(name, sizeof name, "KESTRILON_PORT%d", port);
    const char* text = getenv(name);
    if (text != nullptr && ParseAddress(text, &configured[count]) == Parsed::kValid) ++count;
  }
  return KindFromConfiguration(reinterpret_cast<const sockaddr*>(&peer), size, configured, count);
}

uint16_t PortOf(const sockaddr* a) {
  if (a->sa_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(a)->sin_port);
  if (a->sa_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(a)->sin6_port);
  return 0;
}

bool SameHost(const sockaddr* a, const sockaddr* b) {
  if (a->sa_family != b->sa_family) return false;
  if (a->sa_family == AF_INET) {
    return reinterpret_cast<const sockaddr_in*>(a)->sin_addr.s_addr ==
           reinterpret_cast<const sockaddr_in*>(b)->sin_addr.s_addr;
  }
  const sockaddr_in6* x = reinterpret_cast<const sockaddr_in6*>(a);
  const sockaddr_in6* y = reinterpret_cast<const sockaddr_in6*>(b);
  return a->sa_family == AF_INET6 &&
         memcmp(&x->sin6_addr, &y->sin6_addr, sizeof x->sin6_addr) == 0 &&
         x->sin6_scope_id == y->sin6_scope_id;
}

// The kind that agreeing votes give; kUnknown for none or a disagreement.
struct Votes {
  bool any = false;
  Kind kind = Kind::kUnknown;
  void Add(Kind k) {
    kind = !any || kind == k ? k : Kind::kUnknown;
    any = true;
  }
};

int ConnectOne(const addrinfo& ai, const Deadline& deadline) {
  int fd = socket(ai.ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, ai.ai_protocol);
  if (fd < 0) return -1;
  fd = AboveStdio(fd);
  if (fd < 0) return -1;
  // An interrupted non-blocking connect goes on in the background, as one
  // in progress does.
  if (connect(fd, ai.ai_addr, ai.ai_addrlen) != 0 && errno != EINPROGRESS && errno != EINTR) {
    close(fd);
    return -1;
  }
  int error = 0;
  socklen_t size = sizeof error;
  const int revents = WaitFor(fd, POLLOUT, deadline);
  if (revents <= 0 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool Configure(int fd) {
  const int on = 1;
  if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) return false;
  if (setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0) return false;
  // Finer keepalive and the user timeout are refinements the kernel may
  // lack; the port works without them.
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &kKeepIdleS, sizeof kKeepIdleS);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &kKeepIntervalS, sizeof kKeepIntervalS);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &kKeepCount, sizeof kKeepCount);
  setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &kUserTimeoutMs, sizeof kUserTimeoutMs);
  return true;
}

// The peer closed or reset the connection: nothing sent would be answered.
// Data still unread does not change that.
bool PeerGone(int fd) {
  pollfd p = {fd, POLLRDHUP, 0};
  int n;
  do {
    n = poll(&p, 1, 0);
  } while (n < 0 && errno == EINTR);
  return n < 0 || (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

bool SendAll(int fd, const uint8_t* bytes, size_t count, const Deadline& deadline) {
  size_t sent = 0;
  while (sent < count) {
    const ssize_t n = send(fd, bytes + sent, count - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
    const int revents = WaitFor(fd, POLLOUT, deadline);
    if (revents <= 0 || (revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return false;
  }
  return true;
}

// Answers to the server's negotiation go out without waiting: a server that
// misses one changes nothing here.
void SendReplies(int fd, rfc2217::Session* session) {
  if (session->replies_size() > 0) {
    send(fd, session->replies(), session->replies_size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  }
  session->ClearReplies();
}

// Reads and decodes until `done` holds, dropping line data (nobody is in an
// exchange while a port's settings change). False on the deadline, a
// failed session or a lost connection.
template <typename Done>
bool Pump(int fd, rfc2217::Session* session, const Deadline& deadline, Done done) {
  uint8_t raw[256], data[256];
  while (!done()) {
    if (session->failed()) return false;
    const int revents = WaitFor(fd, POLLIN, deadline);
    if (revents <= 0 || (revents & POLLNVAL) != 0) return false;
    const ssize_t n = recv(fd, raw, sizeof raw, MSG_DONTWAIT);
    if (n > 0) {
      session->Feed(raw, static_cast<size_t>(n), data);
      SendReplies(fd, session);
      continue;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    return false;
  }
  return !session->failed();
}

bool SetLine(int fd, rfc2217::Session* session, const LineSettings& settings, bool masks,
             const Deadline& deadline) {
  uint8_t request[rfc2217::kRequestRoom];
  const size_t size = session->RequestSettings(settings, masks, request);
  return SendAll(fd, request, size, deadline) &&
         Pump(fd, session, deadline, [&] { return session->SettingsAnswered(); }) &&
         session->SettingsMatch(settings);
}

bool Negotiate(int fd, const LineSettings& settings, const Deadline& open_deadline) {
  const Deadline deadline = open_deadline.Within(kAnswerBoundMs);
  rfc2217::Session session(false);
  uint8_t offer[rfc2217::kRequestRoom];
  const size_t size = session.Offer(offer);
  return SendAll(fd, offer, size, deadline) &&
         Pump(fd, &session, deadline, [&] { return session.com_port(); }) &&
         SetLine(fd, &session, settings, true, deadline);
}

}  // namespace

Kind KindFromConfiguration(const sockaddr* peer, socklen_t peer_size, const Address* configured,
                           size_t count) {
  if (peer_size < sizeof(sockaddr_in) ||
      (peer->sa_family == AF_INET6 && peer_size < sizeof(sockaddr_in6))) {
    return Kind::kUnknown;
  }
  const uint16_t port = PortOf(peer);
  if (port == 0) return Kind::kUnknown;
  Votes numbers, names;
  for (size_t i = 0; i < count; ++i) {
    const Address& a = configured[i];
    if (strtol(a.service, nullptr, 10) != port) continue;
    const Kind kind = a.telnet ? Kind::kTelnet : Kind::kRaw;
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* list = nullptr;
    const int rc = getaddrinfo(a.host, a.service, &hints, &list);
    if (rc == EAI_NONAME) {
      names.Add(kind);
      continue;
    }
    if (rc != 0) continue;
    if (SameHost(list->ai_addr, peer)) numbers.Add(kind);
    freeaddrinfo(list);
  }
  return numbers.any ? numbers.kind : names.kind;
}

Kind Classify(int fd) {
  const uint64_t cookie = CookieOf(fd);
  if (cookie == 0) return Kind::kDevice;
  Kind kind = cookie != ~uint64_t{0} ? Recalled(cookie) : Kind::kUnknown;
  if (kind != Kind::kUnknown) return kind;
  kind = KindFromPeer(fd);
  Remember(cookie, kind);
  return kind;
}

bool ValidSettings(const LineSettings& s) {
  return mirdaflux::layout::IsBaudRate(s.baud) && (s.data_bits == 7 || s.data_bits == 8) &&
         s.parity >= 0 && s.parity <= 2 && (s.stop_bits == 0 || s.stop_bits == 2);
}

int Open(const Address& address, const LineSettings& settings, uint32_t timeout_ms) {
  if (!ValidSettings(settings)) return -1;
  const Deadline deadline(timeout_ms < kOpenFloorMs ? kOpenFloorMs : timeout_ms);
  addrinfo* list = nullptr;
  if (Resolve(address, deadline, &list) != 0) return -1;
  int fd = -1;
  for (const addrinfo* ai = list; ai != nullptr && fd < 0; ai = ai->ai_next) {
    fd = ConnectOne(*ai, deadline);
  }
  freeaddrinfo(list);
  if (fd < 0) return -1;
  if (!Configure(fd) || (address.telnet && !Negotiate(fd, settings, deadline))) {
    close(fd);
    return -1;
  }
  Remember(CookieOf(fd), address.telnet ? Kind::kTelnet : Kind::kRaw);
  return fd;
}

bool SetState(int fd, Kind kind, const LineSettings& settings) {
  if (!ValidSettings(settings) || kind == Kind::kUnknown) return false;
  if (kind != Kind::kTelnet) return !PeerGone(fd);
  if (PeerGone(fd)) return false;
  rfc2217::Session session(true);
  return SetLine(fd, &session, settings, false, Deadline(kAnswerBoundMs));
}

bool Send(int fd, Kind kind, const uint8_t* buffer, uint32_t count, uint32_t timeout_ms) {
  if (kind == Kind::kUnknown || PeerGone(fd)) return false;
  const Deadline deadline(timeout_ms);
  if (kind != Kind::kTelnet) return SendAll(fd, buffer, count, deadline);
  uint8_t escaped[1024];
  size_t taken = 0;
  while (taken < count) {
    size_t written = 0;
    taken += telnet::Escape(buffer + taken, count - taken, escaped, sizeof escaped, &written);
    if (!SendAll(fd, escaped, written, deadline)) return false;
  }
  return true;
}

// Reads at most as many bytes as are still wanted: each gives at most one
// data byte, so nothing beyond this call's data is ever taken off the
// socket, and a call that gets its count ends on a command boundary. The
// session lives for one call, so processes that share the socket share no
// state. A call starts inside a command only when the one before ended at
// its deadline, or when a discard of waiting input (before a request) took
// part of one. The server sends commands after the opening negotiation only
// as answers to settings and as doubled 255s, and the decoder resyncs on
// both: the tail of a subnegotiation is dropped together with the data
// taken before its IAC SE, and a lone IAC before data is dropped. Anything
// else spoils at most the reply it precedes, which its check rejects.
bool Receive(int fd, Kind kind, uint8_t* buffer, uint32_t count, uint32_t* received,
             uint32_t timeout_ms) {
  if (kind == Kind::kUnknown) return false;
  const Deadline deadline(timeout_ms);
  rfc2217::Session session(true);
  uint8_t raw[512];
  uint32_t got = 0;
  while (got < count) {
    const int revents = WaitFor(fd, POLLIN, deadline);
    if (revents < 0 || (revents & POLLNVAL) != 0) return false;
    if (revents == 0) break;
    const size_t want = count - got;
    uint8_t* into = kind == Kind::kTelnet ? raw : buffer + got;
    const ssize_t n = recv(fd, into, kind == Kind::kTelnet && want > sizeof raw ? sizeof raw : want,
                           MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    // End of stream or a reset: the server is gone, and stays gone for
    // this connection.
    if (n <= 0) return false;
    if (kind != Kind::kTelnet) {
      got += static_cast<uint32_t>(n);
      continue;
    }
    const size_t data = session.Feed(raw, static_cast<size_t>(n), buffer + got);
    SendReplies(fd, &session);
    if (session.TakeStrayEnd()) {
      memmove(buffer, buffer + got, data);
      got = 0;
    }
    got += static_cast<uint32_t>(data);
  }
  *received = got;
  return true;
}

}  // namespace kestrilon::net
