// The Telnet framing and the socket side of network ports, without a
// network: pure functions over bytes, and the receive and send of a Telnet
// port over a socket pair whose other end plays the server.
#include "posix/telnet.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "posix/net.h"

namespace kestrilon {
namespace {

using Bytes = std::vector<uint8_t>;
using telnet::Command;

constexpr uint8_t kIac = telnet::kIac;

TEST(TelnetEscape, DoublesEveryIacAndStopsBeforeAPairWouldSplit) {
  const struct {
    Bytes in;
    size_t out_size;
    size_t taken;
    Bytes out;
  } cases[] = {
      {{}, 8, 0, {}},
      {{1, 2, 3}, 8, 3, {1, 2, 3}},
      {{kIac}, 8, 1, {kIac, kIac}},
      {{'A', kIac, kIac, 'B'}, 8, 4, {'A', kIac, kIac, kIac, kIac, 'B'}},
      {{'A', kIac}, 2, 1, {'A'}},  // the pair does not fit behind 'A'
      {{kIac, 'B'}, 1, 0, {}},
  };
  for (const auto& c : cases) {
    uint8_t out[8] = {};
    size_t written = 0;
    EXPECT_EQ(telnet::Escape(c.in.data(), c.in.size(), out, c.out_size, &written), c.taken);
    EXPECT_EQ(Bytes(out, out + written), c.out);
  }
}

TEST(TelnetEscape, SubnegotiationFramesAndEscapesItsBody) {
  const uint8_t baud[] = {1, 0, 0, 0x4B, 0};
  uint8_t out[32];
  size_t n = telnet::Subnegotiation(44, baud, sizeof baud, out, sizeof out);
  EXPECT_EQ(Bytes(out, out + n), (Bytes{kIac, 250, 44, 1, 0, 0, 0x4B, 0, kIac, 240}));
  const uint8_t ff[] = {2, kIac};
  n = telnet::Subnegotiation(44, ff, sizeof ff, out, sizeof out);
  EXPECT_EQ(Bytes(out, out + n), (Bytes{kIac, 250, 44, 2, kIac, kIac, kIac, 240}));
  EXPECT_EQ(telnet::Subnegotiation(44, baud, sizeof baud, out, 9), 0u);
}

struct Decoded {
  Bytes data;
  std::vector<std::string> commands;
};

void Collect(void* context, const Command& c) {
  auto* d = static_cast<Decoded*>(context);
  std::string s;
  switch (c.kind) {
    case Command::Kind::kNegotiation:
      s = "neg " + std::to_string(c.verb) + " " + std::to_string(c.option);
      break;
    case Command::Kind::kSubnegotiation:
      s = "sb " + std::to_string(c.option) + ":";
      for (size_t i = 0; i < c.body_size; ++i) s += " " + std::to_string(c.body[i]);
      break;
    case Command::Kind::kOther:
      s = "cmd " + std::to_string(c.verb);
      break;
    case Command::Kind::kStrayEnd:
      s = "stray";
      break;
  }
  d->commands.push_back(s);
}

// Decodes `in` fed in pieces cut at `cuts`.
Decoded Decode(const Bytes& in, const std::vector<size_t>& cuts) {
  telnet::Decoder decoder;
  Decoded d;
  size_t from = 0;
  std::vector<size_t> ends = cuts;
  ends.push_back(in.size());
  for (const size_t end : ends) {
    Bytes data(end - from);
    const size_t n = decoder.Feed(in.data() + from, end - from, data.data(), &Collect, &d);
    d.data.insert(d.data.end(), data.begin(), data.begin() + n);
    from = end;
  }
  EXPECT_TRUE(decoder.AtBoundary());
  return d;
}

TEST(TelnetDecoder, SplitsDataFromCommandsWhereverTheStreamIsCut) {
  const Bytes stream = {'A', kIac, kIac, 'B', kIac, 251, 1,   kIac, 250, 44,  101,  0,
                        0,   kIac, kIac, 0,   kIac, 240, 'C', kIac, 241, 'D', kIac, kIac};
  const Bytes data = {'A', kIac, 'B', 'C', 'D', kIac};
  const std::vector<std::string> commands = {"neg 251 1", "sb 44: 101 0 0 255 0", "cmd 241"};
  for (size_t cut = 0; cut <= stream.size(); ++cut) {
    const Decoded d = Decode(stream, {cut});
    EXPECT_EQ(d.data, data) << "cut at " << cut;
    EXPECT_EQ(d.commands, commands) << "cut at " << cut;
  }
  std::vector<size_t> every;
  for (size_t i = 1; i < stream.size(); ++i) every.push_back(i);
  EXPECT_EQ(Decode(stream, every).data, data);
}

TEST(TelnetDecoder, ResyncsOnAStreamEnteredInsideACommand) {
  // The tail of a notification, then line data.
  Decoded d = Decode({0x6B, 0x00, kIac, 240, 0x02, 'A', 0x03}, {});
  EXPECT_EQ(d.data, (Bytes{0x02, 'A', 0x03}));
  EXPECT_EQ(d.commands, std::vector<std::string>{"stray"});
  // The second half of a doubled 255, then line data.
  d = Decode({kIac, 0x02, 'A', 0x03}, {});
  EXPECT_EQ(d.data, (Bytes{0x02, 'A', 0x03}));
  EXPECT_TRUE(d.commands.empty());
}

TEST(NetAddress, ParsesSchemesHostsAndPorts) {
  const struct {
    const char* text;
    net::Parsed parsed;
    bool telnet;
    const char* host;
    const char* service;
  } cases[] = {
      {"/dev/ttyUSB0", net::Parsed::kNotNetwork, false, "", ""},
      {"127.0.0.1:27101", net::Parsed::kNotNetwork, false, "", ""},
      {"tcp://127.0.0.1:27101", net::Parsed::kValid, false, "127.0.0.1", "27101"},
      {"socket://plc-7.local:4001", net::Parsed::kValid, false, "plc-7.local", "4001"},
      {"rfc2217://[::1]:2217", net::Parsed::kValid, true, "::1", "2217"},
      {"rfc2217://[fe80::1%eth0]:1", net::Parsed::kValid, true, "fe80::1%eth0", "1"},
      {"tcp://host:65535", net::Parsed::kValid, false, "host", "65535"},
      {"tcp://host:007", net::Parsed::kValid, false, "host", "7"},
      {"tcp://host", net::Parsed::kInvalid, false, "", ""},
      {"tcp://host:", net::Parsed::kInvalid, false, "", ""},
      {"tcp://:80", net::Parsed::kInvalid, false, "", ""},
      {"tcp://host:0", net::Parsed::kInvalid, false, "", ""},
      {"tcp://host:65536", net::Parsed::kInvalid, false, "", ""},
      {"tcp://host:80x", net::Parsed::kInvalid, false, "", ""},
      {"rfc2217://host:80?logging=debug", net::Parsed::kInvalid, false, "", ""},
      {"tcp://::1:80", net::Parsed::kInvalid, false, "", ""},
      {"tcp://[::1]80", net::Parsed::kInvalid, false, "", ""},
      {"tcp://[::1:80", net::Parsed::kInvalid, false, "", ""},
      {"tcp://user@host:80", net::Parsed::kInvalid, false, "", ""},
      {"tcp://a/b:80", net::Parsed::kInvalid, false, "", ""},
  };
  for (const auto& c : cases) {
    net::Address a;
    ASSERT_EQ(net::ParseAddress(c.text, &a), c.parsed) << c.text;
    if (c.parsed != net::Parsed::kValid) continue;
    EXPECT_EQ(a.telnet, c.telnet) << c.text;
    EXPECT_STREQ(a.host, c.host) << c.text;
    EXPECT_STREQ(a.service, c.service) << c.text;
  }
  std::string long_host = "tcp://" + std::string(300, 'h') + ":80";
  net::Address a;
  EXPECT_EQ(net::ParseAddress(long_host.c_str(), &a), net::Parsed::kInvalid);
}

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

}  // namespace
}  // namespace kestrilon
