// The lock watch's thread, and the ending signals.
#include "lock_watch.h"

#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "options.h"

namespace mirdaflux {
namespace {

// Runs a thread that sleeps in poll beside the command's library calls and ends the process when a
// signal, --wait or a bound cuts a call short. Around and Bounded change the state under mutex_,
// and Set wakes the thread so that it works out its next wake time afresh. Run holds mutex_ except
// while it polls. Poll times are rounded up, so 0.3 ms left sleeps 1 ms instead of spinning at 0,
// and a time that never comes gives -1, poll's wait without limit.
int MsUntil(Clock::time_point t) {
  if (t == Clock::time_point::max()) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(t - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, INT_MAX));
}

}  // namespace

sigset_t EndingSignals() {
  sigset_t ending;
  sigemptyset(&ending);
  sigaddset(&ending, SIGINT);
  sigaddset(&ending, SIGTERM);
  sigaddset(&ending, SIGHUP);
  return ending;
}

// Call it before threads are started: a new thread inherits its creator's mask, and a signal sent
// to the process may go to any thread that has it unblocked.
sigset_t BlockEndingSignals() {
  const sigset_t ending = EndingSignals();
  sigprocmask(SIG_BLOCK, &ending, nullptr);
  return ending;
}

bool EndingSignalBefore(const sigset_t& ending, Clock::time_point until) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(until - Clock::now());
    // A time already past becomes a zero wait, which still picks up a signal that is pending.
    const long long ns = std::max<long long>(left.count(), 0);
    const timespec ts = {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    const int sig = sigtimedwait(&ending, nullptr, &ts);
    if (sig > 0) return true;
    if (errno != EINTR || ns == 0) return false;
  }
}

uint32_t OtherLockHolder(int32_t port, PortStatus* p) {
  p->port = port;
  ReadLockStatus(p);
  return p->lock == LockStatus::kHeld && p->lock_pid != static_cast<uint32_t>(getpid())
             ? p->lock_pid
             : 0;
}

LockWatch::LockWatch(const char* command, int32_t port, uint32_t wait_ms)
    : command_(command), port_(port), wait_ms_(wait_ms), start_(Clock::now()) {
  wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  const sigset_t ending = EndingSignals();
  signals_ = signalfd(-1, &ending, SFD_CLOEXEC | SFD_NONBLOCK);
  // The watch takes no signal itself: the signalfd shows it those that
  // the command blocked.
  sigset_t all, before;
  sigfillset(&all);
  // The new thread inherits this full mask, so there is no moment at which it could take a signal.
  // It is started in the body, once the descriptors and all members it reads are set up.
  pthread_sigmask(SIG_BLOCK, &all, &before);
  thread_ = std::thread([this] { Run(); });
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

LockWatch::~LockWatch() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  Wake();
  // Joined before the descriptors are closed, since Run still polls them until it sees stop_.
  thread_.join();
  for (int fd : {wake_, signals_}) {
    if (fd >= 0) close(fd);
  }
}

void LockWatch::SetSummary(std::function<int()> show) {
  std::lock_guard<std::mutex> lock(mutex_);
  summary_ = std::move(show);
}

// The eventfd keeps its count, so a wake sent while the watch is not in poll is not lost: the next
// poll returns at once.
void LockWatch::Wake() {
  const uint64_t one = 1;
  (void)!write(wake_, &one, sizeof one);
}

void LockWatch::Set(bool in_call) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    in_call_ = in_call;
    // Counted anew from each call's start, so short calls in a row never add up to a notice.
    next_notice_ = Clock::now() + kNotice;
  }
  Wake();
}

// Run calls this with mutex_ held, so the summary must not call SetSummary or Around, which lock
// it again. Without a summary, or with a negative status from it, the signal itself ends the
// process.
void LockWatch::Interrupted(int sig) {
  const int status = summary_ ? summary_() : -1;
  fflush(stdout);
  if (status >= 0) _exit(status);
  signal(sig, SIG_DFL);
  sigset_t just;
  sigemptyset(&just);
  sigaddset(&just, sig);
  // This thread blocks every signal and raise aims at the calling thread, so the signal must be
  // unblocked here to take effect.
  pthread_sigmask(SIG_UNBLOCK, &just, nullptr);
  raise(sig);
  _exit(128 + sig);
}

void LockWatch::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  Clock::time_point deadline = this->deadline();
  uint32_t named = 0;  // the holder named last
  while (!stop_) {
    // Between calls only --wait counts; the notice and the bound belong to a call in progress.
    const Clock::time_point wake = in_call_ ? std::min({deadline, next_notice_, bound_}) : deadline;
    // Signals are looked at during calls only; between them the command
    // takes them itself.
    pollfd fds[2] = {{wake_, POLLIN, 0}, {in_call_ ? signals_ : -1, POLLIN, 0}};
    lock.unlock();
    // Without its eventfd (none to be had) nothing can wake the watch: it
    // looks at least every 100 ms instead.
    int ms = MsUntil(wake);
    if (wake_ < 0 && (ms < 0 || ms > 100)) ms = 100;
    const int n = poll(fds, 2, ms);
    lock.lock();
    uint64_t count;
    // Reading sets the count back to zero; left unread, it would make every later poll return at
    // once.
    if (n > 0 && (fds[0].revents & POLLIN) != 0) (void)!read(wake_, &count, sizeof count);
    if (stop_) break;
    signalfd_siginfo info;
    if (n > 0 && in_call_ && (fds[1].revents & POLLIN) != 0 &&
        read(signals_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      Interrupted(static_cast<int>(info.ssi_signo));
    }
    const Clock::time_point now = Clock::now();
    PortStatus p;
    if (now >= deadline) {
      expired_ = true;
      // Passing --wait between calls only sets the flag behind Expired. The deadline moves out of
      // reach so that poll does not keep returning at once.
      deadline = Clock::time_point::max();
      // --wait bounds the whole command: a call still running ends it.
      if (in_call_) {
        if (summary_) summary_();
        fflush(stdout);
        if (OtherHolder(&p) != 0) {
          fprintf(stderr, "mirdaflux %s: gave up after %u ms: port %d is locked by %s\n", command_,
                  wait_ms_, port_, ProcessText(p.lock_pid).c_str());
        } else {
          fprintf(stderr, "mirdaflux %s: gave up after %u ms: a call on port %d had not ended\n",
                  command_, wait_ms_, port_);
        }
        _exit(kExitFailed);
      }
    }
    if (in_call_ && now >= bound_) {
      // With a bound of 500 ms and no other holder seen, the next looks come at about 600 and 700
      // ms while the call goes on.
      bound_ = now + kHolderRecheck;
      if (OtherHolder(&p) != 0) {
        fflush(stdout);
        fprintf(stderr,
                "mirdaflux %s: gave up after %u ms (-t): port %d is locked by %s; --wait MS "
                "waits longer\n",
                command_, bound_ms_, port_, ProcessText(p.lock_pid).c_str());
        _exit(kExitFailed);
      }
    }
    if (in_call_ && now >= next_notice_) {
      next_notice_ = now + kNotice;
      const uint32_t holder = OtherHolder(&p);
      // A holder is named once, even across calls, until a different one is seen at a notice.
      if (holder != 0 && holder != named) {
        named = holder;
        fprintf(stderr, "mirdaflux %s: port %d is locked by %s; waiting\n", command_, port_,
                ProcessText(holder).c_str());
      }
    }
  }
}

}  // namespace mirdaflux
