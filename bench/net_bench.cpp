// Round trips per second through a serial device server: SrvSendReceive on
// a pseudo-terminal directly, and on the same kind of line served by
// ser2net, raw and with Telnet (RFC 2217). 16-byte requests and 12-byte
// replies, a device that answers at once; one client process per run. The
// bytes alone on the raw socket show what ser2net allows at all.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "bench_common.h"
#include "exchange/frame.h"
#include "mirdaflux.h"
#include "process.h"
#include "pty.h"
#include "ser2net.h"
#include "sim/device.h"
#include "sim/profile.h"

namespace {

using mirdaflux::bench::Median;
using mirdaflux::bench::Now;

const uint8_t kHeader[2] = {'0', '1'};
const uint8_t kPrefix[2] = {'8', '0'};
// Seven data bytes: a request of 7 + 9 bytes, an echoed reply of 7 + 5.
const uint8_t kData[] = {'1', '2', '3', '4', '5', '6', '7'};

struct Figures {
  long round_trips = 0;
  long failures = 0;
  double seconds = 0;
  double longest = 0;
};

// The client: loads the library itself, opens port 1 and loops.
int Client(double seconds, int out) {
  mirdaflux::bench::Library library;
  std::string error;
  Figures f;
  SrvHandle h = 0;
  if (!library.Load(&error)) {
    fprintf(stderr, "mirdaflux_net_bench: %s\n", error.c_str());
    f.failures = -1;
  } else if (library.open(1, 115200, 8, 0, 0, 2000, &h) != 0) {
    f.failures = -1;
  } else {
    uint8_t reply[sizeof kData];
    const double start = Now();
    double now = start;
    while (now - start < seconds) {
      const double t0 = now;
      const int32_t rc =
          library.send_receive(h, kHeader, kPrefix, kData, sizeof kData, reply, sizeof reply);
      if (rc != 0 || memcmp(reply, kData, sizeof kData) != 0) ++f.failures;
      ++f.round_trips;
      now = Now();
      f.longest = std::max(f.longest, now - t0);
    }
    f.seconds = now - start;
    library.close(h);
  }
  return write(out, &f, sizeof f) == sizeof f ? 0 : 1;
}

// The request SrvSendReceive sends.
std::vector<uint8_t> Request() {
  std::vector<uint8_t> f(mirdaflux::FrameLength(sizeof kData, mirdaflux::kRequestOverhead, false));
  mirdaflux::BuildRequestFrame(nullptr, kHeader, kPrefix, kData, sizeof kData, f.data());
  return f;
}

// The same round trips on a socket to the raw server, with no library:
// what the server's relay allows at all.
int SocketClient(double seconds, int out) {
  Figures f;
  f.failures = -1;
  const char* url = getenv("KESTRILON_PORT1");
  const char* colon = url != nullptr ? strrchr(url, ':') : nullptr;
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  in.sin_port = htons(colon != nullptr ? static_cast<uint16_t>(atoi(colon + 1)) : 0);
  const int on = 1;
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&in), sizeof in) == 0 &&
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0) {
    f.failures = 0;
    const std::vector<uint8_t> request = Request();
    uint8_t reply[sizeof kData + mirdaflux::kReplyOverhead];
    const double start = Now();
    double now = start;
    while (now - start < seconds) {
      const double t0 = now;
      bool ok = send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
                static_cast<ssize_t>(request.size());
      for (size_t got = 0; ok && got < sizeof reply;) {
        pollfd p = {fd, POLLIN, 0};
        const ssize_t n =
            poll(&p, 1, 2000) == 1 ? recv(fd, reply + got, sizeof reply - got, 0) : -1;
        ok = n > 0;
        got += ok ? static_cast<size_t>(n) : 0;
      }
      // The echo device's reply: STX, 'A', the data, ETX and the checksum.
      if (!ok || mirdaflux::CheckReply(reply, sizeof reply, sizeof reply, false) != 0 ||
          memcmp(reply + 2, kData, sizeof kData) != 0) {
        ++f.failures;
      }
      ++f.round_trips;
      now = Now();
      f.longest = std::max(f.longest, now - t0);
    }
    f.seconds = now - start;
  }
  if (fd >= 0) close(fd);
  return write(out, &f, sizeof f) == sizeof f ? 0 : 1;
}

Figures Run(const char* self, const char* mode, const std::string& port, double seconds) {
  Figures f;
  f.failures = -1;
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return f;
  mirdaflux::ChildOptions options;
  options.env = {"KESTRILON_PORT1=" + port};
  options.output_fd = STDERR_FILENO;
  options.pass_fds = {pipe_fds[1]};  // the client's report pipe, at 3
  mirdaflux::Child child;
  const bool started = child.Start({self, mode, std::to_string(seconds)}, options);
  close(pipe_fds[1]);
  if (started && read(pipe_fds[0], &f, sizeof f) != sizeof f) f.failures = -1;
  close(pipe_fds[0]);
  if (started && !child.Wait(std::chrono::seconds(30))) child.Kill();
  return f;
}

