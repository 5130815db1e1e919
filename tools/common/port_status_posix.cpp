// The POSIX side of the status view: processes, their handles and device
// locks from /proc, and the devices and servers that a name reaches.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "port_status.h"
#include "posix/net.h"
#include "shared/device_identity.h"

namespace mirdaflux {
namespace {

// The process, other than this one, that holds a lock on the file of `st`
// (flock, POSIX or open-file-description lock); 0 when none is listed.
uint32_t LockHolder(const struct stat& st) {
  std::ifstream in("/proc/locks");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string word; words >> word;) w.push_back(word);
    // "1: FLOCK ADVISORY WRITE 1234 00:19:6 0 EOF"; blocked requests carry
    // "->" after the number.
    if (w.size() < 6 || w[1] == "->") continue;
    // Device numbers are listed in hex and the inode in decimal: "00:19:6" is major 0, minor 25,
    // inode 6. All three must match, since inode numbers repeat across file systems.
    unsigned major_number = 0, minor_number = 0;
    unsigned long long inode = 0;
    if (sscanf(w[5].c_str(), "%x:%x:%llu", &major_number, &minor_number, &inode) != 3) continue;
    if (major_number != major(st.st_dev) || minor_number != minor(st.st_dev) ||
        inode != st.st_ino) {
      continue;
    }
    const long pid = strtol(w[4].c_str(), nullptr, 10);
    // An entry without a positive pid names no process to report, and a lock of this process is
    // not what keeps it out; in both cases the search goes on.
    if (pid > 0 && static_cast<pid_t>(pid) != getpid()) return static_cast<uint32_t>(pid);
  }
  return 0;
}

// A holder may be missing from the list, or its lock may be gone by the time the list is read, so
// the text has a form without a pid.
std::string Busy(const struct stat& st) {
  const uint32_t holder = LockHolder(st);
  return holder != 0 ? "busy, held by " + ProcessText(holder) : "busy, held by another program";
}

// Why a serial device server could not be reached: the name, the
// connection, or (when a connection is taken) the server's answer.
std::string ServerProblem(const kestrilon::net::Address& address) {
  addrinfo* found = nullptr;
  const int rc = kestrilon::net::Resolve(address, kLookupBoundMs, &found);
  if (rc == kestrilon::net::kLookupTimedOut) {
    return std::string("cannot resolve ") + address.host + ": no answer within " +
           std::to_string(kLookupBoundMs / 1000) + " s";
  }
  if (rc != 0) return std::string("cannot resolve ") + address.host + ": " + gai_strerror(rc);
  // Stands if no address yields a socket. Otherwise each failed attempt replaces it, so the last
  // failure is the one reported, unless an address accepts the connection and ends the loop.
  std::string problem = "no address to connect to";
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    // Non-blocking, so that connect returns at once and the poll below sets the bound: up to one
    // second for each address.
    const int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) continue;
    int error = 0;
    if (connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      error = errno;
      pollfd p = {fd, POLLOUT, 0};
      socklen_t size = sizeof error;
      // The socket turns writable when the attempt ends, whether it succeeded or not. SO_ERROR
      // then tells which: 0 for a connection, else the reason, such as ECONNREFUSED. No event
      // within the second counts as ETIMEDOUT.
      if (error == EINPROGRESS) {
        error = poll(&p, 1, 1000) == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0
                    ? error
                    : ETIMEDOUT;
      }
    }
    close(fd);
    if (error == 0) {
      // Even a connection that succeeds yields a text, so the result is never empty. It makes
      // sense as an explanation only after opening the port at this address has failed.
      problem = address.telnet ? "the server took the connection but did not set the line (is it "
                                 "a Telnet server with the Com Port Control Option?)"
                               : "the server took the connection but the line did not open";
      break;
    }
    problem = std::string("cannot connect: ") + strerror(error);
  }
  freeaddrinfo(found);
  return problem;
}

