// mirdaflux-sim: a simulated device on a pseudo-terminal (or on a terminal
// given by name) that answers by a profile and traces the line.
#include <errno.h>
#include <getopt.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bytes_text.h"
#include "mirdaflux.h"
#include "process.h"
#include "sim/device.h"
#include "sim/listener.h"
#include "sim/profile.h"
#include "sim/reply.h"

namespace mirdaflux {
namespace {

// Parses the command line, builds one profile from a file and the options, and runs one simulated
// device on a pseudo-terminal or a named terminal. Options flow from ParseOptions through
// BuildProfile into Run, which wraps the profile's responder in a CountWatch. Trace entries come
// back through an observer on the device thread, while the main thread waits for a signal. When
// the requested count is reached, the watch ends the run with a signal of its own, so every ending
// takes the same path out. The exit status tells success, failure and misuse apart.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// Sent to ourselves when the request count is reached; waited for with the
// ending signals.
constexpr int kCountReachedSignal = SIGUSR1;

// The options named here are also spelled out in ParseOptions, in the long option table and in the
// short option string; a change to one needs the others.
const char kUsage[] =
    "Usage: mirdaflux-sim [OPTIONS] [DEVICE]\n"
    "A simulated device for the Mirdaflux wire protocol. Without DEVICE it\n"
    "creates a pseudo-terminal pair and prints, as its first line, the path\n"
    "that clients open (KESTRILON_PORT1=<that path>); with DEVICE it serves\n"
    "that terminal. It then prints a trace of the line, one line per frame,\n"
    "and a summary when it ends: on Ctrl-C, or after --count requests.\n"
    "\n"
    "By default every request with a good checksum is answered with status A\n"
    "and the request's data (and its station, when it has one).\n"
    "\n"
    "Options:\n"
    "  -f, --profile FILE     answer by the profile in FILE (format below)\n"
    "  -r, --rule 'RULE'      a profile rule: 'HEADER PREFIX OPTION...', after\n"
    "                         the profile's own rules; may be repeated\n"
    "      --default 'OPTS'   how requests no rule matches are answered\n"
    "      --station MODE     auto, none or yes: whether requests carry a\n"
    "                         station byte (default auto: guessed per frame)\n"
    "  -c, --count N          end after the answer to the Nth request\n"
    "  -b, --baud N           line speed of DEVICE (default: left as it is)\n"
    "      --listen HOST:PORT serve the line over TCP, as a serial device server\n"
    "                         does, one client at a time (port 0: any free\n"
    "                         one); the first line printed is then the address\n"
    "                         clients open (tcp://HOST:PORT)\n"
    "      --rfc2217          with --listen: Telnet with the Com Port Control\n"
    "                         Option (rfc2217://HOST:PORT), not raw bytes\n"
    "  -o, --trace FILE       write the trace to FILE instead of stdout\n"
    "  -q, --quiet            no trace; the summary only (and, on a terminal,\n"
    "                         a line of counts every second)\n"
    "      --strict           exit 1 when a frame was malformed, interleaved or\n"
    "                         had a bad checksum\n"
    "  -h, --help             show this help and exit\n"
    "  -V, --version          show the version and exit\n"
    "\n"
    "Deprecated: -p FILE for -f, -d 'OPTS' for --default, -l HOST:PORT for\n"
    "--listen. They still work in this release, with a warning; in mirdaflux\n"
    "-p is the port, -d the device and -l a burst's block length.\n"
    "\n"
    "The profile format (rules, answers, faults) is described in\n"
    "mirdaflux-sim(1): run 'man mirdaflux-sim'.\n"
    "\n"
    "Example: mirdaflux-sim -r '01 * error=B@first:2' -r '07 * burst=4,16' \\\n"
    "           --default 'badsum@every:5'\n";

// An empty string or a zero means the option was not given: count 0 runs without limit, baud 0
// leaves the speed alone, an empty device asks for a pseudo-terminal. Only fallback needs a flag
// beside it, because an empty --default is still a directive to be parsed.
struct Options {
  std::string profile_file;
  std::vector<std::string> rules;
  std::string fallback;
  bool has_fallback = false;
  std::string station;
  uint64_t count = 0;
  int baud = 0;
  std::string trace_file;
  bool quiet = false;
  bool strict = false;
  std::string device;
  std::string listen;
  bool rfc2217 = false;
};

// Returns the exit status so that a caller can print the message and leave in one return
// statement.
int UsageError(const std::string& message) {
  fprintf(stderr, "mirdaflux-sim: %s\nTry 'mirdaflux-sim --help'.\n", message.c_str());
  return kExitUsage;
}

// A short option kept for one release under the letter it had before the
// tools' letters were made to agree.
void Deprecated(char letter, const char* instead) {
  // Goes to stderr, since the first line on stdout must be the path or address that clients open.
  fprintf(stderr, "mirdaflux-sim: -%c is deprecated and will be removed; use %s\n", letter,
          instead);
}

// Parses the command line; returns -1 to go on, else an exit status.
int ParseOptions(int argc, char** argv, Options* o) {
  // Long options without a letter of their own start at 256, above any character value, so they
  // cannot collide with a short option in the switch.
  enum { kStation = 256, kStrict, kRfc2217, kDefault, kListen };
  const option longopts[] = {
      {"profile", required_argument, nullptr, 'f'},
      {"rule", required_argument, nullptr, 'r'},
      {"default", required_argument, nullptr, kDefault},
      {"station", required_argument, nullptr, kStation},
      {"count", required_argument, nullptr, 'c'},
      {"baud", required_argument, nullptr, 'b'},
      {"trace", required_argument, nullptr, 'o'},
      {"quiet", no_argument, nullptr, 'q'},
      {"strict", no_argument, nullptr, kStrict},
      {"listen", required_argument, nullptr, kListen},
      {"rfc2217", no_argument, nullptr, kRfc2217},
      {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, 'V'},
      {nullptr, 0, nullptr, 0},
  };
  // Turns off getopt's own messages. Together with the leading colon in the option string, which
  // makes a missing value come back as ':' instead of '?', this lets the cases below word every
  // error.
  opterr = 0;
  long long v = 0;
  for (;;) {
    const int c = getopt_long(argc, argv, ":f:p:r:d:c:b:o:l:qhV", longopts, nullptr);
    if (c == -1) break;
    switch (c) {
      case 'p':
        Deprecated('p', "-f (--profile)");
        [[fallthrough]];
      case 'f':
        o->profile_file = optarg;
        break;
      case 'r':
        o->rules.push_back(optarg);
        break;
      case 'd':
        Deprecated('d', "--default");
        [[fallthrough]];
      case kDefault:
        o->fallback = optarg;
        o->has_fallback = true;
        break;
      case kStation:
        o->station = optarg;
        break;
      case 'c':
        // The lower bound is 1 because a stored 0 means no limit.
        if (!ParseNumber(optarg, 1, INT64_MAX, &v)) {
          return UsageError(std::string("the count must be a positive number, not '") + optarg +
                            "'");
        }
        o->count = static_cast<uint64_t>(v);
        break;
      case 'b':
        // Zero is refused because it stands for leaving the speed as it is; the upper bound keeps
        // the cast to int in range.
        if (!ParseNumber(optarg, 1, 4000000, &v)) {
          return UsageError(std::string("the baud rate must be a number, not '") + optarg + "'");
        }
        o->baud = static_cast<int>(v);
        break;
      case 'o':
        o->trace_file = optarg;
        break;
      case 'q':
        o->quiet = true;
        break;
      case kStrict:
        o->strict = true;
        break;
      case 'l':
        Deprecated('l', "--listen");
        [[fallthrough]];
      case kListen:
        o->listen = optarg;
        break;
      case kRfc2217:
        o->rfc2217 = true;
        break;
      case 'h':
        fputs(kUsage, stdout);
        return kExitOk;
      case 'V':
        printf("mirdaflux-sim %s\n", MIRDAFLUX_VERSION_STRING);
        return kExitOk;
      case ':':
        return UsageError(std::string("option '") + argv[optind - 1] + "' needs a value");
      default:
        // For an unknown short option getopt puts the letter in optopt. For an unknown long one
        // optopt is 0, and the text is taken from the argument just passed over.
        return UsageError(optopt != 0
                              ? std::string("unknown option '-") + static_cast<char>(optopt) + "'"
                              : std::string("unknown option '") + argv[optind - 1] + "'");
    }
  }
  // At most one argument may remain after the options; a second one is an error that names it.
  if (optind < argc) o->device = argv[optind++];
  if (optind < argc) return UsageError(std::string("unexpected argument '") + argv[optind] + "'");
  // Checks between options wait until all are read, so that their order on the command line does
  // not matter: --rfc2217 may stand before --listen.
  if (o->rfc2217 && o->listen.empty()) return UsageError("--rfc2217 needs --listen");
  if (!o->listen.empty() && !o->device.empty()) {
    return UsageError("--listen serves a pseudo-terminal of its own, not DEVICE");
  }
  // No exit status is negative, so main can tell "go on" from a finished run such as --help, which
  // returns 0.
  return -1;
}

// The profile of the file and the options, each part checked on its own so
// that an error names where it is.
bool BuildProfile(const Options& o, sim::Profile* profile, std::string* error) {
  std::string text;
  if (!o.profile_file.empty()) {
    std::ifstream in(o.profile_file);
    if (!in) {
      *error = o.profile_file + ": " + strerror(errno);
      return false;
    }
    std::stringstream content;
    content << in.rdbuf();
    sim::Profile check;
    if (!sim::ParseProfile(content.str(), &check, error)) {
      *error = o.profile_file + ": " + *error;
      return false;
    }
    // The added newline keeps the first option's directive off the file's last line when the file
    // does not end with one.
    text = content.str() + "\n";
  }
  std::vector<std::pair<std::string, std::string>> lines;  // directive, origin
  for (const std::string& rule : o.rules)
    lines.push_back({"rule " + rule, "--rule '" + rule + "'"});
  if (o.has_fallback) {
    lines.push_back({"default " + o.fallback, "--default '" + o.fallback + "'"});
  }
  // The mode word is not checked by ParseOptions; it becomes a directive here, and the profile
  // parser judges it like a line of the file.
  if (!o.station.empty()) lines.push_back({"station " + o.station, "--station " + o.station});
  for (const auto& [line, origin] : lines) {
    sim::Profile check;
    if (!sim::ParseProfile(line, &check, error)) {
      const size_t colon = error->find(": ");
      *error = origin + ": " + (colon == std::string::npos ? *error : error->substr(colon + 2));
      return false;
    }
    text += line + "\n";
  }
  return sim::ParseProfile(text, profile, error);
}

// Ends the run once the answer to the Nth request is out: after its reply,
// after the last block of a burst of a fixed count, at the EOT that ends an
// endless burst, or at once when it gets no answer. Both hooks run on the
// device thread.
class CountWatch {
 public:
  explicit CountWatch(uint64_t limit) : limit_(limit) {}

