// mirdaflux: a command-line client over the library's exported functions, to
// poke a device on a shared port and to see who holds the ports.
#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bytes_text.h"
#include "mirdaflux.h"
#include "options.h"
#include "port_status.h"
#include "process.h"
#include "reply_reason.h"
#include "result_names.h"

namespace mirdaflux {
namespace {

struct Command {
  const char* name;
  const char* arguments;
  const char* summary;
  unsigned options;
  int (*run)(const char* name, const Args& args);
  const char* details;
};

void ShowData(const char* what, const uint8_t* bytes, size_t count) {
  printf("%s (%zu byte%s)", what, count, count == 1 ? "" : "s");
  if (count > 0)
    printf(": %s %s", HexString(bytes, count).c_str(), QuotedText(bytes, count).c_str());
  printf("\n");
}

// A full disk or a closed pipe must not pass for success.
bool OutputWritten() {
  if (fflush(stdout) == 0 && !ferror(stdout)) return true;
  fprintf(stderr, "mirdaflux: cannot write the output: %s\n", strerror(errno));
  return false;
}

// The call that just returned `result` failed: says so, with the reason
// that the library's trace gives.
int Fail(const char* command, const std::string& what, int32_t result,
         const ReplyShape* shape = nullptr) {
  CallReason reason;
  const bool known = LastReason(result, &reason);
  fprintf(stderr, "mirdaflux %s: %s%s\n", command, what.empty() ? "" : (what + ": ").c_str(),
          FailureText(result, known ? &reason : nullptr, shape).c_str());
  return kExitFailed;
}

using Clock = std::chrono::steady_clock;

// The signals that end a command: Ctrl-C, kill, a closed terminal.
sigset_t EndingSignals() {
  sigset_t ending;
  sigemptyset(&ending);
  sigaddset(&ending, SIGINT);
  sigaddset(&ending, SIGTERM);
  sigaddset(&ending, SIGHUP);
  return ending;
}

int MsUntil(Clock::time_point t) {
  if (t == Clock::time_point::max()) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(t - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, INT_MAX));
}

// The holder of port `port`'s lock when another process holds it, else 0;
// `p` gets the lock's state.
uint32_t OtherLockHolder(int32_t port, PortStatus* p) {
  p->port = port;
  ReadLockStatus(p);
  return p->lock == LockStatus::kHeld && p->lock_pid != static_cast<uint32_t>(getpid())
             ? p->lock_pid
             : 0;
}

// No bound on a wait.
inline constexpr uint32_t kNoBound = UINT32_MAX;

// How often a wait past its bound looks whether another process holds the
// lock: the library's own waiters look as often for an ended holder.
inline constexpr std::chrono::milliseconds kHolderRecheck{100};

// Watches the library calls, which may wait long for the port lock: after a
// second without the lock it names the holder on stderr, at --wait it ends
// the command, and so does an ending signal that comes during a call (one
// that the command blocked, to take it between calls), and an open past its
// bound (Bounded) while another process holds the lock. A call is cut short
// with _exit, after the command has shown what it did (SetSummary); a lock
// this process holds is given back by the library's recovery.
class LockWatch {
 public:
  LockWatch(const char* command, int32_t port, uint32_t wait_ms)
      : command_(command), port_(port), wait_ms_(wait_ms), start_(Clock::now()) {
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    const sigset_t ending = EndingSignals();
    signals_ = signalfd(-1, &ending, SFD_CLOEXEC | SFD_NONBLOCK);
    // The watch takes no signal itself: the signalfd shows it those that
    // the command blocked.
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &before);
    thread_ = std::thread([this] { Run(); });
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
  }
  ~LockWatch() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    Wake();
    thread_.join();
    for (int fd : {wake_, signals_}) {
      if (fd >= 0) close(fd);
    }
  }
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
  void SetSummary(std::function<int()> show) {
    std::lock_guard<std::mutex> lock(mutex_);
    summary_ = std::move(show);
  }

 private:
  static constexpr std::chrono::seconds kNotice{1};

  void Wake() {
    const uint64_t one = 1;
    (void)!write(wake_, &one, sizeof one);
  }

  void Set(bool in_call) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      in_call_ = in_call;
      next_notice_ = Clock::now() + kNotice;
    }
    Wake();
  }

  uint32_t OtherHolder(PortStatus* p) const { return OtherLockHolder(port_, p); }

  // An ending signal during a call: the command ends as it would between
  // calls, with its summary, or else as the signal ends a program.
  [[noreturn]] void Interrupted(int sig) {
    const int status = summary_ ? summary_() : -1;
    fflush(stdout);
    if (status >= 0) _exit(status);
    signal(sig, SIG_DFL);
    sigset_t just;
    sigemptyset(&just);
    sigaddset(&just, sig);
    pthread_sigmask(SIG_UNBLOCK, &just, nullptr);
    raise(sig);
    _exit(128 + sig);
  }

  void Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    Clock::time_point deadline = this->deadline();
    uint32_t named = 0;  // the holder named last
    while (!stop_) {
      const Clock::time_point wake =
          in_call_ ? std::min({deadline, next_notice_, bound_}) : deadline;
      // Signals are looked at during calls only; between them the command
      // takes them itself.
      pollfd fds[2] = {{wake_, POLLIN, 0}, {in_call_ ? signals_ : -1, POLLIN, 0}};
      lock.unlock();
      const int n = poll(fds, 2, MsUntil(wake));
      lock.lock();
      uint64_t count;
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
        deadline = Clock::time_point::max();
        // --wait bounds the whole command: a call still running ends it.
        if (in_call_) {
          if (summary_) summary_();
          fflush(stdout);
          if (OtherHolder(&p) != 0) {
            fprintf(stderr, "mirdaflux %s: gave up after %u ms: port %d is locked by %s\n",
                    command_, wait_ms_, port_, ProcessText(p.lock_pid).c_str());
          } else {
            fprintf(stderr, "mirdaflux %s: gave up after %u ms: a call on port %d had not ended\n",
                    command_, wait_ms_, port_);
          }
          _exit(kExitFailed);
        }
      }
      if (in_call_ && now >= bound_) {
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
        if (holder != 0 && holder != named) {
          named = holder;
          fprintf(stderr, "mirdaflux %s: port %d is locked by %s; waiting\n", command_, port_,
                  ProcessText(holder).c_str());
        }
      }
    }
  }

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

