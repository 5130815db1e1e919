// A port on a serial device server across the server's restart: the next
// call makes the connection again, every process that shares the port moves
// over to it without closing its port, and no reply crosses from before the
// loss. Against Debian's ser2net, started, killed and stopped here, raw and
// Telnet; a listener of the test's own counts the attempts of a port whose
// server stays away.
#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "process.h"
#include "ser2net.h"
#include "sim/profile.h"
#include "support/pty_device.h"
#include "support/test_namespace.h"

namespace mirdaflux::test {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The ports' timeout here.
constexpr uint32_t kTimeoutMs = 1000;
// Every process has good replies again within this long of the server
// listening again: the longest step of the back-off (3.2 s), the port's
// timeout and the 100 ms pause (the answer to a request sent before the loss
// may still come until then), and room for a loaded machine.
constexpr int64_t kRecoveryBoundMs = 5000;
// The back-off: the first attempt 100 ms after the loss, the wait doubled
// after each that fails, up to 3.2 s.
constexpr int64_t kFirstRetryMs = 100;
constexpr int64_t kLongestRetryMs = 3200;
// How long a test waits for something that should come much sooner.
constexpr milliseconds kEventBound{20000};
// How often a wait for another process's progress looks.
constexpr milliseconds kLookEvery{10};

// CLOCK_MONOTONIC in ms, as the agents report their times.
int64_t NowMs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1000000;
}

int64_t MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
}

// A server that takes every connection and drops it at once with a reset,
// as ser2net does when the line behind it cannot be opened; it notes when
// each came.
class DroppingServer {
 public:
  explicit DroppingServer(uint16_t port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    in.sin_port = htons(port);
    ok_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&in), sizeof in) == 0 &&
          listen(fd_, 16) == 0;
    if (ok_) thread_ = std::thread([this] { Run(); });
  }
  ~DroppingServer() { Stop(); }

  bool ok() const { return ok_; }

  void Stop() {
    if (fd_ < 0) return;
    shutdown(fd_, SHUT_RDWR);  // ends the accept
    if (thread_.joinable()) thread_.join();
    close(fd_);
    fd_ = -1;
  }

  std::vector<int64_t> Accepts() {
    std::lock_guard<std::mutex> lock(mutex_);
    return accepts_;
  }

 private:
  void Run() {
    for (;;) {
      const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0 && errno == EINTR) continue;
      if (c < 0) return;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        accepts_.push_back(NowMs());
      }
      const linger reset = {1, 0};
      setsockopt(c, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      close(c);
    }
  }

  int fd_ = -1;
  bool ok_ = false;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<int64_t> accepts_;
};

class ReconnectTest : public AgentTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(device_.ok()) << device_.error();
    std::string error;
    ASSERT_TRUE(ser2net_.Start(device_.path(), &error)) << error;
  }

  std::string Url() const { return telnet_ ? ser2net_.TelnetUrl() : ser2net_.RawUrl(); }

  Agent& Start() {
    AgentOptions options;
    options.env.push_back("KESTRILON_PORT2=" + Url());
    Agent& agent = Spawn(std::move(options));
    EXPECT_TRUE(agent.ok()) << agent.error();
    return agent;
  }

  static std::string Open(Agent& agent) {
    const std::vector<std::string> w =
        Words(agent.Call("open 2 9600 8 0 0 " + std::to_string(kTimeoutMs)));
    return w.size() == 2 && w[0] == "0" ? w[1] : "";
  }

  // A transaction through the port, answered as the echoing device does.
  static bool Works(Agent& agent, const std::string& h) {
    return agent.Call("sr " + h + " 3031 3830 c0ffee 3") == "0 C0FFEE";
  }

  // Ends the server, killed or stopped, and starts it again on the same
  // ports; the time at which it listens again.
  int64_t Restart(bool kill) {
    if (kill) {
      ser2net_.Kill();
    } else {
      ser2net_.Stop();
    }
    std::string error;
    EXPECT_TRUE(ser2net_.Start(device_.path(), &error)) << error;
    return NowMs();
  }

  // The answer to "polled TAG SINCE": the count of successes, and the end of
  // the first success at or after `since` (-1 for none yet).
  static std::pair<int64_t, int64_t> Polled(Agent& agent, const std::string& tag, int64_t since) {
    const std::vector<std::string> w =
        Words(agent.Call("polled " + tag + " " + std::to_string(since)));
    if (w.size() != 3 || w[0] != "OK") return {-1, -1};
    return {std::stoll(w[1]), w[2] == "-" ? -1 : std::stoll(w[2])};
  }

  // What `mirdaflux status` says of the port's connection.
  std::string ConnectionLine() {
    const ChildResult r = RunChild({MIRDAFLUX_CLIENT_PATH, "status"}, {ns_.Env()});
    const size_t at = r.out.find("  connection ");
    return at == std::string::npos ? r.out : r.out.substr(at + 2, r.out.find('\n', at) - at - 2);
  }

  bool telnet_ = false;
  PtyDevice device_;
  Ser2net ser2net_;
};