  // Returns a responder that asks the inner one and looks at its answer before passing it on
  // unchanged. It holds a bare pointer to this object, so the watch must outlive the device that
  // calls it.
  sim::Responder Wrap(sim::Responder inner) {
    return [this, inner](const sim::Request& request) {
      sim::Action action = inner(request);
      // With no limit the requests are not even counted. The equality holds for one request only,
      // so later requests do not change what is awaited. Requests with a bad checksum count too,
      // as the responder is called for them as well.
      if (limit_ != 0 && ++seen_ == limit_) {
        switch (action.kind) {
          case sim::Action::Kind::kSilence:
            // No output will follow that Observe could wait for, so the run has to end here.
            Done();
            break;
          case sim::Action::Kind::kSend:
            awaiting_ = Awaiting::kReply;
            break;
          case sim::Action::Kind::kBurst:
            // An empty burst would leave the block count at zero and never produce a block to
            // count down, so it is treated like silence.
            if (action.blocks.empty()) {
              Done();
            } else if (action.repeat_until_eot) {
              awaiting_ = Awaiting::kEot;
            } else {
              awaiting_ = Awaiting::kBlocks;
              blocks_left_ = action.blocks.size();
            }
            break;
        }
      }
      return action;
    };
  }

  // Sees each trace entry after the responder has set what to wait for. A sent entry is traced
  // when its output begins, so Done here means the last answer has started, not that it is fully
  // written; Run waits for the rest.
  void Observe(const sim::TraceEntry& entry) {
    if (entry.direction == sim::TraceEntry::Direction::kReceived) {
      // An EOT also ends the wait for a burst of fixed length, because it drops the blocks not yet
      // begun: if a client stops a burst of 4 after 2 blocks, the count would stay at 2 for good.
      if (entry.event.kind == sim::EventKind::kEot &&
          (awaiting_ == Awaiting::kBlocks || awaiting_ == Awaiting::kEot)) {
        Done();
      }
      return;
    }
    if (awaiting_ == Awaiting::kReply && entry.sent == sim::TraceEntry::Sent::kReply) Done();
    // The decrement stands last so that it runs only for a burst block while blocks are awaited.
    // For a burst of 3 the count goes 2, 1, 0, and the third block ends the run.
    if (awaiting_ == Awaiting::kBlocks && entry.sent == sim::TraceEntry::Sent::kBurstBlock &&
        --blocks_left_ == 0) {
      Done();
    }
  }

