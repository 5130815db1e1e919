// Per-test namespaces of shared objects and the agent fixture.
#include "support/test_namespace.h"

#include <dirent.h>
#include <unistd.h>

#include <atomic>

namespace mirdaflux::test {

namespace {

std::atomic<int> next_namespace{0};

std::string FilePrefix(const std::string& name) {
  return "u" + std::to_string(geteuid()) + "." + name + ".";
}

}  // namespace

TestNamespace::TestNamespace()
    : name_("t" + std::to_string(getpid()) + "-" + std::to_string(next_namespace++)) {}

TestNamespace::~TestNamespace() { RemoveFiles(); }

std::string TestNamespace::Env() const { return "MIRDAFLUX_NAMESPACE=" + name_; }

std::vector<std::string> TestNamespace::Files() const {
  std::vector<std::string> files;
  const std::string prefix = FilePrefix(name_);
  DIR* dir = opendir("/dev/shm");
  if (dir == nullptr) return files;
  while (dirent* entry = readdir(dir)) {
    const std::string file = entry->d_name;
    if (file.compare(0, prefix.size(), prefix) == 0) files.push_back("/dev/shm/" + file);
  }
  closedir(dir);
  return files;
}

void TestNamespace::RemoveFiles() const {
  for (const std::string& file : Files()) unlink(file.c_str());
}

Agent& AgentTest::Spawn(AgentOptions options) {
  options.env.push_back(ns_.Env());
  agents_.push_back(std::make_unique<Agent>(options));
  Agent& agent = *agents_.back();
  EXPECT_TRUE(agent.ok()) << agent.error();
  return agent;
}

}  // namespace mirdaflux::test
