// mirdaflux-sim run as a real process: the terminal it offers, its answers
// by options and profile, its trace and summary, and how it ends.
#include <errno.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "exchange/frame.h"
#include "mirdaflux.h"
#include "process.h"
#include "pty.h"
#include "sim/device.h"
#include "sim/frame_parser.h"
#include "sim/reply.h"

namespace mirdaflux::test {
namespace {

using ::testing::HasSubstr;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

Bytes Request(const std::string& header, const std::string& prefix, const std::string& data,
              int station = -1) {
  const uint8_t st = static_cast<uint8_t>(station);
  Bytes frame(FrameLength(static_cast<uint32_t>(data.size()), kRequestOverhead, station >= 0));
  BuildRequestFrame(station >= 0 ? &st : nullptr, reinterpret_cast<const uint8_t*>(header.data()),
                    reinterpret_cast<const uint8_t*>(prefix.data()),
                    reinterpret_cast<const uint8_t*>(data.data()),
                    static_cast<uint32_t>(data.size()), frame.data());
  return frame;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// The client end of a line: a terminal opened raw.
class Line {
 public:
  explicit Line(const std::string& path) {
    fd_ = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd_ >= 0 && !MakeRaw(fd_, 0)) {
      close(fd_);
      fd_ = -1;
    }
  }
  // Serves an end that is already open (a pty master); does not close it.
  static Line Borrow(int fd) {
    Line line;
    line.fd_ = fd;
    line.owned_ = false;
    return line;
  }
  Line(Line&& other) noexcept : fd_(other.fd_), owned_(other.owned_) { other.fd_ = -1; }
  ~Line() {
    if (fd_ >= 0 && owned_) close(fd_);
  }

  bool ok() const { return fd_ >= 0; }

  bool Write(const Bytes& bytes) {
    return write(fd_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  }

  // Exactly `n` bytes, or what came before the bound.
  Bytes Read(size_t n, std::chrono::milliseconds bound = kChildBound) {
    Bytes got;
    const Clock::time_point deadline = Clock::now() + bound;
    while (got.size() < n) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) break;
      pollfd p = {fd_, POLLIN, 0};
      const int r = poll(&p, 1, static_cast<int>(left));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      uint8_t buffer[256];
      const ssize_t k = read(fd_, buffer, std::min(sizeof buffer, n - got.size()));
      if (k <= 0) break;
      got.insert(got.end(), buffer, buffer + k);
    }
    return got;
  }

 private:
  Line() = default;
  int fd_ = -1;
  bool owned_ = true;
};

class SimTest : public ::testing::Test {
 protected:
  // Starts the simulator and takes the terminal path from its first line.
  void Start(std::vector<std::string> args) {
    args.insert(args.begin(), MIRDAFLUX_SIM_PATH);
    ASSERT_TRUE(sim_.Start(args));
    ASSERT_TRUE(sim_.ReadLine(&path_)) << sim_.Finish().err;
    ASSERT_EQ(path_.rfind("/dev/", 0), 0u) << path_;
  }

  // Trace lines until one contains `text`; all of them, that one last.
  std::vector<std::string> TraceUntil(const std::string& text) {
    std::vector<std::string> lines;
    std::string line;
    while (sim_.ReadLine(&line)) {
      lines.push_back(line);
      if (line.find(text) != std::string::npos) return lines;
    }
    ADD_FAILURE() << "no trace line with " << text;
    return lines;
  }

  ChildResult Stop(int sig = SIGINT) {
    sim_.Signal(sig);
    return sim_.Finish();
  }

