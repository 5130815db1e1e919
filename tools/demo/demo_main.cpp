// mirdaflux-demo: the library's main job in one run. Starts the simulated
// device on a pseudo-terminal, points port 1 at it, lets four worker
// processes share the port (the first opens the device, the others join with
// copies of its handle), shows the shared state, runs their transactions and
// a burst sequence at once, and checks every reply and the line's trace.
#include <dirent.h>
#include <errno.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "demo_plan.h"
#include "process.h"

namespace mirdaflux::demo {
namespace {

using Clock = std::chrono::steady_clock;

// Bounds of the waits; a healthy run takes a small part of each.
constexpr std::chrono::milliseconds kStartBound{10000};
// One bound for all the workers' reports together, counted from the moment before the first "go".
constexpr std::chrono::milliseconds kRunBound{30000};

// Directory of the running executable, where the simulator, the workers and the client are
// expected too. readlink writes no terminator, hence the byte held back and the '\0' set by hand.
// When the link cannot be read, the current directory is used.
std::string BinDir() {
  char path[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return ".";
  path[n] = '\0';
  std::string s(path);
  return s.substr(0, s.rfind('/'));
}

// Children that share our stderr, with a pipe to their stdin when asked.
ChildOptions Inherited(bool input) {
  ChildOptions options;
  options.input = input;
  options.capture_err = false;
  return options;
}

// Rounds up, so 0.2 ms left gives a wait of 1 ms and not 0. Once the deadline has passed the
// result is zero or negative.
std::chrono::milliseconds Left(Clock::time_point deadline) {
  return std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
}

// Removes the library's objects of our namespace from /dev/shm once every
// process that used them has ended.
void RemoveNamespace(const std::string& ns) {
  // The closing dot keeps other namespaces out: "u1000.demo-42." does not match an object of
  // demo-421.
  const std::string prefix = "u" + std::to_string(geteuid()) + "." + ns + ".";
  DIR* dir = opendir("/dev/shm");
  if (dir == nullptr) return;
  while (dirent* e = readdir(dir)) {
    if (strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0) {
      unlinkat(dirfd(dir), e->d_name, 0);
    }
  }
  closedir(dir);
}

// A counter line "  name   N ..." of the simulator's summary, or -1.
long long SummaryCount(const std::string& summary, const std::string& name) {
  // The words before the first one that starts with a digit form the label, so "  requests   410
  // ..." gives "requests" and 410. The whole label must equal `name`, and the first line that
  // matches decides; if it has no number, the result is still -1.
  std::istringstream in(summary);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string word;
    std::string label;
    long long value = -1;
    while (words >> word) {
      if (!word.empty() && isdigit(static_cast<unsigned char>(word[0]))) {
        value = atoll(word.c_str());
        break;
      }
      label += (label.empty() ? "" : " ") + word;
    }
    if (label == name) return value;
  }
  return -1;
}

std::string Indent(const std::string& text, const char* by) {
  std::string out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) out += by + line + "\n";
  return out;
}

// Takes a line such as "done 100 100 0 0 812.5 1503.0 10 50 -": four counts, the mean and longest
// time in microseconds, bursts, blocks and the problem. On false `*r` may be partly filled, so
// callers must not count it.
bool ParseDone(const std::string& line, WorkerReport* r) {
  std::istringstream in(line);
  std::string word;
  if (!(in >> word) || word != "done") return false;
  if (!(in >> r->transactions >> r->ok >> r->failed >> r->mismatched >> r->mean_us >> r->max_us >>
        r->bursts >> r->blocks)) {
    return false;
  }
  // The problem text contains spaces, so it is the whole rest of the line, less the one separating
  // space.
  std::getline(in, r->problem);
  if (!r->problem.empty() && r->problem[0] == ' ') r->problem.erase(0, 1);
  return true;
}

struct Worker {
  int id = 0;
  // A copy for the table, which is printed after the child has been waited for.
  pid_t pid = 0;
  Child process;
  WorkerReport report;
  bool reported = false;
  // Stays -1 unless the worker exits normally within the bound, and Finish counts that as a
  // failure.
  int exit_status = -1;
};

// One run, used once: Steps plays the scenario and stops at the first thing that makes going on
// pointless, then Finish ends the children and judges the outcome, whatever Steps returned.
class Demo {
 public:
  // `line`: "pty" (the device's terminal itself), "tcp" or "rfc2217" (the
  // simulator serves the terminal over TCP, as a serial device server does).
  Demo(std::string trace_file, std::string line)
      : trace_file_(std::move(trace_file)), line_(std::move(line)) {}

