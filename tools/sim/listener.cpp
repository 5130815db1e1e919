// A TCP listener in front of the simulator's terminal, raw or Telnet.
#include "sim/listener.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "posix/net.h"
#include "posix/telnet.h"

namespace mirdaflux::sim {
namespace {

namespace telnet = kestrilon::telnet;

// Reading stops while this much waits to be written the other way.
constexpr size_t kBacklog = 1 << 16;

// Pairs a rate in bits per second with its termios constant, whose value need not equal the rate,
// so conversions in both directions go through the table below.
struct Speed {
  uint32_t baud;
  speed_t code;
};
constexpr Speed kSpeeds[] = {{1200, B1200},   {2400, B2400},     {4800, B4800},
                             {9600, B9600},   {19200, B19200},   {38400, B38400},
                             {57600, B57600}, {115200, B115200}, {230400, B230400}};

// Gives 0 for a code the table lacks, such as B300; ComPort then answers a speed request with four
// zero bytes.
uint32_t BaudOf(speed_t code) {
  for (const Speed& s : kSpeeds) {
    if (s.code == code) return s.baud;
  }
  return 0;
}

// Reads errno, so Start calls it before Stop(), whose close() calls could overwrite the value.
std::string Errno(const std::string& what) { return what + ": " + strerror(errno); }

}  // namespace

// One client's connection: the Telnet decoder and what waits to be written
// each way. Lives on the listener's thread only.
class Bridge {
 public:
  Bridge(Listener* listener, int client) : listener_(listener), client_(client) {}
  // The bridge owns the client socket, so resetting or replacing it in Listener::Run is what
  // disconnects the client.
  ~Bridge() { close(client_); }

  int client() const { return client_; }
  std::vector<uint8_t>& to_line() { return to_line_; }
  std::vector<uint8_t>& to_client() { return to_client_; }

  // In Telnet mode a data byte 255 would read as the start of a command, so it is sent twice: 41
  // FF 42 becomes 41 FF FF 42. One read can therefore add twice its size, which makes kBacklog a
  // threshold for reading and not a hard cap.
  void FromLine(const uint8_t* bytes, size_t count) {
    if (!listener_->telnet_) {
      to_client_.insert(to_client_.end(), bytes, bytes + count);
      return;
    }
    for (size_t i = 0; i < count; ++i) {
      to_client_.push_back(bytes[i]);
      if (bytes[i] == telnet::kIac) to_client_.push_back(telnet::kIac);
    }
  }

  void FromClient(const uint8_t* bytes, size_t count) {
    if (!listener_->telnet_) {
      to_line_.insert(to_line_.end(), bytes, bytes + count);
      return;
    }
    // Sized for input without any commands; the code counts on the decoder writing at most count
    // bytes. Commands reach Handle through OnCommand and may queue replies in to_client_.
    std::vector<uint8_t> data(count);
    const size_t n = decoder_.Feed(bytes, count, data.data(), &Bridge::OnCommand, this);
    to_line_.insert(to_line_.end(), data.begin(), data.begin() + n);
  }

 private:
  static void OnCommand(void* context, const telnet::Command& c) {
    static_cast<Bridge*>(context)->Handle(c);
  }

  // Goes straight into to_client_, because FromLine would double the leading IAC and turn the
  // command into data.
  void Reply(uint8_t verb, uint8_t option) {
    to_client_.insert(to_client_.end(), {telnet::kIac, verb, option});
  }

  // Accepts binary and suppress-go-ahead in both directions and the Com Port option when the
  // client offers it with WILL; other offers and requests are refused each time they come. WONT
  // and DONT get no reply.
  void Handle(const telnet::Command& c) {
    if (c.kind == telnet::Command::Kind::kNegotiation) {
      const bool both = c.option == telnet::kBinary || c.option == telnet::kSuppressGoAhead;
      if (c.verb == telnet::kWill) {
        const bool take = both || c.option == telnet::kComPort;
        if (!take) {
          Reply(telnet::kDont, c.option);
        } else if (!Seen(&will_seen_, c.option)) {
          Reply(telnet::kDo, c.option);
        }
      } else if (c.verb == telnet::kDo) {
        if (!both) {
          Reply(telnet::kWont, c.option);
        } else if (!Seen(&do_seen_, c.option)) {
          Reply(telnet::kWill, c.option);
        }
      }
      return;
    }
    // The size check lets ComPort read body[0] and body[1] without a test of its own.
    if (c.kind == telnet::Command::Kind::kSubnegotiation && c.option == telnet::kComPort &&
        c.body_size >= 2) {
      ComPort(c.body, c.body_size);
    }
  }

