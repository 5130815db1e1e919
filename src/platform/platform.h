// The operating-system layer: the few facilities the core needs, each with
// the same observable behaviour on every backend. The core includes only this
// header; a backend's files are chosen by the build.
#ifndef MIRDAFLUX_PLATFORM_PLATFORM_H_
#define MIRDAFLUX_PLATFORM_PLATFORM_H_

#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "shared/layout.h"

namespace mirdaflux::platform {

// A port lock handle of this process; 0 is none.
using LockHandle = uintptr_t;

// A timeout of this many milliseconds waits without limit.
inline constexpr uint32_t kInfinite = 0xFFFFFFFFu;

// The slot region (layout::kSlotRegionName) as mapped by this process.
struct SlotRegion {
  uintptr_t mapping = 0;  // backend's handle of the mapping; 0 when none
  void* view = nullptr;   // all layout::kSlotRegionSize bytes, read-write; null when missing
};

// Creates the slot region or opens the one other processes have. A region
// created anew (or left only by processes that have ended) is all zero. On
// failure returns a region with a null view and holds nothing.
SlotRegion OpenSlotRegion();

// Unmaps the view and closes the mapping of `region`, if any.
void CloseSlotRegion(SlotRegion* region);

// The ten process counts shared by every process that has the library
// loaded: zero whenever the library is loaded while no other process has it
// loaded. Null when the backend could not set them up, in which case no
// port can be opened.
int32_t* ProcessCounts();

// The record (layout::PortUsers) of port 1..10, or null when the backend
// could not set it up (exactly when ProcessCounts is null).
layout::PortUsers* SharedPortUsers(int32_t port);

// This process's liveness mark: non-zero while the library is loaded here,
// and never the mark of another process that had the same id. 0 when none
// could be had, in which case no port can be opened.
uint32_t ProcessMark();

// Whether the process `pid` that took `mark` still has the library loaded.
// False for a mark of 0. A check that cannot be made counts as alive.
bool ProcessLives(uint32_t pid, uint32_t mark);

// Creates the named port lock of `port` (initial and maximum count 1) or
// opens the one that exists. Returns 0 on failure.
LockHandle CreatePortLock(int32_t port);

// Waits until the lock is obtained or `timeout_ms` has passed (kInfinite:
// without limit). True when obtained; false also for a handle of 0. The
// lock is not re-entrant: a holder that waits again waits for itself. A
// lock whose holder process has ended, or has unloaded the library, is
// given back: a waiter has it within about 100 ms of that end.
bool WaitPortLock(LockHandle lock, uint32_t timeout_ms);

// Raises the lock's count to 1; a free lock stays free. Any thread of any
// process may release.
void ReleasePortLock(LockHandle lock);

// Called by a thread that has just obtained the lock: true, once, when the
// lock was given back because its previous holder ended while holding it.
// Whatever that holder left on the line belongs to no one.
bool TakeEndedHolderMark(LockHandle lock);

// Called by the holder before a send that the device may answer: no answer
// is due later than `timeout_ms` from now. After TakeEndedHolderMark said
// true, AnswerStillDueMs tells how long the ended holder's answer may still
// come (at most kLongestAnswerWaitMs; 0 when its time has passed).
inline constexpr uint32_t kLongestAnswerWaitMs = 10000;
void NoteAnswerDue(LockHandle lock, uint32_t timeout_ms);
uint32_t AnswerStillDueMs(LockHandle lock);

// The line of a lock whose holder ended stays quiet (nobody sends) until
// that holder's answer can no longer come, and the holder of that moment
// then drops the input. The mark outlives the holder that set it: one whose
// own timeout ends first gives up and leaves it to the next. KeepLineQuiet,
// by a holder: quiet for at least `ms` from now (a later end already set
// stands). LineQuietMs: false when the line is not marked, else true with
// the ms still to wait (0 once passed). EndLineQuiet, by the holder that
// waited it out and dropped the input.
void KeepLineQuiet(LockHandle lock, uint32_t ms);
bool LineQuietMs(LockHandle lock, uint32_t* ms);
void EndLineQuiet(LockHandle lock);

// Closes this process's handle to the lock.
void ClosePortLock(LockHandle lock);

// Throws away whatever input is waiting on the port behind `handle`, a handle
// of the serial device library. False when the system refused.
bool DiscardInput(uint32_t handle);

// Throws away input until none has come for `quiet_ms`, or `longest_ms` has
// passed (false then). A socket is told to acknowledge at once meanwhile, so
// that a peer holding back small writes until it has an acknowledgement
// sends what it holds; on one with long round trips the quiet is at least
// twice what the kernel reckons a round trip may take. `*late_bytes` counts
// what came after the first drop (on a terminal, the flushes that found
// some), `*last_ms` when the last of it came (ms after the start).
bool DiscardInputUntilQuiet(uint32_t handle, uint32_t quiet_ms, uint32_t longest_ms,
                            uint32_t* late_bytes, uint32_t* last_ms);

// This process's identifier, as stored in the owner slots.
uint32_t CurrentProcessId();

// Records the device behind `handle`, just opened by the serial device
// library, as the device of `port` for CopyHandleFromProcess. Called under
// the port lock. False when the device cannot be told, in which case the
// open fails.
bool RecordPortDevice(int32_t port, uint32_t handle);

// Copies `handle`, valid in process `owner_pid` whose mark is `owner_mark`,
// into this process. True and a non-zero copy in `*copy` on success; on
// failure opens nothing and leaves `*copy` unchanged. A copy from another
// process that came to have that id, or one that is not the device of
// `port` as RecordPortDevice recorded it (where the system can tell), is
// refused and closed.
bool CopyHandleFromProcess(int32_t port, uint32_t owner_pid, uint32_t owner_mark, uint32_t handle,
                           uint32_t* copy);

// Closes a handle obtained from CopyHandleFromProcess, or one of the port
// handles that a forked child inherited.
void CloseCopiedHandle(uint32_t handle);

// Called at unload for each port handle this process still has open. On
// POSIX the process's mark, and with it its share of the port, ends with the
// unload, so the handle lets go of the device (and of its exclusive use);
// its number stays taken, by /dev/null, for a thread still in a call. On
// Windows the process keeps its share and its handles while it lives, so
// nothing happens there.
void RetirePortHandle(uint32_t handle);

// Bracket a change of this process's port handles together with the port
// table entry that shows it: a device opened or a copy taken up to the
// entry that records it, or the entry cleared up to the handle's close. A
// fork waits for the changes under way (for about a second at most), so
// that its child, which closes the handles its table shows, never starts
// with one the table does not show. Nothing to do on Windows.
void BeginHandleChange();
void EndHandleChange();

// Suspends the calling thread for `ms` milliseconds.
void SleepMs(uint32_t ms);

// Defers cancellation of the calling thread (POSIX thread cancellation) and
// returns the state to restore; RestoreCancellation puts it back, and a
// cancel that came meanwhile takes effect at the thread's next cancellation
// point after that. An exported call runs deferred, so that a cancelled
// thread never leaves the port lock taken or a call half done. Nothing to
// do on Windows.
int DeferCancellation();
void RestoreCancellation(int previous);

// What one port's transactions have done since the port became active (its
// device opened while no process had the port open), for the status view.
// Written by the core with relaxed atomics: no system call and no order;
// readers see each count on its own. Part of the shared section's layout
// (a change raises layout::kSectionVersion).
struct PortCounters {
  std::atomic<uint64_t> transactions;
  std::atomic<uint64_t> failures[16];  // [k]: transactions that ended with -k
  std::atomic<uint64_t> retries;       // attempts after the first
  std::atomic<uint64_t> longest_lock_wait_us;
};

// The shared counters of port 1..10; null where the backend keeps none
// (Windows) or the shared state is not set up.
PortCounters* SharedPortCounters(int32_t port);

// Sets every count of `c` (may be null) to 0.
inline void ClearPortCounters(PortCounters* c) {
  if (c == nullptr) return;
  c->transactions.store(0, std::memory_order_relaxed);
  for (std::atomic<uint64_t>& f : c->failures) f.store(0, std::memory_order_relaxed);
  c->retries.store(0, std::memory_order_relaxed);
  c->longest_lock_wait_us.store(0, std::memory_order_relaxed);
}

// A monotonic clock in microseconds, without a system call where it can.
uint64_t MonotonicUs();

// The trace of exchanges that MIRDAFLUX_TRACE asks for (exchange/trace.h).

// The value of MIRDAFLUX_TRACE, with its terminator, in `out`: false when
// the variable is unset or empty, or does not fit in `size` bytes.
bool TraceSetting(char* out, size_t size);

// Where trace lines go; 0 is none.
using TraceSink = uintptr_t;

// "stderr" is the process's standard error stream, whatever it is at each
// write. Anything else names a file, created when missing and appended to.
// Its handle is not inherited by programs the process starts, is never one
// of the standard descriptors 0 to 2 (POSIX), and never waits for a reader
// (a pipe with no room loses the line). 0 when it cannot be opened, and for
// "stderr" when the process has no standard error stream.
TraceSink OpenTraceSink(const char* destination);

// Writes one line of `length` bytes with a single system call, so that the
// lines of threads and processes that share a destination never mix. A line
// that cannot be written is lost; a reader that went away raises no signal.
void WriteTraceLine(TraceSink sink, const char* line, size_t length);

// Closes a sink from OpenTraceSink; the standard error stream stays open.
void CloseTraceSink(TraceSink sink);

// The time of day in microseconds since 1970-01-01 00:00 UTC.
uint64_t WallClockUs();

// What can be told of why a send or receive on the port handle `handle` has
// just failed. kConnectionClosed: a network connection that the far end
// closed; kConnectionBroken: one that was reset or timed out; kHungUp: a
// line whose far end is gone (a terminal that hung up). Asked for the trace
// only; Windows tells nothing.
enum class LineFault { kUnknown, kConnectionClosed, kConnectionBroken, kHungUp };
LineFault WhyLineFailed(uint32_t handle);

// A port whose device is a connection to a server (a line on a serial device
// server) can lose it, and the library makes it again. What the processes
// that share such a port know of its connection, written by the core under
// the port's lock and read by the status view without it (relaxed atomics;
// times in MonotonicUs milliseconds unless said). Part of the shared
// section's layout (a change raises layout::kSectionVersion).
struct PortLink {
  // Of the current connection: 1 for the one the port was opened on, up by
  // one for each one made again; 0 when the port's device is no connection.
  std::atomic<uint32_t> generation;
  // 1 from the loss of the current connection until one is made again.
  std::atomic<uint32_t> lost;
  // Connections made again, and attempts that made none, since the port
  // became active.
  std::atomic<uint32_t> reconnects;
  std::atomic<uint32_t> failed_attempts;
  std::atomic<int64_t> made_ms;          // when the current connection was made
  std::atomic<int64_t> lost_at_unix_ms;  // wall clock of the latest loss; 0 before any
  std::atomic<int64_t> next_attempt_ms;  // no attempt is made before this
  std::atomic<uint32_t> retry_ms;        // the wait that came before the latest attempt
  // The line's settings as the latest open set them, for the connection
  // made again.
  std::atomic<int32_t> baud;
  std::atomic<int32_t> data_bits;
  std::atomic<int32_t> parity;
  std::atomic<int32_t> stop_bits;
  // The generation of the connection that each slot pair's handle is on
  // (see the slot region); meaningful while the pair is in use.
  std::atomic<uint32_t> slot_generations[layout::kSlotsPerPort];
};

// The record of port 1..10; null where the backend makes no connection
// again (Windows) or the shared state is not set up.
PortLink* SharedPortLink(int32_t port);

// Whether `handle`, just opened by the serial device library, is a
// connection to a server that can end and be made again (a connected
// socket).
bool IsConnection(uint32_t handle);

// Whether the connection behind `handle` has ended: the server closed or
// reset it (data still unread does not change that). Reads nothing.
bool ConnectionEnded(uint32_t handle);

// Whether `fresh`, a connection the serial device library just opened to
// take the place of `port`'s lost one, reaches the same server as the
// device that RecordPortDevice recorded.
bool SameServer(int32_t port, uint32_t fresh);

// Puts what `from` is in the place of `handle` in this process, so that the
// number `handle` (the caller's key to the port) stays, and closes `from`.
// False, with nothing changed, when the system refused.
bool ReplaceHandle(uint32_t handle, uint32_t from);

// Called by a holder that has just put a new connection in place: the line
// may carry input that belongs to no one (the answer to a request sent
// before the loss), so the next TakeEndedHolderMark says true, as after a
// holder that ended.
void MarkLineUnowned(LockHandle lock);

// A port shared with other hosts through a lock held in etcd (see
// ports/line_lock.h): what this host knows of its hold on the line, shared
// by every local process of the port, in the shared section (a change to
// it raises layout::kSectionVersion). Written by the core under the port's
// lock, but for `wants` and `wanting_elsewhere`, which calls still waiting
// for it write; read by the status view without it (relaxed atomics; times
// in MonotonicUs milliseconds).
struct LineHost {
  std::atomic<int64_t> lease;         // this host's lease, 0 when it has none
  std::atomic<int64_t> lease_ttl_ms;  // as etcd granted it
  // When the latest keepalive that etcd confirmed was sent: the lease lasts
  // at least lease_ttl_ms from then.
  std::atomic<int64_t> confirmed_ms;
  std::atomic<uint32_t> held;       // 1 while this host holds the line
  std::atomic<int64_t> held_lease;  // the lease it holds it with
  // The create revision of this host's key in line with `lease` (0: not
  // known); the line is held with that key only.
  std::atomic<int64_t> revision;
  // 1 while what another host left on the line is still to be dropped
  std::atomic<uint32_t> clear_pending;
  std::atomic<uint32_t> turns;  // calls that had the line since it was taken or kept
  std::atomic<int64_t> held_since_ms;
  // Local calls that wait for the port's lock, counted per process, so
  // that the count of a process that ended while one of its calls waited
  // no longer counts (ProcessLives). A process that finds no entry free
  // counts in `wanting_elsewhere`.
  struct Want {
    std::atomic<uint32_t> mark;  // the process's liveness mark; 0: free
    std::atomic<uint32_t> pid;
    std::atomic<int32_t> count;
  };
  static constexpr int kWants = 64;
  Want wants[kWants];
  std::atomic<int32_t> wanting_elsewhere;
  // A lease given up after a delete got no answer; its key may still be in
  // line, and is revoked once etcd answers again (0: none).
  std::atomic<int64_t> forgotten_lease;
  std::atomic<uint64_t> handovers;  // times this host took the line from another
  std::atomic<uint64_t> etcd_requests;
  std::atomic<uint64_t> exchanges;
  std::atomic<uint32_t> answer_due_ms;  // what the holder put in etcd with the lock
  // The setting (MIRDAFLUX_LINE<N>'s value) of the processes that have the
  // port open on this host, as the first of them gave it; length 0: none.
  // Written under the port's lock by an open that finds no process with the
  // port open, so every process of a port shares one line or none.
  std::atomic<uint32_t> setting_length;
  char setting[236];
};

// The record of port 1..10; null where the backend keeps none (Windows) or
// the shared state is not set up.
LineHost* SharedLineHost(int32_t port);

}  // namespace mirdaflux::platform

// Called by the backend when the library is loaded into a process and when it
// is unloaded, and in the child of a fork (on its only thread, once the
// backend has its own state again); implemented by the core. OnLibraryUnload
// is false when a call was still in progress (an exiting process): then the
// core has taken nothing down, and the backend must leave its own state to
// the kernel as well.
namespace mirdaflux {
void OnLibraryLoad();
bool OnLibraryUnload();
void OnProcessForked();
}  // namespace mirdaflux

#endif  // MIRDAFLUX_PLATFORM_PLATFORM_H_
