// Measures round trips per second against a device on a pseudo-terminal that
// answers at once: (a) the same bytes written and read on the terminal with
// no library, (b) SrvSendReceive from one process, (c) SrvSendReceive from
// several processes sharing the port.
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "mirdaflux.h"

namespace {

const uint8_t kHeader[2] = {'0', '1'};
const uint8_t kPrefix[2] = {'8', '0'};
const uint8_t kData[] = {'1', '2', '3', '4'};
constexpr uint32_t kReplyData = 4;

double Now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

void Checksum(const uint8_t* p, size_t n, uint8_t* out) {
  static const char kHex[] = "0123456789ABCDEF";
  uint8_t sum = 0;
  for (size_t i = 0; i < n; ++i) sum = static_cast<uint8_t>(sum + p[i]);
  out[0] = kHex[sum >> 4];
  out[1] = kHex[sum & 15];
}

// The request SrvSendReceive sends, and the reply the device gives.
std::vector<uint8_t> Request() {
  std::vector<uint8_t> f(sizeof(kData) + 9);
  f[0] = 0x01;
  memcpy(&f[1], kHeader, 2);
  f[3] = 0x02;
  memcpy(&f[4], kPrefix, 2);
  memcpy(&f[6], kData, sizeof(kData));
  f[6 + sizeof(kData)] = 0x03;
  Checksum(f.data() + 1, f.size() - 3, &f[f.size() - 2]);
  return f;
}

std::vector<uint8_t> Reply() {
  std::vector<uint8_t> f = {0x02, 'A', 'a', 'b', 'c', 'd', 0x03, 0, 0};
  Checksum(f.data() + 1, 6, &f[7]);
  return f;
}

bool ReadExactly(int fd, uint8_t* p, size_t n) {
  while (n > 0) {
    pollfd pfd{fd, POLLIN, 0};
    if (poll(&pfd, 1, 2000) <= 0) return false;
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

void MakeRaw(int fd) {
  termios t;
  tcgetattr(fd, &t);
  cfmakeraw(&t);
  tcsetattr(fd, TCSANOW, &t);
}

// A device that answers every request at once with the same reply.
class Device {
 public:
  explicit Device(int master) : master_(master), thread_([this] { Run(); }) {}
  ~Device() {
    stop_ = true;
    thread_.join();
  }

 private:
  void Run() {
    const std::vector<uint8_t> request = Request(), reply = Reply();
    std::vector<uint8_t> buffer(request.size());
    while (!stop_) {
      pollfd pfd{master_, POLLIN, 0};
      if (poll(&pfd, 1, 50) <= 0) continue;
      if (!ReadExactly(master_, buffer.data(), buffer.size())) continue;
      WriteAll(master_, reply.data(), reply.size());
    }
  }

  int master_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct Figures {
  long round_trips = 0;
  double seconds = 0;
  double longest_call = 0;
  long failures = 0;
};

// Calls `round_trip` (true on success) for `seconds` and times each call.
template <typename RoundTrip>
Figures TimedLoop(double seconds, RoundTrip round_trip) {
  Figures f;
  const double start = Now();
  double now = start;
  while (now - start < seconds) {
    const double t0 = now;
    if (!round_trip()) ++f.failures;
    ++f.round_trips;
    now = Now();
    f.longest_call = std::max(f.longest_call, now - t0);
  }
  f.seconds = now - start;
  return f;
}

// Child side of the start: says it is ready, then waits until the driver
// closes the start pipe, so that all clients begin together.
bool ReadyAndWait() {
  char c = 'r';
  if (write(4, &c, 1) != 1) return false;
  while (read(3, &c, 1) > 0) {
  }
  return true;
}

int Report(const Figures& f) { return write(4, &f, sizeof(f)) == sizeof(f) ? 0 : 1; }

// Runs the client loop in `processes` child processes started together.
std::vector<Figures> SharedRun(const char* self, const char* mode, int processes, double seconds) {
  std::vector<pid_t> pids;
  std::vector<int> pipes;
  int go[2];
  if (pipe2(go, O_CLOEXEC) != 0) return {};
  for (int i = 0; i < processes; ++i) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) break;
    const pid_t pid = fork();
    if (pid == 0) {
      dup2(go[0], 3);
      dup2(out[1], 4);
      execl(self, self, mode, std::to_string(seconds).c_str(), nullptr);
      _exit(127);
    }
    close(out[1]);
    pids.push_back(pid);
    pipes.push_back(out[0]);
  }
  close(go[0]);
  // Each client opens the port and says so, then waits for the start signal.
  for (int fd : pipes) {
    char ready;
    if (read(fd, &ready, 1) != 1) break;
  }
  close(go[1]);
  std::vector<Figures> all;
  for (size_t i = 0; i < pids.size(); ++i) {
    Figures f;
    if (read(pipes[i], &f, sizeof(f)) != sizeof(f)) f.failures = -1;
    close(pipes[i]);
    waitpid(pids[i], nullptr, 0);
    all.push_back(f);
  }
  return all;
}

// A client process loads the library itself, so that the driver never has
// it loaded and every client sees the namespace set for the run.
int Client(double seconds) {
  void* library = dlopen(MIRDAFLUX_LIBRARY, RTLD_NOW);
  if (library == nullptr) {
    fprintf(stderr, "mirdaflux_bench: %s\n", dlerror());
    return 1;
  }
  auto open_port = reinterpret_cast<decltype(&SrvOpen)>(dlsym(library, "SrvOpen"));
  auto close_port = reinterpret_cast<decltype(&SrvClose)>(dlsym(library, "SrvClose"));
  auto send_receive = reinterpret_cast<decltype(&SrvSendReceive)>(dlsym(library, "SrvSendReceive"));
  SrvHandle h = 0;
  const bool opened =
      open_port && close_port && send_receive && open_port(1, 115200, 8, 0, 0, 5000, &h) == 0;
  if (!ReadyAndWait()) return 1;
  if (!opened) {
    fprintf(stderr, "mirdaflux_bench: SrvOpen failed\n");
    Figures failed;
    failed.failures = 1;
    return Report(failed);
  }
  uint8_t reply[kReplyData];
  const Figures f = TimedLoop(seconds, [&] {
    return send_receive(h, kHeader, kPrefix, kData, sizeof(kData), reply, kReplyData) == 0;
  });
  close_port(h);
  return Report(f);
}

// The same round trips written and read on the terminal with no library.
int RawClient(double seconds) {
  const int fd = open(getenv("KESTRILON_PORT1"), O_RDWR | O_NOCTTY);
  if (fd < 0 || !ReadyAndWait()) return 1;
  MakeRaw(fd);
  const std::vector<uint8_t> request = Request();
  std::vector<uint8_t> reply(Reply().size());
  const Figures f = TimedLoop(seconds, [&] {
    return WriteAll(fd, request.data(), request.size()) &&
           ReadExactly(fd, reply.data(), reply.size());
  });
  close(fd);
  return Report(f);
}

void Usage(FILE* to) {
  fprintf(to,
          "usage: mirdaflux_bench [--seconds S]\n"
          "Round trips per second on a pseudo-terminal device that answers at once:\n"
          "the raw line, SrvSendReceive from one process, and from 2, 4 and 8\n"
          "processes sharing the port. Each figure runs for S seconds (default 2).\n");
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  double seconds = 2;
  for (int i = 1; i < argc; ++i) {
    if (!strcmp(argv[i], "--client") && i + 1 < argc) return Client(atof(argv[i + 1]));
    if (!strcmp(argv[i], "--raw-client") && i + 1 < argc) return RawClient(atof(argv[i + 1]));
    if (!strcmp(argv[i], "--seconds") && i + 1 < argc) {
      seconds = atof(argv[++i]);
    } else if (!strcmp(argv[i], "--help") || !strcmp(argv[i], "-h")) {
      Usage(stdout);
      return 0;
    } else {
      Usage(stderr);
      return 2;
    }
  }
  if (seconds <= 0) {
    Usage(stderr);
    return 2;
  }

  int master = -1, slave = -1;
  char name[128];
  if (openpty(&master, &slave, name, nullptr, nullptr) != 0) {
    perror("mirdaflux_bench: openpty");
    return 1;
  }
  MakeRaw(master);
  MakeRaw(slave);
  setenv("KESTRILON_PORT1", name, 1);
  const std::string ns = "bench" + std::to_string(getpid());
  setenv("MIRDAFLUX_NAMESPACE", ns.c_str(), 1);
  Device device(master);

  // Every figure comes from child processes, the raw one too, so that all
  // run alike against the device thread here.
  const std::vector<Figures> raws = SharedRun(argv[0], "--raw-client", 1, seconds);
  if (raws.empty() || raws[0].seconds <= 0) {
    fprintf(stderr, "mirdaflux_bench: the raw run failed\n");
    return 1;
  }
  const Figures& raw = raws[0];
  const double raw_rate = raw.round_trips / raw.seconds;
  printf("%-28s %10s %8s %14s %9s\n", "run", "trips/s", "vs raw", "longest call", "failures");
  printf("%-28s %10.0f %8.3f %11.1f us %9ld\n", "(a) raw terminal", raw_rate, 1.0,
         raw.longest_call * 1e6, raw.failures);

  const std::vector<Figures> one = SharedRun(argv[0], "--client", 1, seconds);
  if (!one.empty()) {
    const double rate = one[0].round_trips / one[0].seconds;
    printf("%-28s %10.0f %8.3f %11.1f us %9ld\n", "(b) SrvSendReceive, 1 proc", rate,
           rate / raw_rate, one[0].longest_call * 1e6, one[0].failures);
  }
  int status = 0;
  for (int n : {2, 4, 8}) {
    const std::vector<Figures> all = SharedRun(argv[0], "--client", n, seconds);
    double total = 0, longest = 0, least = 1e18, most = 0;
    long failures = 0;
    for (const Figures& f : all) {
      const double rate = f.seconds > 0 ? f.round_trips / f.seconds : 0;
      total += rate;
      least = std::min(least, rate);
      most = std::max(most, rate);
      longest = std::max(longest, f.longest_call);
      failures += f.failures;
    }
    char label[64];
    snprintf(label, sizeof(label), "(c) SrvSendReceive, %d procs", n);
    printf("%-28s %10.0f %8.3f %11.1f us %9ld   share min/max %.2f\n", label, total,
           total / raw_rate, longest * 1e6, failures, most > 0 ? least / most : 0);
    if (failures) status = 1;
  }
  close(slave);
  close(master);
  const std::string prefix = "/dev/shm/u" + std::to_string(geteuid()) + "." + ns + ".";
  for (const char* object : {"SharedMomoryForMirdaflux", "SharedSectionForMirdaflux"}) {
    unlink((prefix + object).c_str());
  }
  return status;
}