// The device that port `o.port` is opened on in this run.
std::string DevicePath(const PortOptions& o) {
  if (!o.device.empty()) return o.device;
  const char* env = getenv(("KESTRILON_PORT" + std::to_string(o.port)).c_str());
  if (env != nullptr && env[0] != '\0') return env;
  return "/dev/ttyS" + std::to_string(o.port - 1);
}

// A malformed network address, from -d or the environment, is a wrong
// command line: said before anything is opened.
bool DeviceNameUsable(const char* command, const PortOptions& o) {
  const std::string device = DevicePath(o);
  const std::string problem = MalformedAddress(device);
  if (problem.empty()) return true;
  fprintf(stderr, "mirdaflux %s: the device of port %d, '%s' (%s), is %s\n", command, o.port,
          EscapedName(device).c_str(),
          o.device.empty() ? ("KESTRILON_PORT" + std::to_string(o.port)).c_str() : "-d",
          problem.c_str());
  return false;
}

// Set when a close was left to the end of the process (OpenPort): main then
// ends with _exit, as the close is still running on a thread of its own.
std::atomic<bool> close_left_running{false};

// An open port for the length of a command, its lock waits watched. The
// open and the close, which wait for the port lock without a limit of
// their own, are bounded as the command's other waits are, by the timeout,
// unless --wait bounds the whole command.
class OpenPort {
 public:
  OpenPort(const char* command, const PortOptions& o, uint32_t wait_ms)
      : command_(command),
        port_(o.port),
        lock_bound_ms_(wait_ms != 0 ? kNoBound : o.timeout_ms),
        watch_(command, o.port, wait_ms) {
    // The serial device library finds the port's device by this name.
    if (!o.device.empty()) {
      setenv(("KESTRILON_PORT" + std::to_string(o.port)).c_str(), o.device.c_str(), 1);
    }
    result_ = watch_.Bounded(lock_bound_ms_, [&] {
      return SrvOpen(o.port, o.baud, o.data_bits, o.parity, o.stop_bits, o.timeout_ms, &handle_);
    });
    if (result_ == SRV_OK && !o.device.empty()) {
      const Reaches reaches = watch_.Around([&] { return HandleReaches(handle_, o.device); });
      if (reaches != Reaches::kYes) {
        // Joined a port that other processes have open, on another device
        // or on one that cannot be told.
        watch_.Bounded(lock_bound_ms_, [&] { return SrvClose(handle_); });
        result_ = SRV_E_ARGUMENT;
        if (reaches == Reaches::kUnknown) {
          fprintf(stderr,
                  "mirdaflux %s: port %d is in use by other processes, and whether on %s cannot be "
                  "told: the name did not resolve within %d s\n",
                  command, o.port, o.device.c_str(), kLookupBoundMs / 1000);
        } else {
          fprintf(stderr,
                  "mirdaflux %s: port %d is in use by other processes on another device than %s; "
                  "-d names the device only for the process that opens the port first\n",
                  command, o.port, o.device.c_str());
        }
        return;
      }
    }
    if (result_ == SRV_OK) return;
    const std::string device = DevicePath(o);
    std::string cause;
    if (result_ == SRV_E_OPEN) {
      // Looking into the cause may wait on the network too, within --wait.
      watch_.Around([&] {
        cause = SharedStateUsable() ? DeviceProblem(device) : SharedStateProblem();
        if (cause.empty() && !SharedStateUsable()) cause = "the shared region cannot be used";
        return 0;
      });
    } else if (result_ == SRV_E_ARGUMENT) {
      // The settings passed the checks here, so the open was a join that
      // found no handle it could use.
      cause =
          "other processes have the port open, and no copy of their handle could be taken or "
          "set up";
    }
    Fail(command_,
         "cannot open port " + std::to_string(o.port) + " on " + device +
             (cause.empty() ? "" : ": " + cause),
         result_);
  }
  ~OpenPort() {
    if (result_ != SRV_OK) return;
    // The close may wait for the port lock: what was printed shows first.
    fflush(stdout);
    if (lock_bound_ms_ == kNoBound) {
      watch_.Around([&] { return SrvClose(handle_); });
      return;
    }
    // On a thread of its own, so that a close kept waiting past the bound
    // by another process's lock can be left to the end of the process (a
    // process that ends stops being a user of its ports) while the command
    // ends with its own exit status.
    struct Closing {
      std::mutex mutex;
      std::condition_variable done_changed;
      bool done = false;
    };
    const auto closing = std::make_shared<Closing>();
    std::thread closer([closing, h = handle_] {
      SrvClose(h);
      std::lock_guard<std::mutex> lock(closing->mutex);
      closing->done = true;
      closing->done_changed.notify_all();
    });
    PortStatus p;
    const bool done = watch_.Around([&] {
      std::unique_lock<std::mutex> lock(closing->mutex);
      Clock::time_point until = Clock::now() + std::chrono::milliseconds(lock_bound_ms_);
      while (!closing->done_changed.wait_until(lock, until, [&] { return closing->done; })) {
        if (OtherLockHolder(port_, &p) != 0) return false;
        until = Clock::now() + kHolderRecheck;
      }
      return true;
    });
    if (done) {
      closer.join();
      return;
    }
    closer.detach();
    close_left_running = true;
    fprintf(stderr,
            "mirdaflux %s: port %d is locked by %s: not waiting longer than %u ms (-t) to close "
            "it; it is given back as this process ends\n",
            command_, port_, ProcessText(p.lock_pid).c_str(), lock_bound_ms_);
  }
  OpenPort(const OpenPort&) = delete;
  OpenPort& operator=(const OpenPort&) = delete;

