// mirdaflux: a command-line client over the library's exported functions, to
// poke a device on a shared port and to see who holds the ports. This file
// is the command table; each command is a unit of its own (commands.h).
#include <stdio.h>
#include <unistd.h>

#include <string>

#include "commands.h"
#include "diagnosis.h"
#include "mirdaflux.h"
#include "open_port.h"
#include "options.h"
#include "output.h"
#include "process.h"
#include "reply_reason.h"

namespace mirdaflux {
namespace {

// Picks a command by name from one table, which also supplies the help texts and the options each
// command accepts. main answers the help and version requests itself, then parses the arguments
// with the matching row's option bits, checks the device name where port options apply, and runs
// the row's function. The function's result becomes the exit status unless the output could not be
// written.
struct Command {
  const char* name;
  // Shown in the help only. The commands check their own arguments, as RunLock does through
  // Positional, so the two must be changed together.
  const char* arguments;
  const char* summary;
  // The same bits go to ParseArgs and OptionHelp, so what a command accepts and what its help
  // lists come from one value.
  unsigned options;
  int (*run)(const char* name, const Args& args);
  const char* details;
};

// The rows appear in the main help in this order, and the lookup runs the first name that matches,
// so names must be unique. Defaults quoted in the details, such as the 10 seconds of lock, repeat
// values set in the command's own code and have to follow them.
const Command kCommands[] = {
    {"tx", "HEADER PREFIX [DATA]", "one transaction: a request and its checked reply",
     kPortOptions | kHexOption | kStationOption | kReplyLengthOption | kRepeatOptions |
         kOutputOptions,
     RunTransaction,
     "Sends a request frame with the 2-byte HEADER and PREFIX fields and DATA\n"
     "(with -s, a station byte too) and checks the reply, which must carry\n"
     "exactly the -n data bytes. Shows the result and the reply data. With -c,\n"
     "--json or -q it polls: a line per transaction and a summary at the end\n"
     "or on Ctrl-C (count, failures by result, latency min/median/p99/max).\n"
     "Example: mirdaflux tx -p 2 01 80 1234 -n 4 -c 100 -i 200\n"},
    {"burst", "HEADER PREFIX [DATA]", "a burst request and K blocks, under the port lock",
     kPortOptions | kHexOption | kBurstOptions, RunBurst,
     "Takes the port lock, sends the request frame, reads K blocks of a lead\n"
     "byte and M data bytes, sends EOT and gives the lock back.\n"
     "Example: mirdaflux burst 07 00 -k 5 -l 16\n"},
    {"send", "DATA", "raw bytes onto the line", kPortOptions | kHexOption | kLockOption, RunSend,
     "Sends DATA as it is, with no frame around it.\n"},
    {"receive", "COUNT", "raw bytes from the line", kPortOptions | kLockOption, RunReceive,
     "Waits up to the timeout for COUNT bytes and shows those that came; exits 1\n"
     "when fewer came.\n"},
    {"lock", "[SECONDS]", "hold the port lock for a while", kPortOptions, RunLock,
     "Takes the port lock and holds it for SECONDS (default 10; 0 until\n"
     "Ctrl-C), to see what other programs do meanwhile: transactions of\n"
     "programs that have the port open give up after their timeout, and\n"
     "programs that open or close the port wait until it is released.\n"
     "--wait bounds the wait for the lock, not the hold.\n"},
    {"status", "", "which ports are in use, and by which processes",
     kAllOption | kWatchOption | kRepeatOptions | kViewJsonOption, RunStatus,
     "Shows for each port in use the device or network address it is open on,\n"
     "the count of processes that have it open, the registered handle slots\n"
     "(process id, handle, whether the process still runs, its command line),\n"
     "the port lock, its waiters and the port's counters. Reads the state of\n"
     "the namespace that MIRDAFLUX_NAMESPACE selects. With --watch the view is\n"
     "redrawn every -i MS until Ctrl-C, or -c times; --json gives it as one\n"
     "JSON document (one a line with --watch).\n"},
};

void MainHelp(FILE* out) {
  fprintf(out,
          "Usage: mirdaflux COMMAND [OPTIONS] [ARGUMENTS]\n"
          "Talks to a device on a serial port shared through the Mirdaflux library.\n\n"
          "Commands:\n");
  for (const Command& c : kCommands) {
    // Joined first so that the padding covers name and arguments together: "burst HEADER PREFIX
    // [DATA]" has 26 characters and gets two spaces more. A longer call would not be cut but would
    // push its summary to the right.
    const std::string call = std::string(c.name) + " " + c.arguments;
    fprintf(out, "  %-28s %s\n", call.c_str(), c.summary);
  }
  fprintf(out,
          "\nRun 'mirdaflux COMMAND --help' for a command's options, 'man mirdaflux'\n"
          "for the whole. Port N is the device -d names, else KESTRILON_PORT<N>.\n"
          "-t MS bounds every wait for the port lock, opening and closing the port\n"
          "included, and every send and receive; --wait MS bounds the whole command.\n"
          "Exit status: 0 on success, 1 when the library or the device reports a\n"
          "failure, 2 for a wrong command line (a malformed address included).\n");
}

void CommandHelp(const Command& c) {
  // The separate "%s" for the space keeps a command without arguments, such as status, from ending
  // its usage line in a blank.
  printf("Usage: mirdaflux %s [OPTIONS]%s%s\n%s\n", c.name, c.arguments[0] != '\0' ? " " : "",
         c.arguments, c.summary);
  printf("\n%s\nOptions:\n%s", c.details, OptionHelp(c.options).c_str());
}

}  // namespace
}  // namespace mirdaflux