  int Run() {
    // The process id keeps demos running at the same time apart. The variable must be set before
    // any child starts, since children take over this environment.
    ns_ = "demo-" + std::to_string(getpid());
    setenv("MIRDAFLUX_NAMESPACE", ns_.c_str(), 1);
    bin_ = BinDir();
    bool ok = Steps();
    // Must come before RemoveNamespace: it ends the workers and the simulator, so nothing still
    // uses the shared objects when they are unlinked.
    Finish(&ok);
    RemoveNamespace(ns_);
    // The trace is kept when asked for, or to look into a failure.
    const bool have_trace = !trace_path_.empty() && access(trace_path_.c_str(), F_OK) == 0;
    if (have_trace && (!trace_file_.empty() || !ok)) {
      printf("line trace: %s\n", trace_path_.c_str());
    } else if (!temp_dir_.empty()) {
      // Only a directory made by Steps gets here, so a file named with --trace is not deleted. The
      // file goes first because rmdir takes only an empty directory.
      unlink(trace_path_.c_str());
      rmdir(temp_dir_.c_str());
    }
    printf("%s\n", ok ? "demo passed" : "demo FAILED");
    return ok ? 0 : 1;
  }

 private:
  // Always returns false, so a caller can report and fail in one statement.
  bool Fail(const std::string& why) {
    fprintf(stderr, "mirdaflux-demo: %s\n", why.c_str());
    fflush(stderr);
    return false;
  }

  bool Steps() {
    if (!trace_file_.empty()) {
      trace_path_ = trace_file_;
    } else {
      // mkdtemp writes the final name over the X's, so this has to be a writable array.
      char dir[] = "/tmp/mirdaflux-demo.XXXXXX";
      if (mkdtemp(dir) == nullptr) return Fail(std::string("mkdtemp: ") + strerror(errno));
      temp_dir_ = dir;
      trace_path_ = temp_dir_ + "/trace.txt";
    }
    std::vector<std::string> sim = {
        bin_ + "/mirdaflux-sim", "--strict", "--trace", trace_path_, "--rule", BurstRule()};
    // Port 0 lets the system pick a free port; the address to use comes back as the simulator's
    // first output line.
    if (line_ != "pty") sim.insert(sim.end(), {"--listen", "127.0.0.1:0"});
    if (line_ == "rfc2217") sim.push_back("--rfc2217");
    if (!sim_.Start(sim, Inherited(false))) return Fail("cannot start mirdaflux-sim");
    // The terminal's path, or the address of the simulator's listener.
    std::string path;
    const std::string expected = line_ == "pty" ? "/" : line_ + "://";
    if (!sim_.ReadLine(&path, kStartBound) || path.rfind(expected, 0) != 0) {
      return Fail("the simulator gave no " + std::string(line_ == "pty" ? "terminal" : "address"));
    }
    sim_ready_ = true;
    // Has to be set before the first worker starts, as the workers inherit it.
    setenv(("KESTRILON_PORT" + std::to_string(kPort)).c_str(), path.c_str(), 1);
    printf("Mirdaflux demo: %d processes share port %d, a simulated device on %s\n", kWorkers,
           kPort, path.c_str());
    printf("(namespace %s; device rule: %s)\n\n", ns_.c_str(), BurstRule().c_str());
    fflush(stdout);

    // The first worker opens the device alone; the others start once it
    // has, and so must join by copying a registered handle.
    for (int id = 1; id <= kWorkers; ++id) {
      workers_[id - 1].id = id;
      if (!workers_[id - 1].process.Start({bin_ + "/mirdaflux-demo-worker", std::to_string(id)},
                                          Inherited(true))) {
        return Fail("cannot start worker " + std::to_string(id));
      }
      workers_[id - 1].pid = workers_[id - 1].process.pid();
      if (id == 1 && !Opened(workers_[0])) return false;
    }
    // The later workers were all started before any answer is read, so their opens can overlap.
    for (int id = 2; id <= kWorkers; ++id) {
      if (!Opened(workers_[id - 1])) return false;
    }

    std::string status;
    // Taken while every worker holds the port open and waits for "go", so all of them must show up
    // in the status.
    if (!ClientStatus(&status)) return Fail("mirdaflux status failed");
    printf("Shared state with every worker on port %d (mirdaflux status):\n%s\n", kPort,
           Indent(status, "  ").c_str());
    if (status.find("port " + std::to_string(kPort) + ": " + std::to_string(kWorkers) +
                    " processes") == std::string::npos) {
      return Fail("the status does not show every worker on the port");
    }

    const Clock::time_point start = Clock::now();
    // Everyone is told to go before any report is awaited; waiting in this loop would run the
    // workers one after another, with no contention for the port.
    for (Worker& w : workers_) {
      if (!w.process.Send("go")) return Fail("worker " + std::to_string(w.id) + " is gone");
    }
    for (Worker& w : workers_) {
      std::string line;
      // The deadline is shared: if the first worker takes 20 s, the others have 10 s left.
      if (!w.process.ReadLine(&line, Left(start + kRunBound)) || !ParseDone(line, &w.report)) {
        return Fail("worker " + std::to_string(w.id) + " did not report");
      }
      w.reported = true;
    }
    elapsed_s_ = std::chrono::duration<double>(Clock::now() - start).count();
    // The result is not checked here, since a worker that is gone shows up below by its missing
    // "closed 0".
    for (Worker& w : workers_) w.process.Send("close");
    bool closed = true;
    for (Worker& w : workers_) {
      std::string line = "(nothing)";
      if (!w.process.ReadLine(&line, kStartBound) || line != "closed 0") {
        // Notes the failure but goes on, so that the remaining workers are still waited for and
        // get their exit status.
        closed = Fail("worker " + std::to_string(w.id) + " did not close: " + line);
      }
      int status = 0;
      if (w.process.Wait(kStartBound, &status) && WIFEXITED(status)) {
        w.exit_status = WEXITSTATUS(status);
      }
    }
    return closed;
  }