// The server end of the TCP connection of socket `inode` in the network
// namespace of process `pid`, from the kernel's table of connections
// ("1.2.3.4:2217", "[::1]:2217"); "" when it is not listed.
std::string PeerOfSocket(uint32_t pid, unsigned long long inode) {
  for (const char* table : {"tcp", "tcp6"}) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/net/" + table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      // "sl local_address rem_address st tx_queue:rx_queue tr:when retrnsmt
      // uid timeout inode ..."; addresses as the kernel's 32-bit words in
      // hex, then the port in hex.
      std::istringstream words(line);
      std::vector<std::string> w;
      for (std::string word; words >> word;) w.push_back(word);
      if (w.size() < 10 || strtoull(w[9].c_str(), nullptr, 10) != inode) continue;
      const std::string& remote = w[2];
      const size_t colon = remote.find(':');
      if (colon == std::string::npos) return "";
      const std::string hex = remote.substr(0, colon);
      const unsigned long port = strtoul(remote.c_str() + colon + 1, nullptr, 16);
      uint32_t words32[4] = {};
      const size_t count = hex.size() / 8;
      if ((count != 1 && count != 4) || hex.size() % 8 != 0) return "";
      for (size_t i = 0; i < count; ++i) {
        words32[i] = static_cast<uint32_t>(strtoul(hex.substr(8 * i, 8).c_str(), nullptr, 16));
      }
      char text[INET6_ADDRSTRLEN] = {};
      if (inet_ntop(count == 1 ? AF_INET : AF_INET6, words32, text, sizeof text) == nullptr) {
        return "";
      }
      return count == 1 ? std::string(text) + ":" + std::to_string(port)
                        : "[" + std::string(text) + "]:" + std::to_string(port);
    }
  }
  return "";
}

}  // namespace

bool ProcessAlive(uint32_t pid) {
  // To kill, pid 0 means the whole process group of the caller, so the test below would succeed
  // for an empty slot.
  if (pid == 0) return false;
  // EPERM: it exists, under another user.
  return kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

std::string ProcessName(uint32_t pid) {
  // The kernel keeps at most 15 characters of a command name here. If the process has ended since
  // the caller looked, the open fails and the name stays empty.
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

CommandLine ProcessCommandLine(uint32_t pid) {
  CommandLine command;
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::string bytes(kCommandBytes + 1, '\0');
  in.read(&bytes[0], static_cast<std::streamsize>(bytes.size()));
  bytes.resize(static_cast<size_t>(in.gcount()));
  if (bytes.size() > kCommandBytes) {
    bytes.resize(kCommandBytes);
    command.cut = true;
  }
  // Each argument ends with a NUL; the last one of a cut line may not.
  size_t start = 0;
  while (start < bytes.size()) {
    size_t end = bytes.find('\0', start);
    if (end == std::string::npos) end = bytes.size();
    command.args.push_back(bytes.substr(start, end - start));
    start = end + 1;
  }
  return command;
}

// The kind of line a socket to `peer` (HOST:PORT) is, as the serial device
// library tells it: by the KESTRILON_PORT<N> of the process that names that
// server. Only the environment the process started with can be read, so a
// process that set its own (mirdaflux -d) shows the server without a kind.
std::string SchemeOfServer(uint32_t pid, const std::string& peer) {
  const std::string port = peer.substr(peer.rfind(':'));
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  std::string scheme;
  for (std::string entry; std::getline(in, entry, '\0');) {
    if (entry.rfind("KESTRILON_PORT", 0) != 0) continue;
    const size_t value = entry.find('=');
    if (value == std::string::npos || entry.size() < port.size() ||
        entry.compare(entry.size() - port.size(), port.size(), port) != 0) {
      continue;
    }
    const std::string address = entry.substr(value + 1);
    const std::string kind = address.rfind("rfc2217://", 0) == 0 ? "rfc2217://"
                             : address.rfind("tcp://", 0) == 0 || address.rfind("socket://", 0) == 0
                                 ? "tcp://"
                                 : "";
    if (kind.empty()) continue;
    if (!scheme.empty() && scheme != kind) return "";  // both kinds name that port
    scheme = kind;
  }
  return scheme;
}

std::string HandleDevice(uint32_t pid, uint32_t h) {
  if (h == 0 || h > INT_MAX) return "";
  const std::string fd = std::to_string(pid) + "/fd/" + std::to_string(h);
  char link[PATH_MAX + 1];
  const ssize_t n = readlink(("/proc/" + fd).c_str(), link, sizeof link - 1);
  if (n <= 0) return "";
  const std::string target(link, static_cast<size_t>(n));
  unsigned long long inode = 0;
  if (sscanf(target.c_str(), "socket:[%llu]", &inode) != 1) return target;
  const std::string peer = PeerOfSocket(pid, inode);
  if (peer.empty()) return "";
  return SchemeOfServer(pid, peer) + peer;
}

std::string MalformedAddress(const std::string& device) {
  kestrilon::net::Address address;
  return kestrilon::net::ParseAddress(device.c_str(), &address) == kestrilon::net::Parsed::kInvalid
             ? "not an address of the form tcp://HOST:PORT or rfc2217://HOST:PORT"
             : "";
}

std::string DeviceProblem(const std::string& path) {
  kestrilon::net::Address address;
  switch (kestrilon::net::ParseAddress(path.c_str(), &address)) {
    case kestrilon::net::Parsed::kInvalid:
      return MalformedAddress(path);
    case kestrilon::net::Parsed::kValid:
      return ServerProblem(address);
    case kestrilon::net::Parsed::kNotNetwork:
      break;
  }
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    return errno == ENOENT || errno == ENOTDIR ? "no such device" : strerror(errno);
  }
  const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == EACCES || errno == EPERM) return "access denied";
    if (errno == EBUSY) return Busy(st);
    return strerror(errno);
  }
  std::string problem;
  if (!isatty(fd)) {
    problem = "not a terminal";
  } else if (flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
    problem = Busy(st);
  }
  close(fd);  // and with it our lock, if we got it
  return problem;
}

