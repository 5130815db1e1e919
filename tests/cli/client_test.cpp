// The command-line client run as a real process against a simulated device
// on a pseudo-terminal: what it prints and its exit status.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "mirdaflux.h"
#include "platform/linux/section.h"
#include "process.h"
#include "pty.h"
#include "result_names.h"
#include "shared/layout.h"
#include "sim/listener.h"
#include "sim/profile.h"
#include "sim/reply.h"
#include "support/pty_device.h"
#include "support/test_namespace.h"

namespace mirdaflux::test {
namespace {

using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;

sim::Responder AlwaysStatus(uint8_t status) {
  return [status](const sim::Request& request) {
    return sim::Action::Send(sim::BuildReply(status, request.data));
  };
}

sim::Responder ByProfile(const std::string& text) {
  sim::Profile profile;
  std::string error;
  EXPECT_TRUE(sim::ParseProfile(text, &profile, &error)) << error;
  return sim::MakeProfileResponder(profile);
}

// The holder's time, where the library tells it, ends the lock's words.
const std::string kHeldFor = "( for [0-9]+\\.[0-9] s)?(, [0-9]+ waiting)?\n";

// How the client names a running process whose arguments need no quotes
// and whose command name is its program's: by its command line, the
// program without its folder.
std::string Alive(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
  std::string shown, arg;
  while (std::getline(in, arg, '\0')) {
    if (shown.empty()) arg = arg.substr(arg.find_last_of('/') + 1);
    shown += (shown.empty() ? "" : " ") + arg;
  }
  return "pid " + std::to_string(pid) + " (" + shown + ", alive)";
}

// The lines of `text`, without their newlines.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Runs `script` in python3 with argv[1] naming a file that holds `text`:
// what a JSON reader makes of the client's output.
ChildResult Python(const std::string& script, const std::string& text) {
  static int n = 0;
  const std::string path =
      testing::TempDir() + "/client-json-" + std::to_string(getpid()) + "-" + std::to_string(++n);
  std::ofstream(path) << text;
  const ChildResult r = RunChild({"python3", "-c", script, path}, {});
  unlink(path.c_str());
  return r;
}

// The time to the second in UTC, as ISO 8601 writes it.
std::string UtcSecond(std::chrono::system_clock::time_point t) {
  const time_t seconds = std::chrono::system_clock::to_time_t(t);
  tm utc;
  gmtime_r(&seconds, &utc);
  char text[32];
  strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  return text;
}

class ClientTest : public AgentTest {
 protected:
  void SetUp() override { ASSERT_TRUE(device_.ok()) << device_.error(); }

  std::vector<std::string> Env() const { return {ns_.Env(), device_.PortEnv(1)}; }

  ChildResult Client(std::vector<std::string> args) {
    args.insert(args.begin(), MIRDAFLUX_CLIENT_PATH);
    return RunChild(args, Env());
  }

  Agent& SpawnAgent() {
    AgentOptions options;
    options.env.push_back(device_.PortEnv(1));
    return Spawn(options);
  }

