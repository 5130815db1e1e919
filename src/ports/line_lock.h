// Ports whose line is shared with other hosts (MIRDAFLUX_LINE<N>=
// etcd://HOST:PORT[,HOST:PORT...]/NAME): a host lock held in etcd on top of
// the local port lock, a cohort lock. The local lock decides which process
// of this host goes next; the host lock, which host has the line.
//
// - The host's lease (platform::LineHost, in the shared section) belongs to
//   the host, not to a process: any local process with work keeps it alive,
//   so one that dies does not lose the line for the others.
// - A call takes the local lock, then (LineAcquire) the host lock unless the
//   host holds it already. At the local release (LineRelease) the host keeps
//   the line while local calls wait for it, and gives it back after
//   kDefaultTurns calls or kDefaultTurnMs once another host waits.
// - Before every request (LineBeforeSend) the lease must have been confirmed
//   within its time-to-live less a margin; otherwise nothing is sent and the
//   call fails with SRV_E_LINE.
// - The new holder after another host clears the line: after a release it
//   drops the input; after a lease that ran out it sends EOT, waits the
//   answer that may still be due to that host's last request (kept in etcd
//   with the lock) and the pause, and drops the input.
// The etcd client is a plug-in (ports/line_plugin.h), loaded by the first
// open of such a port; without the setting nothing of this runs.
#ifndef MIRDAFLUX_PORTS_LINE_LOCK_H_
#define MIRDAFLUX_PORTS_LINE_LOCK_H_

#include <stdint.h>

#include <atomic>

#include "mirdaflux.h"
#include "platform/platform.h"
#include "ports/link.h"

namespace mirdaflux {

inline constexpr uint32_t kDefaultLeaseTtlS = 5;
// A hand-over between hosts leaves the line idle for about 17 ms (the
// release, the wake-up and take of the next host, and the quiet after the
// host before); turns of 200 ms keep that under a tenth of the line's time,
// and a host in line waits about a turn and a hand-over for each busy host
// before it (docs/benchmarks.md). At 115200 baud with short frames T ends
// the turn; K, on faster lines and shorter exchanges.
inline constexpr uint32_t kDefaultTurns = 128;
inline constexpr uint32_t kDefaultTurnMs = 200;

// Whether `port` is shared with other hosts in this process.
bool IsSharedLine(int32_t port);

// By SrvOpen, before it opens anything: for a port with the setting, loads
// the plug-in and makes sure etcd answers within `timeout_ms`. SRV_OK, or
// SRV_E_OPEN with the cause in the trace and in LineOpenError.
int32_t LineOpen(int32_t port, uint32_t timeout_ms);
const char* LineOpenError();

// Under the port's lock, by the first open of `port` in this process:
// every process that has the port open on this host must share its line
// with the same setting, or none. `alone`: no process has it open, and this
// one's setting becomes the port's. SRV_OK, or SRV_E_OPEN with the cause in
// the trace and in LineOpenError.
int32_t LineAgree(int32_t port, bool alone);

// By the last SrvClose of `port` in this process, by a first open that
// failed, and by an unload with no call in progress.
void LineClose(int32_t port);

// A local call that wants the line, counted from before its wait for the
// local lock to when it has it, so that the holder knows local calls wait.
class LineWant {
 public:
  explicit LineWant(int32_t port);
  ~LineWant() { Done(); }
  LineWant(const LineWant&) = delete;
  LineWant& operator=(const LineWant&) = delete;
  // The wait is over (the local lock is held, or was not had).
  void Done();

 private:
  std::atomic<int32_t>* count_ = nullptr;  // this process's count, or the shared one
};

// Called under the local lock of `port`, once its connection is kept and
// before the line is used: the host lock, taken within `deadline` unless
// held. SRV_OK, or SRV_E_LINE. `lock` and `h` are for clearing the line
// after another host.
int32_t LineAcquire(int32_t port, SrvHandle h, platform::LockHandle lock,
                    const CallDeadline& deadline);

// Before each request on `port`: SRV_OK when the lease is surely alive (it
// is renewed when due, within `deadline`), SRV_E_LINE when it may have run
// out, and nothing is then to be sent.
int32_t LineBeforeSend(int32_t port, const CallDeadline& deadline);

// Around each raw receive on `port` (SrvReceive, SrvBurstReceive), which
// keep the lease alive as sends do: before, SRV_OK when the host holds the
// line with a lease that is surely alive (renewed when due); after, SRV_OK
// when it still does, else the bytes may be another host's and are not to
// be given to the caller. SRV_E_LINE otherwise.
int32_t LineBeforeReceive(int32_t port, const CallDeadline& deadline);
int32_t LineAfterReceive(int32_t port);

// Just before the local lock of `port` is given back, by the thread that
// holds it: keeps the host lock or gives it back, if a call took it
// (LineAcquire).
// Its requests to etcd end with the call's `deadline`, or a few ms after.
void LineRelease(int32_t port, const CallDeadline& deadline);

// Releases the host lock when this scope ends, if it was taken, by a call
// that holds the local lock (`local_lock_held`). A thread whose wait for the
// local lock failed must not: the turn is another thread's.
class LineTurn {
 public:
  LineTurn(int32_t port, bool local_lock_held, const CallDeadline& deadline)
      : port_(local_lock_held ? port : 0), deadline_(deadline) {}
  ~LineTurn() {
    if (port_ != 0) LineRelease(port_, deadline_);
  }
  LineTurn(const LineTurn&) = delete;
  LineTurn& operator=(const LineTurn&) = delete;

 private:
  int32_t port_;
  const CallDeadline& deadline_;
};

// In the child of a fork, on its only thread: nothing of the parent's
// shared ports is this process's.
void LineAfterFork();

}  // namespace mirdaflux

#endif  // MIRDAFLUX_PORTS_LINE_LOCK_H_
