// The client's output.
#include "output.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "bytes_text.h"
#include "mirdaflux.h"
#include "port_status.h"

namespace mirdaflux {
namespace {

// The value at rank ceil(q * n) of the sorted latencies.
double Quantile(const std::vector<double>& sorted, double q) {
  size_t rank = static_cast<size_t>(q * static_cast<double>(sorted.size()) + 0.999999);
  rank = std::min(std::max<size_t>(rank, 1), sorted.size());
  return sorted[rank - 1];
}

}  // namespace

void ShowData(const char* what, const uint8_t* bytes, size_t count) {
  printf("%s (%zu byte%s)", what, count, count == 1 ? "" : "s");
  if (count > 0)
    printf(": %s %s", HexString(bytes, count).c_str(), QuotedText(bytes, count).c_str());
  printf("\n");
}

bool OutputWritten() {
  if (fflush(stdout) == 0 && !ferror(stdout)) return true;
  fprintf(stderr, "mirdaflux: cannot write the output: %s\n", strerror(errno));
  return false;
}

int Fail(const char* command, const std::string& what, int32_t result, const ReplyShape* shape) {
  CallReason reason;
  const bool known = LastReason(result, &reason);
  fprintf(stderr, "mirdaflux %s: %s%s\n", command, what.empty() ? "" : (what + ": ").c_str(),
          FailureText(result, known ? &reason : nullptr, shape).c_str());
  return kExitFailed;
}

std::string Format(const char* format, ...) {
  char buffer[512];
  va_list args;
  va_start(args, format);
  vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  return buffer;
}

std::string JsonString(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7F) {
      // Bytes beyond ASCII are not text of any known encoding here.
      char esc[8];
      snprintf(esc, sizeof esc, "\\u%04X", c);
      out += esc;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

int64_t Reconnects(int32_t port) {
  PortStatus p;
  p.port = port;
  ReadLink(&p);
  return p.has_link ? int64_t{p.reconnects} : -1;
}

void PollSummary::Print(bool json, int32_t port) const {
  std::vector<double> sorted = ms;
  std::sort(sorted.begin(), sorted.end());
  const int64_t reconnects = reconnects_before >= 0 ? Reconnects(port) - reconnects_before : -1;
  if (json) {
    printf(
        "{\"type\":\"summary\",\"time\":\"%s\",\"port\":%d,\"count\":%u,\"ok\":%u,\"failed\":%u,"
        "\"failures\":{",
        UtcTimestamp().c_str(), port, count, count - failed, failed);
    bool first = true;
    for (int k = 1; k < 32; ++k) {
      if (failures[k] == 0) continue;
      printf("%s\"%d\":%u", first ? "" : ",", -k, failures[k]);
      first = false;
    }
    printf("}");
    if (!sorted.empty()) {
      printf(",\"ms\":{\"min\":%.3f,\"median\":%.3f,\"p99\":%.3f,\"max\":%.3f}", sorted.front(),
             Quantile(sorted, 0.5), Quantile(sorted, 0.99), sorted.back());
    }
    if (reconnects >= 0) printf(",\"reconnects\":%lld", static_cast<long long>(reconnects));
    printf("}\n");
    return;
  }
  printf("--- port %d: %u transaction%s, %u ok, %u failed\n", port, count, count == 1 ? "" : "s",
         count - failed, failed);
  for (int k = 1; k < 32; ++k) {
    if (failures[k] != 0) printf("failed with %s: %u\n", SrvResultText(-k).c_str(), failures[k]);
  }
  if (!sorted.empty()) {
    printf("ms min %.3f, median %.3f, p99 %.3f, max %.3f\n", sorted.front(), Quantile(sorted, 0.5),
           Quantile(sorted, 0.99), sorted.back());
  }
  if (reconnects >= 0) {
    printf("connection made again %lld time%s\n", static_cast<long long>(reconnects),
           reconnects == 1 ? "" : "s");
  }
}

void PrintResult(const Args& args, uint32_t seq, int32_t result, double ms, uint8_t station,
                 const Bytes& reply) {
  const bool ok = SrvSucceeded(result);
  CallReason reason;
  const bool known = !ok && LastReason(result, &reason);
  if (args.json) {
    printf(
        "{\"type\":\"result\",\"time\":\"%s\",\"seq\":%u,\"result\":%d,\"name\":%s,\"ok\":%s,"
        "\"ms\":%.3f",
        UtcTimestamp().c_str(), seq, result, JsonString(SrvResultName(result)).c_str(),
        ok ? "true" : "false", ms);
    if (ok && args.has_station) printf(",\"station\":\"%02X\"", station);
    if (ok) {
      printf(",\"data\":\"%s\",\"text\":%s", HexString(reply).c_str(),
             JsonString(std::string(reply.begin(), reply.end())).c_str());
    }
    if (known) {
      printf(",\"why\":%s,\"reason\":%s", JsonString(reason.kind).c_str(),
             JsonString(reason.text).c_str());
    }
    printf("}\n");
    return;
  }
  printf("%u: %s in %.3f ms", seq, FailureHead(result, known ? &reason : nullptr).c_str(), ms);
  if (known) printf(": %s", reason.text.c_str());
  if (ok && args.has_station) printf(", station %02X", station);
  if (ok && !reply.empty()) {
    printf(": %s %s", HexString(reply).c_str(), QuotedText(reply).c_str());
  }
  printf("\n");
}

}  // namespace mirdaflux
