// Pseudo-terminals and raw terminal settings, for the simulator, the tests
// and the benchmark.
#ifndef MIRDAFLUX_TOOLS_COMMON_PTY_H_
#define MIRDAFLUX_TOOLS_COMMON_PTY_H_

#include <string>

namespace mirdaflux {

// A pseudo-terminal pair, both ends raw. The slave stays open here (the
// keeper) so that the master does not see a hang-up while no client has the
// slave open; the client opens slave_path() itself. Descriptors are
// close-on-exec, so child processes do not inherit them.
class PtyPair {
 public:
  PtyPair() = default;
  ~PtyPair();
  PtyPair(const PtyPair&) = delete;
  PtyPair& operator=(const PtyPair&) = delete;

  bool Open(std::string* error = nullptr);

  int master() const { return master_; }
  int keeper() const { return keeper_; }
  const std::string& slave_path() const { return slave_path_; }

  // Hands the master over (to a Device, say); -1 afterwards here.
  int ReleaseMaster();
  void CloseMaster();
  void CloseKeeper();

 private:
  int master_ = -1;
  int keeper_ = -1;
  std::string slave_path_;
};

// The termios speed code of `baud`; B0 for a rate without one here.
unsigned SpeedCode(int baud);

// Sets `fd` raw (cfmakeraw, CLOCAL | CREAD, VMIN 1, VTIME 0) at `baud` (0
// keeps the speed); false when the descriptor is not a terminal or refuses.
bool MakeRaw(int fd, int baud);

}  // namespace mirdaflux

#endif  // MIRDAFLUX_TOOLS_COMMON_PTY_H_