  bool ok() const { return result_ == SRV_OK; }
  SrvHandle handle() const { return handle_; }
  int32_t port() const { return port_; }
  LockWatch& watch() { return watch_; }

 private:
  const char* command_;
  int32_t port_;
  const uint32_t lock_bound_ms_;  // of the open's and the close's wait for the lock
  LockWatch watch_;
  int32_t result_;
  SrvHandle handle_ = 0;
};

// Holds the port lock for a scope when asked to.
class OptionalLock {
 public:
  OptionalLock(OpenPort& port, bool wanted)
      : h_(port.handle()),
        result_(wanted ? port.watch().Around([&] { return SrvLock(h_); }) : SRV_OK) {
    held_ = wanted && result_ == SRV_OK;
  }
  ~OptionalLock() {
    if (held_) SrvUnlock(h_);
  }
  OptionalLock(const OptionalLock&) = delete;
  OptionalLock& operator=(const OptionalLock&) = delete;

  int32_t result() const { return result_; }

 private:
  SrvHandle h_;
  int32_t result_;
  bool held_ = false;
};

bool Positional(const char* command, const Args& args, size_t min, size_t max) {
  if (args.positional.size() >= min && args.positional.size() <= max) return true;
  fprintf(stderr, "mirdaflux %s: %s arguments\nTry 'mirdaflux %s --help'.\n", command,
          args.positional.size() < min ? "missing" : "too many", command);
  return false;
}

// HEADER PREFIX [DATA] of a request.
bool RequestFields(const char* command, const Args& args, Bytes* header, Bytes* prefix,
                   Bytes* data) {
  if (!Positional(command, args, 2, 3)) return false;
  if (!FieldBytes(command, "header", args.positional[0], args.hex, 2, header)) return false;
  if (!FieldBytes(command, "prefix", args.positional[1], args.hex, 2, prefix)) return false;
  data->clear();
  return args.positional.size() < 3 ||
         FieldBytes(command, "data", args.positional[2], args.hex, 0, data);
}

// A JSON string of `text`: quote, backslash and control characters escaped.
std::string JsonString(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7F) {
      // Bytes beyond ASCII are not text of any known encoding here.
      char esc[8];
      snprintf(esc, sizeof esc, "\\u%04X", c);
      out += esc;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// How often the connection of `port` was made again since the port became
// active; -1 when its device is no connection.
int64_t Reconnects(int32_t port) {
  PortStatus p;
  p.port = port;
  ReadLink(&p);
  return p.has_link ? int64_t{p.reconnects} : -1;
}

// The results of a run of transactions, for the summary.
struct PollSummary {
  uint32_t count = 0;
  uint32_t failed = 0;
  uint32_t failures[32] = {};  // failures[-code]
  std::vector<double> ms;
  int64_t reconnects_before = -1;  // Reconnects() as the run began

  void Add(int32_t result, double latency_ms) {
    ++count;
    ms.push_back(latency_ms);
    if (SrvSucceeded(result)) return;
    ++failed;
    if (result < 0 && result > -32) ++failures[-result];
  }
  // The value at rank ceil(q * n) of the sorted latencies.
  double Quantile(const std::vector<double>& sorted, double q) const {
    size_t rank = static_cast<size_t>(q * static_cast<double>(sorted.size()) + 0.999999);
    rank = std::min(std::max<size_t>(rank, 1), sorted.size());
    return sorted[rank - 1];
  }

  void Print(bool json, int32_t port) const {
    std::vector<double> sorted = ms;
    std::sort(sorted.begin(), sorted.end());
    const int64_t reconnects = reconnects_before >= 0 ? Reconnects(port) - reconnects_before : -1;
    if (json) {
      printf(
          "{\"type\":\"summary\",\"time\":\"%s\",\"port\":%d,\"count\":%u,\"ok\":%u,\"failed\":%u,"
          "\"failures\":{",
          UtcTimestamp().c_str(), port, count, count - failed, failed);
      bool first = true;
      for (int k = 1; k < 32; ++k) {
        if (failures[k] == 0) continue;
        printf("%s\"%d\":%u", first ? "" : ",", -k, failures[k]);
        first = false;
      }
      printf("}");
      if (!sorted.empty()) {
        printf(",\"ms\":{\"min\":%.3f,\"median\":%.3f,\"p99\":%.3f,\"max\":%.3f}", sorted.front(),
               Quantile(sorted, 0.5), Quantile(sorted, 0.99), sorted.back());
      }
      if (reconnects >= 0) printf(",\"reconnects\":%lld", static_cast<long long>(reconnects));
      printf("}\n");
      return;
    }
    printf("--- port %d: %u transaction%s, %u ok, %u failed\n", port, count, count == 1 ? "" : "s",
           count - failed, failed);
    for (int k = 1; k < 32; ++k) {
      if (failures[k] != 0) printf("failed with %s: %u\n", SrvResultText(-k).c_str(), failures[k]);
    }
    if (!sorted.empty()) {
      printf("ms min %.3f, median %.3f, p99 %.3f, max %.3f\n", sorted.front(),
             Quantile(sorted, 0.5), Quantile(sorted, 0.99), sorted.back());
    }
    if (reconnects >= 0) {
      printf("connection made again %lld time%s\n", static_cast<long long>(reconnects),
             reconnects == 1 ? "" : "s");
    }
  }
};

void PrintResult(const Args& args, uint32_t seq, int32_t result, double ms, uint8_t station,
                 const Bytes& reply) {
  const bool ok = SrvSucceeded(result);
  CallReason reason;
  const bool known = !ok && LastReason(result, &reason);
  if (args.json) {
    printf(
        "{\"type\":\"result\",\"time\":\"%s\",\"seq\":%u,\"result\":%d,\"name\":%s,\"ok\":%s,"
        "\"ms\":%.3f",
        UtcTimestamp().c_str(), seq, result, JsonString(SrvResultName(result)).c_str(),
        ok ? "true" : "false", ms);
    if (ok && args.has_station) printf(",\"station\":\"%02X\"", station);
    if (ok) {
      printf(",\"data\":\"%s\",\"text\":%s", HexString(reply).c_str(),
             JsonString(std::string(reply.begin(), reply.end())).c_str());
    }
    if (known) {
      printf(",\"why\":%s,\"reason\":%s", JsonString(reason.kind).c_str(),
             JsonString(reason.text).c_str());
    }
    printf("}\n");
    return;
  }
  printf("%u: %s in %.3f ms", seq, FailureHead(result, known ? &reason : nullptr).c_str(), ms);
  if (known) printf(": %s", reason.text.c_str());
  if (ok && args.has_station) printf(", station %02X", station);
  if (ok && !reply.empty()) {
    printf(": %s %s", HexString(reply).c_str(), QuotedText(reply).c_str());
  }
  printf("\n");
}

// Blocks the signals that end a run, so that they are taken between
// transactions only (or by the watch, during one) and the summary is shown.
sigset_t BlockEndingSignals() {
  const sigset_t ending = EndingSignals();
  sigprocmask(SIG_BLOCK, &ending, nullptr);
  return ending;
}

// Waits up to `until` for an ending signal; true when one came.
bool EndingSignalBefore(const sigset_t& ending, Clock::time_point until) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(until - Clock::now());
    const long long ns = std::max<long long>(left.count(), 0);
    const timespec ts = {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    const int sig = sigtimedwait(&ending, nullptr, &ts);
    if (sig > 0) return true;
    if (errno != EINTR || ns == 0) return false;
  }
}

