// The device-identity rule (device_identity.h).
#include "shared/device_identity.h"

#include <sys/sysmacros.h>

namespace mirdaflux::platform {

bool IndirectDevice(uint64_t rdev) {
  const dev_t number = static_cast<dev_t>(rdev);
  // Both minors need major 5: 5:0 and 5:2 give true, while 5:1 (/dev/console) gives false and
  // keeps its number as identity.
  return major(number) == 5 && (minor(number) == 0 || minor(number) == 2);
}

DeviceIdentity IdentityOf(const struct stat& st) {
  DeviceIdentity id;
  if (S_ISCHR(st.st_mode)) {
    if (IndirectDevice(st.st_rdev)) return id;
    id.kind = DeviceIdentity::kCharDevice;
    // The inode stays 0, so SameDevice finds two nodes with this number equal.
    id.device = st.st_rdev;
  } else {
    id.kind = DeviceIdentity::kFile;
    id.device = st.st_dev;
    id.inode = st.st_ino;
  }
  return id;
}

bool SameDevice(const DeviceIdentity& a, const DeviceIdentity& b) {
  // Two kNone identities agree in every field, so without the first test two indirect devices
  // would match.
  return a.kind != DeviceIdentity::kNone && a.kind == b.kind && a.device == b.device &&
         a.inode == b.inode;
}

}  // namespace mirdaflux::platform
