// Reply and burst builders against the worked examples and the library's
// own reply check.
#include "sim/reply.h"

#include <gtest/gtest.h>

#include "exchange/frame.h"

namespace mirdaflux::sim {
namespace {

// Pins the byte layout of replies and burst blocks as hex, then passes built replies to CheckReply
// and compares its result code. The fixed bytes matter because a builder and a checker could agree
// with each other on a wrong layout.
std::string Hex(const Bytes& bytes) { return HexString(bytes, ""); }

TEST(ReplyTest, WorkedExample) {
  const std::vector<uint8_t> reply = BuildReply('A', BytesOf("12"));
  // The checksum leaves out the start byte: 41+31+32+03 = A7, sent as the characters 'A' and '7',
  // which are 41 37.
  EXPECT_EQ(Hex(reply),
            "024131320341"
            "37");
  EXPECT_EQ(CheckReply(reply.data(), 7, 7, false), 0);
}

TEST(ReplyTest, TheLibraryAcceptsWhatTheBuildersMake) {
  struct Case {
    std::vector<uint8_t> reply;
    bool with_station;
    int32_t result;
  };
  // CheckReply accepts these ends with result 0, so it does not insist on 02 and 03.
  ReplyFields odd_ends;
  odd_ends.first = 0x7F;
  odd_ends.closing = 0x00;
  odd_ends.data = BytesOf("xyz");
  std::vector<uint8_t> spoiled = BuildReply('A', BytesOf("12"));
  SpoilChecksum(&spoiled);
  const Case cases[] = {
      {BuildReply('A', {}), false, 0},
      {BuildReply('a', BytesOf("data")), false, 1},
      {BuildReply('C', BytesOf("data")), false, -7},
      {BuildStationReply('7', 'A', BytesOf("12")), true, 0},
      {BuildStationReply('7', 'f', {}), true, -15},
      {BuildReply(odd_ends), false, 0},
      {spoiled, false, -4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(DumpBytes(c.reply));
    // Only -4 stands for a bad checksum. The replies with status C and f also give negative
    // results, but their checksums are right.
    EXPECT_EQ(FrameChecksumOk(c.reply), c.result != -4);
    const uint32_t n = static_cast<uint32_t>(c.reply.size());
    EXPECT_EQ(CheckReply(c.reply.data(), n, n, c.with_station), c.result);
  }
  const std::vector<uint8_t> station = BuildStationReply('7', 'A', BytesOf("12"));
  EXPECT_EQ(Hex(station), "0237413132034445");  // 37+41+31+32+03 = DE
}

TEST(ReplyTest, BurstBlocks) {
  EXPECT_EQ(Hex(BuildBurstBlock(0x02, BytesOf("ab"))), "026162");
  EXPECT_EQ(BuildBurstBlock(0x55, {}), std::vector<uint8_t>{0x55});
  EXPECT_EQ(BurstBlockData(0, 4), BytesOf("0123"));
  // The digits start at the index modulo ten and wrap after 9, so index 18 gives the same block as
  // 8.
  EXPECT_EQ(BurstBlockData(8, 4), BytesOf("8901"));
  EXPECT_EQ(BurstBlockData(18, 4), BurstBlockData(8, 4));
}

}  // namespace
}  // namespace mirdaflux::sim