int RunTransaction(const char* command, const Args& args) {
  Bytes header, prefix, data, station;
  if (!RequestFields(command, args, &header, &prefix, &data)) return kExitUsage;
  if (args.has_station && !FieldBytes(command, "station", args.station, args.hex, 1, &station)) {
    return kExitUsage;
  }
  OpenPort port(command, args.port, args.wait_ms);
  if (!port.ok()) return kExitFailed;

  // A single transaction keeps the plain form; a count, --json or -q make
  // it a poll with a line per result and a summary.
  const bool poll = args.has_count || args.json || args.quiet;
  sigset_t ending;
  if (poll) ending = BlockEndingSignals();
  PollSummary summary;
  summary.reconnects_before = Reconnects(port.port());
  // Cleared before the summary goes, as the port (and its watch) outlives it.
  struct ClearSummary {
    LockWatch& watch;
    ~ClearSummary() { watch.SetSummary(nullptr); }
  } clear_summary{port.watch()};
  if (poll) {
    port.watch().SetSummary([&] {
      summary.Print(args.json, port.port());
      return summary.failed == 0 ? kExitOk : kExitFailed;
    });
  }
  Bytes reply(args.reply_length);
  const uint32_t length = static_cast<uint32_t>(data.size());
  bool stopped = false;
  int32_t result = SRV_OK;
  for (uint32_t seq = 1; args.count == 0 || seq <= args.count; ++seq) {
    uint8_t reply_station = 0;
    const Clock::time_point start = Clock::now();
    result = port.watch().Around([&] {
      return args.has_station
                 ? SrvSendReceiveStNo(port.handle(), station.data(), header.data(), prefix.data(),
                                      data.data(), length, &reply_station, reply.data(),
                                      args.reply_length)
                 : SrvSendReceive(port.handle(), header.data(), prefix.data(), data.data(), length,
                                  reply.data(), args.reply_length);
    });
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (!poll) {
      if (!SrvSucceeded(result)) {
        const ReplyShape shape{args.reply_length, args.has_station};
        return Fail(command, "", result, &shape);
      }
      printf("result: %s\n", SrvResultText(result).c_str());
      if (args.has_station) ShowData("reply station", &reply_station, 1);
      ShowData("reply data", reply.data(), reply.size());
      return kExitOk;
    }
    summary.Add(result, ms);
    if (!args.quiet) PrintResult(args, seq, result, ms, reply_station, reply);
    // Nobody reads what the poll writes: it ends (main names the error).
    if (fflush(stdout) != 0 || ferror(stdout)) return kExitFailed;
    if (port.watch().Expired()) {
      stopped = true;
      break;
    }
    if (args.count != 0 && seq == args.count) break;
    const Clock::time_point next =
        std::min(start + std::chrono::milliseconds(args.interval_ms), port.watch().deadline());
    if (EndingSignalBefore(ending, next)) break;
    if (port.watch().Expired() || Clock::now() >= port.watch().deadline()) {
      stopped = true;
      break;
    }
  }
  summary.Print(args.json, port.port());
  if (stopped) {
    fprintf(stderr, "mirdaflux %s: stopped after --wait %u ms\n", command, args.wait_ms);
    return kExitFailed;
  }
  return summary.failed == 0 ? kExitOk : kExitFailed;
}

