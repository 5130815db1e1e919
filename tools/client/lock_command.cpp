// lock: the port lock held for a while, to see what other programs do.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <chrono>

#include "commands.h"
#include "lock_watch.h"
#include "open_port.h"
#include "output.h"

namespace mirdaflux {

// Holds a port's lock until a time has passed or an ending signal comes, then gives it back. The
// ending signals are blocked before the port is opened: the port's watch looks for them during
// library calls, and the waits below take them during the hold. After SrvUnlock, the port is
// closed by the OpenPort destructor on return.
int RunLock(const char* command, const Args& args) {
  if (!Positional(command, args, 0, 1)) return kExitUsage;
  double seconds = 10;
  if (!args.positional.empty()) {
    char* end = nullptr;
    seconds = strtod(args.positional[0].c_str(), &end);
    // An empty argument leaves `end` on the terminator, so it needs its own test; "5s" is caught
    // by *end. The negated comparison also refuses "nan", which strtod accepts.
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
  // Shows the line while the lock is held, even when stdout is a pipe and so fully buffered.
  fflush(stdout);

  int signal_number = -1;
  if (seconds > 0) {
    using Clock = std::chrono::steady_clock;
    // A fixed end point lets an interrupted wait resume with the time left, not the whole span.
    const Clock::time_point until = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                       std::chrono::duration<double>(seconds));
    while (signal_number <= 0) {
      const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(until - Clock::now());
      if (left.count() <= 0) break;
      // With 2.5 s left this gives 2 s and 500000000 ns.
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

}  // namespace mirdaflux