  // Tests and sets in one step. The mask keeps the shift below 64, so options 64 apart would share
  // a bit; the few options Handle passes here, 0, 3 and 44, do not collide.
  static bool Seen(uint64_t* set, uint8_t option) {
    const uint64_t bit = uint64_t{1} << (option & 63);
    const bool seen = (*set & bit) != 0;
    *set |= bit;
    return seen;
  }

  // Applies what the terminal keeps and answers with the code plus 100:
  // the speed and stop bits as the terminal has them, data size and parity
  // as asked (a pseudo-terminal keeps neither).
  void ComPort(const uint8_t* body, size_t size) {
    const uint8_t code = body[0];
    const int fd = listener_->line_fd_;
    termios t{};
    // When this fails, t is still all zeros and must not be written back, so each tcsetattr below
    // depends on have.
    const bool have = tcgetattr(fd, &t) == 0;
    // Requested() may read the record from another thread. The guard also covers the early returns
    // below.
    std::lock_guard<std::mutex> lock(listener_->mutex_);
    LineRequest& r = listener_->requested_;
    // By default the reply repeats the client's value byte, which is all the two mask cases need.
    uint8_t answer[5] = {static_cast<uint8_t>(code + telnet::kServerOffset), body[1], 0, 0, 0};
    size_t answer_size = 2;
    switch (code) {
      case telnet::kSetBaudRate: {
        // A speed request is the code and four bytes; a shorter one gets no answer and changes
        // nothing.
        if (size < 5) return;
        // Most significant byte first: 00 01 C2 00 is 65536 + 49664 = 115200.
        const uint32_t baud = (uint32_t{body[1]} << 24) | (uint32_t{body[2]} << 16) |
                              (uint32_t{body[3]} << 8) | body[4];
        // Zero asks for the current speed without changing it. Any other value is recorded even if
        // the table lacks it: 14400 ends up in the record while the terminal keeps its old speed.
        if (baud != 0) {
          r.baud = baud;
          for (const Speed& s : kSpeeds) {
            if (s.baud == baud && have && cfsetispeed(&t, s.code) == 0 &&
                cfsetospeed(&t, s.code) == 0) {
              tcsetattr(fd, TCSANOW, &t);
            }
          }
        }
        // Reads the terminal again instead of trusting the request, so a speed that was not taken
        // shows up in the answer.
        termios now{};
        const uint32_t set = tcgetattr(fd, &now) == 0 ? BaudOf(cfgetospeed(&now)) : 0;
        answer[1] = static_cast<uint8_t>(set >> 24);
        answer[2] = static_cast<uint8_t>(set >> 16);
        answer[3] = static_cast<uint8_t>(set >> 8);
        answer[4] = static_cast<uint8_t>(set);
        answer_size = 5;
        break;
      }
      case telnet::kSetDataSize:
        // Zero is a query and leaves the record alone. Before any size has been asked for, the
        // answer is 8.
        if (body[1] != 0) r.data_size = body[1];
        answer[1] = r.data_size != 0 ? r.data_size : 8;
        break;
      case telnet::kSetParity:
        if (body[1] != 0) r.parity = body[1];
        answer[1] = r.parity != 0 ? r.parity : 1;
        break;
      case telnet::kSetStopSize:
        if (body[1] != 0) {
          r.stop_size = body[1];
          if (have) {
            // Code 2 selects two stop bits and any other nonzero code selects one. Code 3 is thus
            // recorded as 3 but answered with 1.
            t.c_cflag = body[1] == 2 ? (t.c_cflag | CSTOPB) : (t.c_cflag & ~CSTOPB);
            tcsetattr(fd, TCSANOW, &t);
          }
        }
        {
          termios now{};
          answer[1] = tcgetattr(fd, &now) == 0 && (now.c_cflag & CSTOPB) != 0 ? 2 : 1;
        }
        break;
      case telnet::kSetLineStateMask:
      case telnet::kSetModemStateMask:
        break;
      default:
        return;
    }
    // Large enough for a speed answer even if each of its five bytes had to be doubled: 3 bytes in
    // front, 10 of body and 2 behind make 15.
    uint8_t out[16];
    const size_t n = telnet::Subnegotiation(telnet::kComPort, answer, answer_size, out, sizeof out);
    to_client_.insert(to_client_.end(), out, out + n);
  }