  PtyDevice device_;
};

TEST_F(ClientTest, GoodTransactionPrintsResultAndReplyData) {
  const ChildResult r = Client({"tx", "01", "80", "1234", "-n", "4"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, "result: ok (0)\nreply data (4 bytes): 31 32 33 34 \"1234\"\n");
  EXPECT_EQ(r.err, "");
  const std::vector<sim::Request> requests = device_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_FALSE(requests[0].has_station);
  EXPECT_EQ(std::string(requests[0].header, requests[0].header + 2), "01");
  EXPECT_EQ(std::string(requests[0].prefix, requests[0].prefix + 2), "80");
  EXPECT_EQ(requests[0].data, BytesOf("1234"));
}

TEST_F(ClientTest, HexFieldsAndStationReachTheLineUnchanged) {
  const ChildResult r =
      Client({"tx", "--hex", "--station", "35", "30 35", "30:41", "00FF03", "--reply-length=3"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out,
            "result: ok (0)\n"
            "reply station (1 byte): 35 \"5\"\n"
            "reply data (3 bytes): 00 FF 03 \"\\x00\\xFF\\x03\"\n");
  const std::vector<sim::Request> requests = device_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0].has_station);
  EXPECT_EQ(requests[0].station, '5');
  EXPECT_EQ(std::string(requests[0].header, requests[0].header + 2), "05");
  EXPECT_EQ(requests[0].data, (std::vector<uint8_t>{0x00, 0xFF, 0x03}));
}

TEST_F(ClientTest, LowerCaseStatusIsSuccess) {
  device_.SetResponder(AlwaysStatus('a'));
  const ChildResult r = Client({"tx", "01", "80", "-n", "0"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, "result: status a (1)\nreply data (0 bytes)\n");
}

TEST_F(ClientTest, ErrorStatusFailsWithItsNameAndCode) {
  device_.SetResponder(AlwaysStatus('B'));
  const ChildResult r = Client({"tx", "01", "80", "xy", "-n", "2"});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "mirdaflux tx: status B (-6): the device answered with status 'B'\n");
  // The library's three attempts, each followed by an EOT.
  EXPECT_EQ(device_.RequestCount(), 3u);
  EXPECT_TRUE(device_.WaitForEots(3));
}

// The serial device library reports a receive that timed out as a short
// one, which the library takes for a reply of the wrong length.
TEST_F(ClientTest, SilentDeviceGivesBadReply) {
  device_.SetResponder([](const sim::Request&) { return sim::Action::Silence(); });
  const ChildResult r = Client({"tx", "-t", "100", "01", "80", "-n", "2"});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "mirdaflux tx: bad reply (-4): nothing came within 100 ms, 7 bytes expected\n");
  EXPECT_EQ(device_.RequestCount(), 3u);
}

// A refused reply says why: the bytes that came against those expected,
// with what -n would take them; the status byte that is none; the
// checksum expected against the one found.
TEST_F(ClientTest, BadReplySaysWhy) {
  struct Case {
    std::string profile;
    std::vector<std::string> args;
    std::string why;
  };
  const Case cases[] = {
      {"",
       {"01", "80", "12345", "-n", "0"},
       "10 bytes came, 5 expected (-n 0: the reply carries no data; 10 bytes carry 5 data "
       "bytes, as -n 5 expects)"},
      {"",
       {"-t", "200", "01", "80", "12", "-n", "4"},
       "7 bytes came within 200 ms, 9 expected (-n 4: the reply carries 4 data bytes; 7 bytes "
       "carry 2 data bytes, as -n 2 expects)"},
      {"",
       {"-s", "5", "01", "80", "123", "-n", "1"},
       "9 bytes came, 7 expected (-n 1: the reply carries 1 data byte; 9 bytes carry 3 data "
       "bytes, as -n 3 expects)"},
      {"rule 01 * short=4\n",
       {"-t", "200", "01", "80", "12", "-n", "2"},
       "3 bytes came within 200 ms, 7 expected (-n 2: the reply carries 2 data bytes)"},
      {"rule 01 * status=X\n",
       {"01", "80", "-n", "0"},
       "the status byte \"X\" (0x58) is none of A to F, a to f"},
      {"rule 01 * status=x15\n",
       {"01", "80", "-n", "0"},
       "the status byte \"\\x15\" (0x15) is none of A to F, a to f"},
  };
  for (const Case& c : cases) {
    device_.SetResponder(c.profile.empty() ? sim::EchoResponder() : ByProfile(c.profile));
    std::vector<std::string> args = {"tx"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ChildResult r = Client(args);
    EXPECT_EQ(r.exit_status, 1) << c.why;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "mirdaflux tx: bad reply (-4): " + c.why + "\n");
  }

  device_.ClearRecords();
  device_.SetResponder(ByProfile("rule 01 * badsum\n"));
  const ChildResult r = Client({"tx", "01", "80", "12", "-n", "2"});
  EXPECT_EQ(r.exit_status, 1);
  const std::vector<uint8_t> good = sim::BuildReply('A', BytesOf("12"));
  const std::vector<uint8_t> sent = device_.SentBytes();
  ASSERT_GE(sent.size(), good.size());
  ASSERT_NE(sent[6], good[6]);
  const std::string expected(good.end() - 2, good.end());
  const std::string found(sent.begin() + 5, sent.begin() + 7);
  EXPECT_EQ(r.err, "mirdaflux tx: bad reply (-4): checksum \"" + expected + "\" expected, \"" +
                       found + "\" found\n");
}

// -5 tells the lock that was not had from the line that failed. (The open
// waits for the lock without limit, so the lock is taken once the poll
// runs.)
TEST_F(ClientTest, LockTimeoutIsToldAsSuch) {
  Child poll;
  ASSERT_TRUE(poll.Start(
      {MIRDAFLUX_CLIENT_PATH, "tx", "01", "80", "-c", "0", "-i", "10", "-t", "200"}, {Env()}));
  std::string line;
  ASSERT_TRUE(poll.ReadLine(&line));
  Child lock;
  ASSERT_TRUE(lock.Start({MIRDAFLUX_CLIENT_PATH, "lock", "0"}, {Env()}));
  ASSERT_TRUE(lock.ReadLine(&line));
  do {
    ASSERT_TRUE(poll.ReadLine(&line));
  } while (line.find(": ok (0) in ") != std::string::npos);
  EXPECT_THAT(line, ::testing::MatchesRegex("[0-9]+: lock timeout \\(-5\\) in [0-9.]+ ms: the port "
                                            "lock was not obtained within 200 ms"));
  poll.Signal(SIGINT);
  EXPECT_EQ(poll.Finish().exit_status, 1);
  lock.Signal(SIGINT);
  EXPECT_EQ(lock.Finish().exit_status, 0);
}

// A serial device server that goes away: the transactions after it say
// that the connection was lost, not that a line or lock timed out.
TEST_F(ClientTest, LostConnectionIsToldAsSuch) {
  sim::Listener listener;
  std::string error;
  ASSERT_TRUE(listener.Start("127.0.0.1:0", false, device_.path(), &error)) << error;
  Child poll;
  ChildOptions options;
  options.env = {ns_.Env()};
  ASSERT_TRUE(poll.Start(
      {MIRDAFLUX_CLIENT_PATH, "tx", "-d", listener.Url(), "01", "80", "-c", "0", "-i", "10"},
      options));
  std::string line;
  ASSERT_TRUE(poll.ReadLine(&line));
  EXPECT_EQ(line.rfind("1: ok (0) in ", 0), 0u) << line;
  listener.Stop();
  // A transaction under way as the server went may still have ended well.
  do {
    ASSERT_TRUE(poll.ReadLine(&line));
  } while (line.find(": ok (0) in ") != std::string::npos);
  EXPECT_THAT(line, ::testing::MatchesRegex(
                        "[0-9]+: lost connection \\(-5\\) in [0-9.]+ ms: (the (send|receive) of "
                        "[0-9]+ bytes failed: (the far end closed the network connection|the "
                        "network connection was reset or timed out)|the network connection is "
                        "lost and could not be made again in this call \\(timeout [0-9]+ ms\\))"));
  ASSERT_TRUE(poll.ReadLine(&line));
  EXPECT_THAT(line, HasSubstr(": lost connection (-5) in ")) << line;
  poll.Signal(SIGINT);
  const ChildResult r = poll.Finish();
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_THAT(r.out, HasSubstr("failed with lock timeout or line failure (-5): "));
}

// MIRDAFLUX_TRACE shows every frame and reason on stderr, or appends them
// to a file, which the client then reads its reasons from.
TEST_F(ClientTest, TraceVariableShowsTheExchange) {
  const std::string stamp =
      "mirdaflux [0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6}Z";
  {
    std::vector<std::string> env = Env();
    env.push_back("MIRDAFLUX_TRACE=stderr");
    Child tx;
    ChildOptions options;
    options.env = env;
    ASSERT_TRUE(tx.Start({MIRDAFLUX_CLIENT_PATH, "tx", "01", "80", "12", "-n", "2"}, options));
    const std::string pid = std::to_string(tx.pid());
    const ChildResult r = tx.Finish();
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out, "result: ok (0)\nreply data (2 bytes): 31 32 \"12\"\n");
    const std::string at = stamp + " pid " + pid;
    EXPECT_THAT(
        r.err, ::testing::MatchesRegex(at + " trace of library [0-9.]+ to \"stderr\"\n" + at +
                                       " port 1 SrvSendReceive attempt 1: sent 11 bytes "
                                       "\"\\\\x0101\\\\x028012\\\\x0331\"\n" +
                                       at +
                                       " port 1 SrvSendReceive attempt 1: received 7 of 7 bytes in "
                                       "[0-9.]+ ms \"\\\\x02A12\\\\x03A7\"\n" +
                                       at +
                                       " port 1 SrvSendReceive: 0 SRV_OK, 1 attempt in [0-9.]+ ms "
                                       "\\(lock wait [0-9.]+ ms\\)\n"));
  }
  const std::string file = testing::TempDir() + "/trace-" + std::to_string(getpid());
  {
    std::ofstream earlier(file);
    earlier << "an earlier line\n";
  }
  device_.SetResponder(ByProfile("rule 01 * silence\n"));
  std::vector<std::string> env = Env();
  env.push_back("MIRDAFLUX_TRACE=" + file);
  const ChildResult r =
      RunChild({MIRDAFLUX_CLIENT_PATH, "tx", "-t", "100", "01", "80", "-n", "2"}, env);
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err, "mirdaflux tx: bad reply (-4): nothing came within 100 ms, 7 bytes expected\n");
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "an earlier line");
  const std::string attempt3 =
      " port 1 SrvSendReceive attempt 3: -4 SRV_E_REPLY [no-reply] nothing came within 100 ms, 7 "
      "bytes expected";
  EXPECT_EQ(
      std::count_if(lines.begin(), lines.end(),
                    [&](const std::string& l) { return l.find(attempt3) != std::string::npos; }),
      1);
  EXPECT_THAT(lines.back(), HasSubstr(" port 1 SrvSendReceive: -4 SRV_E_REPLY, 3 attempts in "));
  unlink(file.c_str());
}

