// Tests of copying a port's handle from another process, by each way the
// backend may take, against helper processes that hold a device.
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core_hooks_stub.h"
#include "helper_process.h"
#include "platform/linux/posix_internal.h"
#include "platform/linux/section.h"
#include "platform/platform.h"
#include "process.h"
#include "shared/layout.h"

namespace mirdaflux::platform {
namespace {

class CopyHandleTest : public PlatformTest, public ::testing::WithParamInterface<CopyPath> {
 protected:
  // A helper that holds a pty slave; its descriptor number and device.
  void SetUp() override {
    PlatformTest::SetUp();
    owner_ = std::make_unique<Helper>();
    std::istringstream reply(owner_->Call("pty"));
    std::string ok, path;
    reply >> ok >> fd_ >> path;
    ASSERT_EQ(ok, "ok");
    ASSERT_EQ(stat(path.c_str(), &device_), 0);
    int fd = open(path.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_TRUE(IdentifyDescriptor(fd, &identity_));
    close(fd);
    ASSERT_EQ(identity_.kind, DeviceIdentity::kCharDevice);
  }

  void TearDown() override {
    owner_.reset();
    PlatformTest::TearDown();
  }

  // Expects a failed copy that opened nothing and left `copy` alone.
  void ExpectRefused(uint32_t pid, uint32_t fd, const DeviceIdentity& expected) {
    int before = OpenDescriptorCount();
    uint32_t copy = 12345;
    EXPECT_FALSE(CopyHandleVia(GetParam(), expected, pid, 0, fd, &copy));
    EXPECT_EQ(copy, 12345u);
    EXPECT_EQ(OpenDescriptorCount(), before);
  }
  void ExpectRefused(uint32_t pid, uint32_t fd) { ExpectRefused(pid, fd, identity_); }

  std::unique_ptr<Helper> owner_;
  int fd_ = -1;
  struct stat device_ = {};
  DeviceIdentity identity_;
};

TEST_P(CopyHandleTest, CopiesTheDeviceOfALiveProcess) {
  uint32_t copy = 0;
  ASSERT_TRUE(CopyHandleVia(GetParam(), identity_, owner_->pid(), 0, fd_, &copy));
  EXPECT_GE(copy, 3u);
  EXPECT_TRUE(isatty(static_cast<int>(copy)));
  struct stat st;
  ASSERT_EQ(fstat(static_cast<int>(copy), &st), 0);
  EXPECT_EQ(st.st_rdev, device_.st_rdev) << "the owner's device";
  EXPECT_NE(fcntl(static_cast<int>(copy), F_GETFD) & FD_CLOEXEC, 0);
  CloseCopiedHandle(copy);
  EXPECT_EQ(fcntl(static_cast<int>(copy), F_GETFD), -1);
}

TEST_P(CopyHandleTest, CopyLandsAboveTheStandardDescriptors) {
  int saved[3];
  for (int fd = 0; fd < 3; ++fd) saved[fd] = fcntl(fd, F_DUPFD_CLOEXEC, 10);
  for (int fd = 0; fd < 3; ++fd) close(fd);
  uint32_t copy = 0;
  bool copied = CopyHandleVia(GetParam(), identity_, owner_->pid(), 0, fd_, &copy);
  bool low_free = fcntl(0, F_GETFD) == -1 && fcntl(1, F_GETFD) == -1 && fcntl(2, F_GETFD) == -1;
  for (int fd = 0; fd < 3; ++fd) {
    dup2(saved[fd], fd);
    close(saved[fd]);
  }
  ASSERT_TRUE(copied);
  EXPECT_GE(copy, 3u);
  EXPECT_TRUE(isatty(static_cast<int>(copy)));
  EXPECT_TRUE(low_free) << "nothing left behind on 0 to 2";
  CloseCopiedHandle(copy);
}

TEST_P(CopyHandleTest, FailsCleanlyWithoutTheDescriptor) {
  ExpectRefused(owner_->pid(), 999999);
  ExpectRefused(0, fd_);
  ASSERT_EQ(owner_->Call("closefd " + std::to_string(fd_)), "ok");
  ExpectRefused(owner_->pid(), fd_);
}

TEST_P(CopyHandleTest, FailsCleanlyWhenTheOwnerHasEnded) {
  pid_t pid = owner_->pid();
  owner_->KillLeavingZombie();
  ExpectRefused(pid, fd_);
  owner_->Kill();
  ExpectRefused(pid, fd_);
}

TEST_P(CopyHandleTest, NothingMatchesAnUnrecordedDevice) {
  ExpectRefused(owner_->pid(), fd_, DeviceIdentity());
}

// What a slot may name when its owner's id went to another process, or the
// owner put something else at the number: never the port's device.
TEST_P(CopyHandleTest, RefusesAnythingButThePortsDevice) {
  for (const char* kind : {"pty", "ptmx", "tty", "socket", "pipe", "/dev/null", "/etc/hostname"}) {
    SCOPED_TRACE(kind);
    Helper other;
    std::istringstream reply(other.Call("pty"));
    std::string ok;
    int fd = -1;
    reply >> ok >> fd;
    ASSERT_EQ(ok, "ok");
    ASSERT_EQ(other.Call("replace " + std::to_string(fd) + " " + kind), "ok");
    ExpectRefused(other.pid(), fd);
  }
}

// /dev/tty of the port's own pty: through /proc it would open the copier's
// controlling terminal, whatever that is.
TEST_P(CopyHandleTest, RefusesTheControllingTerminalEvenOfThePortsDevice) {
  ASSERT_EQ(owner_->Call("replace " + std::to_string(fd_) + " tty"), "ok");
  ExpectRefused(owner_->pid(), fd_);
}

// A handle that is not a terminal (a socket, say) is shared by its file, but
// only as the same open file: a reopen through /proc is never tried.
TEST_P(CopyHandleTest, SharesASocketByItsFile) {
  ASSERT_EQ(owner_->Call("replace " + std::to_string(fd_) + " socket"), "ok");
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/fd/%d", owner_->pid(), fd_);
  struct stat st;
  ASSERT_EQ(stat(path, &st), 0);
  DeviceIdentity socket;
  socket.kind = DeviceIdentity::kFile;
  socket.device = st.st_dev;
  socket.inode = st.st_ino;
  if (GetParam() == CopyPath::kProc) {
    ExpectRefused(owner_->pid(), fd_, socket);
    return;
  }
  ExpectRefused(owner_->pid(), fd_);
  uint32_t copy = 0;
  ASSERT_TRUE(CopyHandleVia(GetParam(), socket, owner_->pid(), 0, fd_, &copy));
  EXPECT_GE(copy, 3u);
  CloseCopiedHandle(copy);
}

INSTANTIATE_TEST_SUITE_P(Paths, CopyHandleTest,
                         ::testing::Values(CopyPath::kAny, CopyPath::kPidfd, CopyPath::kProc),
                         [](const ::testing::TestParamInfo<CopyPath>& info) {
                           switch (info.param) {
                             case CopyPath::kAny:
                               return "Any";
                             case CopyPath::kPidfd:
                               return "Pidfd";
                             case CopyPath::kProc:
                               return "Proc";
                           }
                           return "Unknown";
                         });

}  // namespace
}  // namespace mirdaflux::platform