int RunBurst(const char* command, const Args& args) {
  Bytes header, prefix, data;
  if (!RequestFields(command, args, &header, &prefix, &data)) return kExitUsage;
  OpenPort port(command, args.port, args.wait_ms);
  if (!port.ok()) return kExitFailed;

  OptionalLock lock(port, true);
  if (lock.result() != SRV_OK) return Fail(command, "port lock", lock.result());
  int32_t result = port.watch().Around([&] {
    return SrvBurstStart(port.handle(), header.data(), prefix.data(), data.data(),
                         static_cast<uint32_t>(data.size()));
  });
  if (result != SRV_OK) return Fail(command, "burst request", result);
  Bytes block(args.block_length);
  int status = kExitOk;
  for (uint32_t i = 1; i <= args.blocks; ++i) {
    result = port.watch().Around(
        [&] { return SrvBurstReceive(port.handle(), block.data(), args.block_length); });
    if (result != SRV_OK) {
      status = Fail(command, "block " + std::to_string(i), result);
      break;
    }
    ShowData(("block " + std::to_string(i)).c_str(), block.data(), block.size());
  }
  // The device streams until EOT, so it is sent after a failed block too.
  result = port.watch().Around([&] { return SrvBurstStop(port.handle()); });
  if (result != SRV_OK && status == kExitOk) status = Fail(command, "end of burst", result);
  return status;
}

int RunSend(const char* command, const Args& args) {
  if (!Positional(command, args, 1, 1)) return kExitUsage;
  Bytes data;
  if (!FieldBytes(command, "data", args.positional[0], args.hex, 0, &data)) return kExitUsage;
  OpenPort port(command, args.port, args.wait_ms);
  if (!port.ok()) return kExitFailed;
  OptionalLock lock(port, args.lock);
  if (lock.result() != SRV_OK) return Fail(command, "port lock", lock.result());
  const int32_t result = port.watch().Around(
      [&] { return SrvSend(port.handle(), data.data(), static_cast<uint32_t>(data.size())); });
  if (result != SRV_OK) return Fail(command, "", result);
  ShowData("sent", data.data(), data.size());
  return kExitOk;
}

int RunReceive(const char* command, const Args& args) {
  if (!Positional(command, args, 1, 1)) return kExitUsage;
  long long count = 0;
  if (!ParseNumber(args.positional[0], 0, 1 << 20, &count)) {
    fprintf(stderr, "mirdaflux %s: COUNT must be a number from 0 to %d, not '%s'\n", command,
            1 << 20, args.positional[0].c_str());
    return kExitUsage;
  }
  OpenPort port(command, args.port, args.wait_ms);
  if (!port.ok()) return kExitFailed;
  OptionalLock lock(port, args.lock);
  if (lock.result() != SRV_OK) return Fail(command, "port lock", lock.result());
  Bytes buffer(static_cast<size_t>(count));
  uint32_t received = 0;
  const int32_t result = port.watch().Around([&] {
    return SrvReceive(port.handle(), buffer.data(), static_cast<uint32_t>(count), &received);
  });
  if (result != SRV_OK) return Fail(command, "", result);
  if (received > buffer.size()) received = static_cast<uint32_t>(buffer.size());
  printf("received %u of %lld bytes", received, count);
  if (received > 0) {
    printf(": %s %s", HexString(buffer.data(), received).c_str(),
           QuotedText(buffer.data(), received).c_str());
  }
  printf("\n");
  if (received < count) {
    fflush(stdout);
    fprintf(stderr, "mirdaflux %s: %u of %lld bytes came within the timeout (%u ms)\n", command,
            received, count, args.port.timeout_ms);
    return kExitFailed;
  }
  return kExitOk;
}

int RunLock(const char* command, const Args& args) {
  if (!Positional(command, args, 0, 1)) return kExitUsage;
  double seconds = 10;
  if (!args.positional.empty()) {
    char* end = nullptr;
    seconds = strtod(args.positional[0].c_str(), &end);
    if (args.positional[0].empty() || *end != '\0' || !(seconds >= 0) || seconds > 1e6) {
      fprintf(stderr, "mirdaflux %s: SECONDS must be a number from 0 to 1000000, not '%s'\n",
              command, args.positional[0].c_str());
      return kExitUsage;
    }
  }
  // Taken before the lock so that Ctrl-C cannot end us between SrvLock and
  // the wait; the signal ends the wait instead, and the lock is given back.
  const sigset_t ending = BlockEndingSignals();

  OpenPort port(command, args.port, args.wait_ms);
  if (!port.ok()) return kExitFailed;
  const int32_t result = port.watch().Around([&] { return SrvLock(port.handle()); });
  if (result != SRV_OK) return Fail(command, "port lock", result);
  if (seconds > 0) {
    printf("port %d locked by pid %d for %g s; Ctrl-C releases it sooner\n", port.port(),
           static_cast<int>(getpid()), seconds);
  } else {
    printf("port %d locked by pid %d until Ctrl-C\n", port.port(), static_cast<int>(getpid()));
  }
  fflush(stdout);

  int signal_number = -1;
  if (seconds > 0) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point until = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                       std::chrono::duration<double>(seconds));
    while (signal_number <= 0) {
      const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(until - Clock::now());
      if (left.count() <= 0) break;
      const timespec ts = {static_cast<time_t>(left.count() / 1000000000),
                           static_cast<long>(left.count() % 1000000000)};
      signal_number = sigtimedwait(&ending, nullptr, &ts);
    }
  } else {
    while (signal_number <= 0) signal_number = sigwaitinfo(&ending, nullptr);
  }
  SrvUnlock(port.handle());
  printf("port %d released%s\n", port.port(), signal_number > 0 ? " on a signal" : "");
  return kExitOk;
}

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
  char buffer[512];
  va_list args;
  va_start(args, format);
  vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  return buffer;
}

