// Spawning, driving and ending agent processes.
#include "support/agent.h"

#include <stdlib.h>

#include <sstream>

namespace mirdaflux::test {

const char* AgentPath() { return MIRDAFLUX_AGENT_PATH; }
const char* FakeKestrilonDir() { return MIRDAFLUX_FAKE_KESTRILON_DIR; }
std::vector<std::string> StallResolverEnv() {
  // Under AddressSanitizer its runtime must come first, which a preloaded
  // library displaces; that one only passes lookups on.
  const char* asan = getenv("ASAN_OPTIONS");
  return {std::string("LD_PRELOAD=") + MIRDAFLUX_STALL_RESOLVER,
          std::string("ASAN_OPTIONS=") + (asan != nullptr ? std::string(asan) + ":" : "") +
              "verify_asan_link_order=0"};
}

std::vector<std::string> Words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

Agent::Agent(const AgentOptions& options) : end_bound_(options.end_bound) {
  ChildOptions child;
  child.env = options.env;
  child.input = true;
  child.capture_err = false;
  if (options.fake_kestrilon) {
    // Searched before the library's run path, so the library's needed
    // libKestrilon.so resolves to the fake.
    std::string path = FakeKestrilonDir();
    const char* old = getenv("LD_LIBRARY_PATH");
    if (old != nullptr && old[0] != '\0') path += std::string(":") + old;
    child.env.push_back("LD_LIBRARY_PATH=" + path);
    child.env.push_back("KESTRILON_FAKE=" + options.fake_script);
  }
  if (options.stdio_closed) {
    // The commands come on 3 and the answers go out on 4; 0 to 2 are closed.
    child.env.push_back("MIRDAFLUX_AGENT_FD=3,4");
    child.stdio_closed = true;
  }
  std::vector<std::string> argv = options.wrapper;
  argv.push_back(AgentPath());
  if (!child_.Start(argv, child)) error_ = child_.error();
}

Agent::~Agent() {
  child_.CloseInput();
  if (!child_.Wait(end_bound_)) child_.Kill();
}

bool Agent::Send(const std::string& line) { return child_.Send(line); }

bool Agent::ReadLine(std::string* line, std::chrono::milliseconds timeout) {
  if (child_.ReadLine(line, timeout)) return true;
  *line = child_.OutputEnded() ? "<eof>" : "<timeout>";
  return false;
}

std::string Agent::Call(const std::string& line, std::chrono::milliseconds timeout) {
  if (!Send(line)) return "<eof>";
  std::string answer;
  ReadLine(&answer, timeout);
  return answer;
}

void Agent::Kill() { child_.Kill(); }

bool Agent::WaitExit(std::chrono::milliseconds bound, int* status) {
  if (child_.pid() <= 0) return true;
  return child_.Wait(bound, status);
}

}  // namespace mirdaflux::test
