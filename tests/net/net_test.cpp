// Ports on serial device servers, end to end: agent processes that load the
// library reach the simulator on a pseudo-terminal through a real ser2net,
// and through the simulator's own listener, raw and with Telnet.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "ser2net.h"
#include "sim/listener.h"
#include "sim/profile.h"
#include "support/pty_device.h"
#include "support/test_namespace.h"

namespace mirdaflux::test {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A call on a lost connection must end long before its timeout: within a
// few of the library's 100 ms pauses between attempts, with room for load.
constexpr milliseconds kLostBound{5000};
constexpr char kPortTimeoutMs[] = "20000";

enum class Server { kSer2netRaw, kSer2netTelnet, kSimRaw, kSimTelnet };

std::string ServerName(const ::testing::TestParamInfo<Server>& info) {
  switch (info.param) {
    case Server::kSer2netRaw:
      return "Ser2netRaw";
    case Server::kSer2netTelnet:
      return "Ser2netTelnet";
    case Server::kSimRaw:
      return "ListenerRaw";
    case Server::kSimTelnet:
      return "ListenerTelnet";
  }
  return "";
}

// Requests with header "99" are never answered, so that a test can stop
// the server in the middle of a transaction; all others are echoed.
sim::Responder SilentOn99() {
  sim::Profile profile;
  std::string error;
  EXPECT_TRUE(sim::ParseProfile("rule 99 * silence\n", &profile, &error)) << error;
  return sim::MakeProfileResponder(std::move(profile));
}

// A transaction through the port answers as the echoing device does.
bool Works(Agent& agent, const std::string& h) {
  return agent.Call("sr " + h + " 3031 3830 c0ffee 3") == "0 C0FFEE";
}

class NetTest : public AgentTest, public ::testing::WithParamInterface<Server> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(device_.ok()) << device_.error();
    ASSERT_TRUE(StartServer());
  }

  bool Telnet() const {
    return GetParam() == Server::kSer2netTelnet || GetParam() == Server::kSimTelnet;
  }
  bool Ser2netServes() const {
    return GetParam() == Server::kSer2netRaw || GetParam() == Server::kSer2netTelnet;
  }

  // Starts the server; a restart keeps the address.
  bool StartServer() {
    std::string error;
    if (Ser2netServes()) {
      if (!ser2net_.Start(device_.path(), &error)) {
        ADD_FAILURE() << error;
        return false;
      }
      url_ = Telnet() ? ser2net_.TelnetUrl() : ser2net_.RawUrl();
      return true;
    }
    listener_ = std::make_unique<sim::Listener>();
    const std::string address =
        "127.0.0.1:" + std::to_string(listener_port_ == 0 ? 0 : listener_port_);
    if (!listener_->Start(address, Telnet(), device_.path(), &error)) {
      ADD_FAILURE() << error;
      return false;
    }
    listener_port_ = listener_->port();
    url_ = listener_->Url();
    return true;
  }

  void StopServer() {
    if (Ser2netServes()) {
      ser2net_.Stop();
    } else {
      listener_->Stop();
    }
  }

  Agent& Start(AgentOptions options = AgentOptions()) {
    options.env.push_back("KESTRILON_PORT2=" + url_);
    Agent& agent = Spawn(std::move(options));
    EXPECT_TRUE(agent.ok()) << agent.error();
    return agent;
  }

  static std::string Open(Agent& agent, const std::string& settings = "9600 8 0 0 5000") {
    const std::vector<std::string> w = Words(agent.Call("open 2 " + settings));
    return w.size() == 2 && w[0] == "0" ? w[1] : "";
  }

  termios LineSettings() {
    termios t{};
    const int fd = open(device_.path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    EXPECT_EQ(tcgetattr(fd, &t), 0);
    close(fd);
    return t;
  }

  PtyDevice device_{SilentOn99()};
  Ser2net ser2net_;
  std::unique_ptr<sim::Listener> listener_;
  uint16_t listener_port_ = 0;
  std::string url_;
};