Reaches HandleReaches(uint32_t h, const std::string& device) {
  struct stat have;
  if (fstat(static_cast<int>(h), &have) != 0) return Reaches::kNo;
  kestrilon::net::Address address;
  switch (kestrilon::net::ParseAddress(device.c_str(), &address)) {
    case kestrilon::net::Parsed::kInvalid:
      return Reaches::kNo;
    case kestrilon::net::Parsed::kValid: {
      sockaddr_storage peer;
      socklen_t size = sizeof peer;
      if (!S_ISSOCK(have.st_mode) ||
          getpeername(static_cast<int>(h), reinterpret_cast<sockaddr*>(&peer), &size) != 0) {
        return Reaches::kNo;
      }
      addrinfo* found = nullptr;
      if (kestrilon::net::Resolve(address, kLookupBoundMs, &found) != 0) return Reaches::kUnknown;
      bool same = false;
      for (const addrinfo* a = found; a != nullptr && !same; a = a->ai_next) {
        same = a->ai_addrlen == size && memcmp(a->ai_addr, &peer, size) == 0;
      }
      freeaddrinfo(found);
      return same ? Reaches::kYes : Reaches::kNo;
    }
    case kestrilon::net::Parsed::kNotNetwork:
      break;
  }
  struct stat want;
  if (stat(device.c_str(), &want) != 0) return Reaches::kNo;
  const platform::DeviceIdentity have_id = platform::IdentityOf(have);
  const platform::DeviceIdentity want_id = platform::IdentityOf(want);
  if (platform::SameDevice(have_id, want_id)) return Reaches::kYes;
  // /dev/tty and /dev/ptmx name no one device, and the library keeps no
  // copy of another process's handle to one: a handle to one is this
  // process's own open of what the name means here.
  const bool own_indirect = have_id.kind == platform::DeviceIdentity::kNone &&
                            want_id.kind == platform::DeviceIdentity::kNone &&
                            S_ISCHR(have.st_mode) && S_ISCHR(want.st_mode) &&
                            have.st_rdev == want.st_rdev;
  return own_indirect ? Reaches::kYes : Reaches::kNo;
}

}  // namespace mirdaflux
