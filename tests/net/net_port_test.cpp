// The data path of network ports without a server: the receive and send of
// a Telnet port over a socket pair whose other end plays the server, and
// how a socket's kind is told from the configuration.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "posix/net.h"
#include "shared/layout.h"

namespace kestrilon {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint8_t kIac = telnet::kIac;

// The port's end of a socket pair, spoken to as a Telnet port; the test
// writes the server's bytes into the other end.
class TelnetPortTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds), 0);
    port_ = fds[0];
    server_ = fds[1];
  }
  void TearDown() override {
    close(port_);
    if (server_ >= 0) close(server_);
  }

  void Serve(const Bytes& bytes) {
    ASSERT_EQ(write(server_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }

  // What the port sent to the server so far.
  Bytes Sent() {
    Bytes out(256);
    const ssize_t n = read(server_, out.data(), out.size());
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
  }

  bool Receive(size_t count, Bytes* data, uint32_t timeout_ms = 5000) {
    data->assign(count, 0);
    uint32_t got = 0;
    const bool ok = net::Receive(port_, net::Kind::kTelnet, data->data(), count, &got, timeout_ms);
    data->resize(got);
    return ok;
  }

  int port_ = -1;
  int server_ = -1;
};

TEST_F(TelnetPortTest, ReceiveTakesDataAndConsumesCommandsMidStream) {
  // A doubled 255 split across two writes, a notification and an offer of
  // an unknown option (echo) between data bytes.
  Serve({0x02, kIac});
  Serve({kIac, kIac, 250, 44, 107, 0x30, kIac, 240, kIac, 253, 1, 0x03});
  Bytes data;
  ASSERT_TRUE(Receive(3, &data));
  EXPECT_EQ(data, (Bytes{0x02, kIac, 0x03}));
  EXPECT_EQ(Sent(), (Bytes{kIac, 252, 1})) << "the unknown option is refused";
}

TEST_F(TelnetPortTest, ReceiveResyncsAfterEnteringASubnegotiation) {
  // What a discard of waiting input can leave: the rest of a notification
  // whose start was dropped, and then the reply.
  Serve({0x6B, 0x00, kIac, 240, 0x02, 'A', 0x03});
  Bytes data;
  ASSERT_TRUE(Receive(3, &data));
  EXPECT_EQ(data, (Bytes{0x02, 'A', 0x03}));
}

TEST_F(TelnetPortTest, SendDoublesIac) {
  const uint8_t frame[] = {0x01, kIac, 0x02, kIac, kIac};
  ASSERT_TRUE(net::Send(port_, net::Kind::kTelnet, frame, sizeof frame, 5000));
  EXPECT_EQ(Sent(), (Bytes{0x01, kIac, kIac, 0x02, kIac, kIac, kIac, kIac}));
}

TEST_F(TelnetPortTest, ClosedPeerFailsEveryCallAtOnce) {
  Serve({'A'});
  close(server_);
  server_ = -1;
  const uint8_t b = 'B';
  Bytes data;
  for (const net::Kind kind : {net::Kind::kTelnet, net::Kind::kRaw}) {
    // Two bytes wanted, one there: the end of the stream fails the call
    // without waiting for the 60 s timeout, and every call after it too.
    uint8_t buffer[2];
    uint32_t got = 0;
    EXPECT_FALSE(net::Receive(port_, kind, buffer, 2, &got, 60000));
    EXPECT_FALSE(net::Receive(port_, kind, buffer, 1, &got, 60000));
    EXPECT_FALSE(net::Send(port_, kind, &b, 1, 60000));
    EXPECT_FALSE(net::SetState(port_, kind, {9600, 8, 0, 0}));
  }
}

sockaddr_storage Peer(const char* host, uint16_t port) {
  sockaddr_storage s{};
  if (strchr(host, ':') != nullptr) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&s);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    EXPECT_EQ(inet_pton(AF_INET6, host, &in6->sin6_addr), 1);
  } else {
    auto* in = reinterpret_cast<sockaddr_in*>(&s);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    EXPECT_EQ(inet_pton(AF_INET, host, &in->sin_addr), 1);
  }
  return s;
}

