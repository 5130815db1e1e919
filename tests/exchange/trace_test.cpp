// The trace of exchanges that MIRDAFLUX_TRACE turns on, seen in the file
// that agent processes append it to.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "mirdaflux.h"
#include "sim/profile.h"
#include "sim/reply.h"
#include "support/pty_device.h"
#include "support/test_namespace.h"

namespace mirdaflux::test {
namespace {

using sim::Action;
using sim::Request;

// One line of the trace, taken apart.
struct TraceLine {
  std::string pid;
  std::string port;  // empty when the line names none
  std::string rest;  // from the function's name on
};

// Every line starts with the time in UTC to the microsecond and the pid.
const std::regex kLine(
    "mirdaflux [0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6}Z pid ([0-9]+)"
    "(?: port ([0-9]+))? (.*)");

class TraceTest : public AgentTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(device_.ok()) << device_.error();
    std::string dir = testing::TempDir();
    if (dir.empty() || dir.back() != '/') dir += '/';
    path_ = dir + "trace-" + std::to_string(getpid()) + "-" +
            testing::UnitTest::GetInstance()->current_test_info()->name();
    unlink(path_.c_str());
  }
  void TearDown() override { unlink(path_.c_str()); }

  // An agent tracing to `destination` (the test's file by default) with
  // port 1 open on the device; its handle goes to `*h`.
  Agent& StartOpen(std::string* h, uint32_t timeout_ms = 300, AgentOptions options = AgentOptions(),
                   const std::string& destination = "") {
    options.env.push_back(device_.PortEnv(1));
    options.env.push_back("MIRDAFLUX_TRACE=" + (destination.empty() ? path_ : destination));
    Agent& agent = Spawn(std::move(options));
    const std::vector<std::string> w =
        Words(agent.Call("open 1 9600 8 0 0 " + std::to_string(timeout_ms)));
    EXPECT_EQ(w.size(), 2u);
    EXPECT_EQ(w.at(0), "0");
    *h = w.size() == 2 ? w[1] : "0";
    return agent;
  }

  // The trace's lines; every one must be whole and well formed.
  std::vector<TraceLine> Lines() const {
    std::ifstream in(path_);
    std::vector<TraceLine> lines;
    for (std::string line; std::getline(in, line);) {
      std::smatch m;
      if (!std::regex_match(line, m, kLine)) {
        ADD_FAILURE() << "not a trace line: " << line;
        continue;
      }
      lines.push_back({m[1], m[2], m[3]});
    }
    return lines;
  }

  // The lines of process `pid` about port 1, from the function's name on.
  std::vector<std::string> Of(const Agent& agent) const {
    std::vector<std::string> rests;
    for (const TraceLine& l : Lines()) {
      if (l.pid == std::to_string(agent.Pid()) && l.port == "1") rests.push_back(l.rest);
    }
    return rests;
  }

  PtyDevice device_;
  std::string path_;
};

// Each line matches its pattern, in this order.
void ExpectLines(const std::vector<std::string>& lines, const std::vector<std::string>& patterns) {
  ASSERT_EQ(lines.size(), patterns.size()) << ::testing::PrintToString(lines);
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_TRUE(std::regex_match(lines[i], std::regex(patterns[i])))
        << lines[i] << "\n  does not match\n"
        << patterns[i];
  }
}

const std::string kMs = "[0-9]+\\.[0-9] ms";

// The request of header "05", prefix "0A" and no data, as the trace shows it.
const std::string kRequest = "sent 9 bytes \"\\\\x0105\\\\x020A\\\\x03DB\"";

sim::Responder Sequence(std::vector<Action> actions) {
  auto n = std::make_shared<size_t>(0);
  return [actions, n](const Request&) {
    const size_t i = std::min(*n, actions.size() - 1);
    ++*n;
    return actions[i];
  };
}

