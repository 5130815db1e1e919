// What the client writes: received and sent bytes, failures with their
// reasons, a poll's result lines and summary, as text or JSON.
#ifndef MIRDAFLUX_TOOLS_CLIENT_OUTPUT_H_
#define MIRDAFLUX_TOOLS_CLIENT_OUTPUT_H_

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "options.h"
#include "reply_reason.h"
#include "result_names.h"

namespace mirdaflux {

// "what (3 bytes): 31 32 33 "123"" on stdout.
void ShowData(const char* what, const uint8_t* bytes, size_t count);

// A full disk or a closed pipe must not pass for success: false, with a
// message, when stdout could not take what was written.
bool OutputWritten();

// The call that just returned `result` failed: says so, with the reason
// that the library's trace gives. Returns kExitFailed.
int Fail(const char* command, const std::string& what, int32_t result,
         const ReplyShape* shape = nullptr);

// printf into a string (of at most 511 characters).
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));

// A JSON string of `text`: quote, backslash and control characters escaped,
// bytes beyond ASCII as \u00XX.
std::string JsonString(const std::string& text);

// How often the connection of `port` was made again since the port became
// active; -1 when its device is no connection.
int64_t Reconnects(int32_t port);

// The results of a run of transactions, for the summary.
struct PollSummary {
  uint32_t count = 0;
  uint32_t failed = 0;
  uint32_t failures[32] = {};  // failures[-code]
  std::vector<double> ms;
  int64_t reconnects_before = -1;  // Reconnects() as the run began

  void Add(int32_t result, double latency_ms) {
    ++count;
    ms.push_back(latency_ms);
    if (SrvSucceeded(result)) return;
    ++failed;
    if (result < 0 && result > -32) ++failures[-result];
  }
  // The count, the failures by result, the latencies and the connections
  // made again, on stdout.
  void Print(bool json, int32_t port) const;
};

// One result line of a poll.
void PrintResult(const Args& args, uint32_t seq, int32_t result, double ms, uint8_t station,
                 const Bytes& reply);

}  // namespace mirdaflux

#endif  // MIRDAFLUX_TOOLS_CLIENT_OUTPUT_H_
