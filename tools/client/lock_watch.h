// The watch over a command's library calls, which may wait long for the port
// lock, and the signals that end a command.
#ifndef MIRDAFLUX_TOOLS_CLIENT_LOCK_WATCH_H_
#define MIRDAFLUX_TOOLS_CLIENT_LOCK_WATCH_H_

#include <signal.h>
#include <stdint.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "port_status.h"
#include "reply_reason.h"

namespace mirdaflux {

using Clock = std::chrono::steady_clock;

// No bound on a wait.
inline constexpr uint32_t kNoBound = UINT32_MAX;

// How often a wait past its bound looks whether another process holds the
// lock: the library's own waiters look as often for an ended holder.
inline constexpr std::chrono::milliseconds kHolderRecheck{100};

// The signals that end a command: Ctrl-C, kill, a closed terminal.
sigset_t EndingSignals();

// Blocks the signals that end a run, so that they are taken between
// transactions only (or by the watch, during one) and the summary is shown.
sigset_t BlockEndingSignals();

// Waits up to `until` for an ending signal; true when one came.
bool EndingSignalBefore(const sigset_t& ending, Clock::time_point until);

// The holder of port `port`'s lock when another process holds it, else 0;
// `p` gets the lock's state.
uint32_t OtherLockHolder(int32_t port, PortStatus* p);

// Watches the library calls, which may wait long for the port lock: after a
// second without the lock it names the holder on stderr, at --wait it ends
// the command, and so does an ending signal that comes during a call (one
// that the command blocked, to take it between calls), and an open past its
// bound (Bounded) while another process holds the lock. A call is cut short
// with _exit, after the command has shown what it did (SetSummary); a lock
// this process holds is given back by the library's recovery.
class LockWatch {
 public:
  LockWatch(const char* command, int32_t port, uint32_t wait_ms);
  ~LockWatch();
  LockWatch(const LockWatch&) = delete;
  LockWatch& operator=(const LockWatch&) = delete;

  template <typename Call>
  auto Around(Call call) {
    MarkReasonTrace();
    Set(true);
    const auto result = call();
    Set(false);
    return result;
  }
  // As Around, for a call that waits for the port lock without a limit of
  // its own (the open): once `bound_ms` have passed (kNoBound: never), the
  // first time another process is seen holding the lock the command fails,
  // naming it. Until then the call goes on: it may be connecting, which
  // the library bounds itself.
  template <typename Call>
  auto Bounded(uint32_t bound_ms, Call call) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      bound_ms_ = bound_ms;
      bound_ = bound_ms == kNoBound ? Clock::time_point::max()
                                    : Clock::now() + std::chrono::milliseconds(bound_ms);
    }
    const auto result = Around(call);
    std::lock_guard<std::mutex> lock(mutex_);
    bound_ = Clock::time_point::max();
    return result;
  }
  bool Expired() const { return expired_.load(); }
  Clock::time_point deadline() const {
    return wait_ms_ == 0 ? Clock::time_point::max() : start_ + std::chrono::milliseconds(wait_ms_);
  }
  // Shows what the command did so far (a poll's summary) and gives its exit
  // status; run on the watch's thread while the command's thread is in a
  // call. Cleared with nullptr.
  void SetSummary(std::function<int()> show);

 private:
  static constexpr std::chrono::seconds kNotice{1};

  void Wake();
  void Set(bool in_call);
  uint32_t OtherHolder(PortStatus* p) const { return OtherLockHolder(port_, p); }
  // An ending signal during a call: the command ends as it would between
  // calls, with its summary, or else as the signal ends a program.
  [[noreturn]] void Interrupted(int sig);
  void Run();

  const char* command_;
  const int32_t port_;
  const uint32_t wait_ms_;
  const Clock::time_point start_;
  int wake_ = -1;     // an eventfd: the state below changed
  int signals_ = -1;  // a signalfd of the ending signals
  std::thread thread_;
  std::mutex mutex_;
  bool stop_ = false;
  bool in_call_ = false;
  Clock::time_point next_notice_;
  Clock::time_point bound_ = Clock::time_point::max();  // of the call in progress
  uint32_t bound_ms_ = kNoBound;
  std::function<int()> summary_;
  std::atomic<bool> expired_{false};
};

}  // namespace mirdaflux

#endif  // MIRDAFLUX_TOOLS_CLIENT_LOCK_WATCH_H_
