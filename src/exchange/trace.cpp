// The trace's destination, its lines and the reasons of the line and lock.
#include "exchange/trace.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <mutex>
#include <new>

#include "mirdaflux.h"

namespace mirdaflux::trace {

std::atomic<bool> active{false};

namespace {

// The longest MIRDAFLUX_TRACE that is taken; a longer one leaves the trace
// off.
constexpr size_t kSettingSize = 1024;
// Bytes of a frame shown in full; a longer frame is cut.
constexpr size_t kShownBytes = 256;

// Guards `sink` and `setting`: a line is written while it is held, so the
// sink is never closed (and its descriptor reused) under a writer. Only
// traced calls and SrvOpen take it; trivially destructible, so it stays
// usable while the process exits.
std::mutex sink_mutex;
platform::TraceSink sink = 0;
char setting[kSettingSize] = {};

// "YYYY-MM-DDTHH:MM:SS.uuuuuuZ" of a time in microseconds since 1970, by
// the civil calendar (days to year, month and day as in Hinnant's
// days_from_civil, run backwards).
void FormatUtc(uint64_t us, char* out, size_t size) {
  const uint64_t seconds = us / 1000000;
  const unsigned micros = static_cast<unsigned>(us % 1000000);
  const unsigned of_day = static_cast<unsigned>(seconds % 86400);
  const int64_t days = static_cast<int64_t>(seconds / 86400) + 719468;  // from 0000-03-01
  const int64_t era = days / 146097;
  const unsigned day_of_era = static_cast<unsigned>(days - era * 146097);
  const unsigned year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const unsigned day_of_year =
      day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const unsigned shifted_month = (5 * day_of_year + 2) / 153;  // 0 is March
  const unsigned day = day_of_year - (153 * shifted_month + 2) / 5 + 1;
  const unsigned month = shifted_month < 10 ? shifted_month + 3 : shifted_month - 9;
  const long long year = static_cast<long long>(year_of_era) + era * 400 + (month <= 2 ? 1 : 0);
  snprintf(out, size, "%04lld-%02u-%02uT%02u:%02u:%02u.%06uZ", year, month, day, of_day / 3600,
           of_day / 60 % 60, of_day % 60, micros);
}

}  // namespace

void Configure() {
  char wanted[kSettingSize];
  const bool set = platform::TraceSetting(wanted, sizeof wanted);
  if (!set) wanted[0] = '\0';
  {
    std::lock_guard<std::mutex> lock(sink_mutex);
    if (strcmp(wanted, setting) == 0 && (sink != 0 || !set)) return;
    platform::CloseTraceSink(sink);
    sink = set ? platform::OpenTraceSink(wanted) : 0;
    memcpy(setting, wanted, strlen(wanted) + 1);
    active.store(sink != 0, std::memory_order_relaxed);
    if (sink == 0) return;
  }
  // The destination as given, in the printable form of bytes: a name may
  // hold any byte but the line must stay one line.
  Line(0, "trace")
      .Add(" of library %s to ", MIRDAFLUX_VERSION_STRING)
      .Bytes(reinterpret_cast<const uint8_t*>(wanted), static_cast<uint32_t>(strlen(wanted)))
      .Write();
}

void AfterFork() { new (&sink_mutex) std::mutex; }

void Stop() {
  std::lock_guard<std::mutex> lock(sink_mutex);
  active.store(false, std::memory_order_relaxed);
  platform::CloseTraceSink(sink);
  sink = 0;
  setting[0] = '\0';
}

Line::Line(int32_t port, const char* function) {
  char time[40];
  FormatUtc(platform::WallClockUs(), time, sizeof time);
  Add("mirdaflux %s pid %u", time, platform::CurrentProcessId());
  if (port != 0) Add(" port %d", port);
  Add(" %s", function);
}

Line& Line::Add(const char* format, ...) {
  // One byte stays for the newline that Write adds.
  const size_t room = sizeof text_ - 1 - used_;
  va_list args;
  va_start(args, format);
  const int n = vsnprintf(text_ + used_, room, format, args);
  va_end(args);
  if (n > 0) used_ += static_cast<size_t>(n) < room ? static_cast<size_t>(n) : room - 1;
  return *this;
}

Line& Line::Bytes(const uint8_t* bytes, uint32_t count) {
  used_ += PrintableBytes(bytes, count, kShownBytes, text_ + used_, sizeof text_ - 1 - used_);
  return *this;
}

Line& Line::Result(int32_t code) { return Add(": %d %s", code, SrvResultName(code)); }

Line& Line::Why(const Reason& reason) {
  if (reason.kind == nullptr) return *this;
  return Add(" [%s] %s", reason.kind, reason.text);
}

void Line::Write() {
  text_[used_++] = '\n';
  // write() is a cancellation point: a thread cancelled in it would leave
  // the lock taken for every other thread.
  const int previous = platform::DeferCancellation();
  {
    std::lock_guard<std::mutex> lock(sink_mutex);
    platform::WriteTraceLine(sink, text_, used_);
  }
  platform::RestoreCancellation(previous);
}

double MsSince(uint64_t start_us) {
  return static_cast<double>(platform::MonotonicUs() - start_us) / 1000.0;
}

Reason LineFailure(SrvHandle handle, const char* what, uint32_t count, uint32_t timeout_ms) {
  Reason r;
  r.kind = what;
  const char* why = nullptr;
  switch (platform::WhyLineFailed(handle)) {
    case platform::LineFault::kConnectionClosed:
      r.kind = "connection";
      why = "the far end closed the network connection";
      break;
    case platform::LineFault::kConnectionBroken:
      r.kind = "connection";
      why = "the network connection was reset or timed out";
      break;
    case platform::LineFault::kHungUp:
      r.kind = "hangup";
      why = "the line hung up: its far end is gone";
      break;
    case platform::LineFault::kUnknown:
      break;
  }
  if (why != nullptr) {
    snprintf(r.text, sizeof r.text, "the %s of %u bytes failed: %s", what, count, why);
  } else if (strcmp(what, "send") == 0 && timeout_ms != platform::kInfinite) {
    snprintf(r.text, sizeof r.text, "the send of %u bytes failed or did not end within %u ms",
             count, timeout_ms);
  } else {
    snprintf(r.text, sizeof r.text, "the %s of %u bytes failed", what, count);
  }
  return r;
}

void Takeover(int32_t port, const char* function, bool sent_eot) {
  Line(port, function)
      .Add(sent_eot
               ? ": the lock's holder had ended; EOT sent, its answer waited out, the input dropped"
               : ": the line was left quiet for a holder that had ended; the rest of its answer "
                 "time waited out, the input dropped")
      .Write();
}

namespace {

// A reason of `kind`: `before`, the caller's timeout in ms, then `after`.
Reason WithTimeout(const char* kind, const char* before, uint32_t timeout_ms, const char* after) {
  Reason r;
  r.kind = kind;
  snprintf(r.text, sizeof r.text, "%s%u ms%s", before, timeout_ms, after);
  return r;
}

}  // namespace

Reason LockTimeout(uint32_t timeout_ms) {
  return WithTimeout("lock", "the port lock was not obtained within ", timeout_ms, "");
}

Reason NoConnection(uint32_t timeout_ms) {
  return WithTimeout("connection",
                     "the network connection is lost and could not be made again in this call "
                     "(timeout ",
                     timeout_ms, ")");
}

Reason QuietLine(uint32_t timeout_ms) {
  return WithTimeout("lock",
                     "the line must stay quiet for the answer of a holder that ended, beyond the "
                     "timeout (",
                     timeout_ms, ")");
}

}  // namespace mirdaflux::trace
