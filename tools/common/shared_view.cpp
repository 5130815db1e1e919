// The shared objects read by name, through the layout that the library
// writes them in.
#include "shared_view.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "platform/linux/queue_lock.h"
#include "platform/linux/section.h"
#include "shared/object_name.h"

namespace mirdaflux {
namespace {

using layout::kPortCount;
using layout::kSlotlessPerPort;
using layout::kSlotsPerPort;
using platform::Section;

using layout::kShmDirectory;
using layout::kSlotRegionName;

// Gives "" when no name can be formed, which the constructor turns into kBadName.
std::string ObjectPath(const char* name) {
  char shm_name[128];
  if (!platform::SharedObjectName(name, shm_name, sizeof shm_name)) return "";
  return std::string(kShmDirectory) + shm_name;
}

// Opens `path` for reading if it is a trusted object of `size` bytes; -1
// otherwise, with `*found` saying why.
int OpenObject(const std::string& path, SectionFound* found, struct stat* st) {
  // O_NOFOLLOW refuses a symbolic link in the last path component, and O_NONBLOCK keeps the open
  // from hanging should the name belong to a FIFO.
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd == -1) {
    *found = errno == ENOENT ? SectionFound::kMissing : SectionFound::kRefused;
    return -1;
  }
  // Checked on the open descriptor rather than the path, so the object examined is the one mapped
  // later. The constructor compares the size, from `*st`.
  if (fstat(fd, st) != 0 || !platform::TrustedObject(*st)) {
    *found = SectionFound::kRefused;
    close(fd);
    return -1;
  }
  *found = SectionFound::kOpened;
  return fd;
}

// MAP_SHARED lets later writes of other processes show through; PROT_READ makes a stray store here
// fault instead of changing their data. The mapping outlasts its descriptor.
const void* MapAll(int fd, size_t size) {
  void* view = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  return view == MAP_FAILED ? nullptr : view;
}

// Reads one word whole, but sets no order between words: two of them may come from different
// moments.
uint32_t Relaxed(const uint32_t& word) { return __atomic_load_n(&word, __ATOMIC_RELAXED); }

// The lock's clock for display: coarse CLOCK_MONOTONIC ms.
int64_t CoarseMs() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1000000;
}

// Ports count from 1 while the section's arrays count from 0, so callers check here before they
// index with port - 1.
bool PortInRange(int32_t port) { return port >= 1 && port <= kPortCount; }

}  // namespace

const SharedView& SharedView::Get() {
  // Initialised once even when several threads arrive together, and never deleted, so threads
  // still reading while the process exits keep a valid view.
  static const SharedView* view = new SharedView;
  return *view;
}

uint32_t SharedView::OwnVersion() { return layout::kSectionVersion; }

int32_t SharedView::PortCount() { return kPortCount; }

SharedView::SharedView() {
  region_path_ = ObjectPath(kSlotRegionName);
  section_path_ = ObjectPath(layout::kSectionName);
  if (region_path_.empty() || section_path_.empty()) {
    found_ = SectionFound::kBadName;
    return;
  }
  SectionFound region_found;
  struct stat st;
  const int region_fd = OpenObject(region_path_, &region_found, &st);
  if (region_fd != -1) {
    // Mapping a shorter file would risk SIGBUS on pages past its end. A region of another size
    // stays unmapped, and Users then returns nothing, while the section is still tried.
    if (st.st_size == static_cast<off_t>(layout::kSlotRegionSize)) {
      region_ = MapAll(region_fd, layout::kSlotRegionSize);
    }
    close(region_fd);
  }

  section_fd_ = OpenObject(section_path_, &found_, &st);
  if (section_fd_ == -1) return;
  layout::SectionHeader header = {};
  // The header is read by itself before anything is mapped, so a section of another layout is
  // never read through this build's structs.
  const bool read = pread(section_fd_, &header, sizeof header, 0) == ssize_t{sizeof header};
  const layout::SectionHeader& own = platform::kSectionHeader;
  if (!read || header.magic != own.magic || header.version != own.version ||
      header.size != own.size || header.reserved != own.reserved ||
      st.st_size != static_cast<off_t>(platform::kSectionSize)) {
    found_ = SectionFound::kOtherVersion;
    // Only a header with the right magic can tell its version; a short read or another magic
    // counts as layout 1.
    version_in_use_ = read && header.magic == layout::kSectionMagic ? header.version : 1;
  } else {
    section_ = MapAll(section_fd_, platform::kSectionSize);
  }
  if (section_ == nullptr) {
    // Still kOpened at this point means that mmap failed. Changing it keeps kOpened for a section
    // that is really mapped.
    if (found_ == SectionFound::kOpened) found_ = SectionFound::kMissing;
    close(section_fd_);
    section_fd_ = -1;
  }
}