TEST_P(NetTest, FourProcessesShareOneConnection) {
  std::vector<Agent*> agents;
  std::vector<std::string> handles;
  for (int i = 0; i < 4; ++i) {
    agents.push_back(&Start());
    handles.push_back(Open(*agents.back()));
    ASSERT_FALSE(handles.back().empty()) << "agent " << i;
  }
  // Each its own data, 0xFF among it, and a reply length of its own.
  const char* data[] = {"41", "FF4242", "43FF43FF", "FFFFFFFFFF"};
  const char* lengths[] = {"1", "3", "4", "5"};
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(agents[i]->Call("bg 1 loop-sr " + handles[i] + " 3031 3830 " + data[i] + " " +
                              lengths[i] + " 100 " + data[i]),
              "OK");
  }
  for (int i = 0; i < 4; ++i) EXPECT_EQ(agents[i]->Call("fg 1"), "0:100 mismatch:0") << i;
  const sim::Counters c = device_.Counters();
  EXPECT_EQ(c.requests, 400u);
  EXPECT_EQ(c.bad_checksums + c.malformed + c.interleaved + c.eots, 0u);
  if (!Ser2netServes()) {
    EXPECT_EQ(listener_->Connections(), 1u);
  }
}

TEST_P(NetTest, ByteFFCrossesBothWaysAsOneByte) {
  Agent& agent = Start();
  const std::string h = Open(agent);
  ASSERT_FALSE(h.empty());
  EXPECT_EQ(agent.Call("sr " + h + " 3031 3830 FF41FFFF 4"), "0 FF41FFFF");
  const std::vector<uint8_t> in = device_.ReceivedBytes(), out = device_.SentBytes();
  EXPECT_EQ(std::count(in.begin(), in.end(), 0xFF), 3) << "the device got every 255 once";
  EXPECT_EQ(std::count(out.begin(), out.end(), 0xFF), 3);
  // Unframed too: a lone 255 each way.
  EXPECT_EQ(agent.Call("send " + h + " FF"), "0");
  ASSERT_TRUE(device_.WaitForBytes(in.size() + 1));
  EXPECT_EQ(device_.ReceivedBytes().back(), 0xFF);
  device_.Inject({0xFF});
  EXPECT_EQ(agent.Call("recv " + h + " 1"), "0 1 FF");
}

TEST_P(NetTest, SettingsReachTheLineOverTelnet) {
  const termios initial = LineSettings();
  Agent& a = Start();
  const std::string ha = Open(a, "19200 7 0 2 5000");
  ASSERT_FALSE(ha.empty());
  if (!Telnet()) {
    // A raw line keeps the settings its server gave it when it opened the
    // line (ser2net's are 9600n81 here), which the transaction waits for.
    EXPECT_TRUE(Works(a, ha));
    const termios kept = LineSettings();
    EXPECT_EQ(cfgetospeed(&kept), Ser2netServes() ? B9600 : cfgetospeed(&initial));
    EXPECT_EQ(kept.c_cflag & CSTOPB, 0u);
    return;
  }
  // A pseudo-terminal keeps speed and stop bits; data size and parity are
  // seen as asked where the simulator's listener records them.
  termios t = LineSettings();
  EXPECT_EQ(cfgetospeed(&t), B19200);
  EXPECT_NE(t.c_cflag & CSTOPB, 0u);
  if (!Ser2netServes()) {
    const sim::LineRequest r = listener_->Requested();
    EXPECT_EQ(r.baud, 19200u);
    EXPECT_EQ(r.data_size, 7);
    EXPECT_EQ(r.parity, 1);  // none
    EXPECT_EQ(r.stop_size, 2);
  }
  EXPECT_TRUE(Works(a, ha));

  // A joining process sets the line again through its copy of the socket.
  Agent& b = Start();
  const std::string hb = Open(b, "38400 8 2 0 5000");
  ASSERT_FALSE(hb.empty());
  t = LineSettings();
  EXPECT_EQ(cfgetospeed(&t), B38400);
  EXPECT_EQ(t.c_cflag & CSTOPB, 0u);
  if (!Ser2netServes()) {
    const sim::LineRequest r = listener_->Requested();
    EXPECT_EQ(r.data_size, 8);
    EXPECT_EQ(r.parity, 3);  // even
  }
  EXPECT_TRUE(Works(a, ha));
  EXPECT_TRUE(Works(b, hb));
}

