// Several hosts on one line of a serial device server, each host a shared
// state of its own (a MIRDAFLUX_NAMESPACE), serialised by a host lock in a
// real etcd member that the fixture starts on ports of its own. The line is
// Debian's ser2net with several connections at once in front of the
// simulator, run with --strict on a pseudo-terminal: it ends with a failure
// when any frame reached it interleaved or malformed.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "process.h"
#include "ser2net.h"
#include "support/agent.h"
#include "support/test_namespace.h"

namespace mirdaflux::test {
namespace {

int64_t NowMs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1000000;
}

// One etcd member with its own ports and data directory, ended by its pid.
class Etcd {
 public:
  ~Etcd() { Stop(); }
  bool Start(std::string* error) {
    char dir[] = "/tmp/mirdaflux-etcd-XXXXXX";
    if (mkdtemp(dir) == nullptr) {
      *error = "no data directory";
      return false;
    }
    dir_ = dir;
    client_ = FreeLoopbackPort();
    const uint16_t peer = FreeLoopbackPort();
    const std::string c = "http://127.0.0.1:" + std::to_string(client_);
    const std::string p = "http://127.0.0.1:" + std::to_string(peer);
    ChildOptions options;
    options.capture_err = true;
    if (!server_.Start({"etcd", "--name", "t1", "--data-dir", dir_ + "/data",
                        "--listen-client-urls", c, "--advertise-client-urls", c,
                        "--listen-peer-urls", p, "--initial-advertise-peer-urls", p,
                        "--initial-cluster", "t1=" + p, "--log-level", "error"},
                       options)) {
      *error = "etcd did not start: " + server_.error();
      return false;
    }
    for (int i = 0; i < 200; ++i) {
      Child probe;
      ChildOptions quiet;
      if (probe.Start({"etcdctl", "--endpoints", Endpoint(), "--command-timeout=1s",
                       "endpoint", "health"},
                      quiet) &&
          probe.Finish().exit_status == 0) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    *error = "etcd did not become ready";
    return false;
  }
  void Stop() {
    if (server_.pid() > 0) {
      server_.Signal(SIGTERM);
      server_.Finish();
    }
    if (!dir_.empty()) {
      Child rm;
      if (rm.Start({"rm", "-rf", dir_})) rm.Finish();
      dir_.clear();
    }
  }
  // SIGSTOP or SIGCONT: a member that keeps its connections but answers
  // nothing.
  void Pause(bool on) { server_.Signal(on ? SIGSTOP : SIGCONT); }
  std::string Endpoint() const { return "127.0.0.1:" + std::to_string(client_); }

 private:
  Child server_;
  std::string dir_;
  uint16_t client_ = 0;
};

bool Installed(const char* program) {
  Child which;
  return which.Start({"sh", "-c", std::string("command -v ") + program}) &&
         which.Finish().exit_status == 0;
}

class LineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // CI installs them and sets MIRDAFLUX_REQUIRE_ETCD: there a test that
    // cannot run fails.
    if (!Installed("etcd") || Ser2netPath().empty()) {
      if (getenv("MIRDAFLUX_REQUIRE_ETCD") != nullptr) FAIL() << "etcd or ser2net is not installed";
      GTEST_SKIP() << "etcd (etcd-server) or ser2net is not installed";
    }
    std::string error;
    ASSERT_TRUE(etcd_.Start(&error)) << error;
    ChildOptions options;
    options.capture_err = true;
    ASSERT_TRUE(sim_.Start({MIRDAFLUX_SIM_PATH, "--strict", "-q"}, options)) << sim_.error();
    std::string pty;
    ASSERT_TRUE(sim_.ReadLine(&pty));
    ser2net_.set_max_connections(32);
    ASSERT_TRUE(ser2net_.Start(pty, &error)) << error;
  }
  void TearDown() override {
    agents_.clear();
    ser2net_.Stop();
    etcd_.Stop();
  }

  // The simulator's verdict: it ends, and with --strict it fails when a
  // frame was interleaved or malformed.
  void ExpectCleanLine() {
    if (sim_.pid() <= 0) return;
    sim_.Signal(SIGINT);
    const ChildResult r = sim_.Finish();
    EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
  }

  // An agent of `host` with the line's setting; its port 2 opened with
  // `timeout_ms`. Its handle, or "".
  Agent& Host(const TestNamespace& host, std::vector<std::string> env = {}) {
    AgentOptions options;
    options.env = {host.Env(), "KESTRILON_PORT2=" + ser2net_.RawUrl(),
                   "MIRDAFLUX_LINE2=etcd://" + etcd_.Endpoint() + "/line"};
    for (const std::string& entry : env) {
      const std::string name = entry.substr(0, entry.find('=') + 1);
      for (std::string& e : options.env) {
        if (e.rfind(name, 0) == 0) e.clear();
      }
      options.env.push_back(entry);
    }
    options.env.erase(std::remove(options.env.begin(), options.env.end(), ""), options.env.end());
    agents_.push_back(std::make_unique<Agent>(options));
    EXPECT_TRUE(agents_.back()->ok()) << agents_.back()->error();
    return *agents_.back();
  }
  static std::string Open(Agent& agent, uint32_t timeout_ms) {
    const std::vector<std::string> w =
        Words(agent.Call("open 2 9600 8 0 0 " + std::to_string(timeout_ms)));
    return w.size() == 2 && w[0] == "0" ? w[1] : "";
  }
  static uint64_t Field(const std::string& summary, const std::string& name) {
    for (const std::string& w : Words(summary)) {
      if (w.rfind(name + ":", 0) == 0) return strtoull(w.c_str() + name.size() + 1, nullptr, 10);
    }
    return 0;
  }