 private:
  // Moves from kNothing to one of the three waits, or straight to kDone, and never leaves kDone.
  enum class Awaiting { kNothing, kReply, kBlocks, kEot, kDone };

  void Done() {
    // Makes sure the signal is sent once, however many entries follow.
    if (awaiting_ == Awaiting::kDone) return;
    awaiting_ = Awaiting::kDone;
    // Sent to the process, not with raise: raise would address the device thread, where the signal
    // is blocked, and the main thread's sigwait would not see it.
    kill(getpid(), kCountReachedSignal);
  }

  const uint64_t limit_;
  uint64_t seen_ = 0;
  Awaiting awaiting_ = Awaiting::kNothing;
  size_t blocks_left_ = 0;
};

// A reply split into its fields; the engine's own line for anything too
// short to be one.
std::string FormatReply(const sim::TraceEntry& entry, bool with_station,
                        sim::Clock::time_point origin) {
  const std::vector<uint8_t>& b = entry.bytes;
  const size_t station = with_station ? 1 : 0;
  // The smallest reply is first byte, status, closing byte and two checksum characters, plus the
  // station if there is one. This bound also keeps the subtraction for the data length below from
  // wrapping around.
  if (b.size() < 5 + station) return sim::FormatTraceEntry(entry, origin);
  char stamp[32];
  snprintf(stamp, sizeof stamp, "%+.3f ",
           std::chrono::duration<double>(entry.time - origin).count());
  std::string line = std::string(stamp) + "-> reply";
  char byte[8];
  // The first and the closing byte are shown only when they differ from STX and ETX, as a profile
  // rule can make them do.
  if (b[0] != kStx) {
    snprintf(byte, sizeof byte, "x%02X", b[0]);
    line += std::string(" first=") + byte;
  }
  if (with_station) line += " st=" + QuotedText(&b[1], 1);
  line += " status=" + QuotedText(&b[1 + station], 1);
  // The closing byte is third from the end. A station reply with 3 data bytes has 9 bytes:
  // data_end is 6, the data starts at offset 3, and its length is 6 - 2 - 1 = 3.
  const size_t data_end = b.size() - 3;
  line += " data=" + QuotedText(b.data() + 2 + station, data_end - 2 - station);
  if (b[data_end] != kEtx) {
    snprintf(byte, sizeof byte, "x%02X", b[data_end]);
    line += std::string(" close=") + byte;
  }
  line += " sum=" + QuotedText(b.data() + b.size() - 2, 2);
  line += sim::FrameChecksumOk(b) ? " good" : " bad";
  return line;
}

// Turns trace entries into lines: requests and malformed input as the
// engine writes them, EOTs numbered, replies split into fields.
class TracePrinter {
 public:
  TracePrinter(FILE* out, sim::Clock::time_point origin, bool colour)
      : out_(out), origin_(origin), colour_(colour) {}

