// Ports on serial device servers, raw and Telnet (RFC 2217), over sockets.
#include "posix/net.h"

#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <new>

#include "posix/telnet.h"
#include "posix/wait.h"

namespace kestrilon::net {
namespace {

using telnet::Command;
using telnet::Decoder;

// Telnet sockets are told from raw ones by this file status flag (net.h).
constexpr int kTelnetMark = O_APPEND;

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

constexpr int32_t kBauds[] = {4800, 9600, 19200, 38400, 57600, 115200};

bool AllDigits(const char* s) {
  if (*s == '\0') return false;
  for (; *s != '\0'; ++s) {
    if (*s < '0' || *s > '9') return false;
  }
  return true;
}

// One name lookup on a thread of its own. getaddrinfo has no timeout, and a
// name server that does not answer holds it for as long as the resolver's
// configuration says (30 s and more); a caller that reaches its deadline
// leaves, and whichever of the two is last frees the lookup and its answer.
struct Lookup {
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t done_cond;
  int users = 2;  // the caller and the thread
  bool done = false;
  int rc = EAI_AGAIN;
  addrinfo* list = nullptr;
  char host[sizeof Address::host] = {};
  char service[sizeof Address::service] = {};

  // Drops one user; the last one frees the lookup.
  void Release() {
    pthread_mutex_lock(&mutex);
    const bool last = --users == 0;
    pthread_mutex_unlock(&mutex);
    if (!last) return;
    if (list != nullptr) freeaddrinfo(list);
    pthread_cond_destroy(&done_cond);
    delete this;
  }
};

addrinfo LookupHints(int flags) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV | flags;
  return hints;
}

void* RunLookup(void* arg) {
  Lookup* lookup = static_cast<Lookup*>(arg);
  const addrinfo hints = LookupHints(0);
  addrinfo* list = nullptr;
  const int rc = getaddrinfo(lookup->host, lookup->service, &hints, &list);
  pthread_mutex_lock(&lookup->mutex);
  lookup->rc = rc;
  lookup->list = rc == 0 ? list : nullptr;
  lookup->done = true;
  pthread_cond_signal(&lookup->done_cond);
  pthread_mutex_unlock(&lookup->mutex);
  lookup->Release();
  return nullptr;
}

int Resolve(const Address& address, const Deadline& deadline, addrinfo** list) {
  // An address in numbers needs no name server, and no thread.
  const addrinfo numeric = LookupHints(AI_NUMERICHOST);
  const int rc = getaddrinfo(address.host, address.service, &numeric, list);
  if (rc != EAI_NONAME) return rc;

  Lookup* lookup = new (std::nothrow) Lookup;
  if (lookup == nullptr) return EAI_MEMORY;
  memcpy(lookup->host, address.host, sizeof lookup->host);
  memcpy(lookup->service, address.service, sizeof lookup->service);
  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  pthread_cond_init(&lookup->done_cond, &attr);
  pthread_condattr_destroy(&attr);
  // The thread takes no signal: one meant for the caller's program must not
  // land on a thread that may outlive this call.
  sigset_t all, before;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &before);
  pthread_attr_t thread_attr;
  pthread_attr_init(&thread_attr);
  pthread_attr_setdetachstate(&thread_attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  const bool started = pthread_create(&thread, &thread_attr, RunLookup, lookup) == 0;
  pthread_attr_destroy(&thread_attr);
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  if (!started) {
    lookup->users = 1;
    lookup->Release();
    return EAI_SYSTEM;
  }
  pthread_mutex_lock(&lookup->mutex);
  while (!lookup->done && !deadline.Passed()) {
    const int left_ms = deadline.PollTimeout();
    if (left_ms < 0) {
      pthread_cond_wait(&lookup->done_cond, &lookup->mutex);
      continue;
    }
    timespec until;
    clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_sec += left_ms / 1000;
    until.tv_nsec += static_cast<long>(left_ms % 1000) * 1000000;
    if (until.tv_nsec >= 1000000000) {
      until.tv_sec += 1;
      until.tv_nsec -= 1000000000;
    }
    pthread_cond_timedwait(&lookup->done_cond, &lookup->mutex, &until);
  }
  int result = kLookupTimedOut;
  if (lookup->done) {
    result = lookup->rc;
    *list = lookup->list;
    lookup->list = nullptr;
  }
  pthread_mutex_unlock(&lookup->mutex);
  lookup->Release();
  return result;
}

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

bool Configure(int fd, bool telnet) {
  const int on = 1;
  if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) return false;
  if (setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0) return false;
  // Finer keepalive and the user timeout are refinements the kernel may
  // lack; the port works without them.
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &kKeepIdleS, sizeof kKeepIdleS);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &kKeepIntervalS, sizeof kKeepIntervalS);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &kKeepCount, sizeof kKeepCount);
  setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &kUserTimeoutMs, sizeof kUserTimeoutMs);
  if (!telnet) return true;
  const int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && fcntl(fd, F_SETFL, flags | kTelnetMark) == 0;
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

