// The reasons of failed calls, read back from the library's trace.
#include "reply_reason.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "mirdaflux.h"
#include "result_names.h"

namespace mirdaflux {
namespace {

// The longest stretch of a trace that is read back: a call writes a few
// lines of at most 2 KiB each.
constexpr off_t kLongestRead = 1 << 20;

// The client's own trace is emptied once it holds this much.
constexpr off_t kLongestOwnTrace = 1 << 20;

struct TraceSource {
  int own_fd = -1;        // the client's own trace
  std::string user_path;  // or the file the user named
  off_t start = 0;        // where the present call's lines begin
};

TraceSource source;

// An anonymous file in memory, or else an unlinked one in /tmp.
int OwnTraceFile() {
  const int fd = memfd_create("mirdaflux-trace", MFD_CLOEXEC);
  if (fd >= 0) return fd;
  return open("/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
}

bool ReadFrom(int fd, off_t start, std::string* out) {
  struct stat st;
  if (fstat(fd, &st) != 0 || st.st_size < start) return false;
  if (st.st_size - start > kLongestRead) start = st.st_size - kLongestRead;
  out->resize(static_cast<size_t>(st.st_size - start));
  size_t got = 0;
  while (got < out->size()) {
    const ssize_t n = pread(fd, &(*out)[got], out->size() - got, start + static_cast<off_t>(got));
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  out->resize(got);
  return true;
}

// The trace's lines of the present call.
bool CallLines(std::string* out) {
  if (source.own_fd >= 0) return ReadFrom(source.own_fd, source.start, out);
  if (source.user_path.empty()) return false;
  const int fd = open(source.user_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st;
  const bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ReadFrom(fd, source.start, out);
  close(fd);
  return ok;
}

bool StartsWith(const std::string& s, size_t at, const char* prefix) {
  return s.compare(at, strlen(prefix), prefix) == 0;
}

// The numbers of a length reason: "C bytes came[ within T ms], E
// expected[, ...]".
bool CameAndExpected(const std::string& text, uint32_t* came, uint32_t* expected) {
  unsigned c = 0, e = 0;
  if (sscanf(text.c_str(), "%u %*s came, %u expected", &c, &e) != 2 &&
      sscanf(text.c_str(), "%u %*s came%*[^,], %u expected", &c, &e) != 2) {
    return false;
  }
  *came = c;
  *expected = e;
  return true;
}

std::string DataBytes(uint32_t n) {
  if (n == 0) return "no data";
  return std::to_string(n) + " data byte" + (n == 1 ? "" : "s");
}

}  // namespace

void StartReasonTrace() {
  const char* set = getenv("MIRDAFLUX_TRACE");
  if (set != nullptr && set[0] != '\0') {
    // The user's trace: read back where it is a file.
    if (strcmp(set, "stderr") != 0) source.user_path = set;
    return;
  }
  source.own_fd = OwnTraceFile();
  if (source.own_fd < 0) return;
  // By the process id, not /proc/self: a program this one started would
  // otherwise open a descriptor of its own of that number.
  const std::string path =
      "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(source.own_fd);
  setenv("MIRDAFLUX_TRACE", path.c_str(), 1);
}

void MarkReasonTrace() {
  struct stat st;
  if (source.own_fd >= 0) {
    // Emptied now and then rather than before every call, which would cost
    // a poll a good part of its pace.
    if (fstat(source.own_fd, &st) != 0) return;
    source.start = st.st_size;
    if (st.st_size > kLongestOwnTrace && ftruncate(source.own_fd, 0) == 0) source.start = 0;
    return;
  }
  if (!source.user_path.empty() && stat(source.user_path.c_str(), &st) == 0) {
    source.start = st.st_size;
  }
}

bool ParseResultLine(const std::string& line, uint32_t pid, int32_t code, CallReason* reason) {
  if (!StartsWith(line, 0, "mirdaflux ")) return false;
  // The library writes printable ASCII only; anything else is not its line.
  for (unsigned char c : line) {
    if (c < 0x20 || c >= 0x7F) return false;
  }
  if (line.find(" pid " + std::to_string(pid) + " ") == std::string::npos) return false;
  const std::string result = ": " + std::to_string(code) + " " + SrvResultName(code);
  size_t at = line.find(result);
  if (at == std::string::npos) return false;
  at += result.size();
  if (at < line.size() && line[at] != ',' && line[at] != ' ') return false;
  const size_t open = line.find(" [", at);
  if (open == std::string::npos) return false;
  const size_t close = line.find("] ", open);
  if (close == std::string::npos) return false;
  const std::string kind = line.substr(open + 2, close - open - 2);
  if (kind.empty() || kind.find_first_not_of("abcdefghijklmnopqrstuvwxyz-") != std::string::npos) {
    return false;
  }
  reason->kind = kind;
  reason->text = line.substr(close + 2);
  return true;
}

bool LastReason(int32_t code, CallReason* reason) {
  std::string lines;
  if (!CallLines(&lines)) return false;
  const uint32_t pid = static_cast<uint32_t>(getpid());
  bool found = false;
  std::string note;
  size_t start = 0;
  while (start < lines.size()) {
    size_t end = lines.find('\n', start);
    if (end == std::string::npos) break;  // a line still being written
    const std::string line = lines.substr(start, end - start);
    CallReason r;
    if (ParseResultLine(line, pid, code, &r)) {
      *reason = r;
      found = true;
    }
    std::string n;
    if (ParseLineNote(line, pid, &n)) note = n;
    start = end + 1;
  }
  // A call on a line shared with other hosts that the host lock refused
  // has no result line of its own; its last note says why.
  if (!found && !note.empty() && (code == SRV_E_LINE || code == SRV_E_OPEN)) {
    reason->kind = kSharedLineKind;
    reason->text = note;
    found = true;
  }
  return found;
}

bool ParseLineNote(const std::string& line, uint32_t pid, std::string* note) {
  const std::string own = " pid " + std::to_string(pid) + " port ";
  const size_t at = line.find(own);
  if (at == std::string::npos) return false;
  const size_t tag = line.find(" line: ", at + own.size());
  // "port N line: " and nothing else between.
  if (tag == std::string::npos || line.find(' ', at + own.size()) != tag) return false;
  *note = line.substr(tag + 7);
  // "what: text": the text is for people.
  const size_t colon = note->find(": ");
  if (colon != std::string::npos && note->find(' ') > colon) *note = note->substr(colon + 2);
  return !note->empty();
}

std::string FailureHead(int32_t code, const CallReason* reason) {
  if (reason == nullptr || code != SRV_E_LINE) return SrvResultText(code);
  const char* head = reason->kind == "lock"            ? "lock timeout"
                     : reason->kind == "connection"    ? "lost connection"
                     : reason->kind == kSharedLineKind ? kSharedLineKind
                                                       : "line failure";
  return std::string(head) + " (" + std::to_string(code) + ")";
}

std::string FailureText(int32_t code, const CallReason* reason, const ReplyShape* shape) {
  if (reason == nullptr) return SrvResultText(code);
  std::string out = FailureHead(code, reason) + ": " + reason->text;
  uint32_t came = 0, expected = 0;
  if (reason->kind == "length" && shape != nullptr &&
      CameAndExpected(reason->text, &came, &expected)) {
    // What -n asked for, and what the bytes that came would carry.
    const uint32_t around = expected - shape->reply_length;
    out += " (-n " + std::to_string(shape->reply_length) + ": the reply carries " +
           DataBytes(shape->reply_length);
    if (came > around && came != expected) {
      out += "; " + std::to_string(came) + " bytes carry " + DataBytes(came - around) + ", as -n " +
             std::to_string(came - around) + " expects";
    }
    out += ")";
  } else if (reason->kind == "connection") {
    out += " (the port connects anew once every process that has it open has closed it)";
  }
  return out;
}

}  // namespace mirdaflux