// (Telnet, killed, processes)
class RestartTest : public ReconnectTest,
                    public ::testing::WithParamInterface<std::tuple<bool, bool, int>> {};

std::string RestartName(const ::testing::TestParamInfo<std::tuple<bool, bool, int>>& info) {
  return std::string(std::get<0>(info.param) ? "Telnet" : "Raw") +
         (std::get<1>(info.param) ? "Killed" : "Stopped") + std::to_string(std::get<2>(info.param));
}

TEST_P(RestartTest, EveryProcessGetsGoodRepliesAgainWithoutClosingItsPort) {
  bool kill;
  int processes;
  std::tie(telnet_, kill, processes) = GetParam();
  std::vector<Agent*> agents;
  std::vector<std::string> handles;
  for (int i = 0; i < processes; ++i) {
    agents.push_back(&Start());
    handles.push_back(Open(*agents.back()));
    ASSERT_FALSE(handles.back().empty()) << "agent " << i;
  }
  // Each polls with data of its own, so a reply to any other request (one
  // from before the loss, say) is a mismatch.
  for (int i = 0; i < processes; ++i) {
    ASSERT_EQ(agents[i]->Call("bg 1 poll " + handles[i] + " p" + std::to_string(i)), "OK");
  }
  for (int i = 0; i < processes; ++i) {
    const Clock::time_point start = Clock::now();
    while (Polled(*agents[i], "p" + std::to_string(i), 0).first < 3) {
      ASSERT_LT(Clock::now() - start, kEventBound) << "agent " << i << " made no progress";
      std::this_thread::sleep_for(kLookEvery);
    }
  }

  const int64_t listening = Restart(kill);
  int64_t slowest = 0;
  for (int i = 0; i < processes; ++i) {
    int64_t first = -1;
    const Clock::time_point start = Clock::now();
    while ((first = Polled(*agents[i], "p" + std::to_string(i), listening).second) < 0) {
      ASSERT_LT(Clock::now() - start, kEventBound) << "agent " << i << " never recovered";
      std::this_thread::sleep_for(kLookEvery);
    }
    EXPECT_LE(first - listening, kRecoveryBoundMs) << "agent " << i;
    slowest = std::max(slowest, first - listening);
  }
  printf("(every process had good replies again %lld ms after the server listened again)\n",
         static_cast<long long>(slowest));
  for (int i = 0; i < processes; ++i) EXPECT_EQ(agents[i]->Call("stop-polls"), "OK");
  for (int i = 0; i < processes; ++i) {
    const std::string summary = agents[i]->Call("fg 1");
    EXPECT_NE(summary.find("mismatch:0"), std::string::npos) << "agent " << i << ": " << summary;
    EXPECT_NE((" " + summary).find(" 0:"), std::string::npos) << "agent " << i << ": " << summary;
    printf("(agent %d: %s)\n", i, summary.c_str());
    EXPECT_TRUE(Works(*agents[i], handles[i])) << "agent " << i << " on its own handle";
  }
  EXPECT_EQ(device_.Counters().interleaved, 0u);
  EXPECT_NE(ConnectionLine().find("connection 2, made again 1 time"), std::string::npos)
      << ConnectionLine();
}

INSTANTIATE_TEST_SUITE_P(Servers, RestartTest,
                         ::testing::Combine(::testing::Bool(), ::testing::Bool(),
                                            ::testing::Values(2, 4)),
                         RestartName);

class ReconnectKindTest : public ReconnectTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    telnet_ = GetParam();
    ReconnectTest::SetUp();
  }
};

std::string KindName(const ::testing::TestParamInfo<bool>& info) {
  return info.param ? "Telnet" : "Raw";
}

