// Parsing of the client's options with getopt_long, so that the usual forms
// work: "-n4", "-n 4", "--reply-length=4", "--reply-length 4", "--".
#include "options.h"

#include <getopt.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "shared/layout.h"

namespace mirdaflux {
namespace {

// Codes start at 256, above the value of each short option letter, so one int from getopt_long
// tells "-p" from "--parity" and ParseArgs can see which options have no letter.
enum LongOnly { kDataBits = 256, kParity, kStopBits, kLock, kJson, kWatch, kWait };

// One row serves both the parser and the help text, so an option's spelling and its description
// stay together.
struct OptionInfo {
  // Bit mask of option groups. The row counts for a command when it shares at least one bit with
  // the command's accepted mask.
  unsigned set;
  option opt;
  const char* help;
};

const OptionInfo kOptions[] = {
    {kPortOptions,
     {"port", required_argument, nullptr, 'p'},
     "  -p, --port N          port 1 to 10 (default 1)\n"},
    {kPortOptions,
     {"baud", required_argument, nullptr, 'b'},
     "  -b, --baud N          " MIRDAFLUX_BAUD_RATES_TEXT " (default 9600)\n"},
    {kPortOptions,
     {"device", required_argument, nullptr, 'd'},
     "  -d, --device PATH     the device of the port for this run (else KESTRILON_PORT<N>)\n"},
    {kPortOptions,
     {"data-bits", required_argument, nullptr, kDataBits},
     "      --data-bits N     7 or 8 (default 8)\n"},
    {kPortOptions,
     {"parity", required_argument, nullptr, kParity},
     "      --parity P        none, odd or even (default none)\n"},
    {kPortOptions,
     {"stop-bits", required_argument, nullptr, kStopBits},
     "      --stop-bits N     1 or 2 (default 1)\n"},
    {kPortOptions,
     {"timeout", required_argument, nullptr, 't'},
     "  -t, --timeout MS      limit of every wait for the port lock (to open and close\n"
     "                        the port too), send and receive (default 1000)\n"},
    {kStationOption,
     {"station", required_argument, nullptr, 's'},
     "  -s, --station S       send with station byte S (one byte)\n"},
    {kReplyLengthOption,
     {"reply-length", required_argument, nullptr, 'n'},
     "  -n, --reply-length M  the reply carries exactly M data bytes (default 0)\n"},
    {kBurstOptions,
     {"blocks", required_argument, nullptr, 'k'},
     "  -k, --blocks K        read K blocks (default 1)\n"},
    {kBurstOptions,
     {"block-length", required_argument, nullptr, 'l'},
     "  -l, --block-length M  each block carries M data bytes after its lead byte\n"},
    {kRepeatOptions,
     {"count", required_argument, nullptr, 'c'},
     "  -c, --count N         repeat N times; 0 until Ctrl-C (default 1)\n"},
    {kRepeatOptions,
     {"interval", required_argument, nullptr, 'i'},
     "  -i, --interval MS     pause between repeats (default 1000)\n"},
    {kOutputOptions,
     {"json", no_argument, nullptr, kJson},
     "      --json            JSON Lines: an object per result and one for the summary\n"},
    {kViewJsonOption,
     {"json", no_argument, nullptr, kJson},
     "      --json            the view as one JSON document (with --watch, one a line)\n"},
    {kOutputOptions,
     {"quiet", no_argument, nullptr, 'q'},
     "  -q, --quiet           no line per result; the summary and errors only\n"},
    {kWatchOption,
     {"watch", no_argument, nullptr, kWatch},
     "      --watch           redraw every -i MS until Ctrl-C (or -c times)\n"},
    {kPortOptions,
     {"wait", required_argument, nullptr, kWait},
     "      --wait MS         give up (exit 1) when the command has not ended in MS;\n"
     "                        opening and closing then wait up to MS for a busy port\n"},
    {kHexOption,
     {"hex", no_argument, nullptr, 'x'},
     "  -x, --hex             fields and data are hex digits (\"30 35\"), not text\n"},
    {kLockOption,
     {"lock", no_argument, nullptr, kLock},
     "      --lock            hold the port lock around the transfer\n"},
    {kAllOption,
     {"all", no_argument, nullptr, 'a'},
     "  -a, --all             show every port, also those not in use\n"},
    {~0u, {"help", no_argument, nullptr, 'h'}, "  -h, --help            show this help and exit\n"},
};

// Puts the error message next to ParseNumber, so a case in ParseArgs only has to return false. The
// limits passed in are also the ones printed.
bool Number(const char* command, const char* what, const char* text, long long min, long long max,
            long long* out) {
  if (ParseNumber(text, min, max, out)) return true;
  fprintf(stderr, "mirdaflux %s: %s must be a number from %lld to %lld, not '%s'\n", command, what,
          min, max, text);
  return false;
}

}  // namespace

bool ParseArgs(const char* command, unsigned accepted, int argc, char** argv, Args* args) {
  std::vector<option> longopts;
  std::string shortopts = ":";  // ':' first: report a missing argument as ':'
  for (const OptionInfo& info : kOptions) {
    if ((info.set & accepted) == 0) continue;
    longopts.push_back(info.opt);
    if (info.opt.val < 256) {
      shortopts += static_cast<char>(info.opt.val);
      if (info.opt.has_arg == required_argument) shortopts += ':';
    }
  }
  longopts.push_back(option{nullptr, 0, nullptr, 0});

  optind = 0;  // 0 makes glibc start afresh
  opterr = 0;
  long long v = 0;
  for (;;) {
    const int c = getopt_long(argc, argv, shortopts.c_str(), longopts.data(), nullptr);
    if (c == -1) break;
    switch (c) {
      case 'p':
        if (!Number(command, "the port", optarg, 1, layout::kPortCount, &v)) return false;
        args->port.port = static_cast<int32_t>(v);
        break;
      case 'b':
        if (!ParseNumber(optarg, 0, INT32_MAX, &v) ||
            !layout::IsBaudRate(static_cast<int32_t>(v))) {
          fprintf(stderr,
                  "mirdaflux %s: the baud rate is " MIRDAFLUX_BAUD_RATES_TEXT ", not '%s'\n",
                  command, optarg);
          return false;
        }
        args->port.baud = static_cast<int32_t>(v);
        break;
      case 'd':
        if (optarg[0] == '\0') {
          fprintf(stderr, "mirdaflux %s: the device path is empty\n", command);
          return false;
        }
        args->port.device = optarg;
        break;
      case kDataBits:
        if (!Number(command, "the data bits", optarg, 7, 8, &v)) return false;
        args->port.data_bits = static_cast<int32_t>(v);
        break;
      case 'c':
        if (!Number(command, "the count", optarg, 0, UINT32_MAX, &v)) return false;
        args->has_count = true;
        args->count = static_cast<uint32_t>(v);
        break;
      case 'i':
        if (!Number(command, "the interval", optarg, 0, 86400000, &v)) return false;
        args->has_interval = true;
        args->interval_ms = static_cast<uint32_t>(v);
        break;
      case kJson:
        args->json = true;
        break;
      case 'q':
        args->quiet = true;
        break;
      case kWatch:
        args->watch = true;
        break;
      case kWait:
        if (!Number(command, "the wait", optarg, 1, UINT32_MAX, &v)) return false;
        args->wait_ms = static_cast<uint32_t>(v);
        break;
      case kParity:
        if (strcmp(optarg, "none") == 0) {
          args->port.parity = 0;
        } else if (strcmp(optarg, "odd") == 0) {
          args->port.parity = 1;
        } else if (strcmp(optarg, "even") == 0) {
          args->port.parity = 2;
        } else {
          fprintf(stderr, "mirdaflux %s: the parity is none, odd or even, not '%s'\n", command,
                  optarg);
          return false;
        }
        break;
      case kStopBits:
        if (strcmp(optarg, "1") == 0) {
          args->port.stop_bits = 0;
        } else if (strcmp(optarg, "2") == 0) {
          args->port.stop_bits = 2;
        } else {
          fprintf(stderr, "mirdaflux %s: the stop bits are 1 or 2, not '%s'\n", command, optarg);
          return false;
        }
        break;
      case 't':
        if (!Number(command, "the timeout", optarg, 0, UINT32_MAX, &v)) return false;
        args->port.timeout_ms = static_cast<uint32_t>(v);
        break;
      case 's':
        args->has_station = true;
        args->station = optarg;
        break;
      case 'n':
        if (!Number(command, "the reply length", optarg, 0, 1 << 20, &v)) return false;
        args->reply_length = static_cast<uint32_t>(v);
        break;
      case 'k':
        if (!Number(command, "the block count", optarg, 0, 1 << 20, &v)) return false;
        args->blocks = static_cast<uint32_t>(v);
        break;
      case 'l':
        if (!Number(command, "the block length", optarg, 0, 1 << 20, &v)) return false;
        args->block_length = static_cast<uint32_t>(v);
        break;
      case 'x':
        args->hex = true;
        break;
      case kLock:
        args->lock = true;
        break;
      case 'a':
        args->all = true;
        break;
      case 'h':
        args->help = true;
        break;
      case ':':
        fprintf(stderr, "mirdaflux %s: option '%s' needs a value\n", command, argv[optind - 1]);
        return false;
      default:
        if (optopt != 0) {
          fprintf(stderr, "mirdaflux %s: unknown option '-%c'\n", command, optopt);
        } else {
          fprintf(stderr, "mirdaflux %s: unknown option '%s'\n", command, argv[optind - 1]);
        }
        fprintf(stderr, "Try 'mirdaflux %s --help'.\n", command);
        return false;
    }
  }
  for (int i = optind; i < argc; ++i) args->positional.push_back(argv[i]);
  return true;
}

// Uses the same mask test as ParseArgs, so the help lists exactly the options that the command
// accepts.
std::string OptionHelp(unsigned accepted) {
  std::string text;
  for (const OptionInfo& info : kOptions) {
    if ((info.set & accepted) != 0) text += info.help;
  }
  return text;
}

// Turns a field's text into bytes. A size of 0 accepts any length. Under hex, "30 35" is two
// bytes; as text it is five, space included, and fails a size of 2.
bool FieldBytes(const char* command, const char* what, const std::string& text, bool hex,
                size_t size, Bytes* out) {
  // Built locally, so out is untouched when the function returns false.
  Bytes bytes;
  if (hex) {
    if (!ParseHex(text, &bytes)) {
      fprintf(stderr, "mirdaflux %s: the %s '%s' is not hex digits in pairs\n", command, what,
              text.c_str());
      return false;
    }
  } else {
    bytes.assign(text.begin(), text.end());
  }
  // Compares the length after decoding, not the number of characters typed.
  if (size != 0 && bytes.size() != size) {
    fprintf(stderr, "mirdaflux %s: the %s must be %zu byte%s, '%s' is %zu\n", command, what, size,
            size == 1 ? "" : "s", text.c_str(), bytes.size());
    return false;
  }
  *out = std::move(bytes);
  return true;
}

bool Positional(const char* command, const Args& args, size_t min, size_t max) {
  if (args.positional.size() >= min && args.positional.size() <= max) return true;
  fprintf(stderr, "mirdaflux %s: %s arguments\nTry 'mirdaflux %s --help'.\n", command,
          args.positional.size() < min ? "missing" : "too many", command);
  return false;
}

bool RequestFields(const char* command, const Args& args, Bytes* header, Bytes* prefix,
                   Bytes* data) {
  if (!Positional(command, args, 2, 3)) return false;
  if (!FieldBytes(command, "header", args.positional[0], args.hex, 2, header)) return false;
  if (!FieldBytes(command, "prefix", args.positional[1], args.hex, 2, prefix)) return false;
  data->clear();
  return args.positional.size() < 3 ||
         FieldBytes(command, "data", args.positional[2], args.hex, 0, data);
}

}  // namespace mirdaflux
