// A tool run as a real child process with its own environment: its output
// read line by line or whole, its end awaited with a bound, and always
// ended (by its id) by the time the object goes away.
#ifndef MIRDAFLUX_TESTS_CLI_PROCESS_H_
#define MIRDAFLUX_TESTS_CLI_PROCESS_H_

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace mirdaflux::test {

// Bound of every wait on a tool; a healthy one takes a small part of it.
inline constexpr std::chrono::milliseconds kToolBound{15000};

struct ProcessResult {
  int exit_status = -1;  // -1: killed, or not ended within the bound
  std::string out;
  std::string err;
};

class Process {
 public:
  Process() = default;
  // Kills the process (SIGKILL, by its id) if it still runs, and reaps it.
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Runs argv[0] with argv; `env` entries "NAME=VALUE" are set on top of
  // this process's environment. False when it could not be started.
  bool Start(const std::vector<std::string>& argv, const std::vector<std::string>& env);

  // The next line of standard output, without its newline; false at the
  // end of the output or when `bound` has passed.
  bool ReadLine(std::string* line, std::chrono::milliseconds bound = kToolBound);

  void Signal(int sig);

  // Reads both outputs to their end and reaps the process; kills it when
  // that takes longer than `bound`. Lines already taken by ReadLine are not
  // in `out`.
  ProcessResult Finish(std::chrono::milliseconds bound = kToolBound);

  pid_t pid() const { return pid_; }

 private:
  void CloseFds();

  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::string out_buffer_;
  std::string err_buffer_;
};

// Start and Finish in one.
ProcessResult RunProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                         std::chrono::milliseconds bound = kToolBound);

}  // namespace mirdaflux::test

#endif  // MIRDAFLUX_TESTS_CLI_PROCESS_H_