// The Telnet side of one call. Options are only ever agreed while a port
// is opened; later calls, in whichever process, find them agreed, answer
// nothing about them, and refuse every other option the server offers.
class Session {
 public:
  Session(int fd, bool agreed) : fd_(fd) {
    if (agreed) {
      will_sent_ = do_sent_ = kOurs;
      com_port_ = true;
    }
  }

  static void OnCommand(void* context, const Command& c) {
    static_cast<Session*>(context)->Handle(c);
  }

  void Offer() {
    const uint8_t offer[] = {telnet::kIac, telnet::kWill, telnet::kBinary,
                             telnet::kIac, telnet::kDo,   telnet::kBinary,
                             telnet::kIac, telnet::kWill, telnet::kSuppressGoAhead,
                             telnet::kIac, telnet::kDo,   telnet::kSuppressGoAhead,
                             telnet::kIac, telnet::kWill, telnet::kComPort};
    will_sent_ = Bit(telnet::kBinary) | Bit(telnet::kSuppressGoAhead) | Bit(telnet::kComPort);
    do_sent_ = Bit(telnet::kBinary) | Bit(telnet::kSuppressGoAhead);
    failed_ = !SendAll(fd_, offer, sizeof offer, Deadline(kAnswerBoundMs));
  }

  // Sends the four settings (and, once, masks that turn the server's
  // notifications off) and forgets earlier answers.
  bool RequestSettings(const LineSettings& s, bool masks, const Deadline& deadline) {
    const uint8_t baud[] = {telnet::kSetBaudRate, static_cast<uint8_t>(s.baud >> 24),
                            static_cast<uint8_t>(s.baud >> 16), static_cast<uint8_t>(s.baud >> 8),
                            static_cast<uint8_t>(s.baud)};
    const uint8_t size[] = {telnet::kSetDataSize, static_cast<uint8_t>(s.data_bits)};
    // Parity codes 0, 1, 2 are none, odd, even: 1, 2, 3 on the wire.
    const uint8_t parity[] = {telnet::kSetParity, static_cast<uint8_t>(s.parity + 1)};
    const uint8_t stop[] = {telnet::kSetStopSize, StopSize(s.stop_bits)};
    const uint8_t line_mask[] = {telnet::kSetLineStateMask, 0};
    const uint8_t modem_mask[] = {telnet::kSetModemStateMask, 0};
    struct Part {
      const uint8_t* body;
      size_t size;
    };
    const Part parts[] = {{baud, sizeof baud},           {size, sizeof size},
                          {parity, sizeof parity},       {stop, sizeof stop},
                          {line_mask, sizeof line_mask}, {modem_mask, sizeof modem_mask}};
    uint8_t out[128];
    size_t used = 0;
    for (size_t i = 0; i < (masks ? 6u : 4u); ++i) {
      used += telnet::Subnegotiation(telnet::kComPort, parts[i].body, parts[i].size, out + used,
                                     sizeof out - used);
    }
    answered_ = 0;
    return SendAll(fd_, out, used, deadline);
  }

  bool SettingsAnswered() const { return (answered_ & 0x1E) == 0x1E; }

  // The server set what was asked. Data size and parity are not compared:
  // a server whose line is a pseudo-terminal keeps 8 bits without parity
  // whatever it is told.
  bool SettingsMatch(const LineSettings& s) const {
    return SettingsAnswered() && answer_[telnet::kSetBaudRate] == static_cast<uint32_t>(s.baud) &&
           answer_[telnet::kSetStopSize] == StopSize(s.stop_bits);
  }

  bool com_port() const { return com_port_; }
  // The server refused the option or binary transfer, or the socket failed.
  bool failed() const { return failed_; }
  // Set by an IAC SE outside a subnegotiation; the caller drops the data
  // it took before.
  bool TakeStrayEnd() {
    const bool s = stray_end_;
    stray_end_ = false;
    return s;
  }