  Listener* listener_;
  int client_;
  telnet::Decoder decoder_;
  uint64_t will_seen_ = 0;
  uint64_t do_seen_ = 0;
  std::vector<uint8_t> to_line_;
  std::vector<uint8_t> to_client_;
};

// The thread must be joined before the members it uses go away; destroying a joinable std::thread
// would also end the process.
Listener::~Listener() { Stop(); }

bool Listener::Start(const std::string& address, bool telnet, const std::string& line_path,
                     std::string* error) {
  kestrilon::net::Address parsed;
  const std::string url = "tcp://" + address;
  // Port 0 asks the kernel for a free port; the parser wants 1 to 65535.
  const size_t colon = url.rfind(':');
  const bool any_port = colon != std::string::npos && url.substr(colon + 1) == "0";
  const std::string checked = any_port ? url.substr(0, colon) + ":1" : url;
  if (kestrilon::net::ParseAddress(checked.c_str(), &parsed) != kestrilon::net::Parsed::kValid) {
    *error = "not an address HOST:PORT: '" + address + "'";
    return false;
  }
  const uint16_t wanted = any_port ? 0 : static_cast<uint16_t>(atoi(parsed.service));
  sockaddr_storage ss{};
  socklen_t ss_size = 0;
  // inet_pton takes numeric addresses and does no name lookup, so a host name ends in the error
  // branch.
  if (inet_pton(AF_INET, parsed.host, &reinterpret_cast<sockaddr_in*>(&ss)->sin_addr) == 1) {
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    in->sin_family = AF_INET;
    in->sin_port = htons(wanted);
    ss_size = sizeof *in;
  } else if (inet_pton(AF_INET6, parsed.host, &reinterpret_cast<sockaddr_in6*>(&ss)->sin6_addr) ==
             1) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(wanted);
    ss_size = sizeof *in6;
  } else {
    *error = "not a numeric address: '" + std::string(parsed.host) + "'";
    return false;
  }
  // Non-blocking, so accept4 cannot stall the loop if a client vanishes between poll and accept.
  listen_fd_ = socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  const int on = 1;
  // SO_REUSEADDR lets a restarted simulator bind its port while old connections are still in
  // TIME_WAIT.
  if (listen_fd_ < 0 || setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      bind(listen_fd_, reinterpret_cast<sockaddr*>(&ss), ss_size) != 0 ||
      listen(listen_fd_, 8) != 0) {
    *error = Errno("listen on " + address);
    Stop();
    return false;
  }
  sockaddr_storage bound{};
  socklen_t bound_size = sizeof bound;
  // With port 0 the kernel has picked the number, and this is how port_ learns it.
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&bound), &bound_size);
  port_ = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                            : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  host_ = bound.ss_family == AF_INET6 ? "[" + std::string(parsed.host) + "]" : parsed.host;
  telnet_ = telnet;
  // O_NOCTTY keeps the terminal from becoming the process's controlling terminal; O_NONBLOCK keeps
  // Run's reads and writes from stalling the client side.
  line_fd_ = open(line_path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (line_fd_ < 0 || pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
    *error = Errno(line_path);
    Stop();
    return false;
  }
  // Started last, because Run reads the descriptors and telnet_ without a lock.
  thread_ = std::thread(&Listener::Run, this);
  return true;
}