TEST(NetKind, ConfigurationNamesThePeersServer) {
  const net::Kind kRaw = net::Kind::kRaw, kTelnet = net::Kind::kTelnet,
                  kUnknown = net::Kind::kUnknown;
  const struct {
    const char* peer;
    std::vector<const char*> configured;
    net::Kind kind;
  } cases[] = {
      {"127.0.0.1", {}, kUnknown},
      {"127.0.0.1", {"tcp://127.0.0.1:4001"}, kRaw},
      {"127.0.0.1", {"rfc2217://127.0.0.1:4001"}, kTelnet},
      {"127.0.0.1", {"rfc2217://127.0.0.1:4002"}, kUnknown},  // another port
      {"127.0.0.1", {"rfc2217://10.0.0.1:4001"}, kUnknown},   // another host
      {"127.0.0.1", {"tcp://10.0.0.1:4001", "rfc2217://127.0.0.1:4001"}, kTelnet},
      // A name is not looked up: its port tells, unless numbers do.
      {"127.0.0.1", {"tcp://plc-7.local:4001"}, kRaw},
      {"127.0.0.1", {"tcp://plc-7.local:4001", "rfc2217://127.0.0.1:4001"}, kTelnet},
      {"127.0.0.1", {"tcp://plc-7.local:4001", "rfc2217://plc-8.local:4001"}, kUnknown},
      {"127.0.0.1", {"tcp://127.0.0.1:4001", "rfc2217://127.0.0.1:4001"}, kUnknown},
      {"127.0.0.1", {"tcp://127.0.0.1:4001", "socket://127.0.0.1:4001"}, kRaw},
      {"::1", {"rfc2217://[::1]:4001"}, kTelnet},
      {"::1", {"rfc2217://127.0.0.1:4001"}, kUnknown},
  };
  for (const auto& c : cases) {
    std::vector<net::Address> configured(c.configured.size());
    std::string names;
    for (size_t i = 0; i < c.configured.size(); ++i) {
      ASSERT_EQ(net::ParseAddress(c.configured[i], &configured[i]), net::Parsed::kValid);
      names += std::string(" ") + c.configured[i];
    }
    const sockaddr_storage peer = Peer(c.peer, 4001);
    const socklen_t size = peer.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    EXPECT_EQ(net::KindFromConfiguration(reinterpret_cast<const sockaddr*>(&peer), size,
                                         configured.data(), configured.size()),
              c.kind)
        << c.peer << " with" << names;
  }
}

// A listener on the loopback address, and connections to it made as any
// program makes them, not by the port's open.
class NetClassifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener_, 0);
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof in;
    ASSERT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&in), sizeof in), 0);
    ASSERT_EQ(listen(listener_, 8), 0);
    ASSERT_EQ(getsockname(listener_, reinterpret_cast<sockaddr*>(&in), &size), 0);
    port_ = ntohs(in.sin_port);
  }
  void TearDown() override {
    for (int fd : fds_) close(fd);
    close(listener_);
    for (int n = 1; n <= mirdaflux::layout::kPortCount; ++n)
      unsetenv(("KESTRILON_PORT" + std::to_string(n)).c_str());
  }

  int Connect() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    in.sin_port = htons(port_);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&in), sizeof in), 0);
    fds_.push_back(fd);
    return fd;
  }

  std::string Url(const char* scheme) const {
    return std::string(scheme) + "127.0.0.1:" + std::to_string(port_);
  }

  int listener_ = -1;
  uint16_t port_ = 0;
  std::vector<int> fds_;
};

TEST_F(NetClassifyTest, ASocketIsWhatTheConfigurationSaysOfItsServer) {
  const int fd = Connect();
  EXPECT_EQ(net::Classify(fd), net::Kind::kUnknown) << "nothing configured names it";
  setenv("KESTRILON_PORT7", Url("rfc2217://").c_str(), 1);
  EXPECT_EQ(net::Classify(fd), net::Kind::kTelnet);
  // A copy of the descriptor is the same socket.
  const int copy = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  fds_.push_back(copy);
  EXPECT_EQ(net::Classify(copy), net::Kind::kTelnet);

  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  fds_.insert(fds_.end(), {pair[0], pair[1]});
  EXPECT_EQ(net::Classify(pair[0]), net::Kind::kUnknown);
  const int file = open("/dev/null", O_RDWR | O_CLOEXEC);
  fds_.push_back(file);
  EXPECT_EQ(net::Classify(file), net::Kind::kDevice);
}

// The port's own open knows what it connected to, whatever the
// configuration says later; and what was learnt about a socket stays with
// that socket, not with its descriptor's number.
TEST_F(NetClassifyTest, AnOpenedSocketIsKnownFromItsOpening) {
  net::Address address;
  ASSERT_EQ(net::ParseAddress(Url("tcp://").c_str(), &address), net::Parsed::kValid);
  const int fd = net::Open(address, {9600, 8, 0, 0}, 1000);
  ASSERT_GT(fd, 2);
  EXPECT_EQ(net::Classify(fd), net::Kind::kRaw);
  setenv("KESTRILON_PORT1", Url("rfc2217://").c_str(), 1);
  EXPECT_EQ(net::Classify(fd), net::Kind::kRaw);
  unsetenv("KESTRILON_PORT1");
  close(fd);

  // A new socket under the same number.
  const int again = Connect();
  if (again != fd) {
    ASSERT_EQ(dup2(again, fd), fd);
    fds_.push_back(fd);
  }
  EXPECT_EQ(net::Classify(fd), net::Kind::kUnknown);
}

}  // namespace
}  // namespace kestrilon