  Etcd etcd_;
  Child sim_;
  Ser2net ser2net_;
  std::vector<std::unique_ptr<Agent>> agents_;
};

TEST_F(LineTest, ThreeHostsOfFourProcessesTakeFairTurnsOnOneLine) {
  constexpr int kHosts = 3, kProcesses = 4;
  TestNamespace hosts[kHosts];
  std::vector<std::pair<int, Agent*>> polling;
  for (int host = 0; host < kHosts; ++host) {
    for (int i = 0; i < kProcesses; ++i) {
      Agent& agent = Host(hosts[host], {"MIRDAFLUX_LINE_TURN_MS=50"});
      const std::string h = Open(agent, 2000);
      ASSERT_FALSE(h.empty());
      ASSERT_EQ(agent.Call("bg p poll " + h + " h" + std::to_string(host)), "OK");
      polling.push_back({host, &agent});
    }
  }
  std::this_thread::sleep_for(std::chrono::seconds(6));
  uint64_t successes[kHosts] = {}, total = 0;
  for (auto& [host, agent] : polling) agent->Send("stop-polls");
  for (auto& [host, agent] : polling) {
    std::string line;
    ASSERT_TRUE(agent->ReadLine(&line));  // the OK of stop-polls
    const std::string summary = agent->Call("fg p");
    EXPECT_EQ(Field(summary, "mismatch"), 0u) << summary;
    successes[host] += Field(summary, "0");
    total += Field(summary, "0");
  }
  ASSERT_GT(total, 0u);
  for (int host = 0; host < kHosts; ++host) {
    EXPECT_GE(successes[host] * kHosts, total * 8 / 10)
        << "host " << host << ": " << successes[host] << " of " << total;
  }
  ExpectCleanLine();
}

// Every process of the holding host killed in the middle of its exchanges:
// the other host goes on once the lease has run out, the answer that may
// still have been due and the pause have passed, with nobody's data taken
// for its own.
TEST_F(LineTest, HostWhoseProcessesAllDieLosesTheLineWithItsLease) {
  constexpr uint32_t kTimeoutMs = 1000;
  TestNamespace first, second;
  const std::vector<std::string> env = {"MIRDAFLUX_LINE_TTL=2", "MIRDAFLUX_LINE_TURNS=100000",
                                        "MIRDAFLUX_LINE_TURN_MS=100000"};
  std::vector<Agent*> holders;
  for (int i = 0; i < 2; ++i) {
    Agent& agent = Host(first, env);
    const std::string h = Open(agent, kTimeoutMs);
    ASSERT_FALSE(h.empty());
    ASSERT_EQ(agent.Call("bg p poll " + h + " a"), "OK");
    holders.push_back(&agent);
  }
  // The first host has the line, and keeps it while it has work.
  for (int64_t end = NowMs() + 5000; NowMs() < end;) {
    if (Words(holders[0]->Call("polled a 0")).at(1) != "0") break;
  }
  Agent& other = Host(second, env);
  const std::string h = Open(other, kTimeoutMs);
  ASSERT_FALSE(h.empty());
  ASSERT_EQ(other.Call("bg p poll " + h + " b"), "OK");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(Words(other.Call("polled b 0")).at(1), "0") << "the second host had the line";
  const int64_t killed = NowMs();
  for (Agent* agent : holders) agent->Kill();
  int64_t resumed = 0;
  for (int64_t end = killed + 10000; resumed == 0 && NowMs() < end;) {
    const std::vector<std::string> w = Words(other.Call("polled b " + std::to_string(killed)));
    if (w.size() == 3 && w[2] != "-") resumed = strtoll(w[2].c_str(), nullptr, 10);
  }
  ASSERT_NE(resumed, 0) << "the second host never had the line";
  // The lease's time-to-live, etcd's look at expired leases (every 500 ms),
  // the answer due and the pause, and the second host's own exchange.
  EXPECT_LE(resumed - killed, 2000 + 500 + kTimeoutMs + 100 + 500);
  other.Send("stop-polls");
  std::string line;
  ASSERT_TRUE(other.ReadLine(&line));
  const std::string summary = other.Call("fg p");
  EXPECT_EQ(Field(summary, "mismatch"), 0u) << summary;
  ExpectCleanLine();
}

// etcd down at open: the open fails as an open does, within its timeout.
TEST_F(LineTest, OpenFailsWithinItsTimeoutWhenEtcdDoesNotAnswer) {
  TestNamespace host;
  Agent& refused = Host(host, {"MIRDAFLUX_LINE2=etcd://127.0.0.1:" +
                               std::to_string(FreeLoopbackPort()) + "/line"});
  EXPECT_EQ(Words(refused.Call("open 2 9600 8 0 0 1000")).at(0), "-2");
  // A member that takes connections but answers nothing (stopped).
  etcd_.Pause(true);
  Agent& silent = Host(host);
  const int64_t asked = NowMs();
  EXPECT_EQ(Words(silent.Call("open 2 9600 8 0 0 700")).at(0), "-2");
  EXPECT_LE(NowMs() - asked, 700 + 300);
  etcd_.Pause(false);
  Agent& later = Host(host);
  EXPECT_FALSE(Open(later, 2000).empty());
  // A malformed setting is refused as well.
  Agent& bad = Host(host, {"MIRDAFLUX_LINE2=etcd://127.0.0.1:1/a/b"});
  EXPECT_EQ(Words(bad.Call("open 2 9600 8 0 0 1000")).at(0), "-2");
}

}  // namespace
}  // namespace mirdaflux::test
