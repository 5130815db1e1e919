// Connections made again, and processes moved over to them (link.h).
#include "ports/link.h"

#include <algorithm>
#include <chrono>

#include "device/sio.h"
#include "ports/ports.h"

namespace mirdaflux {
namespace {

constexpr auto kRelaxed = std::memory_order_relaxed;

int64_t NowMs() { return static_cast<int64_t>(platform::MonotonicUs() / 1000); }

int64_t WallClockMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The link of a port whose device is a connection, else null.
platform::PortLink* ConnectionLink(int32_t port) {
  platform::PortLink* link = platform::SharedPortLink(port);
  return link != nullptr && link->generation.load(kRelaxed) != 0 ? link : nullptr;
}

LineSettings SettingsOf(const platform::PortLink& link) {
  return {link.baud.load(kRelaxed), link.data_bits.load(kRelaxed), link.parity.load(kRelaxed),
          link.stop_bits.load(kRelaxed)};
}

// The next wait: twice the last, from kFirstRetryMs up to kLongestRetryMs.
uint32_t Doubled(uint32_t retry_ms) {
  return std::clamp<uint32_t>(retry_ms * 2, kFirstRetryMs, kLongestRetryMs);
}

void Retry(platform::PortLink* link, uint32_t wait_ms) {
  link->retry_ms.store(wait_ms, kRelaxed);
  link->next_attempt_ms.store(NowMs() + wait_ms, kRelaxed);
}

void NoteLoss(platform::PortLink* link) {
  if (link->lost.load(kRelaxed) != 0) return;
  link->lost.store(1, kRelaxed);
  link->lost_at_unix_ms.store(WallClockMs(), kRelaxed);
  // One that served a while was a good connection: the server is asked
  // again soon. One that ended right after it was made was not.
  const bool served = NowMs() - link->made_ms.load(kRelaxed) >= int64_t{kLongestRetryMs};
  Retry(link, served ? kFirstRetryMs : Doubled(link->retry_ms.load(kRelaxed)));
}

// Waits until an attempt is due, within `deadline`; false when it is not due
// before the deadline, which is then waited for: a caller in a loop is kept
// to the pace of its timeout rather than spinning on -5.
bool WaitForAttempt(const platform::PortLink& link, const CallDeadline& deadline) {
  const int64_t wait = link.next_attempt_ms.load(kRelaxed) - NowMs();
  if (wait <= 0) return true;
  const uint32_t left = deadline.LeftMs();
  if (left != platform::kInfinite && wait > int64_t{left}) {
    platform::SleepMs(left);
    return false;
  }
  platform::SleepMs(static_cast<uint32_t>(wait));
  return true;
}

// One attempt: a connection opened with `s`, kept only if it reaches the
// port's server. On failure the back-off grows.
SrvHandle Attempt(int32_t port, platform::PortLink* link, const LineSettings& s,
                  const CallDeadline& deadline) {
  SrvHandle fresh = 0;
  if (SioOpen(port, s.baud, s.data_bits, s.parity, s.stop_bits, kFixed9, deadline.LeftMs(),
              kFixed30000, kFixed2048, &fresh) != 1) {
    fresh = 0;
  }
  if (fresh != 0 && !platform::SameServer(port, fresh)) {
    SioClose(fresh);
    fresh = 0;
  }
  if (fresh == 0) {
    link->failed_attempts.fetch_add(1, kRelaxed);
    Retry(link, Doubled(link->retry_ms.load(kRelaxed)));
  }
  return fresh;
}

// `h` is now the port's handle on a connection just made: it becomes the
// current generation, and the line is cleared before its first use.
void Installed(int32_t port, platform::PortLink* link, platform::LockHandle lock, SrvHandle h) {
  platform::RecordPortDevice(port, h);
  uint32_t generation = link->generation.load(kRelaxed) + 1;
  if (generation == 0) generation = 1;
  link->generation.store(generation, kRelaxed);
  link->lost.store(0, kRelaxed);
  link->made_ms.store(NowMs(), kRelaxed);
  link->reconnects.fetch_add(1, kRelaxed);
  platform::MarkLineUnowned(lock);
}

// A copy of the current connection from a live process whose handle is on
// it, or 0; `*held` tells whether a live process has one.
SrvHandle CopyCurrent(int32_t port, const platform::PortLink& link, bool* held) {
  void* view = State().region.view;
  const layout::PortUsers* users = platform::SharedPortUsers(port);
  *held = false;
  if (view == nullptr || users == nullptr) return 0;
  const uint32_t* handles = HandleSlots(view, port);
  const uint32_t* owners = OwnerSlots(view, port);
  const uint32_t generation = link.generation.load(kRelaxed);
  const uint32_t mark = platform::ProcessMark();
  for (uint32_t i = 0; i < kSlotsPerPort; ++i) {
    if (handles[i] == 0 || link.slot_generations[i].load(kRelaxed) != generation ||
        users->slot_marks[i] == mark || !platform::ProcessLives(owners[i], users->slot_marks[i])) {
      continue;
    }
    *held = true;
    uint32_t copy = 0;
    if (platform::CopyHandleFromProcess(port, owners[i], users->slot_marks[i], handles[i], &copy)) {
      return copy;
    }
  }
  return 0;
}

enum class Move { kMoved, kNotCopied, kHeldByNone };

// Puts a copy of the current connection in the place of this process's `h`.
Move MoveOver(int32_t port, const platform::PortLink& link, SrvHandle h) {
  const HandleChange change;
  bool held = false;
  const SrvHandle copy = CopyCurrent(port, link, &held);
  if (copy == 0) return held ? Move::kNotCopied : Move::kHeldByNone;
  if (!platform::ReplaceHandle(h, copy)) {
    platform::CloseCopiedHandle(copy);
    return Move::kNotCopied;
  }
  NoteOnCurrent(port, h);
  return Move::kMoved;
}

}  // namespace

void StartLink(int32_t port, SrvHandle h) {
  platform::PortLink* link = platform::SharedPortLink(port);
  if (link == nullptr) return;
  link->generation.store(platform::IsConnection(h) ? 1 : 0, kRelaxed);
  link->lost.store(0, kRelaxed);
  link->reconnects.store(0, kRelaxed);
  link->failed_attempts.store(0, kRelaxed);
  link->made_ms.store(NowMs(), kRelaxed);
  link->lost_at_unix_ms.store(0, kRelaxed);
  link->next_attempt_ms.store(0, kRelaxed);
  link->retry_ms.store(0, kRelaxed);
}

void NoteLineSettings(int32_t port, const LineSettings& s) {
  platform::PortLink* link = platform::SharedPortLink(port);
  if (link == nullptr) return;
  link->baud.store(s.baud, kRelaxed);
  link->data_bits.store(s.data_bits, kRelaxed);
  link->parity.store(s.parity, kRelaxed);
  link->stop_bits.store(s.stop_bits, kRelaxed);
}

void NoteOnCurrent(int32_t port, SrvHandle h) {
  platform::PortLink* link = platform::SharedPortLink(port);
  PortEntry& entry = Entry(port);
  if (link == nullptr) return;
  const uint32_t generation = link->generation.load(kRelaxed);
  entry.generation = generation;
  void* view = State().region.view;
  const layout::PortUsers* users = platform::SharedPortUsers(port);
  if (view == nullptr || users == nullptr) return;
  const uint32_t* handles = HandleSlots(view, port);
  const uint32_t mark = platform::ProcessMark();
  for (uint32_t i = 0; i < kSlotsPerPort; ++i) {
    if (users->slot_marks[i] == mark && handles[i] == h) {
      link->slot_generations[i].store(generation, kRelaxed);
      return;
    }
  }
}

bool IsConnectionPort(int32_t port) { return ConnectionLink(port) != nullptr; }

bool NoteIfEnded(int32_t port, SrvHandle h) {
  platform::PortLink* link = ConnectionLink(port);
  if (link == nullptr || !platform::ConnectionEnded(h)) return false;
  // An older connection's end is no news: the handle moves over.
  if (Entry(port).generation == link->generation.load(kRelaxed)) NoteLoss(link);
  return true;
}

int32_t KeepConnection(int32_t port, SrvHandle h, platform::LockHandle lock,
                       const CallDeadline& deadline) {
  platform::PortLink* link = ConnectionLink(port);
  if (link == nullptr) return SRV_OK;
  // The lock is held here, and the waits below are cancellation points.
  const CancellationDeferred deferred;
  PortEntry& entry = Entry(port);
  const auto lost = [&] { return link->lost.load(kRelaxed) != 0; };
  const auto current = [&] { return entry.generation == link->generation.load(kRelaxed); };
  if (!lost() && !current() && MoveOver(port, *link, h) == Move::kNotCopied) {
    // A live process has the current connection, but no copy of it could
    // be taken here.
    return SRV_E_LINE;
  }
  // A connection that ended while nobody used it is lost as well.
  if (!lost() && current()) NoteIfEnded(port, h);
  if (!lost() && current()) return SRV_OK;

  // Lost, or held by no live process (the one that made it has closed the
  // port since): made again here.
  if (!WaitForAttempt(*link, deadline)) return SRV_E_LINE;
  {
    const HandleChange change;
    const SrvHandle fresh = Attempt(port, link, SettingsOf(*link), deadline);
    if (fresh == 0) return SRV_E_LINE;
    if (!platform::ReplaceHandle(h, fresh)) {
      SioClose(fresh);
      return SRV_E_LINE;
    }
  }
  Installed(port, link, lock, h);
  NoteOnCurrent(port, h);
  return SRV_OK;
}

int32_t JoinConnection(int32_t port, const LineSettings& s, platform::LockHandle lock,
                       const CallDeadline& deadline, SrvHandle* h, bool* opened) {
  platform::PortLink* link = ConnectionLink(port);
  *opened = false;
  if (link == nullptr) return SRV_E_ARGUMENT;
  if (link->lost.load(kRelaxed) == 0) {
    bool held = false;
    const SrvHandle copy = CopyCurrent(port, *link, &held);
    if (copy != 0 && !platform::ConnectionEnded(copy)) {
      *h = copy;
      return SRV_OK;
    }
    if (copy != 0) {
      // Ended, and nobody has noticed yet.
      platform::CloseCopiedHandle(copy);
      NoteLoss(link);
    } else if (held) {
      return SRV_E_ARGUMENT;
    }
  }
  if (!WaitForAttempt(*link, deadline)) return SRV_E_OPEN;
  const SrvHandle fresh = Attempt(port, link, s, deadline);
  if (fresh == 0) return SRV_E_OPEN;
  Installed(port, link, lock, fresh);
  *h = fresh;
  *opened = true;
  return SRV_OK;
}

}  // namespace mirdaflux
