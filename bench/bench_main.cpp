// Measures round trips on a pseudo-terminal against a device that answers at
// once or at the pace of a baud rate: the same bytes written and read on the
// terminal with no library, SrvSendReceive from 1 to 16 processes sharing
// the port, and, for comparison, clients of one broker thread that owns the
// line and serialises them over sockets. Every figure is a median over the
// rounds.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_common.h"
#include "exchange/frame.h"
#include "mirdaflux.h"
#include "process.h"
#include "pty.h"
#include "sim/reply.h"

namespace {

using mirdaflux::bench::Median;
using mirdaflux::bench::Now;

const uint8_t kHeader[2] = {'0', '1'};
const uint8_t kPrefix[2] = {'8', '0'};
const uint8_t kData[] = {'1', '2', '3', '4'};
const std::vector<uint8_t> kReplyData = {'a', 'b', 'c', 'd'};
// Descriptors a client finds at exec: the start pipe, its report pipe, and
// its socket to the broker.
constexpr int kStartFd = 3, kReportFd = 4, kBrokerFd = 5;
constexpr int kLockPairs = 2000000;

// The request SrvSendReceive sends, and the reply the device gives.
std::vector<uint8_t> Request() {
  std::vector<uint8_t> f(mirdaflux::FrameLength(sizeof kData, mirdaflux::kRequestOverhead, false));
  mirdaflux::BuildRequestFrame(nullptr, kHeader, kPrefix, kData, sizeof kData, f.data());
  return f;
}

std::vector<uint8_t> Reply() { return mirdaflux::sim::BuildReply('A', kReplyData); }

bool ReadExactly(int fd, uint8_t* p, size_t n, int timeout_ms = 2000) {
  while (n > 0) {
    pollfd pfd{fd, POLLIN, 0};
    if (poll(&pfd, 1, timeout_ms) <= 0) return false;
    const ssize_t got = read(fd, p, n);
    if (got <= 0) return false;
    p += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

bool WriteAll(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    const ssize_t put = write(fd, p, n);
    if (put <= 0) return false;
    p += put;
    n -= static_cast<size_t>(put);
  }
  return true;
}

// A device that answers every request with the same reply: at once, or, with
// `byte_ns` set, when a line of that pace would have carried the request
// and the reply.
class Device {
 public:
  Device(int master, int64_t byte_ns)
      : master_(master), byte_ns_(byte_ns), thread_([this] { Run(); }) {}
  ~Device() {
    stop_ = true;
    thread_.join();
  }

 private:
  void Run() {
    prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
    const std::vector<uint8_t> request = Request(), reply = Reply();
    const int64_t line_ns = byte_ns_ * static_cast<int64_t>(request.size() + reply.size());
    std::vector<uint8_t> buffer(request.size());
    while (!stop_) {
      pollfd pfd{master_, POLLIN, 0};
      if (poll(&pfd, 1, 50) <= 0) continue;
      timespec at;
      clock_gettime(CLOCK_MONOTONIC, &at);
      if (!ReadExactly(master_, buffer.data(), buffer.size())) continue;
      if (line_ns > 0) {
        at.tv_nsec += line_ns;
        at.tv_sec += at.tv_nsec / 1000000000;
        at.tv_nsec %= 1000000000;
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) != 0) {
        }
      }
      WriteAll(master_, reply.data(), reply.size());
    }
  }