TEST_P(NetTest, ATimeoutOfZeroStillConnects) {
  Agent& agent = Start();
  const std::string h = Open(agent, "9600 8 0 0 0");
  ASSERT_FALSE(h.empty());
  EXPECT_EQ(agent.Call("close " + h), "0");
}

// In a process started with 0 to 2 closed the connection is numbered 3 or
// above, so what the program writes to its standard streams stays off the
// line.
TEST_P(NetTest, ConnectionStaysOffTheStandardDescriptors) {
  AgentOptions options;
  options.stdio_closed = true;
  Agent& agent = Start(options);
  const std::string h = Open(agent);
  ASSERT_FALSE(h.empty());
  EXPECT_GE(std::stoi(h), 3);
  EXPECT_EQ(agent.Call("say MARK"), "OK");
  EXPECT_TRUE(Works(agent, h));
  const std::vector<uint8_t> bytes = device_.ReceivedBytes();
  EXPECT_EQ(std::search(bytes.begin(), bytes.end(), std::begin("MARK"), std::end("MARK") - 1),
            bytes.end());
}

// Small requests go out at once (no Nagle delay), and a server that
// vanishes without a word is found by keepalive. Read on a copy of the
// agent's socket.
TEST_P(NetTest, ConnectionSendsAtOnceAndIsKeptAlive) {
  Agent& agent = Start();
  const std::string h = Open(agent);
  ASSERT_FALSE(h.empty());
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, agent.Pid(), 0));
  const int fd =
      pidfd < 0 ? -1 : static_cast<int>(syscall(SYS_pidfd_getfd, pidfd, std::stoi(h), 0));
  if (pidfd >= 0) close(pidfd);
  if (fd < 0) GTEST_SKIP() << "no pidfd_getfd here";
  // Keepalive starts after a short idle time: a quiet line is usual, a dead
  // server should not take many minutes to be found.
  struct Option {
    int level, name, min, max;
  };
  const Option options[] = {{IPPROTO_TCP, TCP_NODELAY, 1, 1},
                            {SOL_SOCKET, SO_KEEPALIVE, 1, 1},
                            {IPPROTO_TCP, TCP_KEEPIDLE, 1, 60}};
  for (const Option& o : options) {
    int value = 0;
    socklen_t size = sizeof value;
    ASSERT_EQ(getsockopt(fd, o.level, o.name, &value, &size), 0) << o.name;
    EXPECT_GE(value, o.min) << o.name;
    EXPECT_LE(value, o.max) << o.name;
  }
  close(fd);
}