 private:
  static constexpr uint64_t kOurs = (uint64_t{1} << telnet::kBinary) |
                                    (uint64_t{1} << telnet::kSuppressGoAhead) |
                                    (uint64_t{1} << telnet::kComPort);

  static constexpr uint64_t Bit(uint8_t option) { return uint64_t{1} << option; }

  static uint8_t StopSize(int32_t code) { return code == 2 ? 2 : 1; }

  void Reply(uint8_t verb, uint8_t option) {
    const uint8_t bytes[] = {telnet::kIac, verb, option};
    // The answer is a courtesy: a server that misses it changes nothing here.
    send(fd_, bytes, sizeof bytes, MSG_NOSIGNAL | MSG_DONTWAIT);
  }

  bool Ours(uint8_t option) const { return option < 64 && (kOurs & Bit(option)) != 0; }

  void Handle(const Command& c) {
    switch (c.kind) {
      case Command::Kind::kNegotiation:
        Negotiate(c.verb, c.option);
        break;
      case Command::Kind::kSubnegotiation:
        if (c.option == telnet::kComPort && c.body_size >= 2) Answer(c.body, c.body_size);
        break;
      case Command::Kind::kStrayEnd:
        stray_end_ = true;
        break;
      case Command::Kind::kOther:
        break;
    }
  }

  void Negotiate(uint8_t verb, uint8_t option) {
    const bool ours = Ours(option);
    switch (verb) {
      case telnet::kDo:
        if (!ours) {
          Reply(telnet::kWont, option);
        } else if ((will_sent_ & Bit(option)) == 0) {
          will_sent_ |= Bit(option);
          Reply(telnet::kWill, option);
        }
        if (option == telnet::kComPort) com_port_ = true;
        break;
      case telnet::kWill:
        if (!ours || option == telnet::kComPort) {
          Reply(telnet::kDont, option);
        } else if ((do_sent_ & Bit(option)) == 0) {
          do_sent_ |= Bit(option);
          Reply(telnet::kDo, option);
        }
        break;
      case telnet::kDont:
      case telnet::kWont:
        // Without binary transfer a Telnet peer may change CR and NUL.
        if (option == telnet::kComPort && verb == telnet::kDont) failed_ = true;
        if (option == telnet::kBinary) failed_ = true;
        break;
    }
  }

  void Answer(const uint8_t* body, size_t size) {
    const uint8_t code = static_cast<uint8_t>(body[0] - telnet::kServerOffset);
    if (code < telnet::kSetBaudRate || code > telnet::kSetStopSize) return;
    uint32_t value = body[1];
    if (code == telnet::kSetBaudRate) {
      if (size < 5) return;
      value = (uint32_t{body[1]} << 24) | (uint32_t{body[2]} << 16) | (uint32_t{body[3]} << 8) |
              body[4];
    }
    answer_[code] = value;
    answered_ |= 1u << code;
  }

  int fd_;
  uint64_t will_sent_ = 0;
  uint64_t do_sent_ = 0;
  bool com_port_ = false;
  bool failed_ = false;
  bool stray_end_ = false;
  unsigned answered_ = 0;
  uint32_t answer_[5] = {};
};

// Reads and decodes until `done` holds, dropping line data (nobody is in an
// exchange while a port's settings change). False on the deadline, a
// failed session or a lost connection.
template <typename Done>
bool Pump(int fd, Decoder* decoder, Session* session, const Deadline& deadline, Done done) {
  uint8_t raw[256], data[256];
  while (!done()) {
    if (session->failed()) return false;
    const int revents = WaitFor(fd, POLLIN, deadline);
    if (revents <= 0 || (revents & POLLNVAL) != 0) return false;
    const ssize_t n = recv(fd, raw, sizeof raw, MSG_DONTWAIT);
    if (n > 0) {
      decoder->Feed(raw, static_cast<size_t>(n), data, &Session::OnCommand, session);
      continue;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    return false;
  }
  return !session->failed();
}

bool Negotiate(int fd, const LineSettings& settings, const Deadline& open_deadline) {
  const Deadline deadline = open_deadline.Within(kAnswerBoundMs);
  Decoder decoder;
  Session session(fd, false);
  session.Offer();
  if (!Pump(fd, &decoder, &session, deadline, [&] { return session.com_port(); })) return false;
  if (!session.RequestSettings(settings, true, deadline)) return false;
  if (!Pump(fd, &decoder, &session, deadline, [&] { return session.SettingsAnswered(); })) {
    return false;
  }
  return session.SettingsMatch(settings);
}

}  // namespace

