// What a port's device is, told from its file: the rule by which the library
// keeps only a copy of another process's handle that reaches the port's own
// device, and by which the client tells whether its handle reaches the device
// it named. Pure: no system call, so the library and the tools compile the
// same unit.
#ifndef MIRDAFLUX_SHARED_DEVICE_IDENTITY_H_
#define MIRDAFLUX_SHARED_DEVICE_IDENTITY_H_

#include <stdint.h>
#include <sys/stat.h>

namespace mirdaflux::platform {

// A character device by its number (a device may have several nodes),
// anything else (a socket, say) by its file. Recorded in the shared section
// by the first opener of a port. kNone matches nothing.
struct DeviceIdentity {
  enum Kind : uint32_t { kNone = 0, kCharDevice = 1, kFile = 2 };
  uint32_t kind = kNone;
  uint32_t reserved = 0;
  uint64_t device = 0;  // st_rdev of a character device, else st_dev
  uint64_t inode = 0;   // st_ino; 0 for a character device
};

// Whether the device number `rdev` is /dev/tty or /dev/ptmx (also devpts'
// own ptmx): they stand for a different device in every process that opens
// them (its controlling terminal, a new pseudo-terminal), so their number
// names no one device.
bool IndirectDevice(uint64_t rdev);

// The identity of the file that `st` describes; kNone for an indirect device.
DeviceIdentity IdentityOf(const struct stat& st);

// Whether `a` and `b` are one device; never for kNone.
bool SameDevice(const DeviceIdentity& a, const DeviceIdentity& b);

}  // namespace mirdaflux::platform

#endif  // MIRDAFLUX_SHARED_DEVICE_IDENTITY_H_