  bool Opened(Worker& w) {
    std::string line = "(no answer)";
    if (w.process.ReadLine(&line, kStartBound) && line == "opened 0") return true;
    return Fail("worker " + std::to_string(w.id) + " could not open port " + std::to_string(kPort) +
                ": " + line);
  }

  bool ClientStatus(std::string* out) {
    const ChildResult r = RunChild({bin_ + "/mirdaflux", "status"}, {}, kStartBound);
    *out = r.out;
    return r.exit_status == 0;
  }

  // Ends whatever still runs, shows the results and judges them.
  void Finish(bool* ok) {
    // A worker that still has a process id was not reaped by Steps, so the run has failed. Workers
    // are ended before the simulator, while the line still exists.
    for (Worker& w : workers_) {
      if (w.process.pid() > 0) {
        w.process.Kill();
        *ok = false;
      }
    }
    std::string summary;
    int sim_status = -1;
    if (sim_.pid() > 0) {
      // The simulator ends on SIGINT and its summary is read from the rest of its output. The path
      // or address line was already taken by ReadLine and is not part of it.
      sim_.Signal(SIGINT);
      const ChildResult r = sim_.Finish(kStartBound);
      summary = r.out;
      sim_status = r.exit_status;
    }

    bool all_reported = true;
    for (const Worker& w : workers_) all_reported = all_reported && w.reported;
    if (all_reported) ShowTable();
    if (!summary.empty()) printf("The simulated device's %s\n", summary.c_str());

    int transactions = 0;
    int bursts = 0;
    for (const Worker& w : workers_) {
      const WorkerReport& r = w.report;
      transactions += r.transactions;
      bursts += r.bursts;
      // Steps has already named the worker that did not report; its zeros say nothing about the
      // port.
      if (!w.reported) continue;
      // A problem of "-" means the worker itself found nothing wrong, so if the counts are right
      // only its exit status can have led here.
      if (r.ok != kTransactions || r.failed != 0 || r.mismatched != 0 || w.exit_status != 0) {
        *ok = Fail("worker " + std::to_string(w.id) + ": " +
                   (r.problem == "-" ? std::string("did not end cleanly") : r.problem));
      }
      if (RoleOf(w.id) == Role::kBurst && r.bursts != kBursts) {
        *ok = Fail("worker " + std::to_string(w.id) + " completed " + std::to_string(r.bursts) +
                   " of " + std::to_string(kBursts) + " bursts");
      }
    }
    if (!all_reported) *ok = false;

    // A counter missing from the summary reads as -1 and so fails the checks below like a wrong
    // one. A burst counts as one request: 4 workers with 100 transactions each and 10 bursts make
    // 410. That total is compared only while all else is well, because a run cut short has fewer.
    const long long requests = SummaryCount(summary, "requests");
    const long long malformed = SummaryCount(summary, "malformed");
    const long long interleaved = SummaryCount(summary, "interleaved");
    if (!sim_ready_) {
      *ok = false;
    } else if (summary.empty()) {
      *ok = Fail("the simulator ended without a summary");
    } else if (sim_status != 0 || malformed != 0 || interleaved != 0) {
      *ok = Fail("the device saw malformed or interleaved frames, or did not end cleanly");
    } else if (*ok && requests != transactions + bursts) {
      *ok = Fail("the device saw " + std::to_string(requests) + " requests, not " +
                 std::to_string(transactions + bursts));
    }
    if (*ok) {
      printf(
          "%d transactions and %d bursts from %d processes in %.2f s: every reply as sent,\n"
          "no frame malformed or interleaved.\n",
          transactions, bursts, kWorkers, elapsed_s_);
    }
  }