// A server that stays away is asked again after 100 ms, then after twice the
// wait each time (up to 3.2 s), however often the process calls; every call
// gives -5 and ends within about its timeout.
TEST_P(ReconnectKindTest, AServerThatStaysAwayIsAskedLessAndLessOften) {
  Agent& agent = Start();
  const std::string h = Open(agent);
  ASSERT_FALSE(h.empty());
  ASSERT_TRUE(Works(agent, h));
  const uint16_t port = telnet_ ? ser2net_.telnet_port() : ser2net_.raw_port();
  ser2net_.Stop();
  DroppingServer server(port);
  ASSERT_TRUE(server.ok());

  // A connection the server drops is lost as soon as it is made, so it
  // counts as an attempt that failed. A call that made one clears the line
  // first (the answer to a request before the loss may come until the
  // port's timeout), so it may take up to twice the timeout and the pause.
  const Clock::time_point start = Clock::now();
  while (server.Accepts().size() < 5) {
    ASSERT_LT(Clock::now() - start, kEventBound) << server.Accepts().size() << " attempts";
    const Clock::time_point call = Clock::now();
    EXPECT_EQ(Words(agent.Call("sr " + h + " 3031 3830 c0ffee 3")).at(0), "-5");
    EXPECT_LE(MsSince(call), 2 * kTimeoutMs + 600);
  }
  server.Stop();
  const std::vector<int64_t> accepts = server.Accepts();
  for (size_t i = 1; i < accepts.size(); ++i) {
    const int64_t wait = std::min(kFirstRetryMs << i, kLongestRetryMs);
    // The server notes an accept when its thread gets to it, which a loaded
    // machine may put off for a while after the connect.
    EXPECT_GE(accepts[i] - accepts[i - 1], wait * 3 / 4) << "attempt " << i + 1;
  }
  // Nothing listens now: the back-off is at its longest step, and a call
  // whose timeout ends before the next attempt is due ends then, with -5.
  for (int i = 0; i < 2; ++i) {
    const Clock::time_point call = Clock::now();
    EXPECT_EQ(Words(agent.Call("sr " + h + " 3031 3830 c0ffee 3")).at(0), "-5");
    EXPECT_LE(MsSince(call), kTimeoutMs + 600);
  }
  std::string gaps;
  for (size_t i = 1; i < accepts.size(); ++i)
    gaps += " " + std::to_string(accepts[i] - accepts[i - 1]);
  printf("(attempts ms apart:%s)\n", gaps.c_str());
}

// A process that opens the port while its connection is lost makes it
// again itself when the server is back (and gives -2 while it is not);
// those that had the port open move over to that connection, and one that
// joins afterwards joins it.
TEST_P(ReconnectKindTest, AProcessThatJoinsDuringTheOutageConnectsAgain) {
  Agent& a = Start();
  const std::string ha = Open(a);
  ASSERT_FALSE(ha.empty());
  ASSERT_TRUE(Works(a, ha));
  ser2net_.Kill();

  Agent& b = Start();
  Clock::time_point start = Clock::now();
  EXPECT_EQ(Words(b.Call("open 2 9600 8 0 0 " + std::to_string(kTimeoutMs))).at(0), "-2");
  // The least a connection is given is 1 s, whatever the timeout.
  EXPECT_LE(MsSince(start), kTimeoutMs + 1600);

  std::string error;
  ASSERT_TRUE(ser2net_.Start(device_.path(), &error)) << error;
  Agent& c = Start();
  start = Clock::now();
  const std::string hc = Open(c);
  ASSERT_FALSE(hc.empty());
  EXPECT_LE(MsSince(start), 2 * kTimeoutMs + 600);
  EXPECT_TRUE(Works(c, hc));
  EXPECT_TRUE(Works(a, ha)) << "moved over to the connection the joining process made";
  const std::string hb = Open(b);
  ASSERT_FALSE(hb.empty());
  EXPECT_TRUE(Works(b, hb));
  EXPECT_TRUE(Works(a, ha));
  EXPECT_NE(ConnectionLine().find("connection 2, made again 1 time"), std::string::npos)
      << ConnectionLine();
}