// The call in progress when the server goes fails at once, and so does
// every later one while the server is away (a transaction after its try to
// connect again, well short of the port's timeout); once it is back, the
// port works again (see reconnect_test.cpp), and a port that every process
// closed opens anew.
TEST_P(NetTest, LostConnectionFailsAtOnceWhileTheServerIsAway) {
  const std::string settings = std::string("9600 8 0 0 ") + kPortTimeoutMs;
  Agent& a = Start();
  Agent& b = Start();
  const std::string ha = Open(a, settings), hb = Open(b, settings);
  ASSERT_FALSE(ha.empty());
  ASSERT_FALSE(hb.empty());
  ASSERT_TRUE(Works(a, ha));

  // A transaction that waits for a reply that never comes.
  const uint64_t seen = device_.RequestCount();
  ASSERT_EQ(a.Call("bg 1 sr " + ha + " 3939 3030 - 0"), "OK");
  ASSERT_TRUE(device_.WaitForRequests(seen + 1));
  Clock::time_point start = Clock::now();
  StopServer();
  EXPECT_EQ(Words(a.Call("fg 1")).at(0), "-5");
  EXPECT_LT(Clock::now() - start, kLostBound);

  // Every later call on the port fails, in both processes.
  for (Agent* agent : {&a, &b}) {
    const std::string& h = agent == &a ? ha : hb;
    start = Clock::now();
    EXPECT_EQ(Words(agent->Call("sr " + h + " 3031 3830 c0ffee 3")).at(0), "-5");
    EXPECT_EQ(Words(agent->Call("recv " + h + " 1")).at(0), "-5");
    EXPECT_EQ(agent->Call("send " + h + " 41"), "-5");
    EXPECT_LT(Clock::now() - start, kLostBound);
  }

  // The server is back; every process closes the port, and the next open
  // connects anew.
  ASSERT_TRUE(StartServer());
  EXPECT_EQ(a.Call("close " + ha), "0");
  EXPECT_EQ(b.Call("close " + hb), "0");
  const std::string again = Open(a, settings);
  ASSERT_FALSE(again.empty());
  EXPECT_TRUE(Works(a, again));
  const std::string joined = Open(b, settings);
  ASSERT_FALSE(joined.empty());
  EXPECT_TRUE(Works(b, joined));
}

// An address in every form connects: IPv4, IPv6 in brackets, a name (from
// /etc/hosts). A name is looked up within the port's timeout, as the
// connection is made: a name server that does not answer fails the open in
// time instead of holding it.
class NetAddressTest : public AgentTest {};

TEST_F(NetAddressTest, EveryFormConnectsAndALookupEndsInTime) {
  // A device for each listener: a listener reads its terminal even with no
  // client (and drops what it reads), so two on one terminal would take
  // each other's replies.
  PtyDevice device, device_v6;
  ASSERT_TRUE(device.ok()) << device.error();
  ASSERT_TRUE(device_v6.ok()) << device_v6.error();
  sim::Listener v4, v6;
  std::string error;
  ASSERT_TRUE(v4.Start("127.0.0.1:0", true, device.path(), &error)) << error;
  const bool has_v6 = v6.Start("[::1]:0", true, device_v6.path(), &error);
  const std::string port = std::to_string(v4.port());
  struct Case {
    std::string url;
    std::string result;
  };
  const Case cases[] = {
      {v4.Url(), "0"},
      {has_v6 ? v6.Url() : "", "0"},
      {"rfc2217://loopback.here:" + port, "0"},
      {"rfc2217://lookup.stall:" + port, "-2"},
  };
  // Each on a port of its own, so that no case meets what another left.
  int port_number = 1;
  for (const Case& c : cases) {
    const std::string n = std::to_string(++port_number);
    if (c.url.empty()) {
      printf("(not tried: IPv6, %s)\n", error.c_str());
      continue;
    }
    SCOPED_TRACE(c.url);
    AgentOptions options;
    options.env = StallResolverEnv();
    options.env.push_back("KESTRILON_PORT" + n + "=" + c.url);
    Agent& agent = Spawn(options);
    const Clock::time_point start = Clock::now();
    const std::vector<std::string> w = Words(agent.Call("open " + n + " 9600 8 0 0 1000"));
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(8));
    ASSERT_FALSE(w.empty());
    EXPECT_EQ(w[0], c.result);
    if (w[0] == "0") {
      EXPECT_TRUE(Works(agent, w[1]));
    }
    agent.Kill();
  }
}

INSTANTIATE_TEST_SUITE_P(Servers, NetTest,
                         ::testing::Values(Server::kSer2netRaw, Server::kSer2netTelnet,
                                           Server::kSimRaw, Server::kSimTelnet),
                         ServerName);

}  // namespace
}  // namespace mirdaflux::test