  Child sim_;
  std::string path_;
};

// "  name   N" in the summary.
long long Count(const std::string& summary, const std::string& name) {
  const size_t at = summary.find("  " + name + " ");
  if (at == std::string::npos) return -1;
  return atoll(summary.c_str() + summary.find_first_not_of(' ', at + name.size() + 2));
}

TEST_F(SimTest, EchoesByDefaultAndTracesEveryFrame) {
  Start({});
  Line line(path_);
  ASSERT_TRUE(line.ok());

  ASSERT_TRUE(line.Write(Request("01", "80", "1234")));
  EXPECT_EQ(line.Read(9), sim::BuildReply('A', BytesOf("1234")));
  ASSERT_TRUE(line.Write(Request("05", "0A", "hi", '0')));
  EXPECT_EQ(line.Read(8), sim::BuildStationReply('0', 'A', BytesOf("hi")));
  ASSERT_TRUE(line.Write({kEot}));

  const std::vector<std::string> trace = TraceUntil("<- eot");
  ASSERT_EQ(trace.size(), 5u);
  EXPECT_THAT(trace[0], ::testing::MatchesRegex(
                            "\\+[0-9]+\\.[0-9]{3} <- request hd=\"01\" px=\"80\" data=\"1234\" "
                            "sum=\"98\" good.*"));
  EXPECT_THAT(trace[1], HasSubstr("-> reply status=\"A\" data=\"1234\" sum=\"0E\" good"));
  EXPECT_THAT(trace[2], HasSubstr("<- request st=\"0\" hd=\"05\" px=\"0A\" data=\"hi\""));
  EXPECT_THAT(trace[3], HasSubstr("-> reply st=\"0\" status=\"A\" data=\"hi\""));
  EXPECT_THAT(trace[4], HasSubstr("<- eot #1"));

  const ChildResult r = Stop();
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_THAT(r.out, ::testing::StartsWith("summary after "));
  EXPECT_EQ(Count(r.out, "requests"), 2);
  EXPECT_EQ(Count(r.out, "replies"), 2);
  EXPECT_EQ(Count(r.out, "EOT"), 1);
  EXPECT_EQ(Count(r.out, "malformed"), 0);
  EXPECT_EQ(Count(r.out, "interleaved"), 0);
}

// The trace and the summary report what the parser finds in a stream with
// garbage, two requests mixed, a bad checksum and a frame left unfinished;
// --strict then fails the run.
TEST_F(SimTest, FlagsMalformedAndInterleavedInput) {
  const Bytes a = Request("01", "80", "AAAA");
  const Bytes b = Request("02", "80", "BB");
  Bytes bad = Request("03", "80", "C");
  sim::SpoilChecksum(&bad);
  const Bytes mixed = Concat({Bytes(a.begin(), a.begin() + 5), b, Bytes(a.begin() + 5, a.end())});
  const Bytes stream = Concat({BytesOf("zz"), mixed, bad, {kEot}, Bytes(a.begin(), a.end() - 4)});

  size_t malformed = 0, interleaved = 0, requests = 0;
  const std::vector<sim::Event> events = sim::FrameParser::ParseAll(stream);
  for (const sim::Event& e : events) {
    malformed += e.kind == sim::EventKind::kMalformed;
    interleaved += e.kind == sim::EventKind::kInterleaved;
    requests += e.kind == sim::EventKind::kRequest;
  }
  ASSERT_GE(malformed, 2u);  // the garbage and the unfinished frame at least
  ASSERT_GE(interleaved, 1u);

  Start({"--strict"});
  Line line(path_);
  ASSERT_TRUE(line.ok());
  ASSERT_TRUE(line.Write(stream));
  // The unfinished frame is settled once the line has been quiet a while.
  const std::vector<std::string> trace = TraceUntil("truncated");
  size_t flagged_malformed = 0, flagged_interleaved = 0;
  for (const std::string& l : trace) {
    flagged_malformed += l.find("<<< malformed") != std::string::npos;
    flagged_interleaved += l.find("<<< interleaved") != std::string::npos;
  }
  EXPECT_EQ(flagged_malformed, malformed);
  EXPECT_EQ(flagged_interleaved, interleaved);
  EXPECT_THAT(trace,
              ::testing::Contains(::testing::AllOf(
                  HasSubstr("<- request hd=\"03\" px=\"80\" data=\"C\""), HasSubstr("\" bad "))));

  const ChildResult r = Stop();
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(Count(r.out, "requests"), static_cast<long long>(requests));
  EXPECT_EQ(Count(r.out, "malformed"), static_cast<long long>(malformed));
  EXPECT_EQ(Count(r.out, "interleaved"), static_cast<long long>(interleaved));
  EXPECT_EQ(Count(r.out, "EOT"), 1);
}

TEST_F(SimTest, AnswersByProfileFileAndRuleOptions) {
  char dir[] = "/tmp/sim_cli_test.XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string file = std::string(dir) + "/device.profile";
  std::ofstream(file) << "# a device\nrule 05 0A data=text:XY\ndefault status=C\n";
  Start({"--profile", file, "--rule", "07 * burst=2,3", "--quiet"});
  Line line(path_);
  ASSERT_TRUE(line.ok());

  ASSERT_TRUE(line.Write(Request("05", "0A", "")));
  EXPECT_EQ(line.Read(7), sim::BuildReply('A', BytesOf("XY")));
  ASSERT_TRUE(line.Write(Request("01", "80", "q")));
  EXPECT_EQ(line.Read(6), sim::BuildReply('C', BytesOf("q")));
  ASSERT_TRUE(line.Write(Request("07", "00", "")));
  EXPECT_EQ(line.Read(8), BytesOf("\x02"
                                  "012"
                                  "\x02"
                                  "123"));

  const ChildResult r = Stop(SIGTERM);
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(Count(r.out, "burst blocks"), 2);
  EXPECT_THAT(r.out, ::testing::Not(HasSubstr("<-")));  // --quiet
  unlink(file.c_str());
  rmdir(dir);
}

TEST_F(SimTest, CountEndsTheRunOnceTheLastAnswerIsOut) {
  Start({"--count", "2", "--rule", "07 * burst=3,1"});
  Line line(path_);
  ASSERT_TRUE(line.ok());
  ASSERT_TRUE(line.Write(Request("01", "80", "x")));
  EXPECT_EQ(line.Read(6), sim::BuildReply('A', BytesOf("x")));
  ASSERT_TRUE(line.Write(Request("07", "00", "")));
  EXPECT_EQ(line.Read(6), BytesOf("\x02"
                                  "0"
                                  "\x02"
                                  "1"
                                  "\x02"
                                  "2"));

  const ChildResult r = sim_.Finish();  // ends by itself
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(Count(r.out, "requests"), 2);
  EXPECT_EQ(Count(r.out, "burst blocks"), 3);
}

// A trace file that cannot be written fails the run, which goes on serving
// the line until its end.
TEST_F(SimTest, TraceFileThatCannotBeWrittenFailsTheRun) {
  Start({"--count", "1", "--trace", "/dev/full"});
  Line line(path_);
  ASSERT_TRUE(line.ok());
  ASSERT_TRUE(line.Write(Request("01", "80", "x")));
  EXPECT_EQ(line.Read(6), sim::BuildReply('A', BytesOf("x")));
  const ChildResult r = sim_.Finish();
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_THAT(r.err, HasSubstr("cannot write the trace to /dev/full: No space left on device"));
}

TEST_F(SimTest, ServesATerminalGivenByName) {
  PtyPair pty;
  std::string error;
  ASSERT_TRUE(pty.Open(&error)) << error;
  Start({"--trace", "/dev/null", pty.slave_path()});
  EXPECT_EQ(path_, pty.slave_path());
  Line line = Line::Borrow(pty.master());
  ASSERT_TRUE(line.Write(Request("01", "80", "ok")));
  EXPECT_EQ(line.Read(7), sim::BuildReply('A', BytesOf("ok")));
  const ChildResult r = Stop(SIGHUP);
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(Count(r.out, "replies"), 1);
}

// Started with its standard output closed (as a service may be), the
// simulator keeps its line off descriptor 1: its first line, which it cannot
// write, never reaches the line, and fails it.
TEST(SimStdioTest, ClosedStandardOutputStaysOffTheLine) {
  PtyPair pty;
  std::string error;
  ASSERT_TRUE(pty.Open(&error)) << error;
  Child sim;
  ASSERT_TRUE(
      sim.Start({"/bin/sh", "-c", "exec \"$0\" \"$@\" >&-", MIRDAFLUX_SIM_PATH, pty.slave_path()}));
  const ChildResult r = sim.Finish();
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_THAT(r.err, HasSubstr("cannot write the output"));
  Line line = Line::Borrow(pty.master());
  EXPECT_TRUE(line.Read(1, std::chrono::milliseconds(200)).empty());
}

TEST_F(SimTest, WrongOptionsAndProfilesAreUsageErrors) {
  char dir[] = "/tmp/sim_cli_test.XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string file = std::string(dir) + "/bad.profile";
  std::ofstream(file) << "rule 05 0A\nrule 05 0A status=\n";
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{"--rule", "05"}, "--rule '05': "},
      {{"--default", "burst=x"}, "--default 'burst=x': "},
      {{"--station", "maybe"}, "--station maybe: "},
      {{"--profile", file}, file + ": line 2: "},
      {{"--profile", std::string(dir) + "/missing"}, "missing: No such file"},
      {{"--count", "0"}, "the count must be a positive number"},
      {{"--bogus"}, "unknown option '--bogus'"},
      {{"-c"}, "option '-c' needs a value"},
      {{"/dev/null", "extra"}, "unexpected argument 'extra'"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = c.args;
    argv.insert(argv.begin(), MIRDAFLUX_SIM_PATH);
    const ChildResult r = RunChild(argv, {});
    EXPECT_EQ(r.exit_status, 2) << c.message;
    EXPECT_EQ(r.out, "") << c.message;
    EXPECT_THAT(r.err, HasSubstr(c.message));
  }
  const ChildResult help = RunChild({MIRDAFLUX_SIM_PATH, "--help"}, {});
  EXPECT_EQ(help.exit_status, 0);
  EXPECT_THAT(help.out, HasSubstr("Usage: mirdaflux-sim"));
  unlink(file.c_str());
  rmdir(dir);
}

