// The ser2net fixture.
#include "ser2net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace mirdaflux {
namespace {

using Clock = std::chrono::steady_clock;

// Generous: a loaded machine may take a while to start a program.
constexpr std::chrono::seconds kStartBound{15};
// Stop waits this long after SIGTERM before it turns to SIGKILL.
constexpr std::chrono::milliseconds kStopBound{5000};
// How often a start is looked at; the wait itself ends on the event.
constexpr std::chrono::milliseconds kLookEvery{5};

}  // namespace

uint16_t FreeLoopbackPort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof in;
  uint16_t port = 0;
  // The port is still zero from the initialiser, so bind lets the kernel choose one, and
  // getsockname reads the choice back into the same struct.
  if (bind(fd, reinterpret_cast<sockaddr*>(&in), sizeof in) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&in), &size) == 0) {
    port = ntohs(in.sin_port);
  }
  close(fd);
  return port;
}

bool Listening(uint16_t port, const std::string& address) {
  in_addr a{};
  if (inet_pton(AF_INET, address.c_str(), &a) != 1) return false;
  std::ifstream tcp("/proc/net/tcp");
  char wanted[32];
  // The local address as the kernel prints it (the 32 bits in host order,
  // 127.0.0.1 as 0100007F), then the port; 0A is the listening state.
  snprintf(wanted, sizeof wanted, "%08X:%04X", static_cast<unsigned>(a.s_addr), port);
  std::string line;
  while (std::getline(tcp, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    if (local == wanted && state == "0A") return true;
  }
  return false;
}

std::string Ser2netPath() {
  for (const char* dir : {"/usr/sbin", "/usr/local/sbin", "/usr/bin", "/sbin"}) {
    const std::string path = std::string(dir) + "/ser2net";
    if (access(path.c_str(), X_OK) == 0) return path;
  }
  return "";
}

Ser2net::Ser2net() {
  // mkdtemp fills in the X's in place, so this must be a writable array. On failure dir_ stays
  // empty, which Start reports.
  char dir[] = "/tmp/mirdaflux-ser2net-XXXXXX";
  if (mkdtemp(dir) != nullptr) dir_ = dir;
}

Ser2net::~Ser2net() {
  // The server has to end before its files go, and rmdir succeeds only on an empty directory, so
  // the names below must cover what Launch and ser2net put there.
  Stop();
  if (dir_.empty()) return;
  for (const char* name : {"/ser2net.yaml", "/ser2net.pid", "/ser2net.log"}) {
    unlink((dir_ + name).c_str());
  }
  rmdir(dir_.c_str());
}

bool Ser2net::Start(const std::string& line, std::string* error) {
  if (dir_.empty()) {
    *error = "no temporary directory";
    return false;
  }
  if (Ser2netPath().empty()) {
    *error = "ser2net is not installed (Debian package ser2net)";
    return false;
  }
  // A nonzero raw port comes from an earlier Start; keeping it leaves the URLs already handed out
  // valid across a restart.
  const bool fresh = raw_port_ == 0;
  // A port picked free may be taken by another program before ser2net
  // binds it; new ones are picked then, unless a restart must keep them.
  for (int attempt = 0; attempt < (fresh ? 3 : 1); ++attempt) {
    if (fresh) {
      raw_port_ = FreeLoopbackPort();
      telnet_port_ = FreeLoopbackPort();
      // The first pick is released before the second is made, so the kernel may give the same
      // number twice; such a pair uses up one attempt.
      if (raw_port_ == 0 || telnet_port_ == 0 || raw_port_ == telnet_port_) continue;
    }
    if (Launch(line, error)) return true;
    // Ends a server that started but did not listen in time, so that it does not run on beside the
    // next attempt.
    Stop();
  }
  return false;
}

bool Ser2net::Launch(const std::string& line, std::string* error) {
  const std::string config = dir_ + "/ser2net.yaml";
  {
    // The inner block closes the stream, so the configuration is flushed to disk before ser2net is
    // started on it.
    std::ofstream out(config);
    for (const auto& [name, accepter, port] :
         {std::tuple<const char*, const char*, uint16_t>{"raw", "tcp", raw_port_},
          {"rfc", "telnet(rfc2217),tcp", telnet_port_}}) {
      out << "connection: &" << name << "\n"
          << "  accepter: " << accepter << "," << address_ << "," << port << "\n"
          << "  connector: serialdev," << line << ",9600n81,local\n"
          << "  options:\n"
          << (max_connections_ > 1
                  ? "    max-connections: " + std::to_string(max_connections_) + "\n"
                  : std::string("    kickolduser: true\n"))
          << "    chardelay: false\n\n";
    }
    if (!out) {
      *error = config + ": not written";
      return false;
    }
  }
  const std::string log = dir_ + "/ser2net.log";
  // Truncated at each launch, so that an error message quotes the output of this start alone.
  const int log_fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (log_fd < 0) {
    *error = log + ": not opened";
    return false;
  }
  ChildOptions options;
  options.output_fd = log_fd;
  // setpriv makes it end with the program that started it, should that be
  // killed.
  const bool started = server_.Start({"setpriv", "--pdeathsig", "TERM", Ser2netPath(), "-n", "-c",
                                      config, "-P", dir_ + "/ser2net.pid"},
                                     options);
  close(log_fd);
  if (!started) {
    *error = server_.error();
    return false;
  }
  const Clock::time_point until = Clock::now() + kStartBound;
  while (!(Listening(raw_port_, address_) && Listening(telnet_port_, address_))) {
    // A zero wait only polls. A server that has already ended will not listen any more, so its log
    // is returned at once instead of waiting out kStartBound.
    if (server_.Wait(std::chrono::milliseconds(0))) {
      std::ifstream in(log);
      std::stringstream text;
      text << in.rdbuf();
      *error = "ser2net ended at start: " + text.str();
      return false;
    }
    if (Clock::now() >= until) {
      *error = "ser2net did not listen in time";
      return false;
    }
    std::this_thread::sleep_for(kLookEvery);
  }
  return true;
}

void Ser2net::Stop() {
  // Without a running child there is nothing to do, so Stop may follow a failed launch or an
  // earlier Stop, as it does from the destructor.
  if (server_.pid() <= 0) return;
  server_.Signal(SIGTERM);
  if (!server_.Wait(kStopBound)) server_.Kill();
}

void Ser2net::Kill() {
  if (server_.pid() > 0) server_.Kill();
}

}  // namespace mirdaflux