  // Runs on the device thread for each entry. A reply does not say whether it carries a station
  // byte, so it is split the way the last printed request was read; requests must therefore pass
  // through here in order, even when nothing is printed.
  void Print(const sim::TraceEntry& entry) {
    std::string line;
    if (entry.direction == sim::TraceEntry::Direction::kSent &&
        entry.sent == sim::TraceEntry::Sent::kReply) {
      line = FormatReply(entry, last_request_station_, origin_);
    } else {
      line = sim::FormatTraceEntry(entry, origin_);
      if (entry.direction == sim::TraceEntry::Direction::kReceived) {
        switch (entry.event.kind) {
          case sim::EventKind::kRequest:
            last_request_station_ = entry.event.request.has_station;
            break;
          case sim::EventKind::kEot:
            line += " #" + std::to_string(++eots_);
            break;
          case sim::EventKind::kMalformed:
          case sim::EventKind::kInterleaved:
            line += "  <<< " + std::string(sim::EventKindName(entry.event.kind));
            break;
        }
      }
    }
    if (out_ != nullptr) {
      // Red for what went wrong, cyan for what the device sent.
      const bool bad =
          line.find(" bad") != std::string::npos || line.find("<<<") != std::string::npos;
      // The order of the cases matters: without colour nothing is added, and trouble outranks
      // direction, so a reply with a spoiled checksum is red, not cyan.
      const char* on = !colour_                                               ? ""
                       : bad                                                  ? "\033[31m"
                       : entry.direction == sim::TraceEntry::Direction::kSent ? "\033[36m"
                                                                              : "";
      // The reset is written only after a colour was switched on, which keeps escape bytes out of
      // trace files and pipes.
      fprintf(out_, "%s%s%s\n", on, line.c_str(), on[0] != '\0' ? "\033[0m" : "");
      // Flushing every line lets a reader follow the trace live and makes a write error show up at
      // once; only the first errno is kept, as later ones may differ.
      if (fflush(out_) != 0 && write_error_ == 0) write_error_ = errno;
    }
  }