// Each cause the system knows is named. Access is tried as nobody on the
// terminal when we are root (root is never denied), else on a file without
// permissions. The device is held by this test process, by the advisory lock
// that serial programs honour.
TEST_F(ClientTest, OpenFailureNamesTheCause) {
  const std::string none = testing::TempDir() + "/no-access-" + std::to_string(getpid());
  ASSERT_EQ(close(open(none.c_str(), O_CREAT | O_WRONLY, 0)), 0);
  const bool root = geteuid() == 0;
  std::vector<std::string> as_other;
  if (root) as_other = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  const int held = open(device_.path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  // A port on which nothing listens: one the kernel gave and took back.
  int closed_port = 0;
  {
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof a;
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(getsockname(s, reinterpret_cast<sockaddr*>(&a), &size), 0);
    closed_port = ntohs(a.sin_port);
    close(s);
  }
  std::vector<std::string> with_stalls = StallResolverEnv();
  with_stalls.insert(with_stalls.begin(), "/usr/bin/env");
  struct Case {
    std::vector<std::string> prefix;
    std::string device;
    std::string cause;
  };
  const Case cases[] = {
      {{}, "/nonexistent/tty", "no such device"},
      {as_other, root ? device_.path() : none, "access denied"},
      {{}, device_.path(), "busy, held by pid " + std::to_string(getpid()) + " (client_test"},
      {{}, "tcp://127.0.0.1:" + std::to_string(closed_port), "cannot connect: Connection refused"},
      {{}, "rfc2217://name.invalid:2217", "cannot resolve name.invalid: "},
      {with_stalls, "tcp://lookup.stall:2217", "cannot resolve lookup.stall: no answer within 2 s"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = c.prefix;
    argv.push_back(MIRDAFLUX_CLIENT_PATH);
    if (!c.prefix.empty() && RunChild(argv, {ns_.Env()}).exit_status != 2) {
      // The build's folders are closed to nobody.
      printf("(not tried: %s as nobody)\n", c.cause.c_str());
      continue;
    }
    ASSERT_EQ(flock(held, c.cause.rfind("busy", 0) == 0 ? LOCK_EX : LOCK_UN), 0);
    argv.insert(argv.end(), {"tx", "-d", c.device, "01", "80"});
    const ChildResult r = RunChild(argv, {ns_.Env()});
    EXPECT_EQ(r.exit_status, 1) << c.device;
    EXPECT_EQ(r.out, "");
    const std::string start = "mirdaflux tx: cannot open port 1 on " + c.device + ": " + c.cause;
    EXPECT_EQ(r.err.substr(0, start.size()), start);
    EXPECT_THAT(r.err, testing::EndsWith(": open failed (-2)\n"));
  }
  close(held);
  unlink(none.c_str());
}

TEST_F(ClientTest, VersionIsTheLibrarys) {
  const ChildResult r = Client({"--version"});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.out, std::string("mirdaflux ") + MIRDAFLUX_VERSION_STRING + "\n");
}

// A poll of 20 whose last transaction fails all three attempts (the rule's
// matches 20 to 22), in text and in JSON.
TEST_F(ClientTest, PollShowsEachResultAndASummary) {
  struct Case {
    std::vector<std::string> extra;
    size_t lines;
    std::vector<std::string> wanted;
  };
  const Case cases[] = {
      {{},
       23,
       {"1: ok (0) in ", ": 31 32 \"12\"\n", "20: status B (-6) in ",
        " ms: the device answered with status 'B'\n",
        "--- port 1: 20 transactions, 19 ok, 1 failed\nfailed with status B (-6): 1\nms min "}},
      {{"--json"},
       21,
       {"{\"type\":\"result\",\"time\":\"",
        "Z\",\"seq\":1,\"result\":0,\"name\":\"SRV_OK\",\"ok\":true,\"ms\":",
        ",\"data\":\"31 32\",\"text\":\"12\"}\n",
        "Z\",\"seq\":20,\"result\":-6,\"name\":\"SRV_E_STATUS_B\",\"ok\":false,",
        ",\"why\":\"status\",\"reason\":\"the device answered with status 'B'\"}\n",
        "{\"type\":\"summary\",\"time\":\"",
        "Z\",\"port\":1,\"count\":20,\"ok\":19,\"failed\":1,\"failures\":{\"-6\":"
        "1},"
        "\"ms\":{\"min\":"}},
      {{"-q"}, 3, {"--- port 1: 20 transactions, 19 ok, 1 failed\n"}},
  };
  for (const Case& c : cases) {
    device_.SetResponder(ByProfile("rule 01 * error=B@from:20\n"));
    std::vector<std::string> args = {"tx", "01", "80", "12", "-n", "2", "-c", "20", "-i", "0"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const ChildResult r = Client(args);
    EXPECT_EQ(r.exit_status, 1) << r.err;
    EXPECT_EQ(static_cast<size_t>(std::count(r.out.begin(), r.out.end(), '\n')), c.lines) << r.out;
    for (const std::string& w : c.wanted) EXPECT_THAT(r.out, HasSubstr(w));
    EXPECT_EQ(r.err, "");
  }
}

// Each line of a JSON poll is a document of its own that carries the time
// in UTC to the millisecond, in the order the lines came.
TEST_F(ClientTest, JsonLinesCarryTheirTimeInUtc) {
  const std::string before = UtcSecond(std::chrono::system_clock::now());
  const ChildResult r = Client({"tx", "01", "80", "-c", "3", "-i", "0", "--json"});
  const std::string after = UtcSecond(std::chrono::system_clock::now());
  ASSERT_EQ(r.exit_status, 0) << r.err;
  const ChildResult read = Python(
      "import json, sys\n"
      "for line in open(sys.argv[1]):\n"
      "    d = json.loads(line)\n"
      "    print(d['type'], d['time'])\n",
      r.out);
  ASSERT_EQ(read.exit_status, 0) << read.err << r.out;
  const std::vector<std::string> lines = Lines(read.out);
  ASSERT_EQ(lines.size(), 4u) << read.out;
  std::string last;
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].substr(0, lines[i].find(' ')), i < 3 ? "result" : "summary");
    const std::string time = lines[i].substr(lines[i].find(' ') + 1);
    EXPECT_THAT(time, ::testing::MatchesRegex(
                          "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}Z"));
    EXPECT_GE(time.substr(0, 19), before);
    EXPECT_LE(time.substr(0, 19), after);
    EXPECT_GE(time, last);
    last = time;
  }
}

// With an interval, and without one, so that Ctrl-C mostly comes while a
// transaction runs.
TEST_F(ClientTest, PollUntilCtrlCEndsWithTheSummary) {
  for (const char* interval : {"10", "0"}) {
    SCOPED_TRACE(interval);
    Child poll;
    ASSERT_TRUE(
        poll.Start({MIRDAFLUX_CLIENT_PATH, "tx", "01", "80", "-c", "0", "-i", interval}, {Env()}));
    std::string line;
    for (const char* seq : {"1: ok (0) in ", "2: ok (0) in ", "3: ok (0) in "}) {
      ASSERT_TRUE(poll.ReadLine(&line));
      EXPECT_EQ(line.rfind(seq, 0), 0u) << line;
    }
    poll.Signal(SIGINT);
    const ChildResult r = poll.Finish();
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_THAT(r.out,
                ContainsRegex("--- port 1: [0-9]+ transactions, [0-9]+ ok, 0 failed\nms min "));
  }
}

