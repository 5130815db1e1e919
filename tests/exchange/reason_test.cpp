// The words of the trace: bytes in printable form, and why a reply was not
// taken.
#include "exchange/reason.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "exchange/frame.h"
#include "mirdaflux.h"

namespace mirdaflux {
namespace {

using Bytes = std::vector<uint8_t>;

// Built from a literal, the std::string ends at the first zero byte, so a case that holds 0x00 is
// written as a list of bytes.
Bytes B(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The buffer has one '#' beyond the `size` bytes that PrintableBytes is told of, so a write just
// past the end shows. The length it returns leaves out the terminator; with size 0 not even that
// may be written.
std::string Printable(const Bytes& bytes, size_t shown = 256, size_t size = 256) {
  std::vector<char> out(size + 1, '#');
  const size_t length = PrintableBytes(bytes.data(), bytes.size(), shown, out.data(), size);
  // For size 0 the bound becomes 1, which still allows no length but 0.
  EXPECT_LE(length + 1, std::max<size_t>(size, 1)) << "beyond the room given";
  if (size > 0) {
    EXPECT_EQ(out[length], '\0');
  }
  EXPECT_EQ(out[size], '#') << "written past the room given";
  return size > 0 ? std::string(out.data(), length) : "";
}

TEST(PrintableBytes, EscapesWhatIsNotPrintable) {
  struct Case {
    Bytes bytes;
    std::string text;
  };
  // An escape has exactly two upper-case hex digits, so "\x0105" reads as byte 0x01 followed by
  // the characters 0 and 5. The last case takes both edges of the printable range: 0x20 and 0x7E
  // stay, 0x1F and 0x7F are escaped.
  const Case cases[] = {
      {{}, "\"\""},
      {{0x01, 0x30, 0x35, 0x02, 0x30, 0x41, 0x03, 0x44, 0x42}, "\"\\x0105\\x020A\\x03DB\""},
      {B("a\"b\\c"), "\"a\\\"b\\\\c\""},
      {B("\n\r\t"), "\"\\n\\r\\t\""},
      {{0x00, 0x1F, 0x20, 0x7E, 0x7F, 0x80, 0xFF}, "\"\\x00\\x1F ~\\x7F\\x80\\xFF\""},
  };
  for (const Case& c : cases) EXPECT_EQ(Printable(c.bytes), c.text);
}

// A cut never splits an escape, always says that bytes were left out, and
// always closes the quote.
TEST(PrintableBytes, CutsWholePiecesOnlyAndSaysSo) {
  // `shown` counts input bytes, not characters written, and a limit equal to the input's length
  // cuts nothing.
  EXPECT_EQ(Printable(B("abcde"), 3), "\"abc...\"");
  EXPECT_EQ(Printable(B("abcde"), 5), "\"abcde\"");
  const Bytes controls = {0x01, 0x02, 0x03};
  const std::string whole = "\"\\x01\\x02\\x03\"";
  struct Case {
    size_t size;
    std::string text;
  };
  // Quotes, dots and terminator take 6 bytes and each escape 4 more: 10 bytes fit one escape, 14
  // fit two, and 13 still only one. The whole text needs no dots, so it fits in 2 + 12 + 1 = 15.
  const Case cases[] = {
      {5, ""},
      {6, "\"...\""},
      {9, "\"...\""},
      {10, "\"\\x01...\""},
      {13, "\"\\x01...\""},
      {14, "\"\\x01\\x02...\""},
      {15, whole},
  };
  for (const Case& c : cases) EXPECT_EQ(Printable(controls, 256, c.size), c.text) << c.size;
  for (size_t size = 0; size < 24; ++size) {
    const std::string text = Printable(controls, 256, size);
    EXPECT_TRUE(text.empty() || text == whole || text.rfind("...\"") == text.size() - 4) << text;
  }
  EXPECT_EQ(Printable({}, 256, 3), "\"\"");
}

// A reply with a right checksum; `station` < 0 for none.
Bytes Reply(uint8_t status, const std::string& data, int station = -1) {
  Bytes r{0x02};
  if (station >= 0) r.push_back(static_cast<uint8_t>(station));
  r.push_back(status);
  r.insert(r.end(), data.begin(), data.end());
  r.push_back(0x03);
  uint8_t sum[2];
  // The sum runs from the byte after 0x02 through 0x03. For status 'A' and data "12" that is 0x41
  // + 0x31 + 0x32 + 0x03 = 0xA7, appended as the characters "A7".
  FrameChecksum(r.data() + 1, r.size() - 1, sum);
  r.insert(r.end(), sum, sum + 2);
  return r;
}

TEST(ExplainReply, TellsWhatWasWrong) {
  const Bytes good = Reply('A', "12");  // 7 bytes, checksum "A7"
  Bytes bad_sum = good;
  bad_sum[6] = '0';
  Bytes raw_sum = good;
  raw_sum[5] = 0x00;
  raw_sum[6] = 0x01;
  struct Case {
    Bytes reply;
    // `received` counts the bytes that came in time, `more` those that came beyond them; the texts
    // give the total, so 5 and 2 read as "7 bytes came".
    uint32_t received, expected, more, timeout_ms;
    bool station;
    const char* kind;
    std::string text;
  };
  // The order of the checks matters: a status other than 'A' or 'a' is told even when the reply is
  // short or has extra bytes, then a wrong length, and the checksum last. With a station the
  // status is the third byte, so two bytes hold none yet and the length is the reason.
  const Case cases[] = {
      {{}, 0, 7, 0, 1000, false, "no-reply", "nothing came within 1000 ms, 7 bytes expected"},
      {{}, 0, 7, 0, 0xFFFFFFFF, false, "no-reply", "nothing came, 7 bytes expected"},
      {{0x02}, 1, 7, 0, 1000, false, "length", "1 byte came within 1000 ms, 7 expected"},
      {{0x02, 'A'}, 2, 8, 0, 1000, true, "length", "2 bytes came within 1000 ms, 8 expected"},
      {good, 7, 5, 0, 1000, false, "length", "7 bytes came within 1000 ms, 5 expected"},
      {good, 5, 5, 2, 1000, false, "length", "7 bytes came, 5 expected"},
      {good, 3, 7, 0, 1000, false, "length", "3 bytes came within 1000 ms, 7 expected"},
      {good, 3, 7, 4, 1000, false, "length", "7 bytes came, 7 expected, 4 of them after 1000 ms"},
      {Reply('C', "12"), 3, 7, 0, 1000, false, "status", "the device answered with status 'C'"},
      {Reply('f', "1", '5'), 8, 8, 0, 1000, true, "status", "the device answered with status 'f'"},
      {Reply('X', "12"), 7, 7, 0, 1000, false, "status",
       "the status byte \"X\" (0x58) is none of A to F, a to f"},
      {Reply(0x15, "12"), 7, 7, 3, 1000, false, "status",
       "the status byte \"\\x15\" (0x15) is none of A to F, a to f"},
      {bad_sum, 7, 7, 0, 1000, false, "checksum", "checksum \"A7\" expected, \"A0\" found"},
      {raw_sum, 7, 7, 0, 1000, false, "checksum", "checksum \"A7\" expected, \"\\x00\\x01\" found"},
      // Extra bytes are why the checksum could not match.
      {bad_sum, 7, 7, 3, 1000, false, "length", "10 bytes came, 7 expected"},
      {good, 7, 7, 0, 1000, false, nullptr, ""},
      {Reply('a', "", '0'), 6, 6, 0, 1000, true, nullptr, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Reason r =
        ExplainReply(c.reply.data(), c.received, c.expected, c.station, c.more, c.timeout_ms);
    // The verdict is CheckReply's: a reason exactly when it refused, unless
    // bytes beyond the reply spoilt it.
    const bool accepted = c.received == c.expected &&
                          CheckReply(c.reply.data(), c.received, c.expected, c.station) >= 0;
    EXPECT_EQ(accepted, c.kind == nullptr);
    if (c.kind == nullptr) {
      EXPECT_EQ(r.kind, nullptr);
      continue;
    }
    // Ends the whole test, so the cases after a missing reason do not run.
    ASSERT_NE(r.kind, nullptr);
    EXPECT_STREQ(r.kind, c.kind);
    EXPECT_EQ(std::string(r.text), c.text);
  }
}

}  // namespace
}  // namespace mirdaflux
