// The agent harness itself: spawning, commands, ending without leaks, the
// namespace cleanup, and an agent opening a port on a simulated device.
#include "support/agent.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "sim/reply.h"
#include "support/pty_device.h"
#include "support/test_namespace.h"

namespace mirdaflux::test {
namespace {

using std::chrono::milliseconds;

// Signal 0 delivers nothing and only checks that the pid exists. A child that has ended but was
// not waited for still counts as existing, so this is true only once the process has been reaped
// too.
bool ProcessGone(pid_t pid) { return kill(pid, 0) != 0 && errno == ESRCH; }

class AgentHarnessTest : public AgentTest {};

TEST_F(AgentHarnessTest, AnswersOneLinePerCommand) {
  Agent& agent = Spawn();
  ASSERT_TRUE(agent.ok());
  EXPECT_EQ(agent.Call("pid"), std::to_string(agent.Pid()));
  EXPECT_EQ(agent.Call("no-such-command"), "ERR unknown command");
  EXPECT_EQ(agent.Call("sym NoSuchFunctionAnywhere"), "NOSYM");
  // The agent looks up SrvSendReceive before it counts the words, so this answer also needs that
  // function to be exported; otherwise it would be NOSYM.
  EXPECT_EQ(agent.Call("sr"), "ERR usage");
  // A command on a thread of its own does not hold up the next one.
  EXPECT_EQ(agent.Call("bg 1 sleep 100"), "OK");
  EXPECT_EQ(agent.Call("pid"), std::to_string(agent.Pid()));
  // fg joins the thread, so it waits out the rest of the 100 ms and returns the answer of the
  // sleep itself. It also removes the record, which makes the id unknown to the next fg.
  EXPECT_EQ(agent.Call("fg 1"), "OK");
  EXPECT_EQ(agent.Call("fg 1"), "ERR no such id");
}

TEST_F(AgentHarnessTest, ExitEndsTheProcess) {
  Agent& agent = Spawn();
  EXPECT_EQ(agent.Call("exit"), "OK");
  int status = -1;
  ASSERT_TRUE(agent.WaitExit(kCallTimeout, &status));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(agent.Call("pid"), "<eof>");
}

TEST_F(AgentHarnessTest, KillEndsAndReaps) {
  Agent& agent = Spawn();
  const pid_t pid = agent.Pid();
  ASSERT_EQ(agent.Call("pid"), std::to_string(pid));
  agent.Kill();
  EXPECT_TRUE(ProcessGone(pid));
  EXPECT_EQ(agent.Call("pid"), "<eof>");
}

TEST_F(AgentHarnessTest, ABusyAgentIsKilledWhenItsObjectGoesAway) {
  // Declared outside the block because it is needed after the Agent is destroyed.
  pid_t pid;
  {
    AgentOptions options;
    options.end_bound = milliseconds(100);
    options.env.push_back(ns_.Env());
    Agent agent(options);
    ASSERT_TRUE(agent.ok()) << agent.error();
    pid = agent.Pid();
    // The agent runs this on its command loop, so for ten minutes it reads nothing more, not even
    // an exit.
    ASSERT_TRUE(agent.Send("sleep 600000"));
  }
  EXPECT_TRUE(ProcessGone(pid)) << "the child was neither ended nor reaped";
}

TEST_F(AgentHarnessTest, ACallWithoutAnswerTimesOut) {
  AgentOptions options;
  options.end_bound = milliseconds(100);
  options.env.push_back(ns_.Env());
  Agent agent(options);
  ASSERT_TRUE(agent.ok());
  EXPECT_EQ(agent.Call("sleep 600000", milliseconds(100)), "<timeout>");
}

TEST(TestNamespaceTest, NamesAreUniqueAndFilesAreRemoved) {
  std::string path;
  {
    TestNamespace a;
    TestNamespace b;
    EXPECT_NE(a.name(), b.name());
    EXPECT_EQ(a.Env(), "MIRDAFLUX_NAMESPACE=" + a.name());
    EXPECT_TRUE(a.Files().empty());
    // For user 1000 this gives /dev/shm/u1000.NAME.Probe, with NAME from a. Files() must list it
    // for a and not for b.
    path = "/dev/shm/u" + std::to_string(geteuid()) + "." + a.name() + ".Probe";
    const int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_EQ(a.Files(), std::vector<std::string>{path});
    EXPECT_TRUE(b.Files().empty());
  }
  // Checked after the block, since the file goes when the namespace objects are destroyed.
  EXPECT_NE(access(path.c_str(), F_OK), 0) << path << " was left behind";
}

TEST_F(AgentHarnessTest, OpensAPortOnASimulatedDevice) {
  PtyDevice device;
  ASSERT_TRUE(device.ok()) << device.error();
  AgentOptions options;
  options.env.push_back(device.PortEnv(1));
  Agent& agent = Spawn(options);
  const std::vector<std::string> open = Words(agent.Call("open 1 9600 8 0 0 500"));
  ASSERT_FALSE(!open.empty() && open[0] == "NOSYM") << "the library does not export SrvOpen";
  ASSERT_EQ(open.size(), 2u);
  EXPECT_EQ(open[0], "0");
  EXPECT_NE(open[1], "0");
  EXPECT_NE(open[1], std::to_string(0xEEEEEEEEu));
  EXPECT_EQ(agent.Call("close " + open[1]), "0");
  EXPECT_EQ(agent.Call("exit"), "OK");
  EXPECT_TRUE(agent.WaitExit());
}

TEST_F(AgentHarnessTest, CarriesATransactionToTheDeviceAndBack) {
  PtyDevice device;
  ASSERT_TRUE(device.ok()) << device.error();
  AgentOptions options;
  options.env.push_back(device.PortEnv(4));
  Agent& agent = Spawn(options);
  const std::vector<std::string> open = Words(agent.Call("open 4 19200 8 0 0 1000"));
  ASSERT_FALSE(!open.empty() && open[0] == "NOSYM") << "the library does not export SrvOpen";
  ASSERT_EQ(open.size(), 2u);
  ASSERT_EQ(open[0], "0");
  const std::string answer = agent.Call("sr " + open[1] + " 3035 3041 31323334 4");
  ASSERT_NE(answer, "NOSYM") << "the library does not export SrvSendReceive";
  EXPECT_EQ(answer, "0 31323334");
  ASSERT_TRUE(device.WaitForRequests(1));
  const std::vector<sim::Request> requests = device.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].data, BytesOf("1234"));
  EXPECT_TRUE(requests[0].checksum_ok);
  EXPECT_EQ(device.EotCount(), 0u);
}

// RTLD_NOLOAD loads nothing and yields a handle only for a library already in the process, so the
// check cannot itself bring the library in.
TEST(HarnessProcessTest, TheTestProcessDoesNotLoadTheLibrary) {
  // Some tests need every process that had the library to be gone; this
  // one must never have had it.
  EXPECT_EQ(dlopen("libmirdaflux.so", RTLD_NOLOAD | RTLD_LAZY), nullptr);
}

}  // namespace
}  // namespace mirdaflux::test
