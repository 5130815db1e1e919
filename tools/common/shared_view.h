// A read-only look at what the processes that use the library share: the slot
// region and the shared section, opened by name and mapped by this process
// on its own (the library's mapping in a process is the library's). Nothing
// here creates, clears or writes them, or takes any of their locks.
#ifndef MIRDAFLUX_TOOLS_COMMON_SHARED_VIEW_H_
#define MIRDAFLUX_TOOLS_COMMON_SHARED_VIEW_H_

#include <stdint.h>

#include <string>
#include <vector>

namespace mirdaflux {

// How the section was found: kOpened, or why it cannot be read.
enum class SectionFound { kOpened, kMissing, kRefused, kOtherVersion, kBadName };

// A port lock as the section shows it at one moment.
struct LockView {
  uint32_t holder_token = 0;  // 0 when free
  uint32_t holder_pid = 0;    // last holder's process id; meaningful when held
  bool holder_alive = false;
  int64_t held_for_ms = 0;    // how long it has been held (to about 10 ms); 0 when free
  uint32_t live_waiters = 0;  // queued waiters whose process lives
  // The first live waiters' process ids (at most kShownWaiters), in queue
  // order; a process with several waiting threads shows once each.
  std::vector<uint32_t> waiter_pids;
};
inline constexpr uint32_t kShownWaiters = 16;

// One port's counters and connection, copied out of the section.
struct CountersView {
  uint64_t transactions = 0;
  uint64_t failures[16] = {};  // [k]: transactions that ended with -k
  uint64_t retries = 0;
  uint64_t longest_lock_wait_us = 0;
};
struct LinkView {
  uint32_t generation = 0;  // 0: the port's device is no connection
  uint32_t reconnects = 0;
  uint32_t failed_attempts = 0;
  bool lost = false;
  int64_t lost_at_unix_ms = 0;
};

// A port whose line is shared with other hosts: this host's hold on it.
struct LineView {
  std::string setting;  // MIRDAFLUX_LINE<N>'s value; "" when not shared
  int64_t lease = 0;    // this host's lease; 0 when it has none
  int64_t lease_ttl_ms = 0;
  // What is left of the lease by this host's count, which ends before
  // etcd's: from the latest confirmed keepalive's sending; 0 when run out.
  int64_t lease_left_ms = 0;
  bool held = false;       // this host holds the line
  uint64_t handovers = 0;  // times this host took the line from another
  uint64_t etcd_requests = 0;
  uint64_t exchanges = 0;
};

// One entry of a port's users: a slot pair, or a process without a pair.
struct UserView {
  uint32_t index = 0;
  bool slotless = false;
  uint32_t pid = 0;
  uint32_t handle = 0;
  bool marked = false;  // the section keeps the process's liveness mark
  uint32_t mark = 0;
};

// The view of this process, opened at its first use and kept while the
// process lives. Safe to use from any thread: every read is of the shared
// memory as it stands, without its locks, so a reader may catch a change
// half made but never waits behind a busy port.
class SharedView {
 public:
  static const SharedView& Get();

  // The region's file ("/dev/shm/u1000.SharedMomoryForMirdaflux"); "" when
  // MIRDAFLUX_NAMESPACE is not a valid namespace.
  const std::string& region_path() const { return region_path_; }
  const std::string& section_path() const { return section_path_; }
  bool region() const { return region_ != nullptr; }
  bool section() const { return section_ != nullptr; }
  SectionFound section_found() const { return found_; }
  // Of a section of kOtherVersion: its layout version (1 for the layout
  // without a header), and this build's.
  uint32_t version_in_use() const { return version_in_use_; }
  static uint32_t OwnVersion();
  // The ports are 1..PortCount().
  static int32_t PortCount();

  // Of port 1..10; what cannot be read (no section, no region) is empty.
  int32_t ProcessCount(int32_t port) const;
  std::vector<UserView> Users(int32_t port) const;
  bool Lock(int32_t port, LockView* lock) const;
  bool Counters(int32_t port, CountersView* counters) const;
  bool Link(int32_t port, LinkView* link) const;
  bool Line(int32_t port, LineView* line) const;

  // Whether the process that took liveness mark `mark` still has the
  // library loaded; false for 0, true when the check cannot be made.
  bool Lives(uint32_t mark) const;

  SharedView(const SharedView&) = delete;
  SharedView& operator=(const SharedView&) = delete;

 private:
  SharedView();
  ~SharedView() = default;  // kept mapped until the process ends

  std::string region_path_;
  std::string section_path_;
  const void* region_ = nullptr;
  const void* section_ = nullptr;
  int section_fd_ = -1;  // for the liveness queries
  SectionFound found_ = SectionFound::kMissing;
  uint32_t version_in_use_ = 0;
};

}  // namespace mirdaflux

#endif  // MIRDAFLUX_TOOLS_COMMON_SHARED_VIEW_H_