  void ShowTable() {
    printf("%-6s %-7s %-17s %-18s %-13s %4s %4s %6s %10s %6s %6s\n", "worker", "pid", "port 1",
           "calls", "bursts", "tx", "ok", "failed", "mismatched", "ms/tx", "max ms");
    for (const Worker& w : workers_) {
      const WorkerReport& r = w.report;
      const std::string bursts =
          RoleOf(w.id) == Role::kBurst
              ? std::to_string(r.bursts) + " x " + std::to_string(kBurstBlocks) + " blocks"
              : "-";
      // The "port 1" column follows from the start order in Steps, not from anything a worker
      // reports. Times arrive in microseconds and are shown in milliseconds.
      printf("%-6d %-7d %-17s %-18s %-13s %4d %4d %6d %10d %6.3f %6.3f\n", w.id,
             static_cast<int>(w.pid), w.id == 1 ? "opened the device" : "copied a handle",
             RoleOf(w.id) == Role::kStation ? "SrvSendReceiveStNo" : "SrvSendReceive",
             bursts.c_str(), r.transactions, r.ok, r.failed, r.mismatched, r.mean_us / 1000,
             r.max_us / 1000);
    }
    printf("\n");
  }

  std::string trace_file_;
  std::string line_;
  std::string ns_;
  std::string bin_;
  // Empty unless Steps made the directory, which is how Run knows whether there is one to remove.
  std::string temp_dir_;
  std::string trace_path_;
  Child sim_;
  bool sim_ready_ = false;
  Worker workers_[kWorkers];
  double elapsed_s_ = 0;
};

}  // namespace
}  // namespace mirdaflux::demo

int main(int argc, char** argv) {
  mirdaflux::HoldClosedStandardDescriptors();
  std::string trace_file;
  std::string line = "pty";
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // An option given last, without its value, falls through to the unknown-argument branch and
    // exit status 2, as does a --line value outside the three.
    if (arg == "--trace" && i + 1 < argc) {
      trace_file = argv[++i];
    } else if (arg == "--line" && i + 1 < argc &&
               (std::string(argv[i + 1]) == "pty" || std::string(argv[i + 1]) == "tcp" ||
                std::string(argv[i + 1]) == "rfc2217")) {
      line = argv[++i];
    } else if (arg == "-h" || arg == "--help") {
      printf(
          "Usage: mirdaflux-demo [--trace FILE] [--line pty|tcp|rfc2217]\n"
          "Runs %d processes that share port %d with a simulated device on a\n"
          "pseudo-terminal, in a namespace of its own, and checks every reply.\n"
          "--trace keeps the device's line trace in FILE. --line tcp or rfc2217\n"
          "reaches the device through the simulator's TCP listener, raw or with\n"
          "the Telnet Com Port Control Option, as through a serial device server.\n"
          "Exit status 0 when all went right.\n",
          mirdaflux::demo::kWorkers, mirdaflux::demo::kPort);
      return 0;
    } else {
      fprintf(stderr, "mirdaflux-demo: unknown argument '%s'\nTry 'mirdaflux-demo --help'.\n",
              arg.c_str());
      return 2;
    }
  }
  // A worker that died must not end us through a write to its pipe.
  signal(SIGPIPE, SIG_IGN);
  return mirdaflux::demo::Demo(trace_file, line).Run();
}
