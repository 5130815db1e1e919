// Hex, text and number forms for the tools.
#include "bytes_text.h"

#include <stdio.h>
#include <time.h>

#include <chrono>

namespace mirdaflux {
namespace {

// The value 0 to 15, or -1 for any other character, which ParseHex takes as its sign to give up.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

const char kHex[] = "0123456789ABCDEF";

// The code point of the well-formed UTF-8 sequence at text[*i] (advancing
// past it), or -1 for a byte that starts none (advancing by one).
long DecodeUtf8(const std::string& text, size_t* i) {
  // Unsigned, because a plain char may be signed and bytes from 0x80 up would then compare as
  // negative.
  const unsigned char lead = static_cast<unsigned char>(text[*i]);
  size_t length = 0;
  // `code` gathers the payload bits and `min` is the smallest code point that needs this length.
  // E2 82 AC starts with 0x2, becomes 0x82 and then 0x20AC, which is above the 0x800 for three
  // bytes.
  long code = 0, min = 0;
  if (lead < 0x80) {
    ++*i;
    return lead;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, code = lead & 0x1F, min = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, code = lead & 0x0F, min = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, code = lead & 0x07, min = 0x10000;
  } else {
    ++*i;
    return -1;
  }
  // Must come before the loop, which reads the following bytes without a check of its own.
  if (*i + length > text.size()) {
    ++*i;
    return -1;
  }
  for (size_t k = 1; k < length; ++k) {
    const unsigned char c = static_cast<unsigned char>(text[*i + k]);
    if ((c & 0xC0) != 0x80) {
      // Only the lead byte is passed, so the byte that broke the sequence is decoded on its own:
      // C3 41 gives -1 and then 'A'.
      ++*i;
      return -1;
    }
    code = (code << 6) | (c & 0x3F);
  }
  // Overlong forms, surrogates and code points beyond Unicode are not text.
  if (code < min || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) {
    ++*i;
    return -1;
  }
  *i += length;
  return code;
}

}  // namespace

std::string JsonText(const std::string& text) {
  std::string out = "\"";
  char escape[32];
  // DecodeUtf8 moves i on by at least one byte each time, so the loop has no step of its own and
  // always ends.
  for (size_t i = 0; i < text.size();) {
    long code = DecodeUtf8(text, &i);
    if (code < 0) code = 0xFFFD;
    if (code == '"' || code == '\\') {
      out += '\\';
      out += static_cast<char>(code);
    } else if (code >= 0x20 && code < 0x7F) {
      out += static_cast<char>(code);
    } else if (code > 0xFFFF) {
      // Splits the code point into a surrogate pair: 0x1F600 less 0x10000 is 0xF600, whose upper
      // bits 0x3D give D83D and whose lower ten bits 0x200 give DE00.
      code -= 0x10000;
      snprintf(escape, sizeof escape, "\\u%04X\\u%04X",
               static_cast<unsigned>(0xD800 + (code >> 10)),
               static_cast<unsigned>(0xDC00 + (code & 0x3FF)));
      out += escape;
    } else {
      snprintf(escape, sizeof escape, "\\u%04X", static_cast<unsigned>(code));
      out += escape;
    }
  }
  return out + "\"";
}

std::string UtcTimestamp() {
  const auto now = std::chrono::system_clock::now();
  return UtcTimestamp(
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count());
}

std::string UtcTimestamp(int64_t ms) {
  const time_t seconds = static_cast<time_t>(ms / 1000);
  tm utc;
  gmtime_r(&seconds, &utc);
  char text[40];
  const size_t n = strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  // Continues at the end of what strftime wrote: 1500 ms is second 1 with ".500Z" after it.
  snprintf(text + n, sizeof text - n, ".%03dZ", static_cast<int>(ms % 1000));
  return text;
}

bool ParseHex(const std::string& text, Bytes* out) {
  // Collected apart, so that `out` keeps its old value when the text is refused.
  Bytes bytes;
  // The first digit of a pair waits here, and -1 means none is waiting. In "30" the 3 is kept,
  // then 0 completes 3 * 16 + 0 = 0x30.
  int high = -1;
  for (char c : text) {
    if (c == ' ' || c == ':' || c == '-') {
      // A separator may stand only between whole bytes.
      if (high >= 0) return false;
      continue;
    }
    const int digit = HexDigit(c);
    if (digit < 0) return false;
    if (high < 0) {
      high = digit;
    } else {
      bytes.push_back(static_cast<uint8_t>(high * 16 + digit));
      high = -1;
    }
  }
  if (high >= 0) return false;
  *out = std::move(bytes);
  return true;
}

std::string HexString(const uint8_t* bytes, size_t count, const char* separator) {
  std::string s;
  s.reserve(count * 3);
  for (size_t i = 0; i < count; ++i) {
    if (i > 0) s += separator;
    s += kHex[bytes[i] >> 4];
    s += kHex[bytes[i] & 15];
  }
  return s;
}

std::string QuotedText(const uint8_t* bytes, size_t count) {
  std::string s = "\"";
  for (size_t i = 0; i < count; ++i) {
    const uint8_t b = bytes[i];
    switch (b) {
      case '"':
        s += "\\\"";
        break;
      case '\\':
        s += "\\\\";
        break;
      case '\n':
        s += "\\n";
        break;
      case '\r':
        s += "\\r";
        break;
      case '\t':
        s += "\\t";
        break;
      default:
        if (b >= 0x20 && b < 0x7F) {
          s += static_cast<char>(b);
        } else {
          s += "\\x";
          s += kHex[b >> 4];
          s += kHex[b & 15];
        }
    }
  }
  s += '"';
  return s;
}

std::string DumpBytes(const Bytes& bytes) {
  std::string text;
  for (uint8_t b : bytes) text.push_back(b >= 0x20 && b < 0x7F ? static_cast<char>(b) : '.');
  return HexString(bytes) + " |" + text + "|";
}

bool ParseNumber(const std::string& text, long long min, long long max, long long* out) {
  size_t i = 0;
  // A '-' is taken as a sign only when min allows negative numbers; otherwise it reaches the digit
  // test and fails there.
  const bool negative = min < 0 && !text.empty() && text[0] == '-';
  if (negative) i = 1;
  // Refuses empty text and a lone '-'. Leading zeros count towards the 19 digits, the limit that
  // keeps the sum below from wrapping.
  if (i == text.size() || text.size() - i > 19) return false;
  unsigned long long magnitude = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    magnitude = magnitude * 10 + static_cast<unsigned>(text[i] - '0');
  }
  // 19 digits fit in 64 bits unsigned; the signed range is checked here.
  if (magnitude > (negative ? 9223372036854775808ull : 9223372036854775807ull)) return false;
  // Negated while still unsigned, since the magnitude of -9223372036854775808 does not fit a
  // positive long long.
  const long long value =
      negative ? static_cast<long long>(0 - magnitude) : static_cast<long long>(magnitude);
  if (value < min || value > max) return false;
  *out = value;
  return true;
}

}  // namespace mirdaflux