TEST_F(TraceTest, EveryAttemptShowsItsFramesAndWhyItFailed) {
  std::vector<uint8_t> bad_sum = sim::BuildReply('A', {});
  bad_sum.back() = '0';  // "44" -> "40"
  device_.SetResponder(Sequence({Action::Send(bad_sum), Action::Send(sim::BuildReply('B', {})),
                                 Action::Send(sim::BuildReply('A', BytesOf("12345"))),
                                 Action::Send(sim::BuildReply('A', {}))}));
  std::string h;
  Agent& agent = StartOpen(&h);
  // Attempt 3 gets a reply with data where none is asked for.
  EXPECT_EQ(Words(agent.Call("sr " + h + " 3035 3041 - 0"))[0], "-4");
  EXPECT_EQ(Words(agent.Call("sr " + h + " 3035 3041 - 0"))[0], "0");
  ExpectLines(
      Of(agent),
      {"SrvSendReceive attempt 1: " + kRequest,
       "SrvSendReceive attempt 1: received 5 of 5 bytes in " + kMs + " \"\\\\x02A\\\\x0340\"",
       "SrvSendReceive attempt 1: -4 SRV_E_REPLY \\[checksum\\] checksum \"44\" expected, \"40\" "
       "found",
       "SrvSendReceive attempt 2: " + kRequest,
       "SrvSendReceive attempt 2: received 5 of 5 bytes in " + kMs + " \"\\\\x02B\\\\x0345\"",
       "SrvSendReceive attempt 2: -6 SRV_E_STATUS_B \\[status\\] the device answered with status "
       "'B'",
       "SrvSendReceive attempt 3: " + kRequest,
       "SrvSendReceive attempt 3: received 5 of 5 bytes in " + kMs + " \"\\\\x02A123\"",
       "SrvSendReceive attempt 3: then 5 more bytes came \"45\\\\x0343\"",
       "SrvSendReceive attempt 3: -4 SRV_E_REPLY \\[length\\] 10 bytes came, 5 expected",
       "SrvSendReceive: -4 SRV_E_REPLY, 3 attempts in " + kMs + " \\(lock wait " + kMs +
           "\\) \\[length\\] 10 bytes came, 5 expected",
       "SrvSendReceive attempt 1: " + kRequest,
       "SrvSendReceive attempt 1: received 5 of 5 bytes in " + kMs + " \"\\\\x02A\\\\x0344\"",
       "SrvSendReceive: 0 SRV_OK, 1 attempt in " + kMs + " \\(lock wait " + kMs + "\\)"});
  // The first line of a process says where its trace goes.
  const std::vector<TraceLine> all = Lines();
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all[0].port, "");
  EXPECT_EQ(all[0].rest,
            std::string("trace of library ") + MIRDAFLUX_VERSION_STRING + " to \"" + path_ + "\"");
}

TEST_F(TraceTest, LockRawAndBurstCallsShowWhatTheyMoved) {
  sim::Profile profile;
  std::string error;
  ASSERT_TRUE(sim::ParseProfile("rule 07 00 burst=2,4\n", &profile, &error)) << error;
  device_.SetResponder(sim::MakeProfileResponder(profile));
  std::string h;
  Agent& agent = StartOpen(&h, 200);
  EXPECT_EQ(agent.Call("block " + h), "0");
  EXPECT_EQ(agent.Call("bstart " + h + " 3037 3030 -"), "0");
  EXPECT_EQ(agent.Call("brecv " + h + " 4"), "0 30313233");
  EXPECT_EQ(agent.Call("brecv " + h + " 4"), "0 31323334");
  EXPECT_EQ(Words(agent.Call("brecv " + h + " 4"))[0], "-4");
  EXPECT_EQ(agent.Call("bstop " + h), "0");
  EXPECT_EQ(agent.Call("send " + h + " 0102"), "0");
  EXPECT_EQ(Words(agent.Call("recv " + h + " 3"))[0], "0");
  EXPECT_EQ(agent.Call("bunlock " + h), "0");
  ExpectLines(
      Of(agent),
      {"SrvLock: 0 SRV_OK, " + kMs, "SrvBurstStart: sent 9 bytes \"\\\\x0107\\\\x0200\\\\x03CC\"",
       "SrvBurstStart: 0 SRV_OK, " + kMs, "SrvBurstReceive: received 5 of 5 bytes \"\\\\x020123\"",
       "SrvBurstReceive: 0 SRV_OK, " + kMs,
       "SrvBurstReceive: received 5 of 5 bytes \"\\\\x021234\"",
       "SrvBurstReceive: 0 SRV_OK, " + kMs, "SrvBurstReceive: received 0 of 5 bytes \"\"",
       "SrvBurstReceive: -4 SRV_E_REPLY, " + kMs +
           " \\[no-reply\\] nothing came within 200 ms, 5 bytes expected",
       "SrvBurstStop: 0 SRV_OK, " + kMs, "SrvSend: sent 2 bytes \"\\\\x01\\\\x02\"",
       "SrvSend: 0 SRV_OK, " + kMs, "SrvReceive: received 0 of 3 bytes \"\"",
       "SrvReceive: 0 SRV_OK, " + kMs, "SrvUnlock: 0 SRV_OK"});
}

