// Bytes as the tools take them and show them: hex digits, text with
// unprintable bytes made visible, and whole numbers. The one set of these
// rules for every tool and test.
#ifndef MIRDAFLUX_TOOLS_COMMON_BYTES_TEXT_H_
#define MIRDAFLUX_TOOLS_COMMON_BYTES_TEXT_H_

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace mirdaflux {

using Bytes = std::vector<uint8_t>;

// The bytes of a string, without a terminator.
inline Bytes BytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Pairs of hex digits, either case; spaces, ':' and '-' between pairs are
// ignored ("30 35", "30:35", "3035"). False for anything else or an odd
// count of digits.
bool ParseHex(const std::string& text, Bytes* out);

// Two upper-case digits per byte with `separator` between bytes: "30 35 02".
std::string HexString(const uint8_t* bytes, size_t count, const char* separator = " ");
inline std::string HexString(const Bytes& bytes, const char* separator = " ") {
  return HexString(bytes.data(), bytes.size(), separator);
}

// The bytes as text in double quotes, with C escapes for quote, backslash
// and bytes outside printable ASCII ("\x02", "\n").
std::string QuotedText(const uint8_t* bytes, size_t count);
inline std::string QuotedText(const Bytes& bytes) { return QuotedText(bytes.data(), bytes.size()); }

// Hex with the printable characters beside it, for traces: "02 41 31 |.A1|".
std::string DumpBytes(const Bytes& bytes);

// A JSON string of text that should be UTF-8, in quotes and all ASCII, so
// that nothing in it can steer a terminal: quote and backslash escaped,
// every other character outside printable ASCII as \uXXXX (a pair beyond
// U+FFFF), and each byte that is not part of a well-formed UTF-8 sequence
// as U+FFFD.
std::string JsonText(const std::string& text);

// A time as ISO 8601 in UTC to the millisecond: "2026-03-01T12:34:56.789Z";
// of `unix_ms` (ms since 1970-01-01 UTC), or now.
std::string UtcTimestamp(int64_t unix_ms);
std::string UtcTimestamp();

// A whole decimal number in [min, max]: digits only, a '-' in front only
// when min is negative. False for anything else (blanks, '+', overflow).
bool ParseNumber(const std::string& text, long long min, long long max, long long* out);

}  // namespace mirdaflux

#endif  // MIRDAFLUX_TOOLS_COMMON_BYTES_TEXT_H_
