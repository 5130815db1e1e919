// The simulator's listener from its command line, with the client tool
// on the other side: the tools that users run, over TCP.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "process.h"
#include "support/test_namespace.h"

namespace mirdaflux::test {
namespace {

TEST(SimListen, ServesTheLineToTheClientRawAndTelnet) {
  for (const bool telnet : {false, true}) {
    TestNamespace ns;
    Child sim;
    // The count matches the two calls below and the total checked at the end; change them
    // together. Port 0 leaves the choice to the system.
    std::vector<std::string> argv = {MIRDAFLUX_SIM_PATH, "-q",         "--count", "2",
                                     "--listen",         "127.0.0.1:0"};
    if (telnet) argv.push_back("--rfc2217");
    ASSERT_TRUE(sim.Start(argv, {}));
    std::string url;
    // The first line of output carries the port really chosen, so the clients can start only after
    // it is read.
    ASSERT_TRUE(sim.ReadLine(&url));
    // Searching back from position 0 can match only at the start, so this tests the prefix.
    EXPECT_EQ(url.rfind(telnet ? "rfc2217://127.0.0.1:" : "tcp://127.0.0.1:", 0), 0u) << url;
    const std::vector<std::string> env = {ns.Env(), "KESTRILON_PORT1=" + url};
    // Each call is a client process of its own, so the listener must serve one after another. The
    // second sends FF as data, the byte that Telnet has to double.
    const std::vector<std::vector<std::string>> calls = {
        {MIRDAFLUX_CLIENT_PATH, "tx", "05", "0A", "hello", "-n", "5"},
        {MIRDAFLUX_CLIENT_PATH, "tx", "-x", "30 35", "30 41", "30 FF 31", "-n", "3"},
    };
    for (const auto& tx : calls) {
      const ChildResult r = RunChild(tx, env);
      EXPECT_EQ(r.exit_status, 0) << r.err;
      EXPECT_NE(r.out.find("result: ok (0)"), std::string::npos) << r.out;
    }
    const ChildResult end = sim.Finish();
    EXPECT_EQ(end.exit_status, 0) << end.err;
    EXPECT_NE(end.out.find("requests            2"), std::string::npos) << end.out;
  }
}

// Options that contradict each other end with status 2; an address without a port ends with 1 and
// a message naming the expected form.
TEST(SimListen, RefusesOptionsThatDoNotFit) {
  const std::vector<std::vector<std::string>> cases = {
      {MIRDAFLUX_SIM_PATH, "--rfc2217"},
      {MIRDAFLUX_SIM_PATH, "--listen", "127.0.0.1:0", "/dev/null"},
  };
  for (const auto& argv : cases) {
    const ChildResult r = RunChild(argv, {});
    EXPECT_EQ(r.exit_status, 2) << argv.back();
    EXPECT_FALSE(r.err.empty());
  }
  const ChildResult r = RunChild({MIRDAFLUX_SIM_PATH, "--listen", "127.0.0.1"}, {});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_NE(r.err.find("HOST:PORT"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace mirdaflux::test
