// The command-line client run as a real process against a simulated device
// on a pseudo-terminal: what it prints and its exit status.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "process.h"
#include "result_names.h"
#include "sim/profile.h"
#include "sim/reply.h"
#include "support/pty_device.h"
#include "support/test_namespace.h"

namespace mirdaflux::test {
namespace {

using ::testing::HasSubstr;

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
  EXPECT_EQ(r.err, "mirdaflux tx: status B (-6)\n");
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
  EXPECT_EQ(r.err, "mirdaflux tx: bad reply (-4)\n");
  EXPECT_EQ(device_.RequestCount(), 3u);
}

TEST_F(ClientTest, OpenFailureNamesTheDevice) {
  const ChildResult r = RunChild({MIRDAFLUX_CLIENT_PATH, "tx", "01", "80"},
                                 {ns_.Env(), "KESTRILON_PORT1=/nonexistent/tty"});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "mirdaflux tx: cannot open port 1 (KESTRILON_PORT1=/nonexistent/tty): open failed "
            "(-2)\n");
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
      {{"tx", "--bogus", "01", "80"}, "unknown option '--bogus'"},
      {{"tx", "01", "80", "-n"}, "option '-n' needs a value"},
      {{"burst", "--lock", "01", "80"}, "unknown option '--lock'"},
      {{"receive", "many"}, "COUNT must be a number"},
      {{"lock", "soon"}, "SECONDS must be a number"},
      {{"status", "1"}, "too many arguments"},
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
  EXPECT_EQ(r.err, "mirdaflux burst: block 3: bad reply (-4)\n");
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

TEST_F(ClientTest, StatusWithNoPortInUse) {
  const ChildResult r = Client({"status"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("shared region /dev/shm/u" + std::to_string(geteuid()) + "." +
                               ns_.name() + ".SharedMomoryForMirdaflux\n"));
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
  EXPECT_THAT(status.out, HasSubstr("port 1: 2 processes, lock held by pid " + pid + "\n"));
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
  EXPECT_THAT(r.out, HasSubstr("port 1: 2 processes, lock held by pid " + pid + " (ended)\n"));
  EXPECT_THAT(r.out, ::testing::MatchesRegex("(.|\n)*slot +[0-9]+: pid " + pid +
                                             " +handle [0-9]+ +ended\n(.|\n)*"));
  EXPECT_THAT(r.out, ::testing::MatchesRegex("(.|\n)*pid " + std::to_string(agent.Pid()) +
                                             " +handle [0-9]+ +alive(.|\n)*"));
}

TEST(ResultNames, EveryCodeHasItsOwnName) {
  std::set<std::string> names;
  for (int32_t code = -16; code <= 1; ++code) {
    const std::string name = SrvResultName(code);
    EXPECT_NE(name, "unknown result") << code;
    EXPECT_TRUE(names.insert(name).second) << name;
  }
  EXPECT_EQ(SrvResultText(-6), "status B (-6)");
  EXPECT_EQ(SrvResultText(-11), "status b (-11)");
  EXPECT_EQ(SrvResultText(-5), "line or lock timeout (-5)");
  EXPECT_EQ(SrvResultText(7), "unknown result (7)");
}

}  // namespace
}  // namespace mirdaflux::test