// Ctrl-C while a transaction waits for a lock that another process holds
// ends the poll at once, with its summary, not after the port's timeout.
TEST_F(ClientTest, CtrlCEndsAPollWaitingBehindAHeldLock) {
  Child poll;
  ASSERT_TRUE(poll.Start(
      {MIRDAFLUX_CLIENT_PATH, "tx", "01", "80", "-c", "0", "-i", "0", "-t", "60000"}, {Env()}));
  std::string line;
  ASSERT_TRUE(poll.ReadLine(&line));
  Child lock;
  ASSERT_TRUE(lock.Start({MIRDAFLUX_CLIENT_PATH, "lock", "0"}, {Env()}));
  ASSERT_TRUE(lock.ReadLine(&line));
  const std::string listed = "  waiting: " + Alive(poll.pid());
  const auto deadline = std::chrono::steady_clock::now() + kChildBound;
  while (Client({"status"}).out.find(listed) == std::string::npos) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
  }
  const auto start = std::chrono::steady_clock::now();
  poll.Signal(SIGINT);
  const ChildResult r = poll.Finish();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_THAT(r.out,
              ContainsRegex("--- port 1: [0-9]+ transactions, [0-9]+ ok, 0 failed\nms min "));
  lock.Signal(SIGINT);
  EXPECT_EQ(lock.Finish().exit_status, 0);
}

// --wait bounds the whole command, also a call that is slow by itself (a
// reply that does not come, the lookup of a name in the open, a receive or
// a burst block); a poll cut short in such a call still shows the summary
// of what it did.
TEST_F(ClientTest, WaitBoundsASlowCall) {
  struct Case {
    std::string profile;
    std::vector<std::string> args;
    std::string out;
  };
  const Case cases[] = {
      {"rule 01 * silence\n", {"tx", "01", "80"}, ""},
      {"rule 01 * silence@from:3\n",
       {"tx", "01", "80", "-c", "0", "-i", "0", "-q"},
       "--- port 1: 2 transactions, 2 ok, 0 failed\nms min "},
      {"", {"tx", "01", "80", "-d", "tcp://lookup.stall:2217"}, ""},
      {"", {"receive", "5"}, ""},
      {"rule 07 * silence\n", {"burst", "07", "00", "-k", "1", "-l", "4"}, ""},
  };
  for (const Case& c : cases) {
    device_.SetResponder(ByProfile(c.profile));
    std::vector<std::string> args = {MIRDAFLUX_CLIENT_PATH};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.insert(args.end(), {"--wait", "800", "-t", "10000"});
    std::vector<std::string> env = Env();
    for (const std::string& e : StallResolverEnv()) env.push_back(e);
    const auto start = std::chrono::steady_clock::now();
    const ChildResult r = RunChild(args, env);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(6)) << c.args[0];
    EXPECT_EQ(r.exit_status, 1) << c.args[0];
    EXPECT_EQ(r.out.substr(0, c.out.size()), c.out);
    EXPECT_THAT(r.err, HasSubstr("gave up after 800 ms: a call on port 1 had not ended"))
        << c.args[0];
  }
}

// -d names the device of the process that opens the port first; a process
// that joins a port in use on another device is told so, not answered by
// that other device.
TEST_F(ClientTest, DeviceOfAPortInUseElsewhereIsRefused) {
  Agent& agent = SpawnAgent();
  ASSERT_EQ(Words(agent.Call("open 1 9600 8 0 0 500"))[0], "0");
  PtyDevice other;
  ASSERT_TRUE(other.ok());
  const ChildResult wrong = Client({"tx", "-d", other.path(), "01", "80"});
  EXPECT_EQ(wrong.exit_status, 1);
  EXPECT_THAT(wrong.err, HasSubstr("port 1 is in use by other processes on another device"));
  EXPECT_EQ(other.RequestCount(), 0u);
  const ChildResult same = Client({"tx", "-d", device_.path(), "01", "80"});
  EXPECT_EQ(same.exit_status, 0) << same.err;
}

// On a port that other processes reach over the network, a -d whose name
// does not resolve cannot be told from the port's device: refused, and said.
TEST_F(ClientTest, DeviceNameThatDoesNotResolveOnANetworkPortInUseIsRefused) {
  sim::Listener listener;
  std::string error;
  ASSERT_TRUE(listener.Start("127.0.0.1:0", false, device_.path(), &error)) << error;
  AgentOptions options;
  options.env.push_back("KESTRILON_PORT1=" + listener.Url());
  Agent& agent = Spawn(options);
  ASSERT_EQ(Words(agent.Call("open 1 9600 8 0 0 500"))[0], "0");
  std::vector<std::string> env = {ns_.Env()};
  for (const std::string& e : StallResolverEnv()) env.push_back(e);
  const std::string name = "tcp://lookup.stall:" + std::to_string(listener.port());
  const ChildResult r = RunChild({MIRDAFLUX_CLIENT_PATH, "tx", "-d", name, "01", "80"}, env);
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_THAT(r.err, HasSubstr("port 1 is in use by other processes, and whether on " + name +
                               " cannot be told: the name did not resolve within 2 s"));
  EXPECT_EQ(device_.RequestCount(), 0u);
}

// The holder is named after a second, and --wait ends the command.
TEST_F(ClientTest, WaitBoundsACommandBehindAHeldLockAndNamesTheHolder) {
  Child lock;
  ASSERT_TRUE(lock.Start({MIRDAFLUX_CLIENT_PATH, "lock", "0"}, {Env()}));
  std::string line;
  ASSERT_TRUE(lock.ReadLine(&line));
  const std::string holder = Alive(lock.pid());
  const auto start = std::chrono::steady_clock::now();
  const ChildResult r = Client({"tx", "--wait", "1500", "01", "80"});
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "mirdaflux tx: port 1 is locked by " + holder +
                       "; waiting\nmirdaflux tx: gave up after 1500 ms: port 1 is locked by " +
                       holder + "\n");
  EXPECT_GE(took, std::chrono::milliseconds(1500));
  EXPECT_LT(took, std::chrono::milliseconds(10000));
}

// -t bounds the open's wait for a lock that another process holds, as it
// bounds every other wait for the lock, in every command that opens the
// port; the open that gives up names the holder.
TEST_F(ClientTest, TimeoutBoundsTheOpenBehindAHeldLockAndNamesTheHolder) {
  Child lock;
  ASSERT_TRUE(lock.Start({MIRDAFLUX_CLIENT_PATH, "lock", "0"}, {Env()}));
  std::string line;
  ASSERT_TRUE(lock.ReadLine(&line));
  const std::string holder = Alive(lock.pid());
  const std::vector<std::vector<std::string>> commands = {
      {"tx", "01", "80"}, {"send", "x"}, {"receive", "1"}, {"burst", "07", "00"}, {"lock", "1"}};
  for (std::vector<std::string> args : commands) {
    const std::string command = args[0];
    args.insert(args.end(), {"-t", "300"});
    const auto start = std::chrono::steady_clock::now();
    const ChildResult r = Client(args);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.exit_status, 1) << command;
    EXPECT_EQ(r.out, "") << command;
    EXPECT_EQ(r.err, "mirdaflux " + command + ": gave up after 300 ms (-t): port 1 is locked by " +
                         holder + "; --wait MS waits longer\n");
    EXPECT_GE(took, std::chrono::milliseconds(300)) << command;
    EXPECT_LT(took, std::chrono::seconds(5)) << command;
  }
  EXPECT_EQ(device_.Counters().bytes_in, 0u);
  lock.Signal(SIGINT);
  EXPECT_EQ(lock.Finish().exit_status, 0);
}