// -5 says which: the lock that another holds, or a line whose far end is
// gone.
TEST_F(TraceTest, LineAndLockFailuresSayWhich) {
  std::string h, other;
  Agent& agent = StartOpen(&h, 200);
  Agent& holder = StartOpen(&other, 200);
  ASSERT_EQ(holder.Call("lock " + other), "0");
  EXPECT_EQ(Words(agent.Call("sr " + h + " 3035 3041 - 0"))[0], "-5");
  EXPECT_EQ(agent.Call("lock " + h), "-5");
  ASSERT_EQ(holder.Call("unlock " + other), "0");
  device_.Hangup();
  EXPECT_EQ(Words(agent.Call("sr " + h + " 3035 3041 - 0"))[0], "-5");
  const std::string gone = "the send of 9 bytes failed: the line hung up: its far end is gone";
  ExpectLines(Of(agent), {"SrvSendReceive: -5 SRV_E_LINE, 0 attempts in " + kMs +
                              " \\[lock\\] the port lock was not obtained within 200 ms",
                          "SrvLock: -5 SRV_E_LINE, " + kMs +
                              " \\[lock\\] the port lock was not obtained within 200 ms",
                          "SrvSendReceive attempt 1: -5 SRV_E_LINE \\[hangup\\] " + gone,
                          "SrvSendReceive attempt 2: -5 SRV_E_LINE \\[hangup\\] " + gone,
                          "SrvSendReceive attempt 3: -5 SRV_E_LINE \\[hangup\\] " + gone,
                          "SrvSendReceive: -5 SRV_E_LINE, 3 attempts in " + kMs + " \\(lock wait " +
                              kMs + "\\) \\[hangup\\] " + gone});
}

// A call that takes the lock over from a holder that ended says that it
// cleared the line first.
TEST_F(TraceTest, TakeoverFromAnEndedHolderIsTold) {
  std::string h, other;
  Agent& agent = StartOpen(&h, 2000);
  Agent& holder = StartOpen(&other, 200);
  ASSERT_EQ(holder.Call("lock " + other), "0");
  holder.Kill();
  EXPECT_EQ(Words(agent.Call("sr " + h + " 3035 3041 - 0"))[0], "0");
  const std::vector<std::string> lines = Of(agent);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0],
            "SrvSendReceive: the lock's holder had ended; EOT sent, its answer waited out, the "
            "input dropped");
  EXPECT_EQ(lines.back().rfind("SrvSendReceive: 0 SRV_OK, 1 attempt in ", 0), 0u) << lines.back();
}

// A caller whose timeout ends before the killed holder's answer time leaves
// the line marked quiet and says why it gave up; the next caller says that
// it waited out the rest (it sent no EOT of its own).
TEST_F(TraceTest, WaitingOutALineLeftQuietIsTold) {
  std::string h, hq, other;
  Agent& agent = StartOpen(&h, 3000);
  Agent& quick = StartOpen(&hq, 300);
  Agent& holder = StartOpen(&other, 1000);
  ASSERT_EQ(holder.Call("lock " + other), "0");
  ASSERT_EQ(holder.Call("send " + other + " 41"), "0");  // an answer may come within 1000 ms
  holder.Kill();
  EXPECT_EQ(quick.Call("lock " + hq), "-5");
  const std::vector<std::string> gave_up = Of(quick);
  ASSERT_FALSE(gave_up.empty());
  EXPECT_TRUE(std::regex_match(
      gave_up.back(),
      std::regex("SrvLock: -5 SRV_E_LINE, " + kMs + " \\[lock\\] the line must stay quiet .*")))
      << gave_up.back();
  EXPECT_EQ(Words(agent.Call("sr " + h + " 3035 3041 - 0"))[0], "0");
  const std::vector<std::string> lines = Of(agent);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0],
            "SrvSendReceive: the line was left quiet for a holder that had ended; the rest of its "
            "answer time waited out, the input dropped");
}

// The descriptor of the file never takes the place of a standard stream
// (a process that closed them would otherwise write its output into the
// trace) and is closed on exec; "stderr" with no standard error writes
// nowhere and fails nothing.
TEST_F(TraceTest, DestinationIsNeverAStandardStreamAndNotInherited) {
  AgentOptions closed;
  closed.stdio_closed = true;
  std::string h;
  Agent& agent = StartOpen(&h, 300, closed);
  EXPECT_EQ(Words(agent.Call("sr " + h + " 3035 3041 - 0"))[0], "0");
  // The descriptor that leads to the file.
  int trace_fd = -1;
  for (int fd = 0; fd < 64; ++fd) {
    char link[PATH_MAX] = {};
    const std::string proc = "/proc/" + std::to_string(agent.Pid()) + "/fd/" + std::to_string(fd);
    if (readlink(proc.c_str(), link, sizeof link - 1) > 0 && path_ == link) trace_fd = fd;
  }
  ASSERT_GE(trace_fd, 3);
  const std::vector<std::string> fds = Words(agent.Call("fds"));
  EXPECT_NE(std::find(fds.begin(), fds.end(), std::to_string(trace_fd) + ":1"), fds.end())
      << agent.Call("fds");
  for (const char* standard : {"0:", "1:", "2:"}) {
    for (const std::string& f : fds) EXPECT_NE(f.rfind(standard, 0), 0u) << f;
  }
  EXPECT_EQ(Of(agent).size(), 3u);

  std::string h2;
  Agent& quiet = StartOpen(&h2, 300, closed, "stderr");
  EXPECT_EQ(Words(quiet.Call("sr " + h2 + " 3035 3041 - 0"))[0], "0");
  for (const std::string& f : Words(quiet.Call("fds"))) {
    EXPECT_TRUE(f.rfind("0:", 0) != 0 && f.rfind("1:", 0) != 0 && f.rfind("2:", 0) != 0) << f;
  }
}