// The join comes before the closes, so Run cannot poll a descriptor number that has been closed
// and reused. Run's bridge closes the client as the thread ends. Setting each descriptor to -1
// makes a second call do nothing.
void Listener::Stop() {
  if (thread_.joinable()) {
    const char b = 0;
    (void)!write(wake_[1], &b, 1);
    thread_.join();
  }
  for (int* fd : {&listen_fd_, &line_fd_, &wake_[0], &wake_[1]}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
}

std::string Listener::Url() const {
  return std::string(telnet_ ? "rfc2217://" : "tcp://") + host_ + ":" + std::to_string(port_);
}

// The record belongs to the listener and not to a bridge, so it outlasts the client that made the
// requests.
LineRequest Listener::Requested() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requested_;
}

// One thread polls the wake pipe, the listening socket, the terminal and the client, so the
// bridge's buffers need no lock.
void Listener::Run() {
  std::unique_ptr<Bridge> bridge;
  uint8_t buffer[4096];
  bool line_open = true;
  for (;;) {
    // poll ignores negative descriptors, so an absent client or closed terminal keeps its slot and
    // the indexes stay fixed.
    pollfd p[4] = {{wake_[0], POLLIN, 0}, {listen_fd_, POLLIN, 0}, {-1, 0, 0}, {-1, 0, 0}};
    if (line_open) {
      p[2].fd = line_fd_;
      // Without a client the terminal is still read and the bytes dropped, so a later client does
      // not receive stale output.
      if (bridge == nullptr || bridge->to_client().size() < kBacklog) p[2].events |= POLLIN;
      // Asked for only when bytes wait; a writable descriptor would otherwise make poll return at
      // once and spin the loop.
      if (bridge != nullptr && !bridge->to_line().empty()) p[2].events |= POLLOUT;
    }
    if (bridge != nullptr) {
      p[3].fd = bridge->client();
      if (bridge->to_line().size() < kBacklog) p[3].events |= POLLIN;
      if (!bridge->to_client().empty()) p[3].events |= POLLOUT;
    }
    if (poll(p, 4, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Readiness is enough to stop, so the byte is left unread.
    if (p[0].revents != 0) return;
    if ((p[1].revents & POLLIN) != 0) {
      const int client = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (client >= 0) {
        const int on = 1;
        setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        // Replacing the bridge closes the previous client and drops what was queued in either
        // direction.
        bridge = std::make_unique<Bridge>(this, client);
        connections_.fetch_add(1);
        // The poll results still describe the previous client, so they must not be applied to the
        // new one.
        continue;
      }
    }
    if ((p[2].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      const ssize_t n = read(line_fd_, buffer, sizeof buffer);
      if (n > 0 && bridge != nullptr) bridge->FromLine(buffer, static_cast<size_t>(n));
      // The device is gone: its terminal reports a hang-up for good.
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) line_open = false;
    }
    if (bridge == nullptr) continue;
    if ((p[3].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      const ssize_t n = recv(bridge->client(), buffer, sizeof buffer, MSG_DONTWAIT);
      if (n > 0) {
        bridge->FromClient(buffer, static_cast<size_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        // The code below uses the bridge, so the pass has to end here.
        bridge.reset();
        continue;
      }
    }
    std::vector<uint8_t>& to_line = bridge->to_line();
    // Tried without looking at POLLOUT, so bytes received in this pass leave at once. A full
    // terminal refuses them and they stay queued.
    if (line_open && !to_line.empty()) {
      const ssize_t n = write(line_fd_, to_line.data(), to_line.size());
      if (n > 0) to_line.erase(to_line.begin(), to_line.begin() + n);
    }
    std::vector<uint8_t>& to_client = bridge->to_client();
    if (!to_client.empty()) {
      // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
      // could end the process.
      const ssize_t n =
          send(bridge->client(), to_client.data(), to_client.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        to_client.erase(to_client.begin(), to_client.begin() + n);
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        // The to_client reference is dead after this, so nothing may use it later in the pass.
        bridge.reset();
      }
    }
  }
}

}  // namespace mirdaflux::sim
