// A scripted serial device library for failures a real line cannot produce:
// it forwards every call to the real libKestrilon.so and fails the calls
// that the KESTRILON_FAKE script names. Loaded in place of the real one
// through LD_LIBRARY_PATH.
//
// KESTRILON_FAKE is a comma-separated list of OPERATION=WHEN, OPERATION
// being open, setstate, settimeouts, send, receive or close, and WHEN:
//   fail        every call fails
//   first:N     the first N calls fail, later ones are forwarded
//   after:N     the first N calls are forwarded, later ones fail
//   nth:N       only the Nth call fails
// Calls are counted per operation in this process, from 1. A failing call
// returns 0 and does nothing: it is not forwarded, and stores nothing.
// Example: KESTRILON_FAKE="setstate=fail,receive=after:2".
//
// KESTRILON_FAKE_LOG, when set, names a file to which each call appends a
// line "PID Operation ARGUMENTS -> RESULT", e.g.
//   4711 SioOpen 1 9600 8 0 0 9 500 30000 2048 -> 1 7
// so that a test can see what the library passed.
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <mutex>
#include <string>

#include "device/sio.h"

namespace {

enum Operation { kOpen, kSetState, kSetTimeouts, kSend, kReceive, kClose, kOperations };

constexpr const char* kNames[kOperations] = {"open", "setstate", "settimeouts",
                                             "send", "receive",  "close"};

struct Rule {
  enum Kind { kNone, kFail, kFirst, kAfter, kNth } kind = kNone;
  unsigned long n = 0;
};

std::mutex mutex;
std::string parsed_script;
Rule rules[kOperations];
unsigned long calls[kOperations];

void ParseScript(const std::string& script) {
  for (Rule& r : rules) r = Rule();
  size_t at = 0;
  while (at < script.size()) {
    size_t end = script.find(',', at);
    if (end == std::string::npos) end = script.size();
    const std::string item = script.substr(at, end - at);
    at = end + 1;
    const size_t eq = item.find('=');
    if (eq == std::string::npos) continue;
    const std::string name = item.substr(0, eq);
    const std::string when = item.substr(eq + 1);
    for (int op = 0; op < kOperations; ++op) {
      if (name != kNames[op]) continue;
      Rule r;
      const size_t colon = when.find(':');
      const std::string kind = when.substr(0, colon);
      if (colon != std::string::npos) r.n = strtoul(when.c_str() + colon + 1, nullptr, 10);
      if (kind == "fail") r.kind = Rule::kFail;
      if (kind == "first") r.kind = Rule::kFirst;
      if (kind == "after") r.kind = Rule::kAfter;
      if (kind == "nth") r.kind = Rule::kNth;
      rules[op] = r;
    }
  }
}

// Counts the call and tells whether the script fails it. The script is read
// again whenever the variable changes, so one process can change it.
bool ShouldFail(Operation op) {
  std::lock_guard<std::mutex> lock(mutex);
  const char* script = getenv("KESTRILON_FAKE");
  const std::string now = script == nullptr ? "" : script;
  if (now != parsed_script) {
    parsed_script = now;
    ParseScript(now);
  }
  const unsigned long call = ++calls[op];
  const Rule& r = rules[op];
  switch (r.kind) {
    case Rule::kNone:
      return false;
    case Rule::kFail:
      return true;
    case Rule::kFirst:
      return call <= r.n;
    case Rule::kAfter:
      return call > r.n;
    case Rule::kNth:
      return call == r.n;
  }
  return false;
}

void Log(const char* format, ...) __attribute__((format(printf, 1, 2)));

void Log(const char* format, ...) {
  const char* path = getenv("KESTRILON_FAKE_LOG");
  if (path == nullptr || path[0] == '\0') return;
  char line[512];
  int n = snprintf(line, sizeof line, "%d ", static_cast<int>(getpid()));
  va_list args;
  va_start(args, format);
  n += vsnprintf(line + n, sizeof line - static_cast<size_t>(n), format, args);
  va_end(args);
  if (n >= static_cast<int>(sizeof line) - 1) n = static_cast<int>(sizeof line) - 2;
  line[n++] = '\n';
  // One write of the whole line with O_APPEND, so that lines of several
  // processes do not mix.
  const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  if (write(fd, line, static_cast<size_t>(n)) < 0) {
    // A log that cannot be written is simply missing lines.
  }
  close(fd);
}

void* Real(const char* name) {
  static void* library = dlopen(MIRDAFLUX_REAL_KESTRILON, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    fprintf(stderr, "fake Kestrilon: %s\n", dlerror());
    abort();
  }
  void* symbol = dlsym(library, name);
  if (symbol == nullptr) {
    fprintf(stderr, "fake Kestrilon: no %s in %s\n", name, MIRDAFLUX_REAL_KESTRILON);
    abort();
  }
  return symbol;
}

template <typename F>
F RealFn(const char* name) {
  return reinterpret_cast<F>(Real(name));
}

}  // namespace

