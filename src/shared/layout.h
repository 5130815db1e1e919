// The layout of everything the processes that load the library share: the
// port and slot counts, the slot region, the records beside it, the object
// names, the section's header and version, and the line settings every port
// accepts. The one place each of these numbers is written; the static_asserts
// tie the derived ones to it, so a change here fails the build wherever it
// would have had to be repeated. Plain C++ with only standard headers, for
// the core, both backends, the serial device library, the tools, the tests
// and the benchmark.
//
// The Linux backend's section (the port locks' records and what else it
// keeps beside the slot region) is laid out in platform/linux/section.h,
// under kSectionVersion and in the lock bytes below.
#ifndef MIRDAFLUX_SHARED_LAYOUT_H_
#define MIRDAFLUX_SHARED_LAYOUT_H_

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

namespace mirdaflux::layout {

// Ports 1..kPortCount.
inline constexpr int32_t kPortCount = 10;

// The slot region, named kSlotRegionName: a table of handle slots, then a
// table of owner slots, each with kSlotsPerPort four-byte slots per port in
// port order. Owner slot i of a port holds the id of the process whose
// handle is in handle slot i; a handle slot of 0 is free. Other programs
// read this layout as it is, so it never changes.
inline constexpr uint32_t kSlotsPerPort = 256;
inline constexpr uint32_t kSlotBytes = 4;
inline constexpr uint32_t kSlotRegionSize = 20480;
inline constexpr uint32_t kPortSlotsSize = kSlotsPerPort * kSlotBytes;
inline constexpr uint32_t kSlotTableSize = kPortCount * kPortSlotsSize;
inline constexpr uint32_t kHandleSlotsOffset = 0;
inline constexpr uint32_t kOwnerSlotsOffset = kHandleSlotsOffset + kSlotTableSize;
static_assert(kSlotRegionSize == 2 * kPortCount * kSlotsPerPort * kSlotBytes,
              "the region is two tables of ten ports of 256 four-byte slots");
static_assert(kOwnerSlotsOffset + kSlotTableSize == kSlotRegionSize,
              "the owner table ends the region");
static_assert(kSlotBytes == sizeof(uint32_t), "a slot is one 32-bit value");

// Byte offsets in the region of port 1..kPortCount's first handle slot and
// first owner slot.
constexpr uint32_t HandleSlotsOffset(int32_t port) {
  return kHandleSlotsOffset + static_cast<uint32_t>(port - 1) * kPortSlotsSize;
}
constexpr uint32_t OwnerSlotsOffset(int32_t port) {
  return kOwnerSlotsOffset + static_cast<uint32_t>(port - 1) * kPortSlotsSize;
}
static_assert(OwnerSlotsOffset(kPortCount) + kPortSlotsSize == kSlotRegionSize,
              "the last port's owner slots end the region");

// Who has one port open, beside the slot region's pairs: the liveness mark
// of the process of each pair, and the processes that have the port open but
// found every pair taken. One per port, shared by the processes like the
// process counts; read and written under the port's lock.
inline constexpr uint32_t kSlotlessPerPort = 256;
struct PortUsers {
  uint32_t slot_marks[kSlotsPerPort];  // mark of the process of pair i; 0 when free
  uint32_t slotless_pids[kSlotlessPerPort];
  uint32_t slotless_marks[kSlotlessPerPort];  // 0 marks a free entry
};
static_assert(sizeof(PortUsers) == (kSlotsPerPort + 2 * kSlotlessPerPort) * sizeof(uint32_t),
              "no padding: the record is shared as it is");

// The process counts: one int32_t per port, zero whenever the library is
// loaded while no other process has it loaded.
inline constexpr uint32_t kProcessCountsSize = kPortCount * sizeof(int32_t);

// The Windows library keeps the process counts in the loader-shared data
// section ".shared" of exactly kProcessCountsSize bytes, and the ports'
// PortUsers in ".users".
inline constexpr char kProcessCountsSectionName[] = ".shared";
inline constexpr char kPortUsersSectionName[] = ".users";
inline constexpr uint32_t kPortUsersSectionSize = kPortCount * sizeof(PortUsers);
static_assert(kProcessCountsSize == 40, "\".shared\" is 40 bytes");

// The names of the shared objects. Windows names each as it is; Linux in the
// user's namespace (UserObjectName).
inline constexpr char kSlotRegionName[] = "SharedMomoryForMirdaflux";
inline constexpr char kSectionName[] = "SharedSectionForMirdaflux";  // Linux only
// Windows, per port p (PortObjectName): the port lock's semaphore, the
// mutex that guards changes to it, and the mapping of its owner record.
inline constexpr char kPortLockName[] = "Semaphore%dForMirdaflux";
inline constexpr char kPortGuardName[] = "PortGuard%dForMirdaflux";
inline constexpr char kPortOwnerName[] = "PortOwner%dForMirdaflux";

// Writes the name of port 1..kPortCount's object of the kind `format` (one of
// the three above) to `out`; false when it does not fit.
inline bool PortObjectName(const char* format, int32_t port, char* out, size_t out_size) {
  const int length = snprintf(out, out_size, format, static_cast<int>(port));
  return length > 0 && static_cast<size_t>(length) < out_size;
}

// On Linux the objects are files of /dev/shm, one set per user and, with
// kNamespaceVariable set, per namespace: 1 to kMaxNamespaceLength of
// [A-Za-z0-9_-], which a caller may choose to keep programs apart.
inline constexpr char kShmDirectory[] = "/dev/shm";
inline constexpr char kNamespaceVariable[] = "MIRDAFLUX_NAMESPACE";
inline constexpr size_t kMaxNamespaceLength = 32;

inline bool ValidNamespace(const char* ns) {
  size_t length = 0;
  for (; ns[length] != '\0'; ++length) {
    const char c = ns[length];
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-';
    if (!ok || length == kMaxNamespaceLength) return false;
  }
  return length > 0;
}

// Writes the shm name of `name` for user `euid` in namespace `ns` (null for
// none) to `out`: "/u<euid>.<name>" or "/u<euid>.<ns>.<name>"; its file is
// that name under kShmDirectory. False when `ns` is not a valid namespace or
// the name does not fit.
inline bool UserObjectName(unsigned euid, const char* ns, const char* name, char* out,
                           size_t out_size) {
  int length;
  if (ns == nullptr) {
    length = snprintf(out, out_size, "/u%u.%s", euid, name);
  } else if (ValidNamespace(ns)) {
    length = snprintf(out, out_size, "/u%u.%s.%s", euid, ns, name);
  } else {
    return false;
  }
  return length > 0 && static_cast<size_t>(length) < out_size;
}

// The Linux section begins with this header in every layout there ever is.
// Any change to the layout after it (a field added at the end, say) takes a
// new version; processes of different versions never share a section: the
// one that finds a section of another version in use counts it as missing.
// Version 1 was a page without a header.
inline constexpr uint32_t kSectionMagic = 0x5844524Du;  // "MRDX" in memory
inline constexpr uint32_t kSectionVersion = 13;

struct SectionHeader {
  uint32_t magic;
  uint32_t version;
  uint32_t size;  // sizeof(Section) of the layout
  uint32_t reserved;
};
static_assert(sizeof(SectionHeader) == 16, "the header is the same in every layout");

// Lock bytes of a Linux shared object's file, far beyond its data. A lock on
// a byte past the end of a file is legal and touches no data.
//   kOpenLockByte: held exclusively while one process opens the object, so
//     that the test "am I alone?" and the clearing that follows are one step.
//   kDmsByte: every process that has the object open holds it shared; whoever
//     gets it exclusively is alone (the "dead man switch").
//   kLivenessBase + token: held exclusively, through a description of the
//     section file of its own, by the process that took the token; see
//     LivenessToken.
inline constexpr int64_t kOpenLockByte = int64_t{1} << 40;
inline constexpr int64_t kDmsByte = kOpenLockByte + 1;
inline constexpr int64_t kLivenessBase = int64_t{1} << 41;
static_assert(kDmsByte < kLivenessBase && kSlotRegionSize < kOpenLockByte,
              "the lock bytes lie apart and beyond every object's data");

// The baud rates a port may be opened with, and the same for messages.
inline constexpr int32_t kBaudRates[] = {4800, 9600, 19200, 38400, 57600, 115200};
#define MIRDAFLUX_BAUD_RATES_TEXT "4800, 9600, 19200, 38400, 57600 or 115200"

constexpr bool IsBaudRate(int32_t baud) {
  for (int32_t b : kBaudRates) {
    if (b == baud) return true;
  }
  return false;
}

// Whether `text` names exactly kBaudRates, in order, as "a, b, ... or z".
constexpr bool ListsBaudRates(const char* text) {
  size_t at = 0;
  const size_t count = sizeof kBaudRates / sizeof kBaudRates[0];
  for (size_t i = 0; i < count; ++i) {
    const char* sep = i == 0 ? "" : i + 1 == count ? " or " : ", ";
    for (; *sep != '\0'; ++sep, ++at) {
      if (text[at] != *sep) return false;
    }
    int32_t value = 0;
    const size_t start = at;
    for (; text[at] >= '0' && text[at] <= '9'; ++at) value = value * 10 + (text[at] - '0');
    if (at == start || value != kBaudRates[i]) return false;
  }
  return text[at] == '\0';
}
static_assert(ListsBaudRates(MIRDAFLUX_BAUD_RATES_TEXT), "the text names the baud rates");

}  // namespace mirdaflux::layout

#endif  // MIRDAFLUX_SHARED_LAYOUT_H_