int main(int argc, char** argv) {
  using namespace mirdaflux;
  HoldClosedStandardDescriptors();
  StartReasonTrace();
  if (argc < 2) {
    // Help that was not asked for goes to stderr with the usage status, so it does not mix with
    // output a script reads from stdout.
    MainHelp(stderr);
    return kExitUsage;
  }
  const std::string name = argv[1];
  if (name == "-h" || name == "--help" || name == "help") {
    MainHelp(stdout);
    return OutputWritten() ? kExitOk : kExitFailed;
  }
  if (name == "--version" || name == "-V") {
    printf("mirdaflux %s\n", MIRDAFLUX_VERSION_STRING);
    return OutputWritten() ? kExitOk : kExitFailed;
  }
  for (const Command& c : kCommands) {
    if (name != c.name) continue;
    Args args;
    // Dropping the program's name leaves the command's name in the place of argv[0]: for
    // "mirdaflux lock -p 2 5" ParseArgs gets 4 entries, starting at "lock".
    if (!ParseArgs(c.name, c.options, argc - 1, argv + 1, &args)) return kExitUsage;
    // Handled before the device name is checked, so a malformed address in the environment does
    // not keep --help from working.
    if (args.help) {
      CommandHelp(c);
      return OutputWritten() ? kExitOk : kExitFailed;
    }
    if ((c.options & kPortOptions) != 0 && !DeviceNameUsable(c.name, args.port)) return kExitUsage;
    // The command's OpenPort is destroyed before this returns, so close_left_running has its final
    // value by the test below.
    int status = c.run(c.name, args);
    // Overrides any status the command gave, since a result that never reached its reader must not
    // count as success.
    if (!OutputWritten()) status = kExitFailed;
    // Not through exit: a close still runs (see OpenPort), and the library
    // must not be unloaded under it.
    if (close_left_running) _exit(status);
    return status;
  }
  // Reached only when no row matched, as a matching row returns or exits from inside the loop.
  fprintf(stderr, "mirdaflux: unknown command '%s'\nTry 'mirdaflux --help'.\n", name.c_str());
  return kExitUsage;
}