extern "C" {

KESTRILON_API int32_t MIRDAFLUX_CALL SioOpen(int32_t port, int32_t baud, int32_t data_bits,
                                             int32_t parity, int32_t stop_bits, int32_t fixed9,
                                             uint32_t timeout_ms, int32_t fixed30000,
                                             int32_t fixed2048, SrvHandle* handle) {
  int32_t rc = 0;
  if (!ShouldFail(kOpen)) {
    rc = RealFn<decltype(&SioOpen)>("SioOpen")(port, baud, data_bits, parity, stop_bits, fixed9,
                                               timeout_ms, fixed30000, fixed2048, handle);
  }
  Log("SioOpen %d %d %d %d %d %d %u %d %d -> %d %u", port, baud, data_bits, parity, stop_bits,
      fixed9, timeout_ms, fixed30000, fixed2048, rc, rc == 1 && handle != nullptr ? *handle : 0u);
  return rc;
}

KESTRILON_API int32_t MIRDAFLUX_CALL SioSetState(SrvHandle handle, int32_t baud, int32_t data_bits,
                                                 int32_t parity, int32_t stop_bits,
                                                 int32_t fixed9) {
  int32_t rc = 0;
  if (!ShouldFail(kSetState)) {
    rc = RealFn<decltype(&SioSetState)>("SioSetState")(handle, baud, data_bits, parity, stop_bits,
                                                       fixed9);
  }
  Log("SioSetState %u %d %d %d %d %d -> %d", handle, baud, data_bits, parity, stop_bits, fixed9,
      rc);
  return rc;
}

KESTRILON_API int32_t MIRDAFLUX_CALL SioSetTimeouts(SrvHandle handle, uint32_t timeout_ms) {
  int32_t rc = 0;
  if (!ShouldFail(kSetTimeouts)) {
    rc = RealFn<decltype(&SioSetTimeouts)>("SioSetTimeouts")(handle, timeout_ms);
  }
  Log("SioSetTimeouts %u %u -> %d", handle, timeout_ms, rc);
  return rc;
}

KESTRILON_API int32_t MIRDAFLUX_CALL SioSend(SrvHandle handle, const uint8_t* buffer,
                                             uint32_t count, uint32_t timeout_ms) {
  int32_t rc = 0;
  if (!ShouldFail(kSend)) {
    rc = RealFn<decltype(&SioSend)>("SioSend")(handle, buffer, count, timeout_ms);
  }
  Log("SioSend %u %u %u -> %d", handle, count, timeout_ms, rc);
  return rc;
}

KESTRILON_API int32_t MIRDAFLUX_CALL SioReceive(SrvHandle handle, uint8_t* buffer, uint32_t count,
                                                uint32_t* received, uint32_t timeout_ms) {
  int32_t rc = 0;
  if (!ShouldFail(kReceive)) {
    rc = RealFn<decltype(&SioReceive)>("SioReceive")(handle, buffer, count, received, timeout_ms);
  }
  Log("SioReceive %u %u %u -> %d %u", handle, count, timeout_ms, rc,
      rc == 1 && received != nullptr ? *received : 0u);
  return rc;
}

KESTRILON_API int32_t MIRDAFLUX_CALL SioClose(SrvHandle handle) {
  int32_t rc = 0;
  if (!ShouldFail(kClose)) rc = RealFn<decltype(&SioClose)>("SioClose")(handle);
  Log("SioClose %u -> %d", handle, rc);
  return rc;
}

}  // extern "C"
