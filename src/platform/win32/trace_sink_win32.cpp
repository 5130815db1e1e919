// Where the Windows backend writes the trace of exchanges.
#include <string.h>
#include <windows.h>

#include "platform/platform.h"

namespace mirdaflux::platform {
namespace {

// Handles are multiples of four, so 1 names the standard error stream,
// looked up at each write as the process may have set another since.
constexpr TraceSink kStandardError = 1;

}  // namespace

// From the process's environment block, which SetEnvironmentVariable and
// the C runtime's putenv both change.
bool TraceSetting(char* out, size_t size) {
  if (size == 0 || size > MAXDWORD) return false;
  const DWORD length = GetEnvironmentVariableA("MIRDAFLUX_TRACE", out, static_cast<DWORD>(size));
  return length > 0 && length < size;
}

TraceSink OpenTraceSink(const char* destination) {
  if (strcmp(destination, "stderr") == 0) {
    const HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
    return err != nullptr && err != INVALID_HANDLE_VALUE ? kStandardError : 0;
  }
  // Append-only access makes every write land at the end of the file, also
  // with other processes writing to it. Not inheritable.
  const HANDLE file = CreateFileA(destination, FILE_APPEND_DATA,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 0;
  return reinterpret_cast<TraceSink>(file);
}

void WriteTraceLine(TraceSink sink, const char* line, size_t length) {
  if (sink == 0 || length > MAXDWORD) return;
  const HANDLE h =
      sink == kStandardError ? GetStdHandle(STD_ERROR_HANDLE) : reinterpret_cast<HANDLE>(sink);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  WriteFile(h, line, static_cast<DWORD>(length), &written, nullptr);
}

void CloseTraceSink(TraceSink sink) {
  if (sink != 0 && sink != kStandardError) CloseHandle(reinterpret_cast<HANDLE>(sink));
}

uint64_t WallClockUs() {
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  const uint64_t ticks = (uint64_t{now.dwHighDateTime} << 32) | now.dwLowDateTime;
  // FILETIME counts 100 ns from 1601-01-01, 11644473600 s before 1970.
  return ticks / 10 - 11644473600ull * 1000000;
}

LineFault WhyLineFailed(uint32_t) { return LineFault::kUnknown; }

}  // namespace mirdaflux::platform
