// The device-identity rule on files described by hand, as stat would.
#include "shared/device_identity.h"

#include <gtest/gtest.h>
#include <sys/sysmacros.h>

namespace mirdaflux::platform {
namespace {

struct stat CharDevice(unsigned major_number, unsigned minor_number, ino_t inode = 1) {
  struct stat st = {};
  st.st_mode = S_IFCHR | 0620;
  st.st_rdev = makedev(major_number, minor_number);
  st.st_dev = makedev(0, 5);
  st.st_ino = inode;
  return st;
}

struct stat File(mode_t type, unsigned device, ino_t inode) {
  struct stat st = {};
  st.st_mode = type | 0600;
  st.st_dev = makedev(0, device);
  st.st_ino = inode;
  return st;
}

TEST(DeviceIdentity, IndirectDevicesNameNoDevice) {
  struct Case {
    unsigned major_number, minor_number;
    bool indirect;
  } cases[] = {
      {5, 0, true},     // /dev/tty
      {5, 2, true},     // /dev/ptmx
      {5, 1, false},    // /dev/console is one device
      {4, 64, false},   // /dev/ttyS0
      {136, 0, false},  // /dev/pts/0
      {0, 5, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.major_number << ":" << c.minor_number);
    const struct stat st = CharDevice(c.major_number, c.minor_number);
    EXPECT_EQ(IndirectDevice(st.st_rdev), c.indirect);
    const DeviceIdentity id = IdentityOf(st);
    EXPECT_EQ(id.kind, c.indirect ? DeviceIdentity::kNone : DeviceIdentity::kCharDevice);
    // Not even one open of an indirect device is the same as another.
    EXPECT_EQ(SameDevice(id, id), !c.indirect);
  }
}

TEST(DeviceIdentity, CharacterDevicesByNumberOtherFilesByNode) {
  struct Case {
    const char* what;
    struct stat a, b;
    bool same;
  } cases[] = {
      {"two nodes of one device", CharDevice(4, 64, 10), CharDevice(4, 64, 99), true},
      {"two devices", CharDevice(4, 64), CharDevice(4, 65), false},
      {"one socket", File(S_IFSOCK, 8, 1234), File(S_IFSOCK, 8, 1234), true},
      {"two sockets", File(S_IFSOCK, 8, 1234), File(S_IFSOCK, 8, 1235), false},
      {"one inode on two file systems", File(S_IFREG, 8, 7), File(S_IFREG, 9, 7), false},
      // A file whose st_dev and inode happen to read like a device number.
      {"a device and a file", CharDevice(0, 8, 0), File(S_IFREG, 8, 0), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(SameDevice(IdentityOf(c.a), IdentityOf(c.b)), c.same);
    EXPECT_EQ(SameDevice(IdentityOf(c.b), IdentityOf(c.a)), c.same);
  }
  EXPECT_EQ(IdentityOf(CharDevice(4, 64, 10)).inode, 0u);
  EXPECT_FALSE(SameDevice(DeviceIdentity(), DeviceIdentity()));
}

}  // namespace
}  // namespace mirdaflux::platform
