// The command line of `mirdaflux`: one parser for every command, each command
// naming the options it takes.
#ifndef MIRDAFLUX_TOOLS_CLIENT_OPTIONS_H_
#define MIRDAFLUX_TOOLS_CLIENT_OPTIONS_H_

#include <stdint.h>

#include <string>
#include <vector>

#include "bytes_text.h"

namespace mirdaflux {

// Exit statuses of the client.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;  // the library or the device said no
inline constexpr int kExitUsage = 2;   // the command line was wrong

struct PortOptions {
  int32_t port = 1;
  int32_t baud = 9600;
  int32_t data_bits = 8;
  int32_t parity = 0;     // 0 none, 1 odd, 2 even
  int32_t stop_bits = 0;  // 0 one, 2 two
  uint32_t timeout_ms = 1000;
  std::string device;  // -d: the device of the port for this run
};

// Option groups a command may accept.
enum OptionSet : unsigned {
  kPortOptions = 1u << 0,
  kHexOption = 1u << 1,
  kStationOption = 1u << 2,
  kReplyLengthOption = 1u << 3,
  kBurstOptions = 1u << 4,
  kLockOption = 1u << 5,
  kAllOption = 1u << 6,
  kRepeatOptions = 1u << 7,  // -c, -i
  kOutputOptions = 1u << 8,  // --json, -q
  kWatchOption = 1u << 9,
  kViewJsonOption = 1u << 10,  // --json of status
};

struct Args {
  PortOptions port;
  bool hex = false;
  bool has_station = false;
  std::string station;
  uint32_t reply_length = 0;
  uint32_t blocks = 1;
  uint32_t block_length = 0;
  bool lock = false;
  bool all = false;
  bool help = false;
  bool has_count = false;
  uint32_t count = 1;  // 0: until Ctrl-C
  bool has_interval = false;
  uint32_t interval_ms = 1000;
  bool json = false;
  bool quiet = false;
  bool watch = false;
  uint32_t wait_ms = 0;  // 0: no bound
  std::vector<std::string> positional;
};

// Parses argv[1..] (argv[0] is the command's name). On a usage error prints
// it to stderr, naming `command`, and returns false.
bool ParseArgs(const char* command, unsigned accepted, int argc, char** argv, Args* args);

// The help text of the accepted options, for a command's --help.
std::string OptionHelp(unsigned accepted);

// A field given on the command line, as text or (with --hex) as hex digits,
// that must be `size` bytes long (0: any length). Prints an error naming
// `what` and returns false when it is not.
bool FieldBytes(const char* command, const char* what, const std::string& text, bool hex,
                size_t size, Bytes* out);

// Whether the command has from `min` to `max` arguments; says so when not.
bool Positional(const char* command, const Args& args, size_t min, size_t max);

// HEADER PREFIX [DATA] of a request.
bool RequestFields(const char* command, const Args& args, Bytes* header, Bytes* prefix,
                   Bytes* data);

}  // namespace mirdaflux

#endif  // MIRDAFLUX_TOOLS_CLIENT_OPTIONS_H_