// The letters that meant other things than in the client (-p the profile,
// -d the default, -l the listener) still work for a release, each with a
// warning; the letters and names that take their place need none.
TEST_F(SimTest, OldLettersStillWorkWithAWarning) {
  char dir[] = "/tmp/sim_cli_test.XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string file = std::string(dir) + "/device.profile";
  std::ofstream(file) << "rule 05 0A status=C\n";
  struct Case {
    std::vector<std::string> args;
    uint8_t status;  // of the reply to 05 0A
    std::string warning;
  };
  const Case cases[] = {
      {{"-f", file}, 'C', ""},
      {{"--profile", file}, 'C', ""},
      {{"-p", file},
       'C',
       "mirdaflux-sim: -p is deprecated and will be removed; use -f (--profile)\n"},
      {{"--default", "status=D"}, 'D', ""},
      {{"-d", "status=D"},
       'D',
       "mirdaflux-sim: -d is deprecated and will be removed; use --default\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    Start(c.args);
    Line line(path_);
    ASSERT_TRUE(line.ok());
    ASSERT_TRUE(line.Write(Request("05", "0A", "x")));
    EXPECT_EQ(line.Read(6), sim::BuildReply(c.status, BytesOf("x")));
    const ChildResult r = Stop();
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.err, c.warning);
  }
  for (const char* listen : {"--listen", "-l"}) {
    Child sim;
    ASSERT_TRUE(sim.Start({MIRDAFLUX_SIM_PATH, "-q", listen, "127.0.0.1:0"}));
    std::string url;
    ASSERT_TRUE(sim.ReadLine(&url));
    EXPECT_EQ(url.rfind("tcp://127.0.0.1:", 0), 0u) << url;
    sim.Signal(SIGINT);
    const ChildResult r = sim.Finish();
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.err, listen[1] == 'l'
                         ? "mirdaflux-sim: -l is deprecated and will be removed; use --listen\n"
                         : "");
  }
  unlink(file.c_str());
  rmdir(dir);
}

