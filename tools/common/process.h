// Child processes for the tools and the tests: started with their own
// environment and nothing else of ours but the descriptors asked for, their
// output read line by line or whole, their end awaited with a bound, and
// always ended (SIGKILL, by their id) and reaped when the object goes away.
#ifndef MIRDAFLUX_TOOLS_COMMON_PROCESS_H_
#define MIRDAFLUX_TOOLS_COMMON_PROCESS_H_

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace mirdaflux {

// Bound of every wait on a child unless a caller gives its own; a healthy
// tool takes a small part of it.
inline constexpr std::chrono::milliseconds kChildBound{15000};

struct ChildOptions {
  // "NAME=VALUE" entries set on top of this process's environment.
  std::vector<std::string> env;
  // A pipe to the child's stdin (Send, CloseInput); else /dev/null.
  bool input = false;
  // The child's stderr into a pipe of its own (ChildResult::err); else it
  // shares ours.
  bool capture_err = true;
  // When set, the child's stdout and stderr go to this descriptor (a
  // terminal, say) instead of pipes.
  int output_fd = -1;
  // The child starts with descriptors 0 to 2 closed; its stdin pipe is
  // descriptor 3 and its stdout pipe 4 instead. Needs `input`.
  bool stdio_closed = false;
  // Descriptors of ours that the child finds at 3, 4, ... in this order
  // (not with `stdio_closed`).
  std::vector<int> pass_fds = {};
};

struct ChildResult {
  int exit_status = -1;  // -1: killed by a signal, or not ended within the bound
  std::string out;
  std::string err;
};

class Child {
 public:
  Child() = default;
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Runs argv[0] (a path, or a name looked up in PATH) with argv. False, with the reason in
  // error(), when it could not be started.
  bool Start(const std::vector<std::string>& argv, const ChildOptions& options = ChildOptions());
  const std::string& error() const { return error_; }

  // The next line of standard output, without its newline; false at the end
  // of the output (then OutputEnded()) or when `bound` has passed.
  bool ReadLine(std::string* line, std::chrono::milliseconds bound = kChildBound);
  bool OutputEnded() const { return out_ < 0; }

  // Writes `line` and a newline to the child's stdin.
  bool Send(const std::string& line);
  void CloseInput();

  void Signal(int sig);

  // Reads both outputs to their end and reaps the child; kills it when that
  // takes longer than `bound`. Lines taken by ReadLine are not in `out`.
  ChildResult Finish(std::chrono::milliseconds bound = kChildBound);

  // Waits for the child to end without reading its output. True when it
  // ended within `bound`, with its wait status in `*status`.
  bool Wait(std::chrono::milliseconds bound, int* status = nullptr);

  // SIGKILL and reap.
  void Kill();

  pid_t pid() const { return pid_; }

 private:
  void CloseFds();

  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::string out_buffer_;
  std::string err_buffer_;
  std::string error_;
};

// Opens /dev/null read-only on each of descriptors 0 to 2 that is closed,
// so that nothing the program opens later (a line, a shared object) lands
// there and takes what it writes to its standard streams; a write to a
// stream that was closed still fails. Called first thing in main.
void ReserveStandardDescriptors();

// Start and Finish in one.
ChildResult RunChild(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                     std::chrono::milliseconds bound = kChildBound);

}  // namespace mirdaflux

#endif  // MIRDAFLUX_TOOLS_COMMON_PROCESS_H_