std::string PortText(const PortStatus& p) {
  std::string out =
      Format("port %d: %d process%s", p.port, p.processes, p.processes == 1 ? "" : "es");
  switch (p.lock) {
    case LockStatus::kFree:
      out += ", lock free";
      break;
    case LockStatus::kHeld:
      out += Format(", lock held by pid %u%s", p.lock_pid, p.lock_holder_alive ? "" : " (ended)");
      if (p.lock_held_ms >= 0) out += Format(" for %.1f s", p.lock_held_ms / 1000.0);
      break;
    case LockStatus::kUnknown:
      out += ", lock state unknown";
      break;
  }
  if (p.lock_waiters != 0) out += Format(", %u waiting", p.lock_waiters);
  out += "\n";
  const std::vector<std::string> devices = p.Devices();
  for (size_t i = 0; i < devices.size(); ++i) {
    out += (i == 0 ? devices.size() == 1 ? "  device " : "  devices " : ", ") +
           EscapedName(devices[i]);
  }
  if (!devices.empty()) out += "\n";
  for (const SlotStatus& s : p.slots) {
    if (s.slotless) {
      out += Format("  no slot:   pid %-8u              %s", s.pid, s.alive ? "alive" : "ended");
    } else {
      out += Format("  slot %3u: pid %-8u handle %-6u %s", s.index, s.pid, s.handle,
                    s.alive ? "alive" : "ended");
    }
    const std::string label = ProcessLabel(s.name, CommandLine{s.command, s.command_cut});
    if (!label.empty()) out += "  " + label;
    out += "\n";
  }
  for (uint32_t pid : p.waiter_pids) out += "  waiting: " + ProcessText(pid) + "\n";
  if (p.processes == 0 && !p.slots.empty()) {
    out += "  (slots left without processes: their owners ended without closing)\n";
  }
  if (p.has_counters) {
    uint64_t failed = 0;
    std::string by_code;
    for (int k = 1; k < 16; ++k) {
      if (p.failures[k] == 0) continue;
      failed += p.failures[k];
      by_code += Format("%s%s %llu", by_code.empty() ? "" : ", ", SrvResultText(-k).c_str(),
                        static_cast<unsigned long long>(p.failures[k]));
    }
    out +=
        Format("  transactions %llu, failed %llu", static_cast<unsigned long long>(p.transactions),
               static_cast<unsigned long long>(failed));
    if (!by_code.empty()) out += " (" + by_code + ")";
    out += Format(", retries %llu, longest lock wait %.1f ms\n",
                  static_cast<unsigned long long>(p.retries), p.longest_lock_wait_us / 1000.0);
  }
  if (p.has_link) {
    out += Format("  connection %u, made again %u time%s", p.generation, p.reconnects,
                  p.reconnects == 1 ? "" : "s");
    if (p.failed_attempts != 0) {
      out += Format(", %u attempt%s failed", p.failed_attempts, p.failed_attempts == 1 ? "" : "s");
    }
    if (p.last_loss_unix_ms != 0) {
      const time_t at = static_cast<time_t>(p.last_loss_unix_ms / 1000);
      char stamp[64];
      strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", localtime(&at));
      out += std::string(", last lost at ") + stamp;
    }
    out += p.link_lost ? " (lost now)\n" : "\n";
  }
  return out;
}

std::string JsonOrNull(const std::string& text) { return text.empty() ? "null" : JsonText(text); }

// "name":..,"command":[..],"command_cut":.. of a live process.
std::string ProcessJsonFields(const std::string& name, const std::vector<std::string>& command,
                              bool cut) {
  std::string out = "\"name\":" + JsonOrNull(name) + ",\"command\":";
  if (command.empty()) {
    out += "null";
  } else {
    for (size_t i = 0; i < command.size(); ++i) out += (i == 0 ? "[" : ",") + JsonText(command[i]);
    out += "]";
  }
  return out + ",\"command_cut\":" + (cut ? "true" : "false");
}

// {"pid":..,"alive":..,"name":..,"command":[..],..} as the system has it now.
std::string ProcessJson(uint32_t pid) {
  const bool alive = ProcessAlive(pid);
  const CommandLine command = alive ? ProcessCommandLine(pid) : CommandLine{};
  return Format("{\"pid\":%u,\"alive\":%s,", pid, alive ? "true" : "false") +
         ProcessJsonFields(alive ? ProcessName(pid) : "", command.args, command.cut) + "}";
}

