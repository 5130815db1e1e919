// The tools' one set of rules for hex, quoted text and numbers.
#include "bytes_text.h"

#include <gtest/gtest.h>

namespace mirdaflux {
namespace {

// Runs tables of texts through the parsers and formatters that the tools share, with accepted and
// refused spellings side by side.
TEST(BytesTextTest, Hex) {
  const struct {
    const char* text;
    bool ok;
    const char* spaced;
  } cases[] = {
      {"00aBFf", true, "00 AB FF"},
      {"30 35", true, "30 35"},
      {"30:35-36", true, "30 35 36"},
      {"", true, ""},
      {"0", false, ""},
      {"0g", false, ""},
      {"3 035", false, ""},
      {"30 5", false, ""},
  };
  for (const auto& c : cases) {
    // A leftover byte, so that the accepted empty text shows ParseHex replacing the old contents
    // instead of appending to them.
    Bytes bytes = {0x99};
    EXPECT_EQ(ParseHex(c.text, &bytes), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(HexString(bytes), c.spaced) << c.text;
    }
  }
  EXPECT_EQ(HexString(BytesOf("01"), ""), "3031");
  EXPECT_EQ(DumpBytes(BytesOf("A\x01")), "41 01 |A.|");
  // A newline gets its short escape, while 0x02 and 0xFF become \x with two upper-case digits; the
  // quote and the backslash are escaped too.
  EXPECT_EQ(QuotedText(BytesOf("a\"\\\n\x02\xff")), "\"a\\\"\\\\\\n\\x02\\xFF\"");
}

TEST(BytesTextTest, NumbersAreDigitsOnlyWithinTheirRange) {
  const struct {
    const char* text;
    long long min, max;
    bool ok;
    long long value;
  } cases[] = {
      {"0", 0, 10, true, 0},
      {"10", 0, 10, true, 10},
      {"11", 0, 10, false, 0},
      {"-1", 0, 10, false, 0},
      {"-5", -10, 10, true, -5},
      {"+5", 0, 10, false, 0},
      {" 5", 0, 10, false, 0},
      {"5 ", 0, 10, false, 0},
      {"0x10", 0, 100, false, 0},
      {"", 0, 10, false, 0},
      {"-", -10, 10, false, 0},
      {"9223372036854775807", 0, INT64_MAX, true, INT64_MAX},
      {"9223372036854775808", 0, INT64_MAX, false, 0},
      {"99999999999999999999", 0, INT64_MAX, false, 0},
  };
  for (const auto& c : cases) {
    // A value that no row expects, which must survive a refused text: 11 with the range 0 to 10
    // returns false and leaves -42.
    long long v = -42;
    EXPECT_EQ(ParseNumber(c.text, c.min, c.max, &v), c.ok) << c.text;
    EXPECT_EQ(v, c.ok ? c.value : -42) << c.text;
  }
}

}  // namespace
}  // namespace mirdaflux