// A close that another process's lock keeps waiting past the timeout is
// left to the end of the process: the command keeps its own exit status and
// names the holder, and the port serves the others as before.
TEST_F(ClientTest, TimeoutBoundsTheCloseBehindAHeldLock) {
  Child receiver;
  ASSERT_TRUE(receiver.Start({MIRDAFLUX_CLIENT_PATH, "receive", "-t", "2000", "1"}, {Env()}));
  const std::string slot = "pid " + std::to_string(receiver.pid()) + " ";
  const auto deadline = std::chrono::steady_clock::now() + kChildBound;
  while (Client({"status"}).out.find(slot) == std::string::npos) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the receiver never opened the port";
  }
  // The receive takes no lock; the close that follows it does.
  Child lock;
  ASSERT_TRUE(lock.Start({MIRDAFLUX_CLIENT_PATH, "lock", "0"}, {Env()}));
  std::string line;
  ASSERT_TRUE(lock.ReadLine(&line));
  device_.Inject(BytesOf("x"));
  const ChildResult r = receiver.Finish();
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, "received 1 of 1 bytes: 78 \"x\"\n");
  const std::string holder = Alive(lock.pid());
  EXPECT_EQ(r.err, "mirdaflux receive: port 1 is locked by " + holder +
                       "; waiting\nmirdaflux receive: port 1 is locked by " + holder +
                       ": not waiting longer than 2000 ms (-t) to close it; it is given back as "
                       "this process ends\n");
  lock.Signal(SIGINT);
  EXPECT_EQ(lock.Finish().exit_status, 0);
  const ChildResult after = Client({"tx", "01", "80", "ok", "-n", "2"});
  EXPECT_EQ(after.exit_status, 0) << after.err;
}

// A waiter that is killed while it waits is no longer listed.
TEST_F(ClientTest, StatusListsLiveWaitersOnly) {
  Child lock;
  ASSERT_TRUE(lock.Start({MIRDAFLUX_CLIENT_PATH, "lock", "0"}, {Env()}));
  std::string line;
  ASSERT_TRUE(lock.ReadLine(&line));
  Agent& waiter = SpawnAgent();
  // The open itself waits for the lock, without limit.
  ASSERT_TRUE(waiter.Send("open 1 9600 8 0 0 1000"));
  // The agent's command line is its own only once it has started: it is
  // read again with each look.
  const auto deadline = std::chrono::steady_clock::now() + kChildBound;
  std::string out;
  while ((out = Client({"status"}).out).find("  waiting: " + Alive(waiter.Pid())) ==
         std::string::npos) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << out;
  }
  EXPECT_THAT(out, HasSubstr(", 1 waiting\n"));
  waiter.Kill();
  out = Client({"status"}).out;
  EXPECT_THAT(out, Not(HasSubstr("waiting")));
  EXPECT_THAT(out, HasSubstr("port 1: 1 process, lock held by pid " + std::to_string(lock.pid())));
}

// A process name is the file name it was started by, and may hold any
// byte: the view shows control characters escaped, never raw.
TEST_F(ClientTest, StatusEscapesControlCharactersInNames) {
  const std::string link = testing::TempDir() + "/x\033[2Jy\t" + std::to_string(getpid() % 1000);
  ASSERT_EQ(symlink(AgentPath(), link.c_str()), 0);
  Child agent;
  ChildOptions options;
  options.env = Env();
  options.input = true;
  ASSERT_TRUE(agent.Start({link}, options));
  std::string line;
  ASSERT_TRUE(agent.Send("open 1 9600 8 0 0 1000"));
  ASSERT_TRUE(agent.ReadLine(&line));
  EXPECT_EQ(Words(line)[0], "0");
  const std::string out = Client({"status"}).out;
  EXPECT_THAT(out, HasSubstr("  'x\\x1B[2Jy\\x09"));
  EXPECT_EQ(out.find('\033'), std::string::npos);
  EXPECT_EQ(out.find('\t'), std::string::npos);
  unlink(link.c_str());
}

TEST_F(ClientTest, CountersStartAnewWhenThePortBecomesActive) {
  Agent& agent = SpawnAgent();
  std::vector<std::string> opened = Words(agent.Call("open 1 9600 8 0 0 1000"));
  ASSERT_EQ(opened.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(Words(agent.Call("sr " + opened[1] + " 3031 3830 - 0"))[0], "0");
  }
  EXPECT_THAT(Client({"status"}).out, HasSubstr("  transactions 2, failed 0, retries 0"));
  ASSERT_EQ(agent.Call("close " + opened[1]), "0");
  opened = Words(agent.Call("open 1 9600 8 0 0 1000"));
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_THAT(Client({"status"}).out, HasSubstr("  transactions 0, failed 0, retries 0"));
}

// One pass through a terminal: the view redraws while four workers run,
// and its counters follow what they did.
TEST_F(ClientTest, StatusWatchShowsTheCountersMoving) {
  device_.SetResponder(ByProfile("rule 02 * error=B\n"));
  std::vector<std::pair<Agent*, std::string>> workers;
  for (int i = 0; i < 4; ++i) {
    Agent& a = SpawnAgent();
    const std::vector<std::string> opened = Words(a.Call("open 1 9600 8 0 0 1000"));
    ASSERT_EQ(opened.size(), 2u);
    ASSERT_EQ(opened[0], "0");
    workers.push_back({&a, opened[1]});
  }
  auto work = [&](int ok_each, bool fail_once) {
    for (auto& [agent, h] : workers) {
      for (int k = 0; k < ok_each; ++k) {
        ASSERT_EQ(Words(agent->Call("sr " + h + " 3031 3830 - 0"))[0], "0");
      }
      if (fail_once) {
        ASSERT_EQ(Words(agent->Call("sr " + h + " 3032 3830 - 0"))[0], "-6");
      }
    }
  };
  work(5, true);

  PtyPair screen;
  std::string error;
  ASSERT_TRUE(screen.Open(&error)) << error;
  Child watch;
  ChildOptions options;
  options.env = Env();
  options.output_fd = screen.keeper();  // the terminal the child draws on
  ASSERT_TRUE(watch.Start({MIRDAFLUX_CLIENT_PATH, "status", "--watch", "-i", "100"}, options));
  // The screen as drawn so far, read until it holds `text`.
  std::string drawn;
  auto until = [&](const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + kChildBound;
    while (drawn.find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p = {screen.master(), POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char chunk[4096];
      const ssize_t n = read(screen.master(), chunk, sizeof chunk);
      if (n > 0) drawn.append(chunk, static_cast<size_t>(n));
    }
    return drawn.find(text) != std::string::npos;
  };
  const std::string first =
      "  transactions 24, failed 4 (status B (-6) 4), retries 8, longest lock wait ";
  ASSERT_TRUE(until(first)) << drawn;
  EXPECT_THAT(drawn, HasSubstr("\033[H\033[2J"));
  EXPECT_THAT(drawn, HasSubstr("port 1: 4 processes, lock free"));
  for (auto& [agent, h] : workers) {
    EXPECT_THAT(drawn, HasSubstr("pid " + std::to_string(agent->Pid()) + " "));
  }
  work(5, false);
  EXPECT_TRUE(until("  transactions 44, failed 4 (status B (-6) 4), retries 8, ")) << drawn;
  watch.Signal(SIGINT);
  EXPECT_EQ(watch.Finish().exit_status, 0);
}

TEST_F(ClientTest, WrongCommandLinesExitWithUsageErrorAndTouchNoPort) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  const Case cases[] = {
      {{}, "Usage: mirdaflux COMMAND"},
      {{"frobnicate"}, "unknown command 'frobnicate'"},
      {{"tx", "01"}, "mirdaflux tx: missing arguments"},
      {{"tx", "01", "80", "data", "more"}, "mirdaflux tx: too many arguments"},
      {{"tx", "012", "80"}, "the header must be 2 bytes, '012' is 3"},
      {{"tx", "-x", "0g30", "3830"}, "the header '0g30' is not hex digits in pairs"},
      {{"tx", "-x", "3", "3830"}, "the header '3' is not hex digits in pairs"},
      {{"tx", "-s", "00", "01", "80"}, "the station must be 1 byte"},
      {{"tx", "--port", "11", "01", "80"}, "the port must be a number from 1 to 10"},
      {{"tx", "--parity", "mark", "01", "80"}, "the parity is none, odd or even"},
      {{"tx", "-b", "1200", "01", "80"}, "the baud rate is 4800, 9600,"},
      {{"tx", "--data-bits", "5", "01", "80"}, "the data bits must be a number from 7 to 8"},
      {{"tx", "-c", "-1", "01", "80"}, "the count must be a number from 0"},
      {{"tx", "-c", "+3", "01", "80"}, "the count must be a number from 0"},
      {{"tx", "--wait", "0", "01", "80"}, "the wait must be a number from 1"},
      {{"tx", "-d", "", "01", "80"}, "the device path is empty"},
      {{"tx", "--bogus", "01", "80"}, "unknown option '--bogus'"},
      {{"tx", "01", "80", "-n"}, "option '-n' needs a value"},
      {{"burst", "--lock", "01", "80"}, "unknown option '--lock'"},
      {{"receive", "many"}, "COUNT must be a number"},
      {{"lock", "soon"}, "SECONDS must be a number"},
      {{"status", "1"}, "too many arguments"},
      {{"status", "-c", "3"}, "-c and -i go with --watch"},
      {{"status", "-i", "100"}, "-c and -i go with --watch"},
  };
  for (const Case& c : cases) {
    const ChildResult r = Client(c.args);
    std::string call;
    for (const std::string& a : c.args) call += a + " ";
    EXPECT_EQ(r.exit_status, 2) << call;
    EXPECT_EQ(r.out, "") << call;
    EXPECT_THAT(r.err, HasSubstr(c.message)) << call;
  }
  EXPECT_EQ(device_.Counters().bytes_in, 0u);
}

