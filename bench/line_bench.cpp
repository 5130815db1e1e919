// A line shared by several hosts through the host lock in etcd, at the pace
// of a serial line: 3 hosts of 4 processes with the lock against 1 host of
// 12 processes without it, on the same line, in turn; the hand-over between
// hosts as the wire shows it; etcd requests per exchange; a sweep of the
// turn's length (MIRDAFLUX_LINE_TURNS and MIRDAFLUX_LINE_TURN_MS); and the
// cost of one request of the line plug-in to etcd's JSON gateway.
//
// The line is ser2net with several connections at once in front of a
// device thread of this program on a pseudo-terminal, which answers every
// request with its data when a line of the given baud rate would have
// carried the request and the reply, and stamps each frame. Every request
// carries data of its own (host, process, sequence number), and a reply
// counts as right only when it is that data. A host is a MIRDAFLUX_NAMESPACE
// of its own. etcd, ser2net and the clients are child processes, ended by
// their process ids.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_common.h"
#include "exchange/frame.h"
#include "mirdaflux.h"
#include "ports/line_plugin.h"
#include "process.h"
#include "pty.h"
#include "ser2net.h"
#include "shared_view.h"
#include "sim/frame_parser.h"
#include "sim/reply.h"

namespace {

using mirdaflux::bench::Median;
using mirdaflux::bench::Now;

constexpr int kExitOk = 0;
constexpr int kExitFault = 1;
constexpr int kExitUsage = 2;
constexpr int kExitCannotRun = 3;

const uint8_t kHeader[2] = {'0', '1'};
const uint8_t kPrefix[2] = {'8', '0'};
// A request's data: the host (1 digit), the process (2) and the call's
// sequence number (8 hex digits).
constexpr uint32_t kDataLength = 11;
constexpr uint32_t kRequestBytes = kDataLength + mirdaflux::kRequestOverhead;
constexpr uint32_t kReplyBytes = kDataLength + mirdaflux::kReplyOverhead;
// Each call's timeout: long enough for the other hosts' turns of the
// longest sweep.
constexpr uint32_t kCallTimeoutMs = 4000;
constexpr int32_t kPort = 1;
// Descriptors a client finds at exec: its start pipe and its report pipe.
constexpr int kStartFd = 3, kReportFd = 4;
// A reader of a host's line counters writes them to this descriptor.
constexpr int kCountersFd = 3;
// Requests to the gateway per kind for its cost.
constexpr int kGatewayRequests = 1000;

volatile sig_atomic_t g_stop = 0;

void OnSignal(int) { g_stop = 1; }

void SleepUntil(double t) {
  const double left = t - Now();
  if (left <= 0) return;
  timespec at;
  clock_gettime(CLOCK_MONOTONIC, &at);
  const int64_t ns = static_cast<int64_t>(left * 1e9);
  at.tv_sec += ns / 1000000000;
  at.tv_nsec += ns % 1000000000;
  if (at.tv_nsec >= 1000000000) {
    at.tv_nsec -= 1000000000;
    ++at.tv_sec;
  }
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) != 0 && !g_stop) {
  }
}

bool WriteAll(int fd, const void* data, size_t n) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  while (n > 0) {
    const ssize_t put = write(fd, p, n);
    if (put < 0 && errno == EINTR) continue;
    if (put < 0 && errno == EAGAIN) {
      pollfd pfd{fd, POLLOUT, 0};
      poll(&pfd, 1, 100);
      continue;
    }
    if (put <= 0) return false;
    p += put;
    n -= static_cast<size_t>(put);
  }
  return true;
}

