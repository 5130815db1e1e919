// status: the view of the shared state, once or redrawn until Ctrl-C.
#include <signal.h>
#include <stdio.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "commands.h"
#include "lock_watch.h"
#include "status_view.h"

namespace mirdaflux {

int RunStatus(const char* command, const Args& args) {
  if (!Positional(command, args, 0, 0)) return kExitUsage;
  if (!args.watch && (args.has_count || args.has_interval)) {
    fprintf(stderr, "mirdaflux %s: -c and -i go with --watch\nTry 'mirdaflux %s --help'.\n",
            command, command);
    return kExitUsage;
  }
  std::string text;
  if (!args.watch) {
    const bool read = StatusView(command, args, &text);
    fputs(text.c_str(), stdout);
    return read ? kExitOk : kExitFailed;
  }
  // Like top: the screen is redrawn on a terminal; elsewhere each view
  // follows the last after a blank line. JSON views follow each other a
  // line each.
  const bool terminal = isatty(STDOUT_FILENO) == 1;
  const sigset_t ending = BlockEndingSignals();
  const uint32_t count = args.has_count ? args.count : 0;
  for (uint32_t n = 1; count == 0 || n <= count; ++n) {
    const Clock::time_point start = Clock::now();
    if (!StatusView(command, args, &text)) {
      fputs(text.c_str(), stdout);
      return kExitFailed;
    }
    if (args.json) {
      fputs(text.c_str(), stdout);
    } else {
      const time_t now = time(nullptr);
      char stamp[64];
      strftime(stamp, sizeof stamp, "%H:%M:%S", localtime(&now));
      printf("%s%s  every %u ms, Ctrl-C ends\n%s", terminal ? "\033[H\033[2J" : (n > 1 ? "\n" : ""),
             stamp, args.interval_ms, text.c_str());
    }
    if (fflush(stdout) != 0 || ferror(stdout)) return kExitFailed;
    if (n == count) break;
    if (EndingSignalBefore(ending, start + std::chrono::milliseconds(args.interval_ms))) break;
  }
  return kExitOk;
}

}  // namespace mirdaflux