int32_t SharedView::ProcessCount(int32_t port) const {
  if (section_ == nullptr || !PortInRange(port)) return 0;
  const Section* s = static_cast<const Section*>(section_);
  return __atomic_load_n(&s->process_counts[port - 1], __ATOMIC_RELAXED);
}

std::vector<UserView> SharedView::Users(int32_t port) const {
  std::vector<UserView> users;
  if (region_ == nullptr || !PortInRange(port)) return users;
  const char* bytes = static_cast<const char*>(region_);
  const uint32_t* handles =
      reinterpret_cast<const uint32_t*>(bytes + layout::HandleSlotsOffset(port));
  const uint32_t* owners =
      reinterpret_cast<const uint32_t*>(bytes + layout::OwnerSlotsOffset(port));
  const Section* s = static_cast<const Section*>(section_);
  const layout::PortUsers* marks = s != nullptr ? &s->users[port - 1] : nullptr;
  for (uint32_t i = 0; i < kSlotsPerPort; ++i) {
    UserView u;
    u.index = i;
    u.handle = Relaxed(handles[i]);
    u.pid = Relaxed(owners[i]);
    // A slot is free only when both words are zero; a pair caught with just one of them set is
    // still listed.
    if (u.handle == 0 && u.pid == 0) continue;
    u.marked = marks != nullptr;
    if (u.marked) u.mark = Relaxed(marks->slot_marks[i]);
    users.push_back(u);
  }
  // Processes without a slot pair are recorded in the section alone, so they are left out when it
  // is not mapped. Here the mark, not the pid, tells whether an entry is in use.
  for (uint32_t k = 0; marks != nullptr && k < kSlotlessPerPort; ++k) {
    UserView u;
    u.index = k;
    u.slotless = true;
    u.marked = true;
    u.mark = Relaxed(marks->slotless_marks[k]);
    if (u.mark == 0) continue;
    u.pid = Relaxed(marks->slotless_pids[k]);
    users.push_back(u);
  }
  return users;
}