TEST_F(ClientTest, EveryCommandHasHelp) {
  for (const char* command : {"tx", "burst", "send", "receive", "lock", "status"}) {
    const ChildResult r = Client({command, "--help"});
    EXPECT_EQ(r.exit_status, 0) << command;
    EXPECT_EQ(r.out.rfind(std::string("Usage: mirdaflux ") + command + " ", 0), 0u) << r.out;
    EXPECT_EQ(r.err, "");
  }
  const ChildResult r = Client({"--help"});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_THAT(r.out, HasSubstr("status"));
}

// Output that cannot be written (a full disk, or a standard output that is
// closed; a closed pipe where SIGPIPE is ignored is the same error) fails
// the command at once: a poll or a watch does not go on writing into
// nothing, and nothing the command opens takes the place of the output.
TEST_F(ClientTest, OutputThatCannotBeWrittenFailsTheCommand) {
  const std::string full = ">/dev/full", closed = ">&-";
  const std::string no_space = "No space left on device", no_fd = "Bad file descriptor";
  struct Case {
    std::vector<std::string> args;
    const std::string& redirect;
    const std::string& error;
  };
  const Case cases[] = {
      {{"--help"}, full, no_space},
      {{"--version"}, full, no_space},
      {{"tx", "--help"}, full, no_space},
      {{"tx", "01", "80"}, full, no_space},
      {{"tx", "01", "80", "-c", "0", "-i", "0"}, full, no_space},
      {{"tx", "01", "80", "-c", "0", "-i", "0", "--json"}, full, no_space},
      {{"tx", "01", "80", "-c", "0", "-i", "0", "--json"}, closed, no_fd},
      {{"status"}, full, no_space},
      {{"status", "--watch", "-i", "10"}, full, no_space},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" " + c.redirect,
                                     MIRDAFLUX_CLIENT_PATH};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const ChildResult r = RunChild(argv, Env());
    EXPECT_EQ(r.exit_status, 1) << c.args.back() << c.redirect;
    EXPECT_THAT(r.err, HasSubstr("cannot write the output: " + c.error)) << c.args.back();
  }
}

TEST_F(ClientTest, BurstReadsTheBlocksAndEndsWithEot) {
  device_.SetResponder(ByProfile("rule 07 00 burst=3,4\n"));
  const ChildResult r = Client({"burst", "07", "00", "-k", "3", "-l", "4"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out,
            "block 1 (4 bytes): 30 31 32 33 \"0123\"\n"
            "block 2 (4 bytes): 31 32 33 34 \"1234\"\n"
            "block 3 (4 bytes): 32 33 34 35 \"2345\"\n");
  EXPECT_TRUE(device_.WaitForEots(1));
}

TEST_F(ClientTest, BurstThatEndsEarlyFailsAndStillSendsEot) {
  device_.SetResponder(ByProfile("rule 07 00 burst=2,4\n"));
  const ChildResult r = Client({"burst", "-t", "200", "07", "00", "-k", "3", "-l", "4"});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_THAT(r.out, HasSubstr("block 2 (4 bytes)"));
  EXPECT_EQ(r.err,
            "mirdaflux burst: block 3: bad reply (-4): nothing came within 200 ms, 5 bytes "
            "expected\n");
  EXPECT_TRUE(device_.WaitForEots(1));
}

TEST_F(ClientTest, RawSendPutsTheBytesOnTheLine) {
  const ChildResult r = Client({"send", "-x", "01 02 03 04"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, "sent (4 bytes): 01 02 03 04 \"\\x01\\x02\\x03\\x04\"\n");
  ASSERT_TRUE(device_.WaitForBytes(4));
  EXPECT_EQ(device_.ReceivedBytes(), (std::vector<uint8_t>{1, 2, 3, 4}));
}

TEST_F(ClientTest, RawReceiveShowsWhatCame) {
  Child receiver;
  ASSERT_TRUE(receiver.Start({MIRDAFLUX_CLIENT_PATH, "receive", "-t", "10000", "3"}, {Env()}));
  // Opening the device drops what waits on the line, so the bytes go out
  // once the receiver has registered its handle, which is after that.
  const std::string slot = "pid " + std::to_string(receiver.pid()) + " ";
  const auto deadline = std::chrono::steady_clock::now() + kChildBound;
  while (Client({"status"}).out.find(slot) == std::string::npos) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the receiver never opened the port";
  }
  device_.Inject(BytesOf("xyz"));
  const ChildResult r = receiver.Finish();
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, "received 3 of 3 bytes: 78 79 7A \"xyz\"\n");
}

TEST_F(ClientTest, RawReceiveOfFewerBytesThanAskedFails) {
  Child receiver;
  ASSERT_TRUE(receiver.Start({MIRDAFLUX_CLIENT_PATH, "receive", "-t", "2000", "3"}, {Env()}));
  const std::string slot = "pid " + std::to_string(receiver.pid()) + " ";
  const auto deadline = std::chrono::steady_clock::now() + kChildBound;
  while (Client({"status"}).out.find(slot) == std::string::npos) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the receiver never opened the port";
  }
  device_.Inject(BytesOf("xy"));
  const ChildResult r = receiver.Finish();
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.out, "received 2 of 3 bytes: 78 79 \"xy\"\n");
  EXPECT_EQ(r.err, "mirdaflux receive: 2 of 3 bytes came within the timeout (2000 ms)\n");
}

