// A test agent process (agent_main.cpp): spawned with its own environment,
// driven one command line at a time, and always ended by the time the Agent
// object goes away. The test process itself never loads the library.
#ifndef MIRDAFLUX_TESTS_SUPPORT_AGENT_H_
#define MIRDAFLUX_TESTS_SUPPORT_AGENT_H_

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "process.h"

namespace mirdaflux::test {

// Long enough for a transaction's three attempts on a loaded machine; a
// hung agent then fails its test instead of hanging it.
inline constexpr std::chrono::milliseconds kCallTimeout{15000};

struct AgentOptions {
  // "NAME=VALUE" entries, added to this process's environment or replacing
  // the entry of the same name (MIRDAFLUX_NAMESPACE=..., KESTRILON_PORT2=...).
  std::vector<std::string> env;
  // Load the scripted fake serial device library in place of the real one,
  // with `fake_script` as KESTRILON_FAKE (see fake_kestrilon.cpp).
  bool fake_kestrilon = false;
  std::string fake_script;
  // How long the destructor lets the agent end by itself once its stdin is
  // closed; one still busy (blocked in a library call, say) is killed then.
  std::chrono::milliseconds end_bound{3000};
  // Start with descriptors 0 to 2 closed, talking over descriptor 3.
  bool stdio_closed = false;
  // A command that runs the agent (its path is appended to these words),
  // such as {"unshare", "--pid", ...}. Empty: the agent is run directly.
  std::vector<std::string> wrapper;
};

class Agent {
 public:
  explicit Agent(const AgentOptions& options = AgentOptions());
  // Closes the agent's stdin, waits a bounded time for it to end, then
  // kills it; the child is always reaped.
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // False when the agent could not be spawned; error() tells why.
  bool ok() const { return child_.pid() > 0; }
  const std::string& error() const { return error_; }
  pid_t Pid() const { return child_.pid(); }

  // Sends one command and returns the answer line. "<timeout>" when no
  // answer came within `timeout`, "<eof>" when the agent ended or was never
  // started.
  std::string Call(const std::string& line, std::chrono::milliseconds timeout = kCallTimeout);
  // The two halves of Call, for a command whose answer is to come later.
  bool Send(const std::string& line);
  bool ReadLine(std::string* line, std::chrono::milliseconds timeout = kCallTimeout);

  // SIGKILL and reap. The agent's ports stay as a crashed process leaves
  // them.
  void Kill();
  // Waits for the agent to end by itself (after "exit", say). True when it
  // ended; `status` gets the wait status.
  bool WaitExit(std::chrono::milliseconds bound = kCallTimeout, int* status = nullptr);

 private:
  Child child_;
  std::chrono::milliseconds end_bound_;
  std::string error_;
};

// The blank-separated words of an answer line.
std::vector<std::string> Words(const std::string& line);

// Where the build put the agent and the fake serial device library.
const char* AgentPath();
const char* FakeKestrilonDir();
// The environment entries that preload a resolver for which names under
// ".stall" never resolve (stall_resolver.cpp), into a child.
std::vector<std::string> StallResolverEnv();

}  // namespace mirdaflux::test

#endif  // MIRDAFLUX_TESTS_SUPPORT_AGENT_H_