bool SharedView::Lives(uint32_t mark) const {
  if (mark == 0 || section_fd_ == -1) return false;
  // Held exclusively by the process that took the mark, through a
  // description of its own; this one holds none, so any holder shows.
  struct flock lock = {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  // Each mark stands for one byte of the lock range: mark 5 is the byte at kLivenessBase + 5.
  lock.l_start = layout::kLivenessBase + mark;
  lock.l_len = 1;
  // This only asks and sets no lock. The kernel changes l_type to F_UNLCK when nothing conflicts
  // with the write lock described, and otherwise describes the lock in the way. Open file
  // description locks need l_pid to be zero, as the initialiser leaves it.
  if (fcntl(section_fd_, F_OFD_GETLK, &lock) == -1) return true;
  return lock.l_type != F_UNLCK;
}

bool SharedView::Lock(int32_t port, LockView* lock) const {
  if (section_ == nullptr || !PortInRange(port)) return false;
  const Section* s = static_cast<const Section*>(section_);
  const platform::PortLockRecord& record = s->locks[port - 1];
  *lock = LockView{};
  // The token is read first and the other fields one by one after it, so if the lock changes hands
  // meanwhile they may describe the next holder.
  lock->holder_token = platform::HolderOf(record.word.load());
  lock->holder_pid = record.holder_pid.load(std::memory_order_relaxed);
  lock->holder_alive = Lives(lock->holder_token);
  if (lock->holder_token != 0) {
    lock->held_for_ms =
        std::max<int64_t>(0, CoarseMs() - record.taken_ms.load(std::memory_order_relaxed));
  }
  struct Shown {
    uint32_t age, pid;
    bool alive;
  };
  std::vector<Shown> shown;
  // Read once, so that the ages of all waiters are measured from the same ticket and can be
  // compared.
  const uint32_t now = record.tickets.load();
  // Visits the set bits from the lowest up, as bits & (bits - 1) clears the lowest one: 10100 in
  // binary gives index 2, then 4.
  for (uint64_t bits = record.queued.load(); bits != 0; bits &= bits - 1) {
    const int index = __builtin_ctzll(bits);
    if (index >= platform::kLockWaiterRecords) break;
    const platform::LockWaiterRecord& waiter = s->lock_waiters[index];
    const uint32_t tag = waiter.tag.load();
    const uint32_t owner = waiter.owner.load();
    // The waiter records serve all ports, and one may have been freed or reused since the bitmap
    // was read, so its tag must still name this port and its owner must be set.
    if ((tag & platform::kTagPortMask) != static_cast<uint32_t>(port) || owner == 0) continue;
    shown.push_back({platform::Age(now, waiter.ticket.load()), waiter.pid.load(), Lives(owner)});
  }
  // The greatest age comes first, which puts the longest waiting at the head.
  std::sort(shown.begin(), shown.end(),
            [](const Shown& a, const Shown& b) { return a.age > b.age; });
  for (const Shown& w : shown) {
    if (!w.alive) continue;
    // The list stops at the limit but the count goes on: 20 live waiters give 16 process ids and
    // live_waiters 20.
    if (lock->live_waiters < kShownWaiters) lock->waiter_pids.push_back(w.pid);
    ++lock->live_waiters;
  }
  return true;
}

bool SharedView::Counters(int32_t port, CountersView* counters) const {
  if (section_ == nullptr || !PortInRange(port)) return false;
  const platform::PortCounters& c = static_cast<const Section*>(section_)->counters[port - 1];
  constexpr auto kRelaxed = std::memory_order_relaxed;
  // Each counter is loaded on its own, so a transaction ending meanwhile may show in one and not
  // yet in another.
  counters->transactions = c.transactions.load(kRelaxed);
  for (int k = 0; k < 16; ++k) counters->failures[k] = c.failures[k].load(kRelaxed);
  counters->retries = c.retries.load(kRelaxed);
  counters->longest_lock_wait_us = c.longest_lock_wait_us.load(kRelaxed);
  return true;
}

bool SharedView::Link(int32_t port, LinkView* link) const {
  if (section_ == nullptr || !PortInRange(port)) return false;
  const platform::PortLink& l = static_cast<const Section*>(section_)->connections[port - 1].link;
  constexpr auto kRelaxed = std::memory_order_relaxed;
  link->generation = l.generation.load(kRelaxed);
  link->reconnects = l.reconnects.load(kRelaxed);
  link->failed_attempts = l.failed_attempts.load(kRelaxed);
  link->lost = l.lost.load(kRelaxed) != 0;
  link->lost_at_unix_ms = l.lost_at_unix_ms.load(kRelaxed);
  return true;
}

bool SharedView::Line(int32_t port, LineView* line) const {
  if (section_ == nullptr || !PortInRange(port)) return false;
  const platform::LineHost& r = static_cast<const Section*>(section_)->line_hosts[port - 1];
  constexpr auto kRelaxed = std::memory_order_relaxed;
  *line = LineView{};
  // Loaded first and with acquire, so that the reads of the text and the other fields cannot move
  // ahead of it.
  const uint32_t length = r.setting_length.load(std::memory_order_acquire);
  // Zero means the line is not shared, and a length that does not fit the buffer is never used to
  // copy from it; both leave the defaults and still count as a successful read.
  if (length == 0 || length >= sizeof r.setting) return true;
  line->setting.assign(r.setting, length);
  line->lease = r.lease.load(kRelaxed);
  line->lease_ttl_ms = r.lease_ttl_ms.load(kRelaxed);
  if (line->lease != 0) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    const int64_t now_ms = int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1000000;
    // With a keepalive confirmed at 10000 and a lease of 5000 ms, 3000 are left at 12000; at 16000
    // the difference is -1000 and becomes 0.
    line->lease_left_ms =
        std::max<int64_t>(0, r.confirmed_ms.load(kRelaxed) + line->lease_ttl_ms - now_ms);
  }
  // The flag alone is not enough: the hold must have been recorded under the present lease, and
  // that lease must have time left, so a hold from an earlier or run-out lease does not show.
  line->held = line->lease != 0 && r.held.load(kRelaxed) != 0 &&
               r.held_lease.load(kRelaxed) == line->lease && line->lease_left_ms > 0;
  line->handovers = r.handovers.load(kRelaxed);
  line->etcd_requests = r.etcd_requests.load(kRelaxed);
  line->exchanges = r.exchanges.load(kRelaxed);
  return true;
}

}  // namespace mirdaflux