// A reply longer than the terminal's buffer goes out in pieces; the client
// judges its start bad and sends EOT before the rest is written. The trace
// shows the reply first, as on the line.
TEST_F(SimTest, TraceKeepsTheLineOrderOfAReplyAndTheEotAfterIt) {
  Start({"--rule", "01 * len=200000"});
  Line line(path_);
  ASSERT_TRUE(line.ok());
  ASSERT_TRUE(line.Write(Request("01", "80", "12")));
  EXPECT_EQ(line.Read(7).size(), 7u);
  ASSERT_TRUE(line.Write({kEot}));
  const std::vector<std::string> lines = TraceUntil("<- eot");
  ASSERT_GE(lines.size(), 3u);
  EXPECT_THAT(lines[lines.size() - 2], HasSubstr("-> reply"));
  EXPECT_THAT(lines[lines.size() - 3], HasSubstr("<- request"));
  Stop();
}

// On a terminal: the trace in colour unless NO_COLOR is set, and with -q a
// line of counts each second in place of the trace.
TEST(SimTerminalTest, ColourAndTickerOnlyOnATerminal) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string wanted;  // on the screen once the request is answered
    bool colour;
  };
  const Case cases[] = {
      {{}, {"NO_COLOR="}, "\033[36m", true},
      {{}, {"NO_COLOR=1"}, "-> reply", false},
      {{"-q"}, {}, "requests 1, replies 1, faults 0", false},
  };
  for (const Case& c : cases) {
    PtyPair screen;
    std::string error;
    ASSERT_TRUE(screen.Open(&error)) << error;
    Child sim;
    ChildOptions options;
    options.env = c.env;
    options.output_fd = screen.keeper();  // the terminal the child draws on
    std::vector<std::string> argv = {MIRDAFLUX_SIM_PATH};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    ASSERT_TRUE(sim.Start(argv, options));
    std::string drawn;
    auto until = [&](const std::string& text) {
      const Clock::time_point deadline = Clock::now() + kChildBound;
      while (drawn.find(text) == std::string::npos && Clock::now() < deadline) {
        pollfd p = {screen.master(), POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        char chunk[4096];
        const ssize_t n = read(screen.master(), chunk, sizeof chunk);
        if (n > 0) drawn.append(chunk, static_cast<size_t>(n));
      }
      return drawn.find(text) != std::string::npos;
    };
    ASSERT_TRUE(until("\n")) << drawn;
    Line line(drawn.substr(0, drawn.find_first_of("\r\n")));
    ASSERT_TRUE(line.ok()) << drawn;
    ASSERT_TRUE(line.Write(Request("01", "80", "x")));
    EXPECT_EQ(line.Read(6).size(), 6u);
    EXPECT_TRUE(until(c.wanted)) << drawn;
    EXPECT_EQ(drawn.find("\033[3") != std::string::npos, c.colour) << drawn;
    sim.Signal(SIGINT);
    EXPECT_EQ(sim.Finish().exit_status, 0);
  }
}