  // The error of the first trace line that could not be written, or 0.
  int write_error() const { return write_error_; }

 private:
  FILE* out_;
  sim::Clock::time_point origin_;
  bool colour_;
  bool last_request_station_ = false;
  uint64_t eots_ = 0;
  int write_error_ = 0;
};

// Closing a pseudo-terminal's master drops what its slave has not read, so
// after the last answer of a counted run the device stays until the client
// has read it: until the slave's input queue (seen through the keeper) is
// empty at two checks a few milliseconds apart, since written bytes reach
// the queue a moment after the write. At most a second.
void LetClientReadTheLastAnswer(int keeper) {
  // Without a descriptor on the slave side there is no queue to look into, so there is no wait.
  if (keeper < 0) return;
  constexpr auto kCheck = std::chrono::milliseconds(5);
  // The deadline is for a client that has stopped reading; the clock is steady, so setting the
  // system time does not stretch it.
  const sim::Clock::time_point until = sim::Clock::now() + std::chrono::seconds(1);
  int empty_checks = 0;
  while (empty_checks < 2 && sim::Clock::now() < until) {
    int pending = 0;
    if (ioctl(keeper, FIONREAD, &pending) != 0) return;
    // A non-empty reading starts the count over: pending counts of 0, 7, 0, 0 give 1, 0, 1, 2, and
    // the loop ends after the fourth.
    empty_checks = pending == 0 ? empty_checks + 1 : 0;
    std::this_thread::sleep_for(kCheck);
  }
}

// The casts are there because uint64_t is not the same type as unsigned long long on every
// platform, while %llu demands the latter. Output errors are left to main, which checks stdout at
// the end.
void PrintSummary(const sim::Counters& c, double seconds) {
  printf("summary after %.3f s\n", seconds);
  printf("  requests     %8llu  (bad checksum %llu)\n", static_cast<unsigned long long>(c.requests),
         static_cast<unsigned long long>(c.bad_checksums));
  printf("  replies      %8llu\n", static_cast<unsigned long long>(c.replies));
  printf("  burst blocks %8llu\n", static_cast<unsigned long long>(c.burst_blocks));
  printf("  EOT          %8llu\n", static_cast<unsigned long long>(c.eots));
  printf("  malformed    %8llu\n", static_cast<unsigned long long>(c.malformed));
  printf("  interleaved  %8llu\n", static_cast<unsigned long long>(c.interleaved));
  printf("  bytes in     %8llu\n", static_cast<unsigned long long>(c.bytes_in));
  printf("  bytes out    %8llu\n", static_cast<unsigned long long>(c.bytes_out));
  // Shown only when there were some, so the usual summary keeps its fixed set of lines.
  if (c.write_errors != 0) {
    printf("  write errors %8llu\n", static_cast<unsigned long long>(c.write_errors));
  }
  fflush(stdout);
}

// Sets up profile, trace, signals, device and listener in that order, waits for an ending signal,
// then shuts down and reports. A bad profile counts as misuse and is found before anything is
// opened or created.
int Run(const Options& o) {
  sim::Profile profile;
  std::string error;
  if (!BuildProfile(o, &profile, &error)) {
    fprintf(stderr, "mirdaflux-sim: %s\n", error.c_str());
    return kExitUsage;
  }

  // A null trace makes the printer write nothing. Quiet wins over --trace: the named file is then
  // neither created nor emptied.
  FILE* trace = o.quiet ? nullptr : stdout;
  if (!o.quiet && !o.trace_file.empty()) {
    trace = fopen(o.trace_file.c_str(), "w");
    if (trace == nullptr) {
      fprintf(stderr, "mirdaflux-sim: %s: %s\n", o.trace_file.c_str(), strerror(errno));
      return kExitFailed;
    }
  }

  // Blocked before the device thread starts, so that only sigwait below
  // takes them.
  sigset_t ending;
  sigemptyset(&ending);
  sigaddset(&ending, SIGINT);
  sigaddset(&ending, SIGTERM);
  sigaddset(&ending, SIGHUP);
  sigaddset(&ending, kCountReachedSignal);
  // A new thread inherits the signal mask of the one that starts it, so this must stay ahead of
  // both the device's and the listener's Start. A thread without the mask could take SIGINT and
  // end the process with no summary.
  pthread_sigmask(SIG_BLOCK, &ending, nullptr);

  sim::DeviceOptions device_options;
  device_options.station_mode = profile.station_mode;
  // The tool keeps no records beyond its counters: it may run for days.
  device_options.max_trace = 0;
  // The trace lines do not depend on these records; they reach the printer through the observer as
  // they happen.
  device_options.max_raw_bytes = 0;

  CountWatch watch(o.count);
  // Moves the profile away, so its station mode has to be read before this line.
  sim::Responder responder = watch.Wrap(sim::MakeProfileResponder(std::move(profile)));

  PtyPair pty;
  std::unique_ptr<sim::Device> device;
  std::string path = o.device;
  if (o.device.empty()) {
    if (!pty.Open(&error)) {
      fprintf(stderr, "mirdaflux-sim: cannot create a pseudo-terminal: %s\n", error.c_str());
      return kExitFailed;
    }
    path = pty.slave_path();
    // The device takes over the master and closes it in Stop; the pty object stays alive for its
    // keeper, which is needed after the last answer.
    device = std::make_unique<sim::Device>(pty.ReleaseMaster(), responder, device_options);
  } else {
    device = sim::Device::OpenTerminal(o.device, o.baud, responder, device_options, &error);
    if (device == nullptr) {
      fprintf(stderr, "mirdaflux-sim: %s\n", error.c_str());
      return kExitFailed;
    }
  }

  const sim::Clock::time_point origin = sim::Clock::now();
  const bool terminal = isatty(STDOUT_FILENO) == 1;
  const char* no_colour = getenv("NO_COLOR");
  TracePrinter printer(
      trace, origin, trace == stdout && terminal && (no_colour == nullptr || no_colour[0] == '\0'));
  // Outputs begun, as traced; the count that ends the run waits until
  // they are written in full.
  std::atomic<uint64_t> begun{0};
  // Set before Start so that no entry is missed. The order inside matters: the line is printed and
  // begun is raised before the watch may send its signal, so when the main thread wakes up, the
  // last answer is already included in begun.
  device->SetObserver([&watch, &printer, &begun](const sim::TraceEntry& entry) {
    printer.Print(entry);
    if (entry.direction == sim::TraceEntry::Direction::kSent) ++begun;
    watch.Observe(entry);
  });
  if (!device->Start(&error)) {
    fprintf(stderr, "mirdaflux-sim: %s\n", error.c_str());
    return kExitFailed;
  }
  sim::Listener listener;
  if (!o.listen.empty()) {
    // The listener opens the slave path as the device's client; from then on the address to print
    // is the listener's, not the slave's.
    if (!listener.Start(o.listen, o.rfc2217, path, &error)) {
      fprintf(stderr, "mirdaflux-sim: %s\n", error.c_str());
      return kExitFailed;
    }
    path = listener.Url();
  }
  // Flushed right away because stdout is buffered in full when it is a pipe, and a script waiting
  // for the path would otherwise hang.
  printf("%s\n", path.c_str());
  // Clients need this line; without it the run serves nobody (main names
  // the error).
  if (fflush(stdout) != 0 || ferror(stdout)) return kExitFailed;

  // Quiet on a terminal: one line a second, redrawn in place.
  const bool ticker = o.quiet && terminal;
  int signal_number = 0;
  for (;;) {
    if (!ticker) {
      // sigwait returns an error number instead of a signal when it fails; the loop then simply
      // waits again.
      if (sigwait(&ending, &signal_number) == 0) break;
      continue;
    }
    const timespec second = {1, 0};
    // Returns -1 when the second passes without a signal, which is the cue to redraw the line.
    signal_number = sigtimedwait(&ending, nullptr, &second);
    if (signal_number > 0) break;
    const sim::Counters c = device->counters();
    // The carriage return goes back to the start of the line and the escape clears what is left of
    // it, so a shorter text leaves no remains. The newline comes only after the loop.
    printf("\r%.0f s: requests %llu, replies %llu, faults %llu\033[K",
           std::chrono::duration<double>(sim::Clock::now() - origin).count(),
           static_cast<unsigned long long>(c.requests), static_cast<unsigned long long>(c.replies),
           static_cast<unsigned long long>(c.bad_checksums + c.malformed + c.interleaved +
                                           c.write_errors));
    fflush(stdout);
  }
  if (ticker) printf("\n");
  // Only a counted run waits for its output; Ctrl-C and the other signals go straight to Stop.
  if (signal_number == kCountReachedSignal) {
    device->WaitUntil(
        [&begun](const sim::Counters& c) {
          // Write errors are added so that a failed output does not hold up the end: with 3
          // outputs begun, 2 replies and 1 error are enough. The bound of a second covers the case
          // where the sum is never reached.
          return c.replies + c.burst_blocks + c.write_errors >= begun.load();
        },
        std::chrono::seconds(1));
    // Has to come before Stop, which closes the master.
    LetClientReadTheLastAnswer(pty.keeper());
  }
  // Stop settles pending input, which can still add trace entries and raise counters, so the
  // counters are read and the trace file is closed only after it. With the thread ended, the
  // printer's error can be read without a lock.
  device->Stop();
  const sim::Counters counters = device->counters();
  bool trace_lost = false;
  if (trace != nullptr && trace != stdout) {
    int error = printer.write_error();
    // fclose is called in any case and may report a late error of its own; an error met earlier
    // while printing takes precedence.
    if (fclose(trace) != 0 && error == 0) error = errno;
    trace_lost = error != 0;
    if (trace_lost) {
      fprintf(stderr, "mirdaflux-sim: cannot write the trace to %s: %s\n", o.trace_file.c_str(),
              strerror(error));
    }
  }
  PrintSummary(counters, std::chrono::duration<double>(sim::Clock::now() - origin).count());
  // The summary is printed even when the status will be a failure. Strict looks at what came in,
  // so write errors do not count towards it, though the ticker adds them to its faults.
  if (trace_lost ||
      (o.strict && counters.malformed + counters.interleaved + counters.bad_checksums != 0)) {
    return kExitFailed;
  }
  return kExitOk;
}

}  // namespace
}  // namespace mirdaflux

// The status of the run, or of ParseOptions when that already settled it, is returned unless
// stdout could not be written in full. Even --help ends with 1 when its output goes to a full
// disk.
int main(int argc, char** argv) {
  mirdaflux::HoldClosedStandardDescriptors();
  mirdaflux::Options options;
  const int status = mirdaflux::ParseOptions(argc, argv, &options);
  const int result = status >= 0 ? status : mirdaflux::Run(options);
  // A full disk or a closed pipe under the trace must not pass for success.
  if (fflush(stdout) != 0 || ferror(stdout)) {
    fprintf(stderr, "mirdaflux-sim: cannot write the output: %s\n", strerror(errno));
    return 1;
  }
  return result;
}