// The process that made the connection again closes its port before the
// others moved over to it: the next of them makes it again once more. And a
// process that opens and closes the port over and over across a restart,
// while another polls, leaves the poll its own replies.
TEST_P(ReconnectKindTest, AReconnectRacingACloseInAnotherProcess) {
  Agent& a = Start();
  Agent& b = Start();
  std::string ha = Open(a);
  const std::string hb = Open(b);
  ASSERT_FALSE(ha.empty());
  ASSERT_FALSE(hb.empty());
  Restart(true);
  EXPECT_TRUE(Works(a, ha));
  EXPECT_EQ(a.Call("close " + ha), "0");
  EXPECT_TRUE(Works(b, hb)) << "the connection a made is gone with a";
  EXPECT_NE(ConnectionLine().find("connection 3, made again 2 times"), std::string::npos)
      << ConnectionLine();

  ASSERT_EQ(b.Call("bg 1 poll " + hb + " b"), "OK");
  for (int i = 0; i < 20; ++i) {
    if (i == 10) Restart(true);
    const std::vector<std::string> w =
        Words(a.Call("open 2 9600 8 0 0 " + std::to_string(kTimeoutMs)));
    ASSERT_FALSE(w.empty());
    if (w[0] == "-2") continue;  // while the server is away
    ASSERT_EQ(w.size(), 2u) << w[0];
    ASSERT_EQ(w[0], "0");
    EXPECT_EQ(a.Call("close " + w[1]), "0");
  }
  const int64_t now = NowMs();
  const Clock::time_point start = Clock::now();
  while (Polled(b, "b", now).second < 0) {
    ASSERT_LT(Clock::now() - start, kEventBound) << "the poll never recovered";
    std::this_thread::sleep_for(kLookEvery);
  }
  EXPECT_EQ(b.Call("stop-polls"), "OK");
  const std::string summary = b.Call("fg 1");
  EXPECT_NE(summary.find("mismatch:0"), std::string::npos) << summary;
  ha = Open(a);
  ASSERT_FALSE(ha.empty());
  EXPECT_TRUE(Works(a, ha));
  EXPECT_TRUE(Works(b, hb));
}

// The device answers a request that reached it before the loss after the
// new connection is made: that answer is dropped, not taken for the reply
// to the next request, which comes later than it.
TEST_P(ReconnectKindTest, AnAnswerToARequestFromBeforeTheLossIsNotTakenForAReply) {
  sim::Profile profile;
  std::string error;
  ASSERT_TRUE(sim::ParseProfile("rule 77 * delay=600\nrule 78 * delay=1000\n", &profile, &error))
      << error;
  device_.SetResponder(sim::MakeProfileResponder(std::move(profile)));
  Agent& agent = Start();
  const std::vector<std::string> w = Words(agent.Call("open 2 9600 8 0 0 1500"));
  ASSERT_EQ(w.size(), 2u);
  const std::string h = w[1];
  const uint64_t seen = device_.RequestCount();
  ASSERT_EQ(agent.Call("bg 1 sr " + h + " 3737 3030 414141 3"), "OK");
  ASSERT_TRUE(device_.WaitForRequests(seen + 1));
  Restart(true);
  EXPECT_EQ(Words(agent.Call("fg 1")).at(0), "-5");
  // The line stays quiet until the first request's answer can no longer
  // come: a call whose timeout ends before that gives -5, and sends nothing.
  const std::string next = agent.Call("sr " + h + " 3738 3030 424242 3");
  if (next != "0 424242") {
    EXPECT_EQ(Words(next).at(0), "-5") << next;
    EXPECT_EQ(agent.Call("sr " + h + " 3738 3030 424242 3"), "0 424242");
  }
}

// The client's poll goes on across a restart and counts it in its summary.
TEST_P(ReconnectKindTest, TheClientsPollGoesOnAcrossARestart) {
  Child client;
  ASSERT_TRUE(client.Start({MIRDAFLUX_CLIENT_PATH, "tx", "-p", "2", "-c", "0", "-i", "20", "-q",
                            "-t", std::to_string(kTimeoutMs), "-n", "3", "01", "80", "abc"},
                           {{ns_.Env(), "KESTRILON_PORT2=" + Url()}}));
  ASSERT_TRUE(device_.WaitForRequests(3));
  Restart(true);
  const uint64_t after = device_.RequestCount();
  ASSERT_TRUE(device_.WaitForRequests(after + 3, kEventBound)) << "the poll did not go on";
  client.Signal(SIGINT);
  const ChildResult r = client.Finish();
  EXPECT_NE(r.out.find("connection made again 1 time\n"), std::string::npos) << r.out << r.err;
  EXPECT_NE(r.out.find(" ok, "), std::string::npos) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Servers, ReconnectKindTest, ::testing::Bool(), KindName);

}  // namespace
}  // namespace mirdaflux::test