std::string PortJson(const PortStatus& p) {
  std::string out = Format("{\"port\":%d,\"processes\":%d,\"devices\":[", p.port, p.processes);
  const std::vector<std::string> devices = p.Devices();
  for (size_t i = 0; i < devices.size(); ++i) out += (i == 0 ? "" : ",") + JsonText(devices[i]);
  out += "],\"lock\":";
  switch (p.lock) {
    case LockStatus::kFree:
      out += "{\"state\":\"free\"";
      break;
    case LockStatus::kHeld:
      out += "{\"state\":\"held\",\"holder\":" + ProcessJson(p.lock_pid) +
             ",\"held_ms\":" + (p.lock_held_ms >= 0 ? std::to_string(p.lock_held_ms) : "null");
      break;
    case LockStatus::kUnknown:
      out += "{\"state\":\"unknown\"";
      break;
  }
  out += Format(",\"waiting\":%u,\"waiters\":[", p.lock_waiters);
  for (size_t i = 0; i < p.waiter_pids.size(); ++i) {
    out += (i == 0 ? "" : ",") + ProcessJson(p.waiter_pids[i]);
  }
  out += "]},\"slots\":[";
  for (size_t i = 0; i < p.slots.size(); ++i) {
    const SlotStatus& s = p.slots[i];
    out += i == 0 ? "{" : ",{";
    out += s.slotless ? Format("\"slot\":null,\"handle\":null")
                      : Format("\"slot\":%u,\"handle\":%u", s.index, s.handle);
    out += Format(",\"pid\":%u,\"alive\":%s,", s.pid, s.alive ? "true" : "false");
    out += ProcessJsonFields(s.name, s.command, s.command_cut);
    out += ",\"device\":" + JsonOrNull(s.device) + "}";
  }
  out += "],\"connection\":";
  if (!p.has_link) {
    out += "null";
  } else {
    std::string lost_at = "null";
    if (p.last_loss_unix_ms != 0) {
      const time_t at = static_cast<time_t>(p.last_loss_unix_ms / 1000);
      struct tm utc;
      char stamp[32];
      strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", gmtime_r(&at, &utc));
      lost_at = Format("\"%s.%03dZ\"", stamp, static_cast<int>(p.last_loss_unix_ms % 1000));
    }
    out += Format(
        "{\"generation\":%u,\"reconnects\":%u,\"failed_attempts\":%u,\"last_lost\":%s,"
        "\"lost\":%s}",
        p.generation, p.reconnects, p.failed_attempts, lost_at.c_str(),
        p.link_lost ? "true" : "false");
  }
  out += ",\"counters\":";
  if (!p.has_counters) return out + "null}";
  uint64_t failed = 0;
  std::string by_code;
  for (int k = 1; k < 16; ++k) {
    if (p.failures[k] == 0) continue;
    failed += p.failures[k];
    by_code += Format("%s\"%d\":%llu", by_code.empty() ? "" : ",", -k,
                      static_cast<unsigned long long>(p.failures[k]));
  }
  return out + Format(
                   "{\"transactions\":%llu,\"failed\":%llu,\"failures\":{%s},\"retries\":%llu,"
                   "\"longest_lock_wait_ms\":%.3f}}",
                   static_cast<unsigned long long>(p.transactions),
                   static_cast<unsigned long long>(failed), by_code.c_str(),
                   static_cast<unsigned long long>(p.retries), p.longest_lock_wait_us / 1000.0);
}

// The whole view, as text or (--json) as one JSON document on one line;
// false with a message on stderr when the state cannot be read in full
// (what could be read is in `out` then, or nothing).
bool StatusView(const char* command, const Args& args, std::string* out) {
  out->clear();
  const SharedStatus status = ReadSharedStatus();
  if (status.region_name.empty()) {
    fprintf(stderr, "mirdaflux %s: MIRDAFLUX_NAMESPACE must be 1 to 32 of A-Z a-z 0-9 _ -\n",
            command);
    return false;
  }
  if (!status.region) {
    fprintf(stderr, "mirdaflux %s: the shared region %s is not available\n", command,
            status.region_name.c_str());
    return false;
  }
  const std::string problem = status.counts            ? ""
                              : status.problem.empty() ? "the process counts are not available"
                                                       : status.problem;
  if (args.json) {
    *out = "{\"type\":\"status\",\"time\":\"" + UtcTimestamp() +
           "\",\"region\":" + JsonText(status.region_name) + ",\"problem\":" + JsonOrNull(problem) +
           ",\"ports\":[";
    bool first = true;
    for (const PortStatus& p : status.ports) {
      if (!args.all && !p.InUse()) continue;
      *out += (first ? "" : ",") + PortJson(p);
      first = false;
    }
    *out += "]}\n";
  } else {
    *out = "shared region " + status.region_name + "\n";
    if (!status.counts) *out += "process counts not available\n";
    int shown = 0;
    for (const PortStatus& p : status.ports) {
      if (!args.all && !p.InUse()) continue;
      *out += PortText(p);
      ++shown;
    }
    if (shown == 0) *out += "no port is in use\n";
  }
  if (!status.counts) {
    // The view is still shown: the region tells who used the ports.
    fprintf(stderr, "mirdaflux %s: %s\n", command, problem.c_str());
    return false;
  }
  return true;
}

int RunStatus(const char* command, const Args& args) {
  if (!Positional(command, args, 0, 0)) return kExitUsage;
  if (!args.watch && (args.has_count || args.has_interval)) {
    fprintf(stderr, "mirdaflux %s: -c and -i go with --watch\nTry 'mirdaflux %s --help'.\n",
            command, command);
    return kExitUsage;
  }
  std::string text;
  if (!args.watch) {
    const bool read = StatusView(command, args, &text);
    fputs(text.c_str(), stdout);
    return read ? kExitOk : kExitFailed;
  }
  // Like top: the screen is redrawn on a terminal; elsewhere each view
  // follows the last after a blank line. JSON views follow each other a
  // line each.
  const bool terminal = isatty(STDOUT_FILENO) == 1;
  const sigset_t ending = BlockEndingSignals();
  const uint32_t count = args.has_count ? args.count : 0;
  for (uint32_t n = 1; count == 0 || n <= count; ++n) {
    const Clock::time_point start = Clock::now();
    if (!StatusView(command, args, &text)) {
      fputs(text.c_str(), stdout);
      return kExitFailed;
    }
    if (args.json) {
      fputs(text.c_str(), stdout);
    } else {
      const time_t now = time(nullptr);
      char stamp[64];
      strftime(stamp, sizeof stamp, "%H:%M:%S", localtime(&now));
      printf("%s%s  every %u ms, Ctrl-C ends\n%s", terminal ? "\033[H\033[2J" : (n > 1 ? "\n" : ""),
             stamp, args.interval_ms, text.c_str());
    }
    if (fflush(stdout) != 0 || ferror(stdout)) return kExitFailed;
    if (n == count) break;
    if (EndingSignalBefore(ending, start + std::chrono::milliseconds(args.interval_ms))) break;
  }
  return kExitOk;
}

