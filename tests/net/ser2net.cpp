// The ser2net fixture.
#include "net/ser2net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace mirdaflux::test {
namespace {

using Clock = std::chrono::steady_clock;

// Generous: a loaded machine may take a while to start a program.
constexpr std::chrono::seconds kStartBound{15};
constexpr std::chrono::seconds kStopBound{5};
// How often a start is looked at; the wait itself ends on the event.
constexpr std::chrono::milliseconds kLookEvery{5};

bool Reap(pid_t pid, std::chrono::milliseconds bound) {
  const Clock::time_point until = Clock::now() + bound;
  for (;;) {
    int status;
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno != EINTR)) return true;
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(kLookEvery);
  }
}

}  // namespace

// The zeroed address leaves the port at 0, which makes bind choose a free one, and getsockname
// reads back the choice. Nothing holds the port after the close, so a caller must be ready to lose
// it.
uint16_t FreeLoopbackPort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof in;
  uint16_t port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&in), sizeof in) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&in), &size) == 0) {
    port = ntohs(in.sin_port);
  }
  close(fd);
  return port;
}

bool Listening(uint16_t port) {
  std::ifstream tcp("/proc/net/tcp");
  char wanted[32];
  // Local address 127.0.0.1 in the kernel's byte order, then the port; 0A
  // is the listening state.
  snprintf(wanted, sizeof wanted, "0100007F:%04X", port);
  std::string line;
  while (std::getline(tcp, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    // The table's heading line is split the same way, but its words match neither test.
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
  // The server has to end first, as it may still be using the files removed below.
  Stop();
  if (dir_.empty()) return;
  // rmdir removes only an empty directory, so a new file written by Launch must be added here.
  // Names that were never created do no harm.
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
  // Read once, before the loop: the first attempt sets raw_port_, yet the later attempts must
  // still pick new ports.
  const bool fresh = raw_port_ == 0;
  // A port picked free may be taken by another program before ser2net
  // binds it; new ones are picked then, unless a restart must keep them.
  for (int attempt = 0; attempt < (fresh ? 3 : 1); ++attempt) {
    if (fresh) {
      raw_port_ = FreeLoopbackPort();
      telnet_port_ = FreeLoopbackPort();
      // The first port is already released when the second is picked, so both can be the same.
      // Such a pick uses up an attempt.
      if (raw_port_ == 0 || telnet_port_ == 0 || raw_port_ == telnet_port_) continue;
    }
    if (Launch(line, error)) return true;
    // A launch that ran out of time leaves its process running, which must be gone before the next
    // attempt.
    Stop();
  }
  return false;
}

bool Ser2net::Launch(const std::string& line, std::string* error) {
  const std::string config = dir_ + "/ser2net.yaml";
  {
    std::ofstream out(config);
    for (const auto& [name, accepter, port] :
         {std::tuple<const char*, const char*, uint16_t>{"raw", "tcp", raw_port_},
          {"rfc", "telnet(rfc2217),tcp", telnet_port_}}) {
      out << "connection: &" << name << "\n"
          << "  accepter: " << accepter << ",127.0.0.1," << port << "\n"
          << "  connector: serialdev," << line << ",9600n81,local\n"
          << "  options:\n"
          << "    kickolduser: true\n"
          << "    chardelay: false\n\n";
    }
    if (!out) {
      *error = config + ": not written";
      return false;
    }
  }
  const std::string program = Ser2netPath();
  const std::string pid_file = dir_ + "/ser2net.pid";
  const std::string log = dir_ + "/ser2net.log";
  pid_ = fork();
  if (pid_ < 0) {
    *error = std::string("fork: ") + strerror(errno);
    return false;
  }
  if (pid_ == 0) {
    // Ends with the test, should the test itself be killed.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int in = open("/dev/null", O_RDONLY);
    if (out >= 0) {
      dup2(out, 1);
      dup2(out, 2);
    }
    if (in >= 0) dup2(in, 0);
    execl(program.c_str(), "ser2net", "-n", "-c", config.c_str(), "-P", pid_file.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  const Clock::time_point until = Clock::now() + kStartBound;
  while (!(Listening(raw_port_) && Listening(telnet_port_))) {
    int status;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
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
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  if (!Reap(pid_, kStopBound)) {
    kill(pid_, SIGKILL);
    Reap(pid_, kStopBound);
  }
  pid_ = -1;
}

}  // namespace mirdaflux::test