// Processes that share a file append whole lines only, after what the file
// held, each line written at once.
TEST_F(TraceTest, ProcessesSharingAFileAppendWholeLines) {
  {
    std::ofstream before(path_);
    before << "mirdaflux 2000-01-01T00:00:00.000000Z pid 1 written before\n";
  }
  constexpr int kProcesses = 4;
  constexpr int kEach = 100;
  std::vector<std::pair<Agent*, std::string>> agents;
  for (int i = 0; i < kProcesses; ++i) {
    std::string h;
    Agent& a = StartOpen(&h, 1000);
    agents.push_back({&a, h});
  }
  for (auto& [agent, h] : agents) {
    ASSERT_TRUE(agent->Send("loop-sr " + h + " 3035 3041 31323334 4 " + std::to_string(kEach)));
  }
  for (auto& [agent, h] : agents) {
    std::string answer;
    ASSERT_TRUE(agent->ReadLine(&answer));
    EXPECT_EQ(answer, "0:" + std::to_string(kEach));
  }
  const std::vector<TraceLine> lines = Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0].pid, "1");
  std::map<std::string, int> results;
  for (const TraceLine& l : lines) {
    if (l.rest.rfind("SrvSendReceive: 0 SRV_OK, 1 attempt in ", 0) == 0) ++results[l.pid];
  }
  for (auto& [agent, h] : agents) EXPECT_EQ(results[std::to_string(agent->Pid())], kEach);
}

// A forked child that opens the port traces to the same file under its
// own process id.
TEST_F(TraceTest, ForkedChildTracesUnderItsOwnPid) {
  std::string h;
  Agent& agent = StartOpen(&h);
  const std::vector<std::string> forked = Words(agent.Call("fork c"));
  ASSERT_EQ(forked.size(), 2u);
  ASSERT_EQ(forked[0], "OK");
  const std::vector<std::string> opened = Words(agent.Call("to c open 1 9600 8 0 0 300"));
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_EQ(Words(agent.Call("to c sr " + opened[1] + " 3035 3041 - 0"))[0], "0");
  EXPECT_EQ(Words(agent.Call("sr " + h + " 3035 3041 - 0"))[0], "0");
  int child_results = 0, parent_results = 0;
  for (const TraceLine& l : Lines()) {
    if (l.rest.rfind("SrvSendReceive: 0 SRV_OK", 0) != 0) continue;
    if (l.pid == forked[1]) ++child_results;
    if (l.pid == std::to_string(agent.Pid())) ++parent_results;
  }
  EXPECT_EQ(child_results, 1);
  EXPECT_EQ(parent_results, 1);
  EXPECT_EQ(agent.Call("kill c"), "OK");
}

// Where the trace cannot go, or nobody reads it, the calls go on as
// without it: a file that cannot be opened, a FIFO without a reader, one
// whose reader does not read (the lines that do not fit are lost, no call
// waits), and one whose reader went away (no SIGPIPE).
TEST_F(TraceTest, ADestinationThatFailsFailsNoCall) {
  std::string h;
  Agent& nowhere = StartOpen(&h, 300, AgentOptions(), "/nonexistent/directory/trace");
  EXPECT_EQ(Words(nowhere.Call("sr " + h + " 3035 3041 - 0"))[0], "0");

  const std::string fifo = path_ + ".fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string h2;
  Agent& unread = StartOpen(&h2, 300, AgentOptions(), fifo);
  EXPECT_EQ(Words(unread.Call("sr " + h2 + " 3035 3041 - 0"))[0], "0");

  const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  std::string h3;
  Agent& full = StartOpen(&h3, 1000, AgentOptions(), fifo);
  // Far more than a pipe holds.
  EXPECT_EQ(full.Call("loop-sr " + h3 + " 3035 3041 31323334 4 400"), "0:400");
  close(reader);
  EXPECT_EQ(Words(full.Call("sr " + h3 + " 3035 3041 - 0"))[0], "0");
  EXPECT_EQ(Words(full.Call("pid"))[0], std::to_string(full.Pid()));
  unlink(fifo.c_str());
}

}  // namespace
}  // namespace mirdaflux::test