const Command kCommands[] = {
    {"tx", "HEADER PREFIX [DATA]", "one transaction: a request and its checked reply",
     kPortOptions | kHexOption | kStationOption | kReplyLengthOption | kRepeatOptions |
         kOutputOptions,
     RunTransaction,
     "Sends a request frame with the 2-byte HEADER and PREFIX fields and DATA\n"
     "(with -s, a station byte too) and checks the reply, which must carry\n"
     "exactly the -n data bytes. Shows the result and the reply data. With -c,\n"
     "--json or -q it polls: a line per transaction and a summary at the end\n"
     "or on Ctrl-C (count, failures by result, latency min/median/p99/max).\n"
     "Example: mirdaflux tx -p 2 01 80 1234 -n 4 -c 100 -i 200\n"},
    {"burst", "HEADER PREFIX [DATA]", "a burst request and K blocks, under the port lock",
     kPortOptions | kHexOption | kBurstOptions, RunBurst,
     "Takes the port lock, sends the request frame, reads K blocks of a lead\n"
     "byte and M data bytes, sends EOT and gives the lock back.\n"
     "Example: mirdaflux burst 07 00 -k 5 -l 16\n"},
    {"send", "DATA", "raw bytes onto the line", kPortOptions | kHexOption | kLockOption, RunSend,
     "Sends DATA as it is, with no frame around it.\n"},
    {"receive", "COUNT", "raw bytes from the line", kPortOptions | kLockOption, RunReceive,
     "Waits up to the timeout for COUNT bytes and shows those that came; exits 1\n"
     "when fewer came.\n"},
    {"lock", "[SECONDS]", "hold the port lock for a while", kPortOptions, RunLock,
     "Takes the port lock and holds it for SECONDS (default 10; 0 until\n"
     "Ctrl-C), to see what other programs do meanwhile: transactions of\n"
     "programs that have the port open give up after their timeout, and\n"
     "programs that open or close the port wait until it is released.\n"
     "--wait bounds the wait for the lock, not the hold.\n"},
    {"status", "", "which ports are in use, and by which processes",
     kAllOption | kWatchOption | kRepeatOptions | kViewJsonOption, RunStatus,
     "Shows for each port in use the device or network address it is open on,\n"
     "the count of processes that have it open, the registered handle slots\n"
     "(process id, handle, whether the process still runs, its command line),\n"
     "the port lock, its waiters and the port's counters. Reads the state of\n"
     "the namespace that MIRDAFLUX_NAMESPACE selects. With --watch the view is\n"
     "redrawn every -i MS until Ctrl-C, or -c times; --json gives it as one\n"
     "JSON document (one a line with --watch).\n"},
};

void MainHelp(FILE* out) {
  fprintf(out,
          "Usage: mirdaflux COMMAND [OPTIONS] [ARGUMENTS]\n"
          "Talks to a device on a serial port shared through the Mirdaflux library.\n\n"
          "Commands:\n");
  for (const Command& c : kCommands) {
    const std::string call = std::string(c.name) + " " + c.arguments;
    fprintf(out, "  %-28s %s\n", call.c_str(), c.summary);
  }
  fprintf(out,
          "\nRun 'mirdaflux COMMAND --help' for a command's options, 'man mirdaflux'\n"
          "for the whole. Port N is the device -d names, else KESTRILON_PORT<N>.\n"
          "-t MS bounds every wait for the port lock, opening and closing the port\n"
          "included, and every send and receive; --wait MS bounds the whole command.\n"
          "Exit status: 0 on success, 1 when the library or the device reports a\n"
          "failure, 2 for a wrong command line (a malformed address included).\n");
}

void CommandHelp(const Command& c) {
  printf("Usage: mirdaflux %s [OPTIONS]%s%s\n%s\n", c.name, c.arguments[0] != '\0' ? " " : "",
         c.arguments, c.summary);
  printf("\n%s\nOptions:\n%s", c.details, OptionHelp(c.options).c_str());
}

}  // namespace
}  // namespace mirdaflux

int main(int argc, char** argv) {
  using namespace mirdaflux;
  HoldClosedStandardDescriptors();
  StartReasonTrace();
  if (argc < 2) {
    MainHelp(stderr);
    return kExitUsage;
  }
  const std::string name = argv[1];
  if (name == "-h" || name == "--help" || name == "help") {
    MainHelp(stdout);
    return OutputWritten() ? kExitOk : kExitFailed;
  }
  if (name == "--version" || name == "-V") {
    printf("mirdaflux %s\n", MIRDAFLUX_VERSION_STRING);
    return OutputWritten() ? kExitOk : kExitFailed;
  }
  for (const Command& c : kCommands) {
    if (name != c.name) continue;
    Args args;
    if (!ParseArgs(c.name, c.options, argc - 1, argv + 1, &args)) return kExitUsage;
    if (args.help) {
      CommandHelp(c);
      return OutputWritten() ? kExitOk : kExitFailed;
    }
    if ((c.options & kPortOptions) != 0 && !DeviceNameUsable(c.name, args.port)) return kExitUsage;
    int status = c.run(c.name, args);
    if (!OutputWritten()) status = kExitFailed;
    // Not through exit: a close still runs (see OpenPort), and the library
    // must not be unloaded under it.
    if (close_left_running) _exit(status);
    return status;
  }
  fprintf(stderr, "mirdaflux: unknown command '%s'\nTry 'mirdaflux --help'.\n", name.c_str());
  return kExitUsage;
}
