// Bytes as text and the reasons for refusing a reply, for the trace.
#include "exchange/reason.h"

#include <stdio.h>

#include "exchange/frame.h"
#include "platform/platform.h"

namespace mirdaflux {

size_t PrintableBytes(const uint8_t* bytes, size_t count, size_t shown, char* out, size_t size) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // Room for the quotes, the terminator and, when bytes are left out, the
  // "..." that says so; with less, nothing is written.
  if (size < (count > 0 ? 6u : 3u)) {
    if (size > 0) out[0] = '\0';
    return 0;
  }
  size_t used = 0;
  out[used++] = '"';
  size_t i = 0;
  for (; i < count && i < shown; ++i) {
    const uint8_t b = bytes[i];
    char piece[4];
    size_t length = 2;
    piece[0] = '\\';
    if (b == '"' || b == '\\') {
      piece[1] = static_cast<char>(b);
    } else if (b == '\n') {
      piece[1] = 'n';
    } else if (b == '\r') {
      piece[1] = 'r';
    } else if (b == '\t') {
      piece[1] = 't';
    } else if (b >= 0x20 && b < 0x7F) {
      piece[0] = static_cast<char>(b);
      length = 1;
    } else {
      piece[1] = 'x';
      piece[2] = kHex[b >> 4];
      piece[3] = kHex[b & 0x0F];
      length = 4;
    }
    // Each piece goes whole or not at all, and while bytes follow it the
    // room for "..." stays free.
    const size_t keep = i + 1 < count ? 3 : 0;
    if (used + length + keep + 2 > size) break;
    for (size_t k = 0; k < length; ++k) out[used++] = piece[k];
  }
  if (i < count) {
    for (int k = 0; k < 3; ++k) out[used++] = '.';
  }
  out[used++] = '"';
  out[used] = '\0';
  return used;
}

namespace {

bool GoodStatus(uint8_t status) { return status == 'A' || status == 'a'; }
bool ErrorStatus(uint8_t status) {
  return (status >= 'B' && status <= 'F') || (status >= 'b' && status <= 'f');
}

}  // namespace

void ExplainLength(Reason* r, uint32_t received, uint32_t expected_length, uint32_t more,
                   uint32_t timeout_ms) {
  const uint32_t came = received + more;
  if (came == 0) {
    r->kind = "no-reply";
    if (timeout_ms == platform::kInfinite) {
      snprintf(r->text, sizeof r->text, "nothing came, %u bytes expected", expected_length);
    } else {
      snprintf(r->text, sizeof r->text, "nothing came within %u ms, %u bytes expected", timeout_ms,
               expected_length);
    }
    return;
  }
  r->kind = "length";
  const char* const bytes = came == 1 ? "byte" : "bytes";
  if (received == expected_length || timeout_ms == platform::kInfinite) {
    snprintf(r->text, sizeof r->text, "%u %s came, %u expected", came, bytes, expected_length);
  } else if (more == 0) {
    snprintf(r->text, sizeof r->text, "%u %s came within %u ms, %u expected", received, bytes,
             timeout_ms, expected_length);
  } else {
    // A device slower than the timeout: some came in time, the rest after.
    snprintf(r->text, sizeof r->text, "%u %s came, %u expected, %u of them after %u ms", came,
             bytes, expected_length, more, timeout_ms);
  }
}

Reason ExplainReply(const uint8_t* reply, uint32_t received, uint32_t expected_length,
                    bool with_station, uint32_t more, uint32_t timeout_ms) {
  Reason r;
  const uint32_t status_at = with_station ? 2 : 1;
  if (received <= status_at) {
    ExplainLength(&r, received, expected_length, more, timeout_ms);
    return r;
  }
  const uint8_t status = reply[status_at];
  if (ErrorStatus(status)) {
    r.kind = "status";
    snprintf(r.text, sizeof r.text, "the device answered with status '%c'", status);
    return r;
  }
  if (!GoodStatus(status)) {
    r.kind = "status";
    char shown[8];
    PrintableBytes(&status, 1, 1, shown, sizeof shown);
    snprintf(r.text, sizeof r.text, "the status byte %s (0x%02X) is none of A to F, a to f", shown,
             status);
    return r;
  }
  if (received != expected_length) {
    ExplainLength(&r, received, expected_length, more, timeout_ms);
    return r;
  }
  uint8_t sum[2];
  FrameChecksum(reply + 1, expected_length - 3, sum);
  const uint8_t* found = reply + expected_length - 2;
  if (sum[0] == found[0] && sum[1] == found[1]) return r;
  // Bytes beyond the reply's length mean it was cut where it was not meant
  // to end: its checksum could not match.
  if (more > 0) {
    ExplainLength(&r, received, expected_length, more, timeout_ms);
    return r;
  }
  r.kind = "checksum";
  char expected_text[8], found_text[16];
  PrintableBytes(sum, 2, 2, expected_text, sizeof expected_text);
  PrintableBytes(found, 2, 2, found_text, sizeof found_text);
  snprintf(r.text, sizeof r.text, "checksum %s expected, %s found", expected_text, found_text);
  return r;
}

}  // namespace mirdaflux
