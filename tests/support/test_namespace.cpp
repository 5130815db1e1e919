// Per-test namespaces of shared objects and the agent fixture.
#include "support/test_namespace.h"

#include <dirent.h>
#include <unistd.h>

#include <atomic>

#include "shared/layout.h"

namespace mirdaflux::test {

namespace {

std::atomic<int> next_namespace{0};

// Whether `file` is one of namespace `name`'s, "u<uid>.<name>.<object>", of
// any user: agents that run as another user make theirs under their own id.
bool InNamespace(const std::string& file, const std::string& name) {
  const size_t dot = file.find('.');
  if (file.size() < 2 || file[0] != 'u' || dot == std::string::npos ||
      file.find_first_not_of("0123456789", 1) != dot) {
    return false;
  }
  return file.compare(dot + 1, name.size() + 1, name + ".") == 0;
}

}  // namespace

TestNamespace::TestNamespace()
    : name_("t" + std::to_string(getpid()) + "-" + std::to_string(next_namespace++)) {}

TestNamespace::~TestNamespace() { RemoveFiles(); }

std::string TestNamespace::Env() const { return "MIRDAFLUX_NAMESPACE=" + name_; }

std::string TestNamespace::Path(const char* object) const {
  char name[128];
  if (!layout::UserObjectName(geteuid(), name_.c_str(), object, name, sizeof name)) return "";
  return layout::kShmDirectory + std::string(name);
}

std::vector<std::string> TestNamespace::Files() const {
  std::vector<std::string> files;
  DIR* dir = opendir("/dev/shm");
  if (dir == nullptr) return files;
  while (dirent* entry = readdir(dir)) {
    const std::string file = entry->d_name;
    if (InNamespace(file, name_)) files.push_back("/dev/shm/" + file);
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