// A network address that cannot be one, from -d or from the environment,
// is a wrong command line, as a value out of range is: nothing is opened.
TEST_F(ClientTest, MalformedAddressIsAUsageError) {
  const std::string form =
      ", is not an address of the form tcp://HOST:PORT or rfc2217://HOST:PORT\n";
  struct Case {
    std::vector<std::string> env;
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{"KESTRILON_PORT1=tcp://host:notaport"},
       {"tx", "01", "80"},
       "mirdaflux tx: the device of port 1, 'tcp://host:notaport' (KESTRILON_PORT1)" + form},
      {{"KESTRILON_PORT3=tcp://[::1]:70000"},
       {"burst", "-p", "3", "07", "00"},
       "mirdaflux burst: the device of port 3, 'tcp://[::1]:70000' (KESTRILON_PORT3)" + form},
      {{}, {"send", "-d", "rfc2217://:2217", "x"}, "'rfc2217://:2217' (-d)" + form},
      {{}, {"receive", "-d", "tcp://127.0.0.1", "1"}, "'tcp://127.0.0.1' (-d)" + form},
      {{}, {"lock", "-d", "tcp://127.0.0.1:2217/x", "1"}, "'tcp://127.0.0.1:2217/x' (-d)" + form},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {MIRDAFLUX_CLIENT_PATH};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::vector<std::string> env = c.env;
    env.push_back(ns_.Env());
    const ChildResult r = RunChild(argv, env);
    EXPECT_EQ(r.exit_status, 2) << c.args[0];
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, testing::EndsWith(c.message));
  }
  EXPECT_THAT(Client({"status"}).out, HasSubstr("no port is in use\n"));
}

// The view names each port's device and each user by its command line, in
// text and as one JSON document; arguments with a quote, a blank, UTF-8
// (of two bytes and of four), a control sequence and a byte that is not
// UTF-8 reach the terminal escaped and a JSON reader as they were.
TEST_F(ClientTest, StatusShowsTheDeviceAndEveryUsersCommandLine) {
  Child user;
  ChildOptions options;
  options.env = Env();
  options.input = true;
  ASSERT_TRUE(user.Start(
      {AgentPath(), "it's one", "\xC3\xA4", "\x1B[2J", "\xFF", "\xF0\x9F\x94\x8C"}, options));
  std::string line;
  ASSERT_TRUE(user.Send("open 1 9600 8 0 0 1000"));
  ASSERT_TRUE(user.ReadLine(&line));
  ASSERT_EQ(Words(line)[0], "0");
  Child lock;
  ASSERT_TRUE(lock.Start({MIRDAFLUX_CLIENT_PATH, "lock", "0"}, {Env()}));
  ASSERT_TRUE(lock.ReadLine(&line));
  const std::string holder = std::to_string(lock.pid()), other = std::to_string(user.pid());

  const ChildResult text = Client({"status"});
  EXPECT_EQ(text.exit_status, 0) << text.err;
  EXPECT_THAT(text.out, HasSubstr("port 1: 2 processes, lock held by pid " + holder));
  EXPECT_THAT(text.out, HasSubstr("\n  device " + device_.path() + "\n"));
  EXPECT_THAT(text.out,
              ContainsRegex("pid " + holder + " +handle [0-9]+ +alive  mirdaflux lock 0\n"));
  EXPECT_THAT(text.out, ContainsRegex("pid " + other +
                                      " +handle [0-9]+ +alive  mirdaflux_agent 'it'\\\\''s one' "
                                      "'\\\\xC3\\\\xA4' '\\\\x1B\\[2J' '\\\\xFF' "
                                      "'\\\\xF0\\\\x9F\\\\x94\\\\x8C'\n"));
  EXPECT_EQ(text.out.find('\x1b'), std::string::npos);

  const ChildResult json = Client({"status", "--json"});
  EXPECT_EQ(json.exit_status, 0) << json.err;
  EXPECT_EQ(std::count(json.out.begin(), json.out.end(), '\n'), 1) << json.out;
  const ChildResult read = Python(
      "import json, sys\n"
      "d = json.load(open(sys.argv[1]))\n"
      "print(d['type'], d['time'][-1], d['problem'])\n"
      "for p in d['ports']:\n"
      "    h = p['lock']['holder']\n"
      "    print('port', p['port'], p['processes'], json.dumps(p['devices']), p['lock']['state'],\n"
      "          h['pid'], h['alive'], json.dumps(h['command'][1:]))\n"
      "    for s in p['slots']:\n"
      "        print('slot', s['pid'], s['alive'], s['name'], s['device'],\n"
      "              json.dumps(s['command'][1:]), s['command_cut'])\n",
      json.out);
  ASSERT_EQ(read.exit_status, 0) << read.err << json.out;
  const std::string device = device_.path();
  EXPECT_THAT(
      Lines(read.out),
      ::testing::UnorderedElementsAre(
          "status Z None",
          "port 1 2 [\"" + device + "\"] held " + holder + " True [\"lock\", \"0\"]",
          "slot " + holder + " True mirdaflux " + device + " [\"lock\", \"0\"] False",
          "slot " + other + " True mirdaflux_agent " + device +
              " [\"it's one\", \"\\u00e4\", \"\\u001b[2J\", \"\\ufffd\", \"\\ud83d\\udd0c\"] "
              "False"))
      << json.out;
  // Watched, each view is a line of its own.
  const ChildResult watched = Client({"status", "--json", "--watch", "-c", "2", "-i", "0"});
  EXPECT_EQ(watched.exit_status, 0) << watched.err;
  const ChildResult views = Python(
      "import json, sys\n"
      "for line in open(sys.argv[1]):\n"
      "    print(json.loads(line)['ports'][0]['lock']['holder']['pid'])\n",
      watched.out);
  EXPECT_EQ(views.out, holder + "\n" + holder + "\n") << views.err << watched.out;
  lock.Signal(SIGINT);
  EXPECT_EQ(lock.Finish().exit_status, 0);
}

// A command line is cut: to a line in the text, and past 4096 bytes in the
// JSON, which says so.
TEST_F(ClientTest, StatusCutsLongCommandLines) {
  Child user;
  ChildOptions options;
  options.env = Env();
  options.input = true;
  ASSERT_TRUE(user.Start({AgentPath(), std::string(5000, 'x')}, options));
  std::string line;
  ASSERT_TRUE(user.Send("open 1 9600 8 0 0 1000"));
  ASSERT_TRUE(user.ReadLine(&line));
  ASSERT_EQ(Words(line)[0], "0");
  const ChildResult text = Client({"status"});
  EXPECT_THAT(text.out, HasSubstr("  mirdaflux_agent " + std::string(80 - 16 - 3, 'x') + "...\n"));
  const ChildResult json = Client({"status", "--json"});
  const ChildResult read = Python(
      "import json, sys\n"
      "s = json.load(open(sys.argv[1]))['ports'][0]['slots'][0]\n"
      "print(s['command_cut'], sum(len(a.encode()) + 1 for a in s['command']) - 1)\n",
      json.out);
  EXPECT_EQ(read.out, "True 4096\n") << read.err << json.out;
}