// Reads `n` bytes within `timeout_ms` (for all of them); false on the end,
// an error, the timeout or a stop asked for.
bool ReadExactly(int fd, void* data, size_t n, int timeout_ms) {
  uint8_t* p = static_cast<uint8_t*>(data);
  const double end = Now() + timeout_ms / 1000.0;
  while (n > 0) {
    const int left = static_cast<int>((end - Now()) * 1000);
    if (left <= 0 || g_stop) return false;
    pollfd pfd{fd, POLLIN, 0};
    const int ready = poll(&pfd, 1, std::min(left, 200));
    if (ready < 0 && errno != EINTR) return false;
    if (ready <= 0) continue;
    const ssize_t got = read(fd, p, n);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    p += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

void RequestData(int host, int process, uint32_t seq, uint8_t out[kDataLength]) {
  char text[kDataLength + 8];
  snprintf(text, sizeof text, "%01u%02u%08x", static_cast<unsigned>(host) % 10,
           static_cast<unsigned>(process) % 100, seq);
  memcpy(out, text, kDataLength);
}

// The tag of a request's data: false when it is not of RequestData's form.
bool ParseData(const std::vector<uint8_t>& data, int* host, int* process, uint32_t* seq) {
  if (data.size() != kDataLength) return false;
  const std::string text(data.begin(), data.end());
  char* end = nullptr;
  *host = text[0] - '0';
  *process = static_cast<int>(strtol(text.substr(1, 2).c_str(), &end, 10));
  *seq = static_cast<uint32_t>(strtoul(text.substr(3).c_str(), &end, 16));
  return *host >= 0 && *host <= 9 && *end == '\0';
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t at = static_cast<size_t>(p * static_cast<double>(v.size()));
  return v[std::min(at, v.size() - 1)];
}

// The share of `v` above `bound`.
double Above(const std::vector<double>& v, double bound) {
  if (v.empty()) return 0;
  return static_cast<double>(
             std::count_if(v.begin(), v.end(), [&](double x) { return x > bound; })) /
         static_cast<double>(v.size());
}

// ---------------------------------------------------------------------------
// The device.

// One request the device answered: whose it was, when its first byte came,
// and when the reply was written (when the line would have carried both).
struct Exchange {
  int host = 0;
  int process = 0;
  uint32_t seq = 0;
  double first_byte = 0;
  double reply_end = 0;
};

// Answers each request with its data on a pseudo-terminal's master, at the
// pace of `baud`: the reply goes out when request and reply would have
// passed on the line from the request's first byte (or from the end of the
// reply before it, for a request that came meanwhile). Anything else that
// reaches it (a frame mixed with another, a bad checksum, bytes outside a
// frame) counts as a bad frame.
class PacedDevice {
 public:
  PacedDevice(int master, long baud)
      : master_(master), byte_s_(10.0 / static_cast<double>(baud)), thread_([this] { Run(); }) {}
  ~PacedDevice() {
    stop_ = true;
    thread_.join();
  }
  PacedDevice(const PacedDevice&) = delete;
  PacedDevice& operator=(const PacedDevice&) = delete;

  // Waits until nothing reached the device for `quiet_s` (what a run left
  // on its way is answered and gone), at most `bound_s`; true when quiet.
  bool AwaitQuiet(double quiet_s, double bound_s) const {
    const double end = Now() + bound_s;
    while (Now() - last_active_.load() < quiet_s) {
      if (Now() >= end || g_stop) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  // What came since the last Take; forgotten here.
  std::vector<Exchange> Take(long* bad_frames, long* eots) {
    std::lock_guard<std::mutex> hold(mutex_);
    *bad_frames = bad_frames_;
    *eots = eots_;
    bad_frames_ = eots_ = 0;
    std::vector<Exchange> taken;
    taken.swap(exchanges_);
    return taken;
  }

 private:
  void Run() {
    prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
    mirdaflux::sim::FrameParser parser(mirdaflux::sim::StationMode::kNone);
    std::vector<mirdaflux::sim::Event> events;
    uint8_t buffer[4096];
    double frame_at = 0, line_free = 0, last_input = 0;
    while (!stop_) {
      pollfd pfd{master_, POLLIN, 0};
      const int ready = poll(&pfd, 1, 20);
      const double now = Now();
      if (ready <= 0) {
        // A frame left unfinished for a while is settled (and bad).
        if (parser.HasPending() && now - last_input > 0.05) {
          events.clear();
          parser.Flush(&events);
          Count(events, frame_at, &line_free);
        }
        continue;
      }
      const bool fresh = !parser.HasPending();
      const ssize_t got = read(master_, buffer, sizeof buffer);
      if (got <= 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      last_input = now;
      last_active_ = now;
      if (fresh) frame_at = now;
      events.clear();
      parser.Feed(buffer, static_cast<size_t>(got), &events);
      Count(events, frame_at, &line_free);
      // Bytes of the next frame in this read came now, too.
      frame_at = now;
    }
  }

  void Count(const std::vector<mirdaflux::sim::Event>& events, double frame_at, double* line_free) {
    for (const mirdaflux::sim::Event& e : events) {
      Exchange x;
      const bool good = e.kind == mirdaflux::sim::EventKind::kRequest && e.request.checksum_ok &&
                        ParseData(e.request.data, &x.host, &x.process, &x.seq);
      if (!good) {
        std::lock_guard<std::mutex> hold(mutex_);
        if (e.kind == mirdaflux::sim::EventKind::kEot) {
          ++eots_;
        } else {
          ++bad_frames_;
        }
        continue;
      }
      x.first_byte = std::max(frame_at, *line_free);
      const double due =
          x.first_byte + byte_s_ * static_cast<double>(e.bytes.size() + e.request.data.size() +
                                                       mirdaflux::kReplyOverhead);
      SleepUntil(due);
      const std::vector<uint8_t> reply = mirdaflux::sim::BuildReply('A', e.request.data);
      WriteAll(master_, reply.data(), reply.size());
      x.reply_end = Now();
      last_active_ = x.reply_end;
      *line_free = due;
      std::lock_guard<std::mutex> hold(mutex_);
      exchanges_.push_back(x);
    }
  }

  int master_;
  double byte_s_;
  std::atomic<bool> stop_{false};
  std::atomic<double> last_active_{0};
  std::mutex mutex_;
  std::vector<Exchange> exchanges_;
  long bad_frames_ = 0, eots_ = 0;
  std::thread thread_;  // last: it starts once the rest is set up
};

// ---------------------------------------------------------------------------
// etcd.

// One etcd member on the loopback address with a data directory of its own,
// ended by its process id.
class Etcd {
 public:
  ~Etcd() { Stop(); }

  bool Start(std::string* error) {
    char dir[] = "/tmp/mirdaflux-line-bench-XXXXXX";
    if (mkdtemp(dir) == nullptr) {
      *error = "no data directory for etcd";
      return false;
    }
    dir_ = dir;
    client_port_ = mirdaflux::FreeLoopbackPort();
    const uint16_t peer = mirdaflux::FreeLoopbackPort();
    if (client_port_ == 0 || peer == 0 || client_port_ == peer) {
      *error = "no free loopback ports for etcd";
      return false;
    }
    const std::string client = "http://127.0.0.1:" + std::to_string(client_port_);
    const std::string peer_url = "http://127.0.0.1:" + std::to_string(peer);
    const std::string log = dir_ + "/etcd.log";
    const int log_fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (log_fd < 0) {
      *error = log + ": not opened";
      return false;
    }
    mirdaflux::ChildOptions options;
    options.output_fd = log_fd;
    // setpriv: it ends with this program, should that be killed.
    const bool started = server_.Start({"setpriv",
                                        "--pdeathsig",
                                        "TERM",
                                        "etcd",
                                        "--name",
                                        "bench",
                                        "--data-dir",
                                        dir_ + "/data",
                                        "--listen-client-urls",
                                        client,
                                        "--advertise-client-urls",
                                        client,
                                        "--listen-peer-urls",
                                        peer_url,
                                        "--initial-advertise-peer-urls",
                                        peer_url,
                                        "--initial-cluster",
                                        "bench=" + peer_url,
                                        "--initial-cluster-state",
                                        "new",
                                        "--log-level",
                                        "error",
                                        "--metrics",
                                        "extensive"},
                                       options);
    close(log_fd);
    if (!started) {
      *error = "etcd did not start: " + server_.error();
      return false;
    }
    return true;
  }

  void Stop() {
    if (server_.pid() > 0) {
      server_.Signal(SIGTERM);
      if (!server_.Wait(std::chrono::seconds(5))) server_.Kill();
    }
    if (!dir_.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(dir_, ignored);
      dir_.clear();
    }
  }

  // Whether it ended (at start, say), with its log in `*log`.
  bool Ended(std::string* log) {
    if (!server_.Wait(std::chrono::milliseconds(0))) return false;
    std::ifstream in(dir_ + "/etcd.log");
    std::stringstream text;
    text << in.rdbuf();
    *log = text.str();
    return true;
  }

  std::string Endpoint() const { return "127.0.0.1:" + std::to_string(client_port_); }
  uint16_t client_port() const { return client_port_; }

 private:
  mirdaflux::Child server_;
  std::string dir_;
  uint16_t client_port_ = 0;
};

// Whether `program` is an executable file in a directory of PATH.
bool InPath(const char* program) {
  const char* path = getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (!dir.empty() && access((dir + "/" + program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// etcd's gRPC server metrics from its /metrics, by name and method (the
// gateway's requests reach it as gRPC calls); empty when it did not answer.
using Metrics = std::map<std::string, std::map<std::string, double>>;

Metrics FetchMetrics(uint16_t port) {
  Metrics metrics;
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return metrics;
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  in.sin_port = htons(port);
  std::string text;
  const char kGet[] = "GET /metrics HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  if (connect(fd, reinterpret_cast<sockaddr*>(&in), sizeof in) == 0 &&
      WriteAll(fd, kGet, sizeof kGet - 1)) {
    char buffer[65536];
    for (;;) {
      pollfd pfd{fd, POLLIN, 0};
      if (poll(&pfd, 1, 3000) <= 0) break;
      const ssize_t got = read(fd, buffer, sizeof buffer);
      if (got <= 0) break;
      text.append(buffer, static_cast<size_t>(got));
    }
  }
  close(fd);
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("grpc_server_", 0) != 0) continue;
    const size_t open_brace = line.find('{');
    const size_t method = line.find("grpc_method=\"");
    const size_t close_brace = line.rfind('}');
    if (open_brace == std::string::npos || method == std::string::npos ||
        close_brace == std::string::npos) {
      continue;
    }
    const size_t from = method + 13;
    const std::string name = line.substr(from, line.find('"', from) - from);
    metrics[line.substr(0, open_brace)][name] += atof(line.c_str() + close_brace + 1);
  }
  return metrics;
}

// `after` less `before` of metric `name`, by method (only those that rose).
std::map<std::string, double> Rise(const Metrics& before, const Metrics& after,
                                   const std::string& name) {
  std::map<std::string, double> rise;
  const auto a = after.find(name);
  if (a == after.end()) return rise;
  const auto b = before.find(name);
  for (const auto& [method, value] : a->second) {
    double was = 0;
    if (b != before.end()) {
      const auto at = b->second.find(method);
      if (at != b->second.end()) was = at->second;
    }
    if (value > was) rise[method] = value - was;
  }
  return rise;
}

constexpr char kReceived[] = "grpc_server_msg_received_total";
constexpr char kHandlingSum[] = "grpc_server_handling_seconds_sum";
constexpr char kHandlingCount[] = "grpc_server_handling_seconds_count";

// ---------------------------------------------------------------------------
// The line plug-in, loaded here for the gateway's cost.

class Plugin {
 public:
  ~Plugin() {
    if (ops_ != nullptr && client_ != nullptr) ops_->close(client_);
    if (library_ != nullptr) dlclose(library_);
  }
  bool Load(const std::string& endpoint, const std::string& name, std::string* error) {
    library_ = dlopen(MIRDAFLUX_LINE_PLUGIN, RTLD_NOW | RTLD_LOCAL);
    LinePluginEntry entry =
        library_ == nullptr ? nullptr
                            : reinterpret_cast<LinePluginEntry>(dlsym(library_, kLinePluginEntry));
    ops_ = entry == nullptr ? nullptr : entry();
    if (ops_ == nullptr || ops_->version != kLinePluginVersion) {
      *error = std::string(MIRDAFLUX_LINE_PLUGIN) + ": not loaded";
      ops_ = nullptr;
      return false;
    }
    char why[256] = "";
    client_ = ops_->open(endpoint.c_str(), name.c_str(), why, sizeof why);
    if (client_ == nullptr) *error = why;
    return client_ != nullptr;
  }
  const LinePluginOps* ops() const { return ops_; }
  void* client() const { return client_; }

 private:
  void* library_ = nullptr;
  const LinePluginOps* ops_ = nullptr;
  void* client_ = nullptr;
};

// Waits until etcd answers the plug-in, or ended, or `bound_s` passed.
bool AwaitEtcd(Etcd* etcd, const Plugin& plugin, double bound_s, std::string* error) {
  const double end = Now() + bound_s;
  char why[256] = "";
  while (Now() < end && !g_stop) {
    if (plugin.ops()->probe(plugin.client(), 200, why, sizeof why) == 0) return true;
    std::string log;
    if (etcd->Ended(&log)) {
      *error = "etcd ended at start: " + log;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  *error = std::string("etcd did not answer in time: ") + why;
  return false;
}

// One kind of request: its time at the caller, and etcd's own time for the
// gRPC call it became (the mean of its handling-time metric; negative when
// the loop's metrics cannot tell it from the other requests of the loop).
struct RequestCost {
  const char* what;
  double p50_us = 0, p99_us = 0, server_us = -1;
  size_t n = 0;
};

struct GatewayCost {
  bool ok = false;
  // keepalive, range, look, take, release, wake-up: in that order.
  std::vector<RequestCost> requests;
  std::string error;
};
enum GatewayKind { kKeepalive, kRange, kLook, kTake, kRelease, kWake, kGatewayKinds };

// Hand-overs between two clients of the plug-in for the gateway's cost.
constexpr int kWakeRounds = 200;

// What etcd adds to a hand-over besides the holder's range and the next
// host's take, between two clients of the plug-in on one line, each with a
// lease and a kept connection: the holder's release (a write), and from
// its answer to the return of the lock of the host in line, which waits on
// a watch of the holder's key (the watch's event and the look after it).
// Txn's handling time mixes those of every transaction of the loop here, so
// neither has etcd's own time.
bool MeasureHandOver(const Plugin& holder, const Plugin& waiter, GatewayCost* cost) {
  const LinePluginOps* ops = holder.ops();
  void* a = holder.client();
  void* b = waiter.client();
  char why[256] = "";
  char why_b[256] = "";
  int64_t lease_a = 0, lease_b = 0, ttl = 0;
  if (ops->grant(a, 60, "hand-over-a", 2000, &lease_a, &ttl, why, sizeof why) != 0 ||
      ops->grant(b, 60, "hand-over-b", 2000, &lease_b, &ttl, why, sizeof why) != 0) {
    cost->error = why;
    return false;
  }
  std::vector<double> release, wake;
  for (int i = 0; i < kWakeRounds && !g_stop; ++i) {
    int64_t revision_a = 0, revision_b = 0;
    if (ops->lock(a, lease_a, &revision_a, 2000, why, sizeof why) != 0) {
      cost->error = why;
      return false;
    }
    int rc_b = -1;
    double woke = 0;
    std::thread in_line([&] {
      rc_b = ops->lock(b, lease_b, &revision_b, 3000, why_b, sizeof why_b);
      woke = Now();
    });
    // Time for the host in line to put its key and begin to watch; one
    // that is not watching yet still finds the key gone at its look.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const double t0 = Now();
    const int rc_a =
        ops->release(a, lease_a, revision_a, "hand-over-a", 0, ttl * 1000, 2000, why, sizeof why);
    const double released = Now();
    in_line.join();
    if (rc_a != 0 || rc_b != 0) {
      cost->error = rc_a != 0 ? why : why_b;
      return false;
    }
    release.push_back((released - t0) * 1e6);
    wake.push_back((woke - released) * 1e6);
    ops->leave(b, lease_b, revision_b, 2000, why, sizeof why);
  }
  RequestCost r{"txn with a put and a delete (giving the line back)"};
  r.p50_us = Percentile(release, 0.5);
  r.p99_us = Percentile(release, 0.99);
  r.n = release.size();
  cost->requests.push_back(r);
  RequestCost w{"release answered -> lock of the host in line returns (watch event, look)"};
  w.p50_us = Percentile(wake, 0.5);
  w.p99_us = Percentile(wake, 0.99);
  w.n = wake.size();
  cost->requests.push_back(w);
  return true;
}

// Times the plug-in's requests on one kept connection, each kind in a loop
// of its own so that etcd's metrics tell them apart: a lease keepalive, a
// range (the keys in line), the read-only transaction a host in line sends
// while it waits, and the transaction that takes the line (a write).
GatewayCost MeasureGateway(const Plugin& plugin, const Plugin& waiter, uint16_t etcd_port) {
  GatewayCost cost;
  const LinePluginOps* ops = plugin.ops();
  void* c = plugin.client();
  char why[256] = "";
  int64_t lease = 0, ttl = 0;
  if (ops->grant(c, 60, "gateway-cost", 2000, &lease, &ttl, why, sizeof why) != 0) {
    cost.error = why;
    return cost;
  }
  int64_t revision = 0;
  if (ops->lock(c, lease, &revision, 2000, why, sizeof why) != 0) {
    cost.error = why;
    return cost;
  }
  struct Kind {
    const char* what;
    const char* method;
    std::function<bool()> request;
  };
  const Kind kinds[] = {
      {"lease keepalive", "LeaseKeepAlive",
       [&] {
         int64_t left = 0;
         return ops->keepalive(c, lease, 2000, &left, why, sizeof why) == 0 && left > 0;
       }},
      {"range (the keys in line)", "Range",
       [&] {
         uint32_t others = 0;
         return ops->waiting(c, lease, 2000, &others, why, sizeof why) == 0;
       }},
      {"read-only txn (a host in line looks)", "Txn",
       [&] { return ops->lock(c, lease, &revision, 2000, why, sizeof why) == 0; }},
      {"txn with a put (taking the line)", "Txn",
       [&] {
         LinePrevious previous{};
         return ops->take(c, lease, revision, "gateway-cost", 1000, ttl * 1000, 2000, &previous,
                          why, sizeof why) == 0;
       }},
  };
  for (const Kind& kind : kinds) {
    const Metrics before = FetchMetrics(etcd_port);
    std::vector<double> times;
    for (int i = 0; i < kGatewayRequests && !g_stop; ++i) {
      const double t0 = Now();
      if (!kind.request()) {
        cost.error = why;
        return cost;
      }
      times.push_back((Now() - t0) * 1e6);
    }
    const Metrics after = FetchMetrics(etcd_port);
    RequestCost r{kind.what};
    r.p50_us = Percentile(times, 0.5);
    r.p99_us = Percentile(times, 0.99);
    r.n = times.size();
    const double count = Rise(before, after, kHandlingCount)[kind.method];
    if (count > 0) r.server_us = Rise(before, after, kHandlingSum)[kind.method] / count * 1e6;
    cost.requests.push_back(r);
  }
  ops->leave(c, lease, revision, 2000, why, sizeof why);
  if (!MeasureHandOver(plugin, waiter, &cost)) return cost;
  cost.ok = !g_stop;
  return cost;
}

// ---------------------------------------------------------------------------
// Clients.

struct Start {
  double go = 0;   // the first call, no earlier
  double end = 0;  // no call begun after it
};

struct Call {
  uint32_t seq = 0;
  int32_t rc = 0;
  int32_t right = 0;  // rc 0 and the reply is the request's data
  double t0 = 0, t1 = 0;
};

struct ClientHeader {
  int32_t opened = 0;
  int32_t process = 0;
  int64_t calls = 0;
};

// A client process: loads the library, opens the port, says so, and calls
// SrvSendReceive from Start::go to Start::end; then reports every call.
int Client(int host, int process) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() == 1) return 1;
  mirdaflux::bench::Library library;
  std::string error;
  ClientHeader header;
  header.process = process;
  SrvHandle h = 0;
  if (!library.Load(&error)) {
    fprintf(stderr, "mirdaflux_line_bench: %s\n", error.c_str());
  } else {
    const int32_t rc = library.open(kPort, 115200, 8, 0, 0, kCallTimeoutMs, &h);
    header.opened = rc == 0;
    if (rc != 0) fprintf(stderr, "mirdaflux_line_bench: SrvOpen: %d\n", rc);
  }
  const char ready = header.opened ? 'r' : 'f';
  if (write(kReportFd, &ready, 1) != 1) return 1;
  Start start;
  std::vector<Call> calls;
  if (header.opened && read(kStartFd, &start, sizeof start) == sizeof start) {
    calls.reserve(4096);
    SleepUntil(start.go);
    uint8_t data[kDataLength], reply[kDataLength];
    for (uint32_t seq = 0; Now() < start.end; ++seq) {
      RequestData(host, process, seq, data);
      Call c;
      c.seq = seq;
      c.t0 = Now();
      memset(reply, 0, sizeof reply);
      c.rc = library.send_receive(h, kHeader, kPrefix, data, kDataLength, reply, kDataLength);
      c.t1 = Now();
      c.right = c.rc == 0 && memcmp(reply, data, kDataLength) == 0;
      calls.push_back(c);
    }
  }
  if (header.opened) library.close(h);
  header.calls = static_cast<int64_t>(calls.size());
  return WriteAll(kReportFd, &header, sizeof header) &&
                 WriteAll(kReportFd, calls.data(), calls.size() * sizeof(Call))
             ? 0
             : 1;
}

// A host's line counters as they cross the pipe from the reader.
struct LineCounts {
  uint64_t etcd_requests = 0;
  uint64_t exchanges = 0;
  uint64_t handovers = 0;
};

// Writes the line counters of port 1 of this process's namespace.
int LineCounters() {
  mirdaflux::LineView view;
  if (!mirdaflux::SharedView::Get().Line(kPort, &view)) return 1;
  const LineCounts counts{view.etcd_requests, view.exchanges, view.handovers};
  return WriteAll(kCountersFd, &counts, sizeof counts) ? 0 : 1;
}

// ---------------------------------------------------------------------------
// Runs.

struct Setup {
  const char* self;
  std::string raw_url;   // the line through ser2net
  std::string endpoint;  // etcd, HOST:PORT
  uint16_t etcd_port;
  PacedDevice* device;
  double warm_s;
  int serial = 0;  // runs so far, for names of their own
};

struct RunSpec {
  int hosts = 1;
  int processes = 1;  // per host
  bool lock = false;
  uint32_t turns = 0;    // 0: the library's default
  uint32_t turn_ms = 0;  // 0: the library's default
  double seconds = 3;
};

struct RunResult {
  bool ok = false;
  double rate = 0;                  // exchanges per second in the window
  std::vector<double> host_shares;  // of the window's exchanges
  double fairness = 0;              // least host share over the fair share
  // The same over whole rotations: the turns in the window but its first
  // and last (cut by the window), as many as make whole rounds of the hosts.
  double rotation_fairness = 0;
  long calls = 0, wrong = 0, failed = 0;
  std::map<int32_t, long> failed_by_rc;
  long bad_frames = 0, eots = 0;
  long exchanges = 0;  // the whole run's, at the device
  // Between the reply to one host and the first byte of the next host's
  // request on the wire; between the end of the releasing call and that
  // byte; and between exchanges of the same host, for comparison.
  std::vector<double> handover_wire_us, handover_release_us, same_host_gap_us;
  std::vector<double> call_us;  // calls begun in the window
  double turn_exchanges = 0;    // exchanges per turn of a host, mean
  LineCounts counters;          // summed over the hosts
  std::map<std::string, double> etcd_by_method;
  double etcd_total = 0;
};

std::string Namespace(const Setup& s, int host) {
  return "lb" + std::to_string(getpid()) + "r" + std::to_string(s.serial) + "h" +
         std::to_string(host);
}

bool ReadCounters(const Setup& s, const std::string& ns, LineCounts* view) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return false;
  mirdaflux::ChildOptions options;
  options.env = {"MIRDAFLUX_NAMESPACE=" + ns};
  options.output_fd = STDERR_FILENO;
  options.pass_fds = {p[1]};
  mirdaflux::Child reader;
  const bool started = reader.Start({s.self, "--line-counters"}, options);
  close(p[1]);
  const bool read_ok = started && ReadExactly(p[0], view, sizeof *view, 5000);
  close(p[0]);
  if (started && !reader.Wait(std::chrono::seconds(5))) reader.Kill();
  return read_ok;
}

RunResult Run(Setup* s, const RunSpec& spec) {
  RunResult result;
  ++s->serial;
  const std::string line_name =
      "bench-" + std::to_string(getpid()) + "-" + std::to_string(s->serial);
  // Whatever an earlier run left on its way to the line is not this one's.
  s->device->AwaitQuiet(0.2, 5);
  long ignored_bad, ignored_eots;
  s->device->Take(&ignored_bad, &ignored_eots);
  const Metrics etcd_before = FetchMetrics(s->etcd_port);

  struct Started {
    std::unique_ptr<mirdaflux::Child> child;
    int host, start_fd, report_fd;
  };
  std::vector<Started> clients;
  bool all = true;
  for (int host = 0; host < spec.hosts && all; ++host) {
    for (int process = 0; process < spec.processes && all; ++process) {
      int start[2], report[2];
      if (pipe2(start, O_CLOEXEC) != 0) {
        all = false;
        break;
      }
      if (pipe2(report, O_CLOEXEC) != 0) {
        close(start[0]);
        close(start[1]);
        all = false;
        break;
      }
      mirdaflux::ChildOptions options;
      options.output_fd = STDERR_FILENO;
      options.pass_fds = {start[0], report[1]};
      options.env = {"MIRDAFLUX_NAMESPACE=" + Namespace(*s, host), "KESTRILON_PORT1=" + s->raw_url};
      if (spec.lock) {
        options.env.push_back("MIRDAFLUX_LINE1=etcd://" + s->endpoint + "/" + line_name);
        if (spec.turns != 0) {
          options.env.push_back("MIRDAFLUX_LINE_TURNS=" + std::to_string(spec.turns));
        }
        if (spec.turn_ms != 0) {
          options.env.push_back("MIRDAFLUX_LINE_TURN_MS=" + std::to_string(spec.turn_ms));
        }
      }
      auto child = std::make_unique<mirdaflux::Child>();
      const bool started = child->Start(
          {s->self, "--client", std::to_string(host), std::to_string(process)}, options);
      close(start[0]);
      close(report[1]);
      if (!started) {
        fprintf(stderr, "mirdaflux_line_bench: %s\n", child->error().c_str());
        close(start[1]);
        close(report[0]);
        all = false;
        break;
      }
      clients.push_back({std::move(child), host, start[1], report[0]});
    }
  }
  for (const Started& c : clients) {
    char ready = 0;
    if (!ReadExactly(c.report_fd, &ready, 1, 30000) || ready != 'r') all = false;
  }
  Start start;
  start.go = Now() + 0.05;
  start.end = start.go + s->warm_s + spec.seconds;
  const double window_from = start.go + s->warm_s;
  for (Started& c : clients) {
    if (all && !WriteAll(c.start_fd, &start, sizeof start)) all = false;
    close(c.start_fd);
  }
  // Each call, by host, process and sequence number.
  std::map<std::tuple<int, int, uint32_t>, Call> by_tag;
  for (Started& c : clients) {
    ClientHeader header;
    std::vector<Call> calls;
    // A client's last call may wait for the other hosts' turns.
    const int bound_ms = static_cast<int>((start.end - Now()) * 1000) + 2 * kCallTimeoutMs + 5000;
    if (all && ReadExactly(c.report_fd, &header, sizeof header, bound_ms) && header.calls >= 0 &&
        header.calls < (1 << 24)) {
      calls.resize(static_cast<size_t>(header.calls));
      if (!ReadExactly(c.report_fd, calls.data(), calls.size() * sizeof(Call), 10000)) {
        all = false;
        calls.clear();
      }
    } else {
      all = false;
    }
    close(c.report_fd);
    if (g_stop || !c.child->Wait(std::chrono::seconds(10))) c.child->Kill();
    for (const Call& call : calls) {
      ++result.calls;
      if (call.rc == 0 && !call.right) ++result.wrong;
      if (call.rc != 0) {
        ++result.failed;
        ++result.failed_by_rc[call.rc];
      }
      if (call.t0 >= window_from) result.call_us.push_back((call.t1 - call.t0) * 1e6);
      by_tag[{c.host, header.process, call.seq}] = call;
    }
  }
  const std::vector<Exchange> line = s->device->Take(&result.bad_frames, &result.eots);
  result.exchanges = static_cast<long>(line.size());
  result.etcd_by_method = Rise(etcd_before, FetchMetrics(s->etcd_port), kReceived);
  for (const auto& [method, n] : result.etcd_by_method) result.etcd_total += n;
  for (int host = 0; host < spec.hosts; ++host) {
    LineCounts view;
    if (spec.lock && ReadCounters(*s, Namespace(*s, host), &view)) {
      result.counters.etcd_requests += view.etcd_requests;
      result.counters.exchanges += view.exchanges;
      result.counters.handovers += view.handovers;
    } else if (spec.lock) {
      all = false;
    }
    mirdaflux::bench::RemoveSharedObjects(Namespace(*s, host));
  }
  if (!all || g_stop) return result;

  // The window's exchanges, and what the wire shows between them.
  std::vector<long> per_host(static_cast<size_t>(spec.hosts), 0);
  std::vector<std::pair<int, long>> turn_list;  // host, exchanges
  long in_window = 0;
  for (size_t i = 0; i < line.size(); ++i) {
    const Exchange& x = line[i];
    if (x.reply_end < window_from || x.reply_end > start.end) continue;
    ++in_window;
    if (x.host >= 0 && x.host < spec.hosts) ++per_host[static_cast<size_t>(x.host)];
    if (turn_list.empty() || turn_list.back().first != x.host) turn_list.push_back({x.host, 0});
    ++turn_list.back().second;
    if (i == 0) continue;
    const Exchange& before = line[i - 1];
    const double gap_us = (x.first_byte - before.reply_end) * 1e6;
    if (x.host == before.host) {
      result.same_host_gap_us.push_back(gap_us);
      continue;
    }
    result.handover_wire_us.push_back(gap_us);
    const auto released = by_tag.find({before.host, before.process, before.seq});
    if (released != by_tag.end()) {
      result.handover_release_us.push_back((x.first_byte - released->second.t1) * 1e6);
    }
  }
  const double window = start.end - window_from;
  result.rate = window > 0 ? in_window / window : 0;
  double least = 1;
  for (long n : per_host) {
    const double share = in_window > 0 ? static_cast<double>(n) / in_window : 0;
    result.host_shares.push_back(share);
    least = std::min(least, share);
  }
  result.fairness = least * spec.hosts;
  const size_t whole = turn_list.size() >= 2 ? turn_list.size() - 2 : 0;
  const size_t rotations =
      whole / static_cast<size_t>(spec.hosts) * static_cast<size_t>(spec.hosts);
  std::vector<long> rotation_share(static_cast<size_t>(spec.hosts), 0);
  long rotation_exchanges = 0;
  for (size_t k = 1; k <= rotations; ++k) {
    const auto& [host, n] = turn_list[k];
    if (host >= 0 && host < spec.hosts) rotation_share[static_cast<size_t>(host)] += n;
    rotation_exchanges += n;
  }
  if (rotations > 0 && rotation_exchanges > 0) {
    const long fewest = *std::min_element(rotation_share.begin(), rotation_share.end());
    result.rotation_fairness =
        static_cast<double>(fewest) * spec.hosts / static_cast<double>(rotation_exchanges);
    result.turn_exchanges = static_cast<double>(rotation_exchanges) / rotations;
  } else {
    result.turn_exchanges = static_cast<double>(in_window);
  }
  result.ok = in_window > 0;
  return result;
}

// ---------------------------------------------------------------------------
// Output.

std::string Shares(const RunResult& r) {
  std::string text;
  for (double share : r.host_shares) {
    char one[16];
    snprintf(one, sizeof one, "%s%.3f", text.empty() ? "" : " / ", share);
    text += one;
  }
  return text;
}

std::string Failures(const RunResult& r) {
  std::string text;
  for (const auto& [rc, n] : r.failed_by_rc) {
    text += (text.empty() ? "" : ", ") + std::to_string(n) + " x " + std::to_string(rc);
  }
  return text.empty() ? "0" : text;
}

double PerExchange(double n, const RunResult& r) {
  return r.exchanges > 0 ? n / static_cast<double>(r.exchanges) : 0;
}

void PrintEtcd(const char* label, const RunResult& r) {
  const double core = r.counters.exchanges > 0 ? static_cast<double>(r.counters.etcd_requests) /
                                                     static_cast<double>(r.counters.exchanges)
                                               : 0;
  printf("| %s | %ld | %llu | %llu | %.3f | %.0f | %.3f | ", label, r.exchanges,
         static_cast<unsigned long long>(r.counters.exchanges),
         static_cast<unsigned long long>(r.counters.etcd_requests), core, r.etcd_total,
         PerExchange(r.etcd_total, r));
  bool first = true;
  for (const auto& [method, n] : r.etcd_by_method) {
    printf("%s%s %.3f", first ? "" : ", ", method.c_str(), PerExchange(n, r));
    first = false;
  }
  printf(" | %llu |\n", static_cast<unsigned long long>(r.counters.handovers));
}

// Parses "a,b,c" of numbers in [lowest, highest].
bool ParseList(const char* text, uint32_t lowest, uint32_t highest, std::vector<uint32_t>* out) {
  out->clear();
  for (const char* p = text; *p != '\0';) {
    char* end = nullptr;
    const unsigned long n = strtoul(p, &end, 10);
    if (end == p || n < lowest || n > highest || (*end != ',' && *end != '\0')) return false;
    out->push_back(static_cast<uint32_t>(n));
    p = *end == ',' ? end + 1 : end;
  }
  return !out->empty();
}

bool ParseSeconds(const char* text, double lowest, double* out) {
  char* end = nullptr;
  const double v = strtod(text, &end);
  if (end == text || *end != '\0' || !(v >= lowest) || v > 3600) return false;
  *out = v;
  return true;
}

void Usage(FILE* to) {
  fprintf(to,
          "usage: mirdaflux_line_bench [--seconds S] [--rounds R] [--sweep-seconds S]\n"
          "                            [--turns K,...] [--turn-ms T,...] [--no-sweep]\n"
          "                            [--warm S] [--baud B]\n"
          "A line shared by hosts through the host lock in etcd: ser2net (several\n"
          "connections at once) in front of a device that answers at the pace of B\n"
          "baud (default 115200), each request's data echoed and checked.\n"
          "  - R rounds (default 3) of 3 hosts x 4 processes with the lock at the\n"
          "    library's defaults, then 1 host x 12 processes without it, S seconds\n"
          "    each (default 5): rates, their ratio, per-host shares; the hand-over\n"
          "    between hosts on the wire; etcd requests per exchange;\n"
          "  - 2 hosts x 1 process with the lock, and 1 host x 2 processes without;\n"
          "  - the sweep: 3 x 4 with MIRDAFLUX_LINE_TURNS=K and MIRDAFLUX_LINE_TURN_MS=T\n"
          "    for each pair of the lists (default 32,64,128 and 100,150,200,300,500),\n"
          "    each beside a run without the lock, --sweep-seconds each (default 3);\n"
          "  - the cost of one request of the line plug-in to etcd's JSON gateway.\n"
          "Every run first warms up for --warm seconds (default 0.5), not counted.\n"
          "Needs etcd (Debian etcd-server) and ser2net. It starts them on loopback\n"
          "ports of its own and ends them, and every client, by process id.\n"
          "Exit status: 0 every run was clean; 1 a call failed or a reply was not\n"
          "its request's data or a bad frame reached the device; 2 usage; 3 it could\n"
          "not run (a program missing, etcd or ser2net did not start, interrupted).\n");
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc == 4 && !strcmp(argv[1], "--client")) return Client(atoi(argv[2]), atoi(argv[3]));
  if (argc == 2 && !strcmp(argv[1], "--line-counters")) return LineCounters();
  double seconds = 5, sweep_seconds = 3, warm = 0.5;
  int rounds = 3;
  long baud = 115200;
  bool sweep = true;
  std::vector<uint32_t> turns = {32, 64, 128}, turn_ms = {100, 150, 200, 300, 500};
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    bool ok = true;
    if (arg == "--help" || arg == "-h") {
      Usage(stdout);
      return kExitOk;
    } else if (arg == "--seconds" && has_value) {
      ok = ParseSeconds(argv[++i], 0.1, &seconds);
    } else if (arg == "--sweep-seconds" && has_value) {
      ok = ParseSeconds(argv[++i], 0.1, &sweep_seconds);
    } else if (arg == "--warm" && has_value) {
      ok = ParseSeconds(argv[++i], 0, &warm);
    } else if (arg == "--rounds" && has_value) {
      rounds = atoi(argv[++i]);
      ok = rounds >= 1 && rounds <= 100;
    } else if (arg == "--baud" && has_value) {
      baud = atol(argv[++i]);
      ok = baud >= 300 && baud <= 4000000;
    } else if (arg == "--turns" && has_value) {
      ok = ParseList(argv[++i], 1, 100000, &turns);
    } else if (arg == "--turn-ms" && has_value) {
      ok = ParseList(argv[++i], 1, 100000, &turn_ms);
    } else if (arg == "--no-sweep") {
      sweep = false;
    } else {
      ok = false;
    }
    if (!ok) {
      Usage(stderr);
      return kExitUsage;
    }
  }
  if (!InPath("etcd")) {
    fprintf(stderr, "mirdaflux_line_bench: etcd is not installed (Debian package etcd-server)\n");
    return kExitCannotRun;
  }
  if (mirdaflux::Ser2netPath().empty()) {
    fprintf(stderr, "mirdaflux_line_bench: ser2net is not installed (Debian package ser2net)\n");
    return kExitCannotRun;
  }
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);
  // The runs set what they measure; nothing of the caller's line settings.
  for (const char* name : {"MIRDAFLUX_LINE1", "MIRDAFLUX_LINE_TTL", "MIRDAFLUX_LINE_TURNS",
                           "MIRDAFLUX_LINE_TURN_MS", "MIRDAFLUX_TRACE"}) {
    unsetenv(name);
  }

  std::string error;
  Etcd etcd;
  Plugin plugin, waiter;
  const std::string gateway_line = "gateway-" + std::to_string(getpid());
  if (!etcd.Start(&error) || !plugin.Load(etcd.Endpoint(), gateway_line, &error) ||
      !AwaitEtcd(&etcd, plugin, 20, &error) ||
      !waiter.Load(etcd.Endpoint(), gateway_line, &error)) {
    fprintf(stderr, "mirdaflux_line_bench: %s\n", error.c_str());
    return kExitCannotRun;
  }
  mirdaflux::PtyPair pty;
  if (!pty.Open(&error)) {
    fprintf(stderr, "mirdaflux_line_bench: %s\n", error.c_str());
    return kExitCannotRun;
  }
  PacedDevice device(pty.master(), baud);
  mirdaflux::Ser2net server;
  server.set_max_connections(16);
  if (!server.Start(pty.slave_path(), &error)) {
    fprintf(stderr, "mirdaflux_line_bench: %s\n", error.c_str());
    return kExitCannotRun;
  }
  Setup setup{argv[0], server.RawUrl(), etcd.Endpoint(), etcd.client_port(), &device, warm};
  const double line_us = (kRequestBytes + kReplyBytes) * 10 * 1e6 / static_cast<double>(baud);
  const double started = Now();
  printf(
      "Line at %ld baud: %u-byte requests, %u-byte replies, %.0f us of line time per "
      "exchange; runs of %.1f s after %.1f s of warm-up\n",
      baud, kRequestBytes, kReplyBytes, line_us, seconds, warm);

  // The gateway first, on a quiet machine.
  const GatewayCost gateway = MeasureGateway(plugin, waiter, etcd.client_port());
  if (!gateway.ok) {
    fprintf(stderr, "mirdaflux_line_bench: the gateway's cost: %s\n",
            g_stop ? "interrupted" : gateway.error.c_str());
    return kExitCannotRun;
  }

  long faults = 0;
  bool broken = false;
  const auto run = [&](const RunSpec& spec, const char* label) {
    RunResult r = Run(&setup, spec);
    if (!r.ok) {
      if (!g_stop) fprintf(stderr, "mirdaflux_line_bench: run \"%s\" failed\n", label);
      broken = true;
    }
    faults += r.wrong + r.failed + r.bad_frames;
    if (r.wrong + r.failed + r.bad_frames > 0) {
      fprintf(stderr,
              "mirdaflux_line_bench: %s: %ld wrong replies, failed calls %s, %ld bad frames, %ld "
              "EOTs at the device\n",
              label, r.wrong, Failures(r).c_str(), r.bad_frames, r.eots);
    }
    return r;
  };

  RunSpec shared{3, 4, true, 0, 0, seconds};
  RunSpec alone{1, 12, false, 0, 0, seconds};
  std::vector<RunResult> with_lock, without;
  for (int round = 0; round < rounds && !broken && !g_stop; ++round) {
    with_lock.push_back(run(shared, "3 hosts x 4 processes"));
    without.push_back(run(alone, "1 host x 12 processes"));
    fprintf(stderr, "round %d of %d done\n", round + 1, rounds);
  }
  RunResult pair_lock, pair_alone;
  if (!broken && !g_stop) {
    pair_lock = run(RunSpec{2, 1, true, 0, 0, seconds}, "2 hosts x 1 process");
    pair_alone = run(RunSpec{1, 2, false, 0, 0, seconds}, "1 host x 2 processes");
  }
  struct SweepPoint {
    uint32_t turns, turn_ms;
    RunResult lock, base;
  };
  std::vector<SweepPoint> points;
  for (uint32_t k : sweep ? turns : std::vector<uint32_t>{}) {
    for (uint32_t t : turn_ms) {
      if (broken || g_stop) break;
      SweepPoint p{k, t, {}, {}};
      p.lock = run(RunSpec{3, 4, true, k, t, sweep_seconds}, "sweep");
      p.base = run(RunSpec{1, 12, false, 0, 0, sweep_seconds}, "sweep base");
      points.push_back(p);
      fprintf(stderr, "sweep K=%u T=%u done\n", k, t);
    }
  }
  if (g_stop) {
    fprintf(stderr, "mirdaflux_line_bench: interrupted\n");
    return kExitCannotRun;
  }
  if (broken) return kExitCannotRun;

  // Rates and shares.
  printf(
      "\n3 hosts x 4 processes with the host lock (library defaults) against 1 host x 12\n"
      "processes without it, in turn on the same line:\n\n");
  printf(
      "| round | 3 x 4 with lock | per-host shares | fairness | fairness, whole rotations | 1 x "
      "12 without | ratio |\n");
  printf("|---|---|---|---|---|---|---|\n");
  std::vector<double> ratios, fairness, rotation_fairness;
  for (size_t i = 0; i < with_lock.size(); ++i) {
    const double ratio = without[i].rate > 0 ? with_lock[i].rate / without[i].rate : 0;
    ratios.push_back(ratio);
    fairness.push_back(with_lock[i].fairness);
    rotation_fairness.push_back(with_lock[i].rotation_fairness);
    printf("| %zu | %.1f/s | %s | %.3f | %.3f | %.1f/s | %.3f |\n", i + 1, with_lock[i].rate,
           Shares(with_lock[i]).c_str(), with_lock[i].fairness, with_lock[i].rotation_fairness,
           without[i].rate, ratio);
  }
  printf(
      "\nRatio (median of the rounds): %.3f; fairness (least host share over a third): %.3f in "
      "the window, %.3f over whole rotations\n",
      Median(ratios), Median(fairness), Median(rotation_fairness));

  // Hand-overs, pooled over the rounds.
  std::vector<double> wire, release, same, base_gap, calls_lock, calls_alone, per_turn;
  for (const RunResult& r : with_lock) {
    wire.insert(wire.end(), r.handover_wire_us.begin(), r.handover_wire_us.end());
    release.insert(release.end(), r.handover_release_us.begin(), r.handover_release_us.end());
    same.insert(same.end(), r.same_host_gap_us.begin(), r.same_host_gap_us.end());
    calls_lock.insert(calls_lock.end(), r.call_us.begin(), r.call_us.end());
    per_turn.push_back(r.turn_exchanges);
  }
  for (const RunResult& r : without) {
    base_gap.insert(base_gap.end(), r.same_host_gap_us.begin(), r.same_host_gap_us.end());
    calls_alone.insert(calls_alone.end(), r.call_us.begin(), r.call_us.end());
  }
  printf(
      "\nHand-over between hosts, 3 x 4 at the defaults (%zu hand-overs; %.1f exchanges per "
      "turn):\n\n",
      wire.size(), Median(per_turn));
  printf("| gap | p50 | p99 | count |\n|---|---|---|---|\n");
  printf(
      "| end of the reply to one host -> first byte of the next host's request | %.0f us | "
      "%.0f us | %zu |\n",
      Percentile(wire, 0.5), Percentile(wire, 0.99), wire.size());
  printf("| return of the releasing call -> that first byte | %.0f us | %.0f us | %zu |\n",
         Percentile(release, 0.5), Percentile(release, 0.99), release.size());
  printf("| between exchanges of one host (with lock) | %.0f us | %.0f us | %zu |\n",
         Percentile(same, 0.5), Percentile(same, 0.99), same.size());
  printf("| between exchanges, 1 x 12 without lock | %.0f us | %.0f us | %zu |\n",
         Percentile(base_gap, 0.5), Percentile(base_gap, 0.99), base_gap.size());
  printf("\nCall time: with lock p50 %.1f ms, p99 %.1f ms; without p50 %.1f ms, p99 %.1f ms\n",
         Percentile(calls_lock, 0.5) / 1000, Percentile(calls_lock, 0.99) / 1000,
         Percentile(calls_alone, 0.5) / 1000, Percentile(calls_alone, 0.99) / 1000);

  // etcd requests.
  printf("\netcd requests per exchange (whole runs, warm-up and opens included):\n\n");
  printf(
      "| run | exchanges at the device | exchanges (LineHost) | etcd_requests (LineHost) | "
      "per exchange (LineHost) | requests etcd received | per exchange (etcd) | by method "
      "(etcd) | hand-overs (LineHost) |\n");
  printf("|---|---|---|---|---|---|---|---|---|\n");
  for (size_t i = 0; i < with_lock.size(); ++i) {
    PrintEtcd(("3 x 4, round " + std::to_string(i + 1)).c_str(), with_lock[i]);
  }
  PrintEtcd("2 x 1", pair_lock);
  printf(
      "\n2 hosts x 1 process with lock: %.1f/s (shares %s); 1 host x 2 processes without: "
      "%.1f/s; ratio %.3f\n",
      pair_lock.rate, Shares(pair_lock).c_str(), pair_alone.rate,
      pair_alone.rate > 0 ? pair_lock.rate / pair_alone.rate : 0);
  if (!pair_lock.handover_wire_us.empty()) {
    printf("2 x 1 hand-over on the wire: p50 %.0f us, p99 %.0f us (%zu)\n",
           Percentile(pair_lock.handover_wire_us, 0.5),
           Percentile(pair_lock.handover_wire_us, 0.99), pair_lock.handover_wire_us.size());
  }

  // The gateway.
  const RunResult& typical = with_lock[with_lock.size() / 2];
  const double exchange_us = !without.empty() && without[without.size() / 2].rate > 0
                                 ? 1e6 / without[without.size() / 2].rate
                                 : line_us;
  const double per_exchange = PerExchange(typical.etcd_total, typical);
  printf(
      "\nThe line plug-in's requests to etcd's JSON gateway, kept connections, loopback (a loop "
      "per kind; the last two at hand-overs between two clients):\n\n");
  printf(
      "| request | p50 | p99 | etcd's own handling (mean) | p50 over the line's exchange | "
      "count |\n"
      "|---|---|---|---|---|---|\n");
  for (const RequestCost& r : gateway.requests) {
    char server[32] = "-";
    if (r.server_us >= 0) snprintf(server, sizeof server, "%.0f us", r.server_us);
    printf("| %s | %.0f us | %.0f us | %s | %.1f%% | %zu |\n", r.what, r.p50_us, r.p99_us, server,
           100 * r.p50_us / exchange_us, r.n);
  }
  // On the line's path: the holder's range at the end of a turn (all of
  // etcd's Range), and at each hand-over the holder's release, the next
  // host's wake-up (the watch's event and its look) and its take; and the
  // keepalives, all of them, though those of the hosts in line are not in
  // the line's way. The rest (keys put in line, looks and watches while
  // another host holds the line) goes on beside the holder's exchanges.
  // Release and wake-up have no etcd time of their own here: the take's and
  // the look's stand for them.
  if (gateway.requests.size() == static_cast<size_t>(kGatewayKinds)) {
    const std::vector<RequestCost>& g = gateway.requests;
    const auto method = [&](const char* name) {
      const auto at = typical.etcd_by_method.find(name);
      return at != typical.etcd_by_method.end() ? at->second : 0.0;
    };
    const double ranges = method("Range"), keepalives = method("LeaseKeepAlive");
    const double handovers = static_cast<double>(typical.counters.handovers);
    const double requests = ranges + keepalives + 3 * handovers;
    const double per_handover_us = g[kRelease].p50_us + g[kWake].p50_us + g[kTake].p50_us;
    const double path_us =
        ranges * g[kRange].p50_us + keepalives * g[kKeepalive].p50_us + handovers * per_handover_us;
    const double server_us = ranges * g[kRange].server_us + keepalives * g[kKeepalive].server_us +
                             handovers * (2 * g[kTake].server_us + g[kLook].server_us);
    const double per_x = PerExchange(path_us, typical);
    printf(
        "\nOn the line's path (3 x 4, round %zu): %.0f ranges, %.0f keepalives and %.0f "
        "hand-overs (a release, a wake-up and a take each): %.3f requests per exchange, %.0f us "
        "per exchange of %.0f us (1 x 12 without lock), %.2f%% of the line's time; of it %.0f%% "
        "is not etcd's own handling. All requests etcd received: %.3f per exchange.\n",
        with_lock.size() / 2 + 1, ranges, keepalives, handovers, PerExchange(requests, typical),
        per_x, exchange_us, 100 * per_x / exchange_us,
        path_us > 0 ? 100 * (path_us - server_us) / path_us : 0, per_exchange);
    if (handovers > 0) {
      printf(
          "Per hand-over: %.1f such requests, %.1f ms at their p50s, of a hand-over of %.1f ms "
          "(p50 on the wire).\n",
          requests / handovers, path_us / handovers / 1000, Percentile(wire, 0.5) / 1000);
    }
  }

  if (!points.empty()) {
    printf(
        "\nSweep: 3 x 4 with MIRDAFLUX_LINE_TURNS=K, MIRDAFLUX_LINE_TURN_MS=T, each beside 1 x "
        "12 without lock (%.1f s each):\n\n",
        sweep_seconds);
    printf(
        "| K | T ms | ratio | fairness | fairness, whole rotations | exchanges per turn | "
        "hand-over p50 | hand-over p99 | call p99 | call max | calls over 500 ms | etcd requests "
        "per exchange |\n");
    printf("|---|---|---|---|---|---|---|---|---|---|---|---|\n");
    for (const SweepPoint& p : points) {
      printf(
          "| %u | %u | %.3f | %.3f | %.3f | %.1f | %.1f ms | %.1f ms | %.0f ms | %.0f ms | %.2f%% "
          "| %.3f |\n",
          p.turns, p.turn_ms, p.base.rate > 0 ? p.lock.rate / p.base.rate : 0, p.lock.fairness,
          p.lock.rotation_fairness, p.lock.turn_exchanges,
          Percentile(p.lock.handover_wire_us, 0.5) / 1000,
          Percentile(p.lock.handover_wire_us, 0.99) / 1000, Percentile(p.lock.call_us, 0.99) / 1000,
          Percentile(p.lock.call_us, 1.0) / 1000, 100 * Above(p.lock.call_us, 500e3),
          PerExchange(p.lock.etcd_total, p.lock));
    }
  }
  printf("\nWrong replies, failed calls and bad frames at the device: %ld (%.0f s in all)\n",
         faults, Now() - started);
  return faults == 0 ? kExitOk : kExitFault;
}
