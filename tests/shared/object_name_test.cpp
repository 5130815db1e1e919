// The shared objects' names by namespace, and which files are trusted.
#include "shared/object_name.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

namespace mirdaflux::platform {
namespace {

class SharedObjectNameTest : public testing::Test {
 protected:
  void SetUp() override {
    const char* ns = getenv("MIRDAFLUX_NAMESPACE");
    if (ns != nullptr) saved_ = ns;
    had_ = ns != nullptr;
  }
  void TearDown() override {
    if (had_) {
      setenv("MIRDAFLUX_NAMESPACE", saved_.c_str(), 1);
    } else {
      unsetenv("MIRDAFLUX_NAMESPACE");
    }
  }

 private:
  bool had_ = false;
  std::string saved_;
};

TEST_F(SharedObjectNameTest, NamespacesAreCheckedAndNamed) {
  const std::string user = "/u" + std::to_string(geteuid()) + ".";
  struct Case {
    const char* ns;    // null: unset
    const char* name;  // null: refused
  } cases[] = {
      {nullptr, "Obj"},
      {"lab-2_B", "lab-2_B.Obj"},
      {"abcdefghijklmnopqrstuvwxyz012345", "abcdefghijklmnopqrstuvwxyz012345.Obj"},
      {"abcdefghijklmnopqrstuvwxyz0123456", nullptr},  // 33 characters
      {"", nullptr},
      {"no spaces", nullptr},
      {"../up", nullptr},
      {"a/b", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ns == nullptr ? "(unset)" : c.ns);
    if (c.ns == nullptr) {
      unsetenv("MIRDAFLUX_NAMESPACE");
    } else {
      setenv("MIRDAFLUX_NAMESPACE", c.ns, 1);
    }
    char out[128] = {};
    ASSERT_EQ(SharedObjectName("Obj", out, sizeof out), c.name != nullptr);
    if (c.name != nullptr) {
      EXPECT_EQ(out, user + c.name);
    }
  }
}

TEST_F(SharedObjectNameTest, ANameThatDoesNotFitIsRefused) {
  unsetenv("MIRDAFLUX_NAMESPACE");
  const std::string full = "/u" + std::to_string(geteuid()) + ".Obj";
  char out[64];
  EXPECT_TRUE(SharedObjectName("Obj", out, full.size() + 1));
  EXPECT_FALSE(SharedObjectName("Obj", out, full.size()));
}

TEST(TrustedObject, OnlyAPrivateRegularFileOfThisUserWithOneName) {
  struct stat ours = {};
  ours.st_mode = S_IFREG | 0600;
  ours.st_uid = geteuid();
  ours.st_nlink = 1;
  EXPECT_TRUE(TrustedObject(ours));
  struct Case {
    const char* what;
    void (*change)(struct stat*);
  } cases[] = {
      {"readable by the group", [](struct stat* st) { st->st_mode = S_IFREG | 0640; }},
      {"set-user-id", [](struct stat* st) { st->st_mode = S_IFREG | 04600; }},
      {"read-only", [](struct stat* st) { st->st_mode = S_IFREG | 0400; }},
      {"another user's", [](struct stat* st) { st->st_uid = geteuid() + 1; }},
      {"a second name", [](struct stat* st) { st->st_nlink = 2; }},
      {"removed", [](struct stat* st) { st->st_nlink = 0; }},
      {"a directory", [](struct stat* st) { st->st_mode = S_IFDIR | 0600; }},
      {"a FIFO", [](struct stat* st) { st->st_mode = S_IFIFO | 0600; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    struct stat st = ours;
    c.change(&st);
    EXPECT_FALSE(TrustedObject(st));
  }
}

}  // namespace
}  // namespace mirdaflux::platform
