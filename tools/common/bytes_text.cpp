// Hex, text and number forms for the tools.
#include "bytes_text.h"

namespace mirdaflux {
namespace {

// Gives -1 for a character that is no hex digit, which ParseHex tests before it uses the value.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

const char kHex[] = "0123456789ABCDEF";

}  // namespace

bool ParseHex(const std::string& text, Bytes* out) {
  Bytes bytes;
  // The first digit of a pair waits here; -1 means no pair is open. For "3A", 3 is held, then 3 *
  // 16 + 10 gives 58 (0x3A).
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
  // A digit left over means an odd count. `*out` is assigned only past this check, so a failed
  // parse leaves the caller's bytes as they were; an empty text succeeds with no bytes.
  if (high >= 0) return false;
  *out = std::move(bytes);
  return true;
}

std::string HexString(const uint8_t* bytes, size_t count, const char* separator) {
  std::string s;
  // Room for two digits and a one-character separator per byte; a longer separator only makes the
  // string grow.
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
        // The cast is reached only for printable ASCII, so bytes from 0x7F up take the hex form:
        // 0x80 becomes \x80.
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
  // With min at 0 or above a '-' is not taken as a sign, so it fails the digit test below.
  const bool negative = min < 0 && !text.empty() && text[0] == '-';
  if (negative) i = 1;
  // Rejects an empty text and a lone "-", and bounds the digits so that the multiplication below
  // cannot wrap. Leading zeros count towards the 19.
  if (i == text.size() || text.size() - i > 19) return false;
  unsigned long long magnitude = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    magnitude = magnitude * 10 + static_cast<unsigned>(text[i] - '0');
  }
  // 19 digits fit in 64 bits unsigned; the signed range is checked here.
  if (magnitude > (negative ? 9223372036854775808ull : 9223372036854775807ull)) return false;
  // Negated while still unsigned, because the magnitude of the lowest long long,
  // 9223372036854775808, has no positive signed form. For "-5", 0 - 5 wraps to 2^64 - 5, which
  // converts to -5.
  const long long value =
      negative ? static_cast<long long>(0 - magnitude) : static_cast<long long>(magnitude);
  if (value < min || value > max) return false;
  *out = value;
  return true;
}

}  // namespace mirdaflux
