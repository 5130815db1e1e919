// A namespace of the library's shared objects for one test, so that tests
// (and test binaries run side by side) never meet each other's regions,
// counts and locks; its files under /dev/shm are removed at the end.
#ifndef MIRDAFLUX_TESTS_SUPPORT_TEST_NAMESPACE_H_
#define MIRDAFLUX_TESTS_SUPPORT_TEST_NAMESPACE_H_

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/agent.h"

namespace mirdaflux::test {

class TestNamespace {
 public:
  // "t<pid>-<n>", n counting up in this process.
  TestNamespace();
  ~TestNamespace();
  TestNamespace(const TestNamespace&) = delete;
  TestNamespace& operator=(const TestNamespace&) = delete;

  const std::string& name() const { return name_; }
  // "MIRDAFLUX_NAMESPACE=<name>", for AgentOptions::env.
  std::string Env() const;
  // The file of the library's shared object `object` (a layout.h name) of
  // this user in this namespace.
  std::string Path(const char* object) const;
  // The shared-memory files of this namespace that exist now
  // (/dev/shm/u<euid>.<name>.*), as full paths.
  std::vector<std::string> Files() const;
  void RemoveFiles() const;

 private:
  std::string name_;
};

// A fixture for tests that run agents: a namespace of its own, and agents
// that are all ended before the namespace's files are removed.
class AgentTest : public ::testing::Test {
 protected:
  // Spawns an agent in this test's namespace; the options' env is added.
  // The agent lives until the end of the test (or ends earlier by Kill()).
  Agent& Spawn(AgentOptions options = AgentOptions());

  TestNamespace ns_;
  std::vector<std::unique_ptr<Agent>> agents_;  // destroyed before ns_
};

}  // namespace mirdaflux::test

#endif  // MIRDAFLUX_TESTS_SUPPORT_TEST_NAMESPACE_H_