// An echo device on a pseudo-terminal; path() is the end clients open.
class Line {
 public:
  bool Start() {
    if (!pty_.Open()) return false;
    device_ = std::make_unique<mirdaflux::sim::Device>(pty_.ReleaseMaster(),
                                                       mirdaflux::sim::EchoResponder());
    return device_->Start();
  }
  const std::string& path() const { return pty_.slave_path(); }

 private:
  mirdaflux::PtyPair pty_;
  std::unique_ptr<mirdaflux::sim::Device> device_;
};

void Usage(FILE* to) {
  fprintf(to,
          "usage: mirdaflux_net_bench [--seconds S] [--runs N]\n"
          "Round trips per second of SrvSendReceive (16-byte request, 12-byte reply)\n"
          "on a pseudo-terminal directly, through ser2net raw, and through ser2net\n"
          "with RFC 2217; and, for what ser2net allows at all, the same bytes\n"
          "written and read on its raw socket with no library. Each of N rounds\n"
          "(default 5) runs each path for S seconds (default 1.5); medians are shown.\n"
          "Needs ser2net (Debian package).\n");
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  double seconds = 1.5;
  int runs = 5;
  for (int i = 1; i < argc; ++i) {
    if (!strcmp(argv[i], "--client") && i + 1 < argc) return Client(atof(argv[i + 1]), 3);
    if (!strcmp(argv[i], "--socket-client") && i + 1 < argc) {
      return SocketClient(atof(argv[i + 1]), 3);
    }
    if (!strcmp(argv[i], "--seconds") && i + 1 < argc) {
      seconds = atof(argv[++i]);
    } else if (!strcmp(argv[i], "--runs") && i + 1 < argc) {
      runs = atoi(argv[++i]);
    } else if (!strcmp(argv[i], "--help") || !strcmp(argv[i], "-h")) {
      Usage(stdout);
      return 0;
    } else {
      Usage(stderr);
      return 2;
    }
  }
  if (seconds <= 0 || runs <= 0) {
    Usage(stderr);
    return 2;
  }
  const std::string ns = "netbench" + std::to_string(getpid());
  setenv("MIRDAFLUX_NAMESPACE", ns.c_str(), 1);

  // Each server has a line of its own: ser2net releases a line a moment
  // after its client goes, and a second accepter on it would find it busy.
  Line direct, raw_line, telnet_line;
  mirdaflux::Ser2net raw_server, telnet_server;
  std::string error;
  if (!direct.Start() || !raw_line.Start() || !telnet_line.Start()) {
    fprintf(stderr, "mirdaflux_net_bench: no pseudo-terminal\n");
    return 1;
  }
  if (!raw_server.Start(raw_line.path(), &error) ||
      !telnet_server.Start(telnet_line.path(), &error)) {
    fprintf(stderr, "mirdaflux_net_bench: %s\n", error.c_str());
    return 1;
  }
  const struct {
    const char* label;
    const char* mode;
    std::string port;
  } paths[] = {{"pty directly", "--client", direct.path()},
               {"ser2net raw", "--client", raw_server.RawUrl()},
               {"ser2net rfc2217", "--client", telnet_server.TelnetUrl()},
               {"ser2net raw, bytes", "--socket-client", raw_server.RawUrl()}};
  constexpr size_t kPaths = sizeof paths / sizeof paths[0];
  std::vector<double> rates[kPaths], longest[kPaths];
  long failures = 0;
  for (int r = 0; r < runs; ++r) {
    for (size_t p = 0; p < kPaths; ++p) {
      const Figures f = Run(argv[0], paths[p].mode, paths[p].port, seconds);
      if (f.failures != 0 || f.seconds <= 0) {
        fprintf(stderr, "mirdaflux_net_bench: %s: %ld failed calls\n", paths[p].label, f.failures);
        ++failures;
        continue;
      }
      rates[p].push_back(f.round_trips / f.seconds);
      longest[p].push_back(f.longest);
    }
  }
  const double base = Median(rates[0]);
  printf("%-18s %10s %8s %12s %14s\n", "path", "trips/s", "vs pty", "per trip", "longest call");
  for (size_t p = 0; p < kPaths; ++p) {
    const double rate = Median(rates[p]);
    printf("%-18s %10.0f %8.3f %9.1f us %11.2f ms\n", paths[p].label, rate,
           base > 0 ? rate / base : 0, rate > 0 ? 1e6 / rate : 0, Median(longest[p]) * 1e3);
  }
  mirdaflux::bench::RemoveSharedObjects(ns);
  return failures == 0 ? 0 : 1;
}