// A network port shows the server its connection goes to, and whether it
// speaks Telnet.
TEST_F(ClientTest, StatusShowsTheServerOfANetworkPort) {
  for (const bool telnet : {false, true}) {
    sim::Listener listener;
    std::string error;
    ASSERT_TRUE(listener.Start("127.0.0.1:0", telnet, device_.path(), &error)) << error;
    AgentOptions options;
    options.env.push_back("KESTRILON_PORT1=" + listener.Url());
    Agent& agent = Spawn(options);
    const std::vector<std::string> opened = Words(agent.Call("open 1 9600 8 0 0 1000"));
    ASSERT_EQ(opened.size(), 2u);
    ASSERT_EQ(opened[0], "0");
    EXPECT_EQ(listener.Url().rfind(telnet ? "rfc2217://127.0.0.1:" : "tcp://127.0.0.1:", 0), 0u);
    const ChildResult r = RunChild({MIRDAFLUX_CLIENT_PATH, "status"}, {ns_.Env()});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("\n  device " + listener.Url() + "\n"));
    EXPECT_EQ(agent.Call("close " + opened[1]), "0");
  }
}

TEST_F(ClientTest, StatusWithNoPortInUse) {
  const ChildResult r = Client({"status"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("shared region " + ns_.Path(layout::kSlotRegionName) + "\n"));
  EXPECT_THAT(r.out, HasSubstr("no port is in use\n"));
}

TEST_F(ClientTest, StatusRefusesABadNamespace) {
  const ChildResult r =
      RunChild({MIRDAFLUX_CLIENT_PATH, "status"}, {"MIRDAFLUX_NAMESPACE=no spaces"});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, HasSubstr("MIRDAFLUX_NAMESPACE must be 1 to 32 of"));
}

// While `mirdaflux lock` holds the port, a process that has it open gets
// line or lock timeout, and the status shows both processes and the holder.
TEST_F(ClientTest, LockHoldsThePortUntilSignalledAndStatusShowsIt) {
  Agent& agent = SpawnAgent();
  const std::vector<std::string> opened = Words(agent.Call("open 1 9600 8 0 0 200"));
  ASSERT_EQ(opened.size(), 2u);
  ASSERT_EQ(opened[0], "0");
  const std::string& h = opened[1];

  Child lock;
  ASSERT_TRUE(lock.Start({MIRDAFLUX_CLIENT_PATH, "lock", "0"}, {Env()}));
  std::string line;
  ASSERT_TRUE(lock.ReadLine(&line));
  const std::string pid = std::to_string(lock.pid());
  EXPECT_EQ(line, "port 1 locked by pid " + pid + " until Ctrl-C");

  EXPECT_EQ(Words(agent.Call("sr " + h + " 3031 3830 - 0"))[0], "-5");
  const ChildResult status = Client({"status"});
  EXPECT_EQ(status.exit_status, 0) << status.err;
  EXPECT_THAT(status.out, ContainsRegex("port 1: 2 processes, lock held by pid " + pid + kHeldFor));
  EXPECT_THAT(status.out, HasSubstr("pid " + std::to_string(agent.Pid())));
  EXPECT_THAT(status.out, HasSubstr("pid " + pid));

  lock.Signal(SIGINT);
  const ChildResult ended = lock.Finish();
  EXPECT_EQ(ended.exit_status, 0) << ended.err;
  EXPECT_EQ(ended.out, "port 1 released on a signal\n");
  EXPECT_EQ(Words(agent.Call("sr " + h + " 3031 3830 - 0"))[0], "0");
  EXPECT_THAT(Client({"status"}).out, HasSubstr("port 1: 1 process, lock free\n"));
}

// What a user sees when a port seems busy because its holder died: the
// dead process's slot and the lock it held, both marked ended.
TEST_F(ClientTest, StatusMarksAnEndedHolder) {
  Agent& agent = SpawnAgent();
  ASSERT_EQ(Words(agent.Call("open 1 9600 8 0 0 200"))[0], "0");
  Child lock;
  ASSERT_TRUE(lock.Start({MIRDAFLUX_CLIENT_PATH, "lock", "0"}, {Env()}));
  std::string line;
  ASSERT_TRUE(lock.ReadLine(&line));
  const std::string pid = std::to_string(lock.pid());
  lock.Signal(SIGKILL);
  lock.Finish();

  const ChildResult r = Client({"status"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_THAT(r.out, ContainsRegex("port 1: 2 processes, lock held by pid " + pid + " \\(ended\\)" +
                                   kHeldFor));
  EXPECT_THAT(r.out, ::testing::MatchesRegex("(.|\n)*slot +[0-9]+: pid " + pid +
                                             " +handle [0-9]+ +ended\n(.|\n)*"));
  EXPECT_THAT(r.out, ::testing::MatchesRegex("(.|\n)*pid " + std::to_string(agent.Pid()) +
                                             " +handle [0-9]+ +alive(.|\n)*"));
}

// A process name is the program's to choose: the status escapes what would
// reach the user's terminal as control sequences.
TEST_F(ClientTest, StatusEscapesControlBytesInProcessNames) {
  Agent& agent = SpawnAgent();
  ASSERT_EQ(agent.Call("name 1B5B326A5C6F6B07"), "OK");  // ESC [2j \ ok BEL
  ASSERT_EQ(Words(agent.Call("open 1 9600 8 0 0 200"))[0], "0");
  const ChildResult r = Client({"status"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  // A process that named itself shows that name and its command line.
  EXPECT_THAT(r.out, HasSubstr("  \\x1B[2j\\x5Cok\\x07 (mirdaflux_agent)\n"));
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
  EXPECT_EQ(r.out.find('\x07'), std::string::npos);
}

// Processes of another version of the library keep the shared section in
// use: ports cannot be opened, and the status says why.
TEST_F(ClientTest, SectionOfAnotherVersionFailsOpenAndStatusSaysWhy) {
  const std::string path = ns_.Path(layout::kSectionName);
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_NE(fd, -1);
  ASSERT_EQ(fchmod(fd, 0600), 0);
  ASSERT_EQ(ftruncate(fd, platform::kSectionSize), 0);
  layout::SectionHeader other = platform::kSectionHeader;
  other.version = 99;
  ASSERT_EQ(pwrite(fd, &other, sizeof other, 0), static_cast<ssize_t>(sizeof other));
  // In use, as the other version's processes hold it.
  struct flock in_use = {};
  in_use.l_type = F_RDLCK;
  in_use.l_whence = SEEK_SET;
  in_use.l_start = layout::kDmsByte;
  in_use.l_len = 1;
  ASSERT_EQ(fcntl(fd, F_OFD_SETLK, &in_use), 0);

  Agent& agent = SpawnAgent();
  EXPECT_EQ(Words(agent.Call("open 1 9600 8 0 0 200"))[0], "-2");
  const ChildResult r = Client({"status"});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_THAT(r.err,
              HasSubstr("in use by processes of layout version 99; this library has version " +
                        std::to_string(layout::kSectionVersion)));
  // A command that opens the port names the same cause.
  EXPECT_THAT(Client({"tx", "01", "80"}).err,
              HasSubstr("in use by processes of layout version 99"));
  close(fd);
}

// The tools' messages give the header's words and the code.
TEST(ResultNames, ToolsShowTheWordsAndTheCode) {
  EXPECT_EQ(SrvResultText(-6), "status B (-6)");
  EXPECT_EQ(SrvResultText(-11), "status b (-11)");
  EXPECT_EQ(SrvResultText(-5), "lock timeout or line failure (-5)");
  EXPECT_EQ(SrvResultText(7), "unknown result (7)");
}

}  // namespace
}  // namespace mirdaflux::test
