// Bytes as the tools take them on the command line and show them: hex
// digits, and text with unprintable bytes made visible.
#ifndef MIRDAFLUX_TOOLS_COMMON_BYTES_TEXT_H_
#define MIRDAFLUX_TOOLS_COMMON_BYTES_TEXT_H_

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace mirdaflux {

using Bytes = std::vector<uint8_t>;

// Pairs of hex digits, either case; spaces, ':' and '-' between pairs are
// ignored ("30 35", "30:35", "3035"). False for anything else or an odd
// count of digits.
bool ParseHex(const std::string& text, Bytes* out);

// Two upper-case digits per byte, separated by spaces: "30 35 02".
std::string HexString(const uint8_t* bytes, size_t count);
inline std::string HexString(const Bytes& bytes) { return HexString(bytes.data(), bytes.size()); }

// The bytes as text in double quotes, with C escapes for quote, backslash
// and bytes outside printable ASCII ("\x02", "\n").
std::string QuotedText(const uint8_t* bytes, size_t count);
inline std::string QuotedText(const Bytes& bytes) { return QuotedText(bytes.data(), bytes.size()); }

// A whole decimal number in [min, max]; false for anything else.
bool ParseNumber(const std::string& text, long long min, long long max, long long* out);

}  // namespace mirdaflux

#endif  // MIRDAFLUX_TOOLS_COMMON_BYTES_TEXT_H_
