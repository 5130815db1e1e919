// The pseudo-terminal pair and raw mode.
#include "pty.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

namespace mirdaflux {
namespace {

// Reads errno when called, so on the failure paths it has to run before any close, which could
// overwrite the value.
std::string Errno(const char* what) { return std::string(what) + ": " + strerror(errno); }

}  // namespace

unsigned SpeedCode(int baud) {
  switch (baud) {
    case 1200:
      return B1200;
    case 2400:
      return B2400;
    case 4800:
      return B4800;
    case 9600:
      return B9600;
    case 19200:
      return B19200;
    case 38400:
      return B38400;
    case 57600:
      return B57600;
    case 115200:
      return B115200;
    case 230400:
      return B230400;
    default:
      // B0 doubles as the mark for an unsupported rate. MakeRaw refuses it before tcsetattr,
      // because setting B0 on a terminal asks for a hang-up.
      return B0;
  }
}

bool MakeRaw(int fd, int baud) {
  termios t;
  if (tcgetattr(fd, &t) != 0) return false;
  cfmakeraw(&t);
  t.c_cflag |= CLOCAL | CREAD;
  // A blocking read returns as soon as one byte is there, with no timer running.
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  if (baud != 0) {
    const speed_t code = SpeedCode(baud);
    if (code == B0 || cfsetispeed(&t, code) != 0 || cfsetospeed(&t, code) != 0) return false;
  }
  return tcsetattr(fd, TCSANOW, &t) == 0;
}

PtyPair::~PtyPair() {
  CloseMaster();
  CloseKeeper();
}

bool PtyPair::Open(std::string* error) {
  // An earlier pair is dropped first and the members are set only at the end, so after a failed
  // Open both descriptors are -1.
  CloseMaster();
  CloseKeeper();
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) {
    if (error != nullptr) *error = Errno("posix_openpt");
    return false;
  }
  char name[128];
  // The slave can be opened only after grantpt and unlockpt have succeeded on the master.
  if (grantpt(master) != 0 || unlockpt(master) != 0 || ptsname_r(master, name, sizeof name) != 0) {
    if (error != nullptr) *error = Errno("pty slave");
    close(master);
    return false;
  }
  const int keeper = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (keeper < 0) {
    if (error != nullptr) *error = Errno(name);
    close(master);
    return false;
  }
  // The line discipline sits on the slave; raw there means the device's
  // bytes reach the client unchanged and nothing is echoed back.
  if (!MakeRaw(keeper, 0) || !MakeRaw(master, 0)) {
    if (error != nullptr) *error = "pty: raw mode refused";
    close(keeper);
    close(master);
    return false;
  }
  master_ = master;
  keeper_ = keeper;
  slave_path_ = name;
  return true;
}

// The caller owns the descriptor from here on and must close it; the -1 left behind keeps the
// destructor from closing it too.
int PtyPair::ReleaseMaster() {
  const int fd = master_;
  master_ = -1;
  return fd;
}

void PtyPair::CloseMaster() {
  if (master_ >= 0) close(master_);
  master_ = -1;
}

void PtyPair::CloseKeeper() {
  if (keeper_ >= 0) close(keeper_);
  keeper_ = -1;
}

}  // namespace mirdaflux