TEST_F(SimTest, VersionIsTheLibrarys) {
  const ChildResult r = RunChild({MIRDAFLUX_SIM_PATH, "--version"}, {});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.out, std::string("mirdaflux-sim ") + MIRDAFLUX_VERSION_STRING + "\n");
}

// The help, the version and the first line (the address that clients open)
// are what the simulator is run for: when they cannot be written (a full
// disk, a standard output that is closed) it fails. Nothing it opens takes
// the place of a closed output, where the line would get the trace.
TEST(SimOutputTest, OutputThatCannotBeWrittenFails) {
  struct Case {
    std::vector<std::string> args;
    std::string redirect;
    std::string error;
  };
  const Case cases[] = {
      {{"--help"}, ">/dev/full", "No space left on device"},
      {{"--version"}, ">/dev/full", "No space left on device"},
      {{"-q"}, ">/dev/full", "No space left on device"},
      {{"-q"}, ">&-", "Bad file descriptor"},
      {{"-q", "--listen", "127.0.0.1:0"}, ">&-", "Bad file descriptor"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" " + c.redirect,
                                     MIRDAFLUX_SIM_PATH};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const ChildResult r = RunChild(argv, {});
    EXPECT_EQ(r.exit_status, 1) << c.args.back() << c.redirect;
    EXPECT_THAT(r.err, HasSubstr("cannot write the output: " + c.error)) << c.args.back();
  }
}

}  // namespace
}  // namespace mirdaflux::test
