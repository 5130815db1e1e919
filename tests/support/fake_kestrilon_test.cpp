// The scripted fake serial device library: that agents load it in place of
// the real one, and that its scripts fail the calls they name.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "device/sio.h"
#include "sim/device.h"
#include "support/agent.h"
#include "support/pty_device.h"
#include "support/test_namespace.h"

namespace mirdaflux::test {
namespace {

// Checks the scripted fake at two levels. FakeKestrilonTest spawns agents and reads their answers:
// which file SioOpen was loaded from, and what an open returns when the script fails it.
// FakeInProcessTest loads the fake itself with dlopen and calls SioSetTimeouts through a pointer,
// steering it by environment variables that are set between calls and that TearDown removes again.
class FakeKestrilonTest : public AgentTest {};

TEST_F(FakeKestrilonTest, AgentsLoadTheFakeOnlyWhenAsked) {
  Agent& real = Spawn();
  const std::string real_path = real.Call("which SioOpen");
  EXPECT_EQ(real_path.find(FakeKestrilonDir()), std::string::npos) << real_path;
  EXPECT_NE(real_path.find("libKestrilon.so"), std::string::npos) << real_path;

  AgentOptions options;
  options.fake_kestrilon = true;
  Agent& fake = Spawn(options);
  const std::string fake_path = fake.Call("which SioOpen");
  // Searching backwards from position 0 can match at the start alone, so the path has to begin
  // with the fake's directory; a match further in does not count.
  EXPECT_EQ(fake_path.rfind(FakeKestrilonDir(), 0), 0u)
      << fake_path << ": the library's run path took precedence over LD_LIBRARY_PATH";
}

TEST_F(FakeKestrilonTest, AScriptedOpenFailureReachesSrvOpen) {
  PtyDevice device;
  ASSERT_TRUE(device.ok()) << device.error();
  AgentOptions options;
  options.fake_kestrilon = true;
  options.fake_script = "open=fail";
  options.env.push_back(device.PortEnv(2));
  Agent& agent = Spawn(options);
  const std::string answer = agent.Call("open 2 9600 8 0 0 500");
  if (answer == "NOSYM") GTEST_SKIP() << "SrvOpen is not exported yet";
  // The pty is known to work here, so the failure comes from the script: the fake returns 0
  // without forwarding the call, and the first word of the answer shows how SrvOpen reports that.
  EXPECT_EQ(Words(answer).at(0), "-2") << answer;
}

// The fake in this process, loaded privately, on a pty.
class FakeInProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string path = std::string(FakeKestrilonDir()) + "/libKestrilon.so";
    library_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library_, nullptr) << dlerror();
    set_timeouts_ = reinterpret_cast<decltype(&SioSetTimeouts)>(dlsym(library_, "SioSetTimeouts"));
    ASSERT_NE(set_timeouts_, nullptr);
    std::string error;
    ASSERT_TRUE(pty_.Open(&error)) << error;
  }
  // googletest runs this even after a fatal failure in SetUp, hence the null test. Clearing the
  // variables keeps one test's script and log out of the next.
  void TearDown() override {
    unsetenv("KESTRILON_FAKE");
    unsetenv("KESTRILON_FAKE_LOG");
    if (library_ != nullptr) dlclose(library_);
  }

  // The results of `calls` calls of SioSetTimeouts, as a string of digits.
  std::string Results(int calls) {
    std::string out;
    for (int i = 0; i < calls; ++i) {
      out += std::to_string(set_timeouts_(static_cast<SrvHandle>(pty_.keeper()), 100));
    }
    return out;
  }

  void* library_ = nullptr;
  decltype(&SioSetTimeouts) set_timeouts_ = nullptr;
  PtyPair pty_;
};

TEST_F(FakeInProcessTest, ScriptsFailTheCallsTheyName) {
  // Calls are counted from the library's load, so the cases run in
  // sequence on one counter: calls 1-4, 5-8, ...
  struct Case {
    const char* script;
    const char* results;
  };
  const Case cases[] = {
      {"", "1111"},                                // calls 1-4
      {"settimeouts=fail", "0000"},                // 5-8
      {"settimeouts=first:10", "00"},              // 9-10
      {"settimeouts=first:10", "11"},              // 11-12
      {"send=fail,settimeouts=after:14", "1100"},  // 13-16
      {"settimeouts=nth:18", "101"},               // 17-19
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    // The fake rereads the variable at each call and replaces its rules when the text has changed,
    // but keeps its counters. With after:14 the calls 13 and 14 are forwarded and 15 and 16 fail,
    // so adding a case shifts the numbers of those behind it.
    setenv("KESTRILON_FAKE", c.script, 1);
    EXPECT_EQ(Results(static_cast<int>(strlen(c.results))), c.results);
  }
}

TEST_F(FakeInProcessTest, TheLogRecordsEachCall) {
  char path[] = "/tmp/fake-kestrilon-log-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  setenv("KESTRILON_FAKE_LOG", path, 1);
  setenv("KESTRILON_FAKE", "settimeouts=fail", 1);
  set_timeouts_(static_cast<SrvHandle>(pty_.keeper()), 1234);
  // The fake closes the log before the call returns, so the line can be read at once.
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  unlink(path);
  EXPECT_EQ(text.str(), std::to_string(getpid()) + " SioSetTimeouts " +
                            std::to_string(pty_.keeper()) + " 1234 -> 0\n");
}

}  // namespace
}  // namespace mirdaflux::test