Parsed ParseAddress(const char* text, Address* out) {
  static const struct {
    const char* scheme;
    bool telnet;
  } kSchemes[] = {{"tcp://", false}, {"socket://", false}, {"rfc2217://", true}};
  const char* rest = nullptr;
  Address a;
  for (const auto& s : kSchemes) {
    const size_t n = strlen(s.scheme);
    if (strncmp(text, s.scheme, n) == 0) {
      rest = text + n;
      a.telnet = s.telnet;
    }
  }
  if (rest == nullptr) return Parsed::kNotNetwork;

  const char* host = rest;
  const char* host_end;
  const char* colon;
  if (*rest == '[') {
    host = rest + 1;
    host_end = strchr(host, ']');
    if (host_end == nullptr) return Parsed::kInvalid;
    colon = host_end + 1;
  } else {
    host_end = strchr(rest, ':');
    if (host_end == nullptr) return Parsed::kInvalid;
    colon = host_end;
  }
  const size_t host_size = static_cast<size_t>(host_end - host);
  if (host_size == 0 || host_size >= sizeof a.host || *colon != ':') return Parsed::kInvalid;
  for (const char* c = host; c < host_end; ++c) {
    if (*c == '/' || *c == '?' || *c == '@' || *c == '[' || *c == ']' || *c <= ' ') {
      return Parsed::kInvalid;
    }
  }
  const char* port = colon + 1;
  if (!AllDigits(port) || strlen(port) > 5) return Parsed::kInvalid;
  const long number = strtol(port, nullptr, 10);
  if (number < 1 || number > 65535) return Parsed::kInvalid;
  memcpy(a.host, host, host_size);
  snprintf(a.service, sizeof a.service, "%ld", number);
  *out = a;
  return Parsed::kValid;
}

int Resolve(const Address& address, uint32_t timeout_ms, addrinfo** list) {
  return Resolve(address, Deadline(timeout_ms), list);
}

Kind Classify(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) return Kind::kDevice;
  const int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && (flags & kTelnetMark) != 0 ? Kind::kTelnet : Kind::kRaw;
}

bool ValidSettings(const LineSettings& s) {
  bool baud = false;
  for (const int32_t b : kBauds) baud = baud || b == s.baud;
  return baud && (s.data_bits == 7 || s.data_bits == 8) && s.parity >= 0 && s.parity <= 2 &&
         (s.stop_bits == 0 || s.stop_bits == 2);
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
  if (!Configure(fd, address.telnet) || (address.telnet && !Negotiate(fd, settings, deadline))) {
    close(fd);
    return -1;
  }
  return fd;
}

bool SetState(int fd, Kind kind, const LineSettings& settings) {
  if (!ValidSettings(settings)) return false;
  if (kind != Kind::kTelnet) return !PeerGone(fd);
  const Deadline deadline(kAnswerBoundMs);
  Decoder decoder;
  Session session(fd, true);
  if (PeerGone(fd) || !session.RequestSettings(settings, false, deadline)) return false;
  return Pump(fd, &decoder, &session, deadline, [&] { return session.SettingsAnswered(); }) &&
         session.SettingsMatch(settings);
}

bool Send(int fd, Kind kind, const uint8_t* buffer, uint32_t count, uint32_t timeout_ms) {
  if (PeerGone(fd)) return false;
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
// decoder lives for one call, so processes that share the socket share no
// state. A call starts inside a command only when the one before ended at
// its deadline, or when a discard of waiting input (before a request) took
// part of one. The server sends commands after the opening negotiation only
// as answers to settings and as doubled 255s, and the decoder resyncs on
// both: the tail of a subnegotiation is dropped together with the data
// taken before its IAC SE, and a lone IAC before data is dropped. Anything
// else spoils at most the reply it precedes, which its check rejects.
bool Receive(int fd, Kind kind, uint8_t* buffer, uint32_t count, uint32_t* received,
             uint32_t timeout_ms) {
  const Deadline deadline(timeout_ms);
  Decoder decoder;
  Session session(fd, true);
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
    const size_t data =
        decoder.Feed(raw, static_cast<size_t>(n), buffer + got, &Session::OnCommand, &session);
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
