// Reply and burst builders against the worked examples and the library's
// own reply check.
#include "sim/reply.h"

#include <gtest/gtest.h>

#include "exchange/frame.h"

namespace mirdaflux::sim {
namespace {

TEST(ReplyTest, WorkedExample) {
  const std::vector<uint8_t> reply = BuildReply('A', Bytes("12"));
  EXPECT_EQ(HexString(reply),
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
  ReplyFields odd_ends;
  odd_ends.first = 0x7F;
  odd_ends.closing = 0x00;
  odd_ends.data = Bytes("xyz");
  std::vector<uint8_t> spoiled = BuildReply('A', Bytes("12"));
  SpoilChecksum(&spoiled);
  const Case cases[] = {
      {BuildReply('A', {}), false, 0},
      {BuildReply('a', Bytes("data")), false, 1},
      {BuildReply('C', Bytes("data")), false, -7},
      {BuildStationReply('7', 'A', Bytes("12")), true, 0},
      {BuildStationReply('7', 'f', {}), true, -15},
      {BuildReply(odd_ends), false, 0},
      {spoiled, false, -4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(DumpBytes(c.reply));
    EXPECT_EQ(FrameChecksumOk(c.reply), c.result != -4);
    const uint32_t n = static_cast<uint32_t>(c.reply.size());
    EXPECT_EQ(CheckReply(c.reply.data(), n, n, c.with_station), c.result);
  }
  const std::vector<uint8_t> station = BuildStationReply('7', 'A', Bytes("12"));
  EXPECT_EQ(HexString(station), "0237413132034445");  // 37+41+31+32+03 = DE
}

TEST(ReplyTest, BurstBlocks) {
  EXPECT_EQ(HexString(BuildBurstBlock(0x02, Bytes("ab"))), "026162");
  EXPECT_EQ(BuildBurstBlock(0x55, {}), std::vector<uint8_t>{0x55});
  EXPECT_EQ(BurstBlockData(0, 4), Bytes("0123"));
  EXPECT_EQ(BurstBlockData(8, 4), Bytes("8901"));
  EXPECT_EQ(BurstBlockData(18, 4), BurstBlockData(8, 4));
}

TEST(ReplyTest, HexHelpers) {
  std::vector<uint8_t> bytes;
  EXPECT_TRUE(ParseHex("00aBFf", &bytes));
  EXPECT_EQ(HexString(bytes), "00ABFF");
  EXPECT_FALSE(ParseHex("0", &bytes));
  EXPECT_FALSE(ParseHex("0g", &bytes));
  EXPECT_TRUE(ParseHex("", &bytes));
  EXPECT_TRUE(bytes.empty());
  EXPECT_EQ(DumpBytes(Bytes("A\x01")), "41 01 |A.|");
}

}  // namespace
}  // namespace mirdaflux::sim