  int master_;
  int64_t byte_ns_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// What one client reports, followed on the pipe by `round_trips` call times
// in microseconds.
struct Figures {
  long round_trips = 0;
  double seconds = 0;
  long failures = 0;
  double cpu_us = 0;
  long switches = 0;
  double lock_pair_ns = 0;
};

struct Usage {
  double cpu_us;
  long switches;
};

Usage UsageNow(int who) {
  rusage u;
  getrusage(who, &u);
  return {(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e6 + u.ru_utime.tv_usec + u.ru_stime.tv_usec,
          u.ru_nvcsw + u.ru_nivcsw};
}

// Calls `round_trip` (true on success) for `seconds`; times each call and
// counts this process's CPU and context switches over the loop.
template <typename RoundTrip>
Figures TimedLoop(double seconds, std::vector<float>* calls, RoundTrip round_trip) {
  Figures f;
  const Usage before = UsageNow(RUSAGE_SELF);
  const double start = Now();
  double now = start;
  while (now - start < seconds) {
    const double t0 = now;
    if (!round_trip()) ++f.failures;
    ++f.round_trips;
    now = Now();
    calls->push_back(static_cast<float>((now - t0) * 1e6));
  }
  f.seconds = now - start;
  const Usage after = UsageNow(RUSAGE_SELF);
  f.cpu_us = after.cpu_us - before.cpu_us;
  f.switches = after.switches - before.switches;
  return f;
}

// Child side of the start: says it is ready, then waits until the driver
// closes the start pipe, so that all clients begin together.
bool ReadyAndWait() {
  char c = 'r';
  if (write(kReportFd, &c, 1) != 1) return false;
  while (read(kStartFd, &c, 1) > 0) {
  }
  return true;
}

int Report(const Figures& f, const std::vector<float>& calls) {
  if (write(kReportFd, &f, sizeof(f)) != sizeof(f)) return 1;
  const size_t bytes = calls.size() * sizeof(float);
  return WriteAll(kReportFd, reinterpret_cast<const uint8_t*>(calls.data()), bytes) ? 0 : 1;
}

// A client process loads the library itself, so that the driver never has
// it loaded and every client sees the namespace set for the run. With
// `lock_pairs`, it first times that many uncontended SrvLock + SrvUnlock.
int Client(double seconds, bool lock_pairs) {
  mirdaflux::bench::Library library;
  std::string error;
  if (!library.Load(&error)) {
    fprintf(stderr, "mirdaflux_bench: %s\n", error.c_str());
    return 1;
  }
  SrvHandle h = 0;
  const bool opened = library.open(1, 115200, 8, 0, 0, 5000, &h) == 0;
  if (!ReadyAndWait()) return 1;
  std::vector<float> calls;
  if (!opened) {
    fprintf(stderr, "mirdaflux_bench: SrvOpen failed\n");
    Figures failed;
    failed.failures = 1;
    return Report(failed, calls);
  }
  double pair_ns = 0;
  if (lock_pairs) {
    const double start = Now();
    for (int i = 0; i < kLockPairs; ++i) {
      library.lock(h);
      library.unlock(h);
    }
    pair_ns = (Now() - start) * 1e9 / kLockPairs;
  }
  calls.reserve(static_cast<size_t>(seconds * 40000));
  std::vector<uint8_t> reply(kReplyData.size());
  Figures f = TimedLoop(seconds, &calls, [&] {
    return library.send_receive(h, kHeader, kPrefix, kData, sizeof kData, reply.data(),
                                static_cast<uint32_t>(reply.size())) == 0 &&
           reply == kReplyData;
  });
  f.lock_pair_ns = pair_ns;
  library.close(h);
  return Report(f, calls);
}

// The same round trips written and read on the terminal with no library.
int RawClient(double seconds) {
  const int fd = open(getenv("KESTRILON_PORT1"), O_RDWR | O_NOCTTY);
  if (fd < 0 || !ReadyAndWait()) return 1;
  mirdaflux::MakeRaw(fd, 0);
  const std::vector<uint8_t> request = Request();
  std::vector<uint8_t> reply(Reply().size());
  std::vector<float> calls;
  calls.reserve(static_cast<size_t>(seconds * 40000));
  const Figures f = TimedLoop(seconds, &calls, [&] {
    return WriteAll(fd, request.data(), request.size()) &&
           ReadExactly(fd, reply.data(), reply.size());
  });
  close(fd);
  return Report(f, calls);
}

// A client of the broker: the request goes over its socket, the reply comes
// back on it.
int BrokerClient(double seconds) {
  if (!ReadyAndWait()) return 1;
  const std::vector<uint8_t> request = Request();
  std::vector<uint8_t> reply(Reply().size());
  std::vector<float> calls;
  calls.reserve(static_cast<size_t>(seconds * 40000));
  const Figures f = TimedLoop(seconds, &calls, [&] {
    return WriteAll(kBrokerFd, request.data(), request.size()) &&
           ReadExactly(kBrokerFd, reply.data(), reply.size(), 10000);
  });
  return Report(f, calls);
}

// The broker: owns the line and serves its clients' requests one at a time,
// in turn.
class Broker {
 public:
  explicit Broker(std::vector<int> sockets)
      : sockets_(std::move(sockets)), thread_([this] { Run(); }) {}
  ~Broker() {
    stop_ = true;
    thread_.join();
  }

 private:
  void Run() {
    const int line = open(getenv("KESTRILON_PORT1"), O_RDWR | O_NOCTTY);
    if (line < 0) return;
    mirdaflux::MakeRaw(line, 0);
    const size_t request_size = Request().size();
    std::vector<uint8_t> request(request_size), reply(Reply().size());
    std::vector<pollfd> fds;
    for (int fd : sockets_) fds.push_back({fd, POLLIN, 0});
    size_t next = 0;
    while (!stop_) {
      if (poll(fds.data(), fds.size(), 50) <= 0) continue;
      for (size_t k = 0; k < fds.size(); ++k) {
        const size_t i = (next + k) % fds.size();
        if (!(fds[i].revents & POLLIN)) continue;
        if (!ReadExactly(fds[i].fd, request.data(), request_size)) {
          fds[i].fd = -1;  // client gone
          continue;
        }
        if (WriteAll(line, request.data(), request_size) &&
            ReadExactly(line, reply.data(), reply.size())) {
          WriteAll(fds[i].fd, reply.data(), reply.size());
        }
      }
      next = (next + 1) % fds.size();
    }
    close(line);
  }

  std::vector<int> sockets_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// One run's figures, pooled over its clients.
struct RunResult {
  bool ok = false;
  double rate = 0;
  double share = 0;
  double p50_us = 0, p99_us = 0, max_us = 0;
  double cpu_us = 0;  // clients and the driver (device and broker threads)
  double client_cpu_us = 0;
  double switches = 0;
  double lock_pair_ns = 0;
  long failures = 0;
};

// Runs the client `mode` in `processes` child processes started together.
RunResult SharedRun(const char* self, const char* mode, int processes, double seconds,
                    bool broker = false) {
  std::vector<std::unique_ptr<mirdaflux::Child>> children;
  std::vector<int> pipes, broker_ends;
  int go[2];
  RunResult result;
  if (pipe2(go, O_CLOEXEC) != 0) return result;
  for (int i = 0; i < processes; ++i) {
    int out[2], pair[2] = {-1, -1};
    if (pipe2(out, O_CLOEXEC) != 0) break;
    if (broker && socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) break;
    mirdaflux::ChildOptions options;
    options.output_fd = STDERR_FILENO;
    options.pass_fds = {go[0], out[1]};               // kStartFd, kReportFd
    if (broker) options.pass_fds.push_back(pair[1]);  // kBrokerFd
    auto child = std::make_unique<mirdaflux::Child>();
    const bool started = child->Start({self, mode, std::to_string(seconds)}, options);
    close(out[1]);
    if (broker) {
      close(pair[1]);
      broker_ends.push_back(pair[0]);
    }
    if (!started) {
      fprintf(stderr, "mirdaflux_bench: %s\n", child->error().c_str());
      close(out[0]);
      break;
    }
    children.push_back(std::move(child));
    pipes.push_back(out[0]);
  }
  close(go[0]);
  for (int fd : pipes) {
    char ready;
    if (read(fd, &ready, 1) != 1) break;
  }
  Broker* serving = broker ? new Broker(broker_ends) : nullptr;
  const Usage before = UsageNow(RUSAGE_SELF);
  close(go[1]);
  std::vector<float> calls;
  double least = 1e18, most = 0, longest = 0;
  long trips = 0;
  bool ok = static_cast<int>(children.size()) == processes;
  for (size_t i = 0; i < children.size(); ++i) {
    Figures f;
    if (read(pipes[i], &f, sizeof(f)) != sizeof(f)) {
      ok = false;
      f = Figures{};
    }
    const size_t at = calls.size();
    calls.resize(at + static_cast<size_t>(f.round_trips));
    if (!ReadExactly(pipes[i], reinterpret_cast<uint8_t*>(calls.data() + at),
                     calls.size() * sizeof(float) - at * sizeof(float), 30000)) {
      ok = false;
      calls.resize(at);
    }
    close(pipes[i]);
    if (!children[i]->Wait(std::chrono::seconds(30))) children[i]->Kill();
    const double rate = f.seconds > 0 ? f.round_trips / f.seconds : 0;
    longest = std::max(longest, f.seconds);
    least = std::min(least, rate);
    most = std::max(most, rate);
    trips += f.round_trips;
    result.cpu_us += f.cpu_us;
    result.client_cpu_us += f.cpu_us;
    result.switches += f.switches;
    result.failures += f.failures;
    result.lock_pair_ns = std::max(result.lock_pair_ns, f.lock_pair_ns);
  }
  const Usage after = UsageNow(RUSAGE_SELF);
  delete serving;
  for (int fd : broker_ends) close(fd);
  result.cpu_us += after.cpu_us - before.cpu_us;
  result.switches += after.switches - before.switches;
  if (!ok || trips == 0) return result;
  result.ok = true;
  // All the trips over the longest client's time: each client's last call
  // ends after its time is up, up to a whole round of the queue later, and
  // the sum of the clients' own rates would count that tail as if every
  // client had run it alone (about 0.5% at 8 processes on a paced line).
  result.rate = longest > 0 ? trips / longest : 0;
  result.share = most > 0 ? least / most : 0;
  result.cpu_us /= trips;
  result.client_cpu_us /= trips;
  result.switches /= trips;
  std::sort(calls.begin(), calls.end());
  result.p50_us = calls[calls.size() / 2];
  result.p99_us = calls[calls.size() * 99 / 100];
  result.max_us = calls.back();
  return result;
}

// Every run's results over the rounds, by name.
struct Table {
  std::vector<std::string> order;
  std::map<std::string, std::vector<RunResult>> runs;
  void Add(const std::string& name, const RunResult& r) {
    if (!runs.count(name)) order.push_back(name);
    runs[name].push_back(r);
  }
  double Get(const std::string& name, double RunResult::*field) const {
    std::vector<double> v;
    for (const RunResult& r : runs.at(name)) v.push_back(r.*field);
    return Median(v);
  }
  // The median of each round's rate over the same round's rate of `base`,
  // so that drift of the machine between rounds cancels.
  double Ratio(const std::string& name, const std::string& base) const {
    std::vector<double> v;
    const std::vector<RunResult>& a = runs.at(name);
    const std::vector<RunResult>& b = runs.at(base);
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
      if (b[i].rate > 0) v.push_back(a[i].rate / b[i].rate);
    }
    return Median(v);
  }
  // The same for the time a run adds to each exchange over the mean
  // exchange of the runs `before` and `after` it in the same round, as a
  // share of `line_us`: the machine's wake-ups drift by more than the
  // figure looked for within seconds, and a base run on each side cancels
  // the part of the drift that is steady over a round.
  double Added(const std::string& name, const std::string& before, const std::string& after,
               double line_us) const {
    return OverRounds({name, before, after},
                      [&](const double* us) { return (us[0] - (us[1] + us[2]) / 2) / line_us; });
  }
  // How far apart the exchanges of runs `a` and `b` of a round typically
  // are, as a share of `line_us`.
  double Drift(const std::string& a, const std::string& b, double line_us) const {
    return OverRounds({a, b}, [&](const double* us) { return std::fabs(us[0] - us[1]) / line_us; });
  }

 private:
  // The median over the rounds of `f` of the named runs' exchange times in
  // µs, in that order; rounds in which any of them made no trips are left
  // out.
  template <typename F>
  double OverRounds(std::initializer_list<std::string> names, F f) const {
    std::vector<const std::vector<RunResult>*> of;
    for (const std::string& name : names) of.push_back(&runs.at(name));
    std::vector<double> v, us(of.size());
    for (size_t i = 0;; ++i) {
      bool all = true;
      for (size_t k = 0; k < of.size(); ++k) {
        if (i >= of[k]->size()) return Median(v);
        const double rate = (*of[k])[i].rate;
        all = all && rate > 0;
        us[k] = rate > 0 ? 1e6 / rate : 0;
      }
      if (all) v.push_back(f(us.data()));
    }
  }
};

void PrintTable(const Table& t, const std::string& raw, const char* title) {
  const double raw_rate = t.Get(raw, &RunResult::rate);
  const double exchange_us = raw_rate > 0 ? 1e6 / raw_rate : 0;
  printf("\n%s (medians of %zu rounds, ratios taken in each round; raw exchange %.1f us)\n", title,
         t.runs.at(raw).size(), exchange_us);
  printf(
      "| run | trips/s | vs raw | share least/most | call p50 | call p99 | call max | "
      "p99 in exchanges | CPU us/exchange (clients) | switches/exchange |\n");
  printf("|---|---|---|---|---|---|---|---|---|---|\n");
  for (const std::string& name : t.order) {
    if (name.rfind(raw.substr(0, 2), 0) != 0) continue;
    const double rate = t.Get(name, &RunResult::rate);
    printf(
        "| %s | %.0f | %.3f | %.2f | %.0f us | %.0f us | %.1f ms | %.1f | %.1f (%.1f) | %.2f |\n",
        name.c_str() + 2, rate, t.Ratio(name, raw), t.Get(name, &RunResult::share),
        t.Get(name, &RunResult::p50_us), t.Get(name, &RunResult::p99_us),
        t.Get(name, &RunResult::max_us) / 1000, t.Get(name, &RunResult::p99_us) / exchange_us,
        t.Get(name, &RunResult::cpu_us), t.Get(name, &RunResult::client_cpu_us),
        t.Get(name, &RunResult::switches));
  }
}

void PrintUsage(FILE* to) {
  fprintf(to,
          "usage: mirdaflux_bench [--seconds S] [--rounds R] [--baud B] [--processes N,...]\n"
          "                       [--no-broker]\n"
          "Round trips on a pseudo-terminal device: the raw line, SrvSendReceive from\n"
          "1, 2, 4, 8 and 16 processes sharing the port, and clients of a broker that\n"
          "owns the line; first with a device that answers at once, then with one that\n"
          "answers at the pace of B baud (default 115200; 0 skips it) with 1 and 8\n"
          "processes, between two raw runs.\n"
          "--processes picks the shared runs (default 2,4,8,16). Each figure runs S\n"
          "seconds (default 1.5); tables show medians of R rounds\n"
          "(default 5). Call times include the caller's own exchange; CPU counts the\n"
          "clients and the device (and broker) threads, and the clients alone.\n");
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  double seconds = 1.5;
  int rounds = 5;
  long baud = 115200;
  bool with_broker = true;
  std::vector<int> counts = {2, 4, 8, 16};
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--client" && i + 1 < argc) return Client(atof(argv[i + 1]), false);
    if (arg == "--client-pairs" && i + 1 < argc) return Client(atof(argv[i + 1]), true);
    if (arg == "--raw-client" && i + 1 < argc) return RawClient(atof(argv[i + 1]));
    if (arg == "--broker-client" && i + 1 < argc) return BrokerClient(atof(argv[i + 1]));
    if (arg == "--seconds" && i + 1 < argc) {
      seconds = atof(argv[++i]);
    } else if (arg == "--rounds" && i + 1 < argc) {
      rounds = atoi(argv[++i]);
    } else if (arg == "--baud" && i + 1 < argc) {
      baud = atol(argv[++i]);
    } else if (arg == "--processes" && i + 1 < argc) {
      counts.clear();
      for (const char* p = argv[++i]; *p != 0;) {
        char* end = nullptr;
        const long n = strtol(p, &end, 10);
        if (end == p || n < 2 || n > 64) {
          PrintUsage(stderr);
          return 2;
        }
        counts.push_back(static_cast<int>(n));
        p = *end == ',' ? end + 1 : end;
      }
    } else if (arg == "--no-broker") {
      with_broker = false;
    } else if (arg == "--help" || arg == "-h") {
      PrintUsage(stdout);
      return 0;
    } else {
      PrintUsage(stderr);
      return 2;
    }
  }
  if (seconds <= 0 || rounds < 1 || baud < 0) {
    PrintUsage(stderr);
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);

  const std::string ns = "bench" + std::to_string(getpid());
  setenv("MIRDAFLUX_NAMESPACE", ns.c_str(), 1);
  Table fast, paced;
  long failures = 0;
  auto run = [&](Table* table, const std::string& name, const char* mode, int n, bool broker) {
    RunResult r = SharedRun(argv[0], mode, n, seconds, broker);
    failures += r.failures;
    if (!r.ok) {
      fprintf(stderr, "mirdaflux_bench: run \"%s\" failed\n", name.c_str());
      ++failures;
    }
    table->Add(name, r);
  };
  // Every figure comes from child processes, the raw one too, so that all
  // run alike against the device thread here.
  for (int round = 0; round < rounds; ++round) {
    for (int64_t byte_ns : {int64_t{0}, baud > 0 ? int64_t{10} * 1000000000 / baud : int64_t{-1}}) {
      if (byte_ns < 0) continue;
      mirdaflux::PtyPair pty;
      std::string error;
      if (!pty.Open(&error)) {
        fprintf(stderr, "mirdaflux_bench: %s\n", error.c_str());
        return 1;
      }
      setenv("KESTRILON_PORT1", pty.slave_path().c_str(), 1);
      {
        Device device(pty.master(), byte_ns);
        Table* t = byte_ns == 0 ? &fast : &paced;
        const std::string p = byte_ns == 0 ? "f " : "p ";
        run(t, p + "raw terminal", "--raw-client", 1, false);
        if (byte_ns == 0) {
          run(t, p + "SrvSendReceive, 1 process", "--client-pairs", 1, false);
          for (int n : counts) {
            run(t, p + "SrvSendReceive, " + std::to_string(n) + " processes", "--client", n, false);
          }
          if (with_broker) {
            for (int n : counts) {
              run(t, p + "broker, " + std::to_string(n) + " clients", "--broker-client", n, true);
            }
          }
        } else {
          run(t, p + "SrvSendReceive, 1 process", "--client", 1, false);
          run(t, p + "SrvSendReceive, 8 processes", "--client", 8, false);
          run(t, p + "raw terminal, after", "--raw-client", 1, false);
          if (with_broker) run(t, p + "broker, 8 clients", "--broker-client", 8, true);
        }
      }
    }
    fprintf(stderr, "round %d of %d done\n", round + 1, rounds);
  }

  PrintTable(fast, "f raw terminal", "Device answering at once");
  printf("\nUncontended SrvLock + SrvUnlock: %.1f ns\n",
         fast.Get("f SrvSendReceive, 1 process", &RunResult::lock_pair_ns));
  if (baud > 0) {
    char title[96];
    snprintf(title, sizeof title, "Device answering at %ld baud", baud);
    PrintTable(paced, "p raw terminal", title);
    const double line_us = (Request().size() + Reply().size()) * 10 * 1e6 / baud;
    const std::string raw = "p raw terminal", after = "p raw terminal, after";
    printf(
        "\nLine time per exchange %.0f us; over the raw line (the mean of a run before and one "
        "after, which differ by %.2f%%), 1 process adds %.2f%% to it and 8 processes %.2f%%\n",
        line_us, paced.Drift(after, raw, line_us) * 100,
        paced.Added("p SrvSendReceive, 1 process", raw, after, line_us) * 100,
        paced.Added("p SrvSendReceive, 8 processes", raw, after, line_us) * 100);
  }
  printf("\nFailed calls or runs: %ld\n", failures);
  mirdaflux::bench::RemoveSharedObjects(ns);
  return failures == 0 ? 0 : 1;
}
