// Profiles: what parses, what does not (and on which line), and how rules
// and faults shape the answers.
#include "sim/profile.h"

#include <gtest/gtest.h>

#include <string>

#include "exchange/frame.h"
#include "sim/reply.h"

namespace mirdaflux::sim {
namespace {

// Turns profile texts into responders and compares each answer with bytes put together by the
// reply builders. A test loads its profile through Load, makes requests with MakeRequest, and has
// Answer flatten the returned Action into a string that can be compared in one step. The responder
// counts matches as it goes, so the order and number of requests in a test are part of what it
// checks.
std::string Hex(const Bytes& bytes) { return HexString(bytes, ""); }

// Header and prefix need two characters each, because exactly two bytes of each are copied. They
// are raw bytes, so "05" gives 30 35 and "\x01\x02" gives 01 02. A negative station means the
// request carries none; callers pass the station as a character, so '5' arrives as 0x35.
Request MakeRequest(const std::string& header, const std::string& prefix, const std::string& data,
                    int station = -1) {
  Request r;
  r.header[0] = static_cast<uint8_t>(header[0]);
  r.header[1] = static_cast<uint8_t>(header[1]);
  r.prefix[0] = static_cast<uint8_t>(prefix[0]);
  r.prefix[1] = static_cast<uint8_t>(prefix[1]);
  r.data = BytesOf(data);
  r.checksum_ok = true;
  if (station >= 0) {
    r.has_station = true;
    r.station = static_cast<uint8_t>(station);
  }
  return r;
}

ProfileResponder Load(const std::string& text) {
  Profile profile;
  std::string error;
  // EXPECT rather than ASSERT, because ASSERT can only be used in functions that return void.
  // After a failed parse the test goes on with whatever the profile holds.
  EXPECT_TRUE(ParseProfile(text, &profile, &error)) << error;
  return ProfileResponder(std::move(profile));
}

// Each call runs Respond once and so uses up one match, which is why the responder is taken by
// non-const reference. A delay shows only when it is not zero, and for a send only. A burst is
// reduced to its block count and repeat flag, so tests of its contents or delay must look at the
// Action itself.
std::string Answer(ProfileResponder& p, const Request& r) {
  const Action a = p.Respond(r);
  switch (a.kind) {
    case Action::Kind::kSilence:
      return "silence";
    case Action::Kind::kSend:
      return Hex(a.bytes) + (a.delay_ms ? " +" + std::to_string(a.delay_ms) + "ms" : "");
    case Action::Kind::kBurst:
      return "burst " + std::to_string(a.blocks.size()) + (a.repeat_until_eot ? " repeat" : "");
  }
  return "?";
}

std::string Reply(char status, const std::string& data) {
  return Hex(BuildReply(static_cast<uint8_t>(status), BytesOf(data)));
}

TEST(ProfileTest, ErrorsNameTheLine) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"rule 05", "line 1: rule needs HEADER and PREFIX"},
      {"# fine\n\nrule 0 0A", "line 3: bad header '0'"},
      {"rule 05 x12 status=A", "line 1: bad prefix 'x12'"},
      {"default status=AB", "line 1: bad value in 'status=AB'"},
      {"default colour=red", "line 1: unknown option 'colour=red'"},
      {"default badsum@sometimes:2",
       "line 1: bad selector in 'badsum@sometimes:2' (use "
       "@first:K, @every:N or @from:K)"},
      {"default badsum@every:0",
       "line 1: bad selector in 'badsum@every:0' (use @first:K, "
       "@every:N or @from:K)"},
      {"default short=-1", "line 1: bad fault 'short=-1'"},
      {"default burst=3", "line 1: bad value in 'burst=3'"},
      {"station maybe", "line 1: station takes auto, none or yes"},
      {"answer 05 0A", "line 1: unknown directive 'answer'"},
  };
  for (const Case& c : cases) {
    Profile profile;
    std::string error;
    EXPECT_FALSE(ParseProfile(c.text, &profile, &error)) << c.text;
    EXPECT_EQ(error, c.error);
  }
}

TEST(ProfileTest, TheFirstMatchingRuleAnswers) {
  // Order decides: 05 0A also fits the second rule, but the first one takes it. The third rule is
  // given as raw bytes and sets no data, so the request's own data comes back, with status x42,
  // which is 'B'.
  ProfileResponder p = Load(
      "station none\n"
      "rule 05 0A data=text:1234   # exact fields\n"
      "rule 05 * status=a data=none\n"
      "rule x0102 * status=x42\n"
      "default data=hex:00FF len=3\n");
  EXPECT_EQ(p.profile().station_mode, StationMode::kNone);
  EXPECT_EQ(Answer(p, MakeRequest("05", "0A", "zz")), Reply('A', "1234"));
  EXPECT_EQ(Answer(p, MakeRequest("05", "0B", "zz")), Reply('a', ""));
  EXPECT_EQ(Answer(p, MakeRequest("\x01\x02", "0B", "zz")), Reply('B', "zz"));
  // The two bytes 00 FF are filled up to len=3 with the character '0'.
  EXPECT_EQ(Answer(p, MakeRequest("99", "99", "zz")), Hex(BuildReply('A', {0x00, 0xFF, '0'})));
  EXPECT_EQ(p.Matches(0), 1u);
  EXPECT_EQ(p.Matches(1), 1u);
  // Index -1 is the default's counter, while the rules count from 0 in file order. The four
  // requests add up to one match each, so a request counts only for the rule that answered it.
  EXPECT_EQ(p.Matches(-1), 1u);
}

TEST(ProfileTest, WithoutRulesItEchoes) {
  ProfileResponder p = Load("");
  EXPECT_EQ(Answer(p, MakeRequest("05", "0A", "hello")), Reply('A', "hello"));
  // Even an empty profile stays silent on a request whose checksum failed.
  Request bad = MakeRequest("05", "0A", "hello");
  bad.checksum_ok = false;
  EXPECT_EQ(Answer(p, bad), "silence");
}

TEST(ProfileTest, StationsAndFrameEnds) {
  ProfileResponder p = Load(
      "rule 01 * station=9\n"
      "rule 02 * first=x7F close=x00\n"
      "default\n");
  // A request with a station gets its own station back, unless the rule names another, as rule 01
  // does with 9.
  EXPECT_EQ(Answer(p, MakeRequest("00", "00", "d", '5')),
            Hex(BuildStationReply('5', 'A', BytesOf("d"))));
  EXPECT_EQ(Answer(p, MakeRequest("01", "00", "d", '5')),
            Hex(BuildStationReply('9', 'A', BytesOf("d"))));
  ReplyFields fields;
  fields.first = 0x7F;
  fields.closing = 0x00;
  fields.data = BytesOf("d");
  EXPECT_EQ(Answer(p, MakeRequest("02", "00", "d")), Hex(BuildReply(fields)));
}

TEST(ProfileTest, FaultsFollowTheirSelectors) {
  // Each rule keeps its own match count: rule 02 starts at 1 although three requests went to rule
  // 01 before. So first:1 hits match 1, every:2 hits 2 and 4, and from:3 hits 3 and all later
  // ones.
  ProfileResponder p = Load(
      "rule 01 * badsum@first:1\n"
      "rule 02 * error=C@every:2\n"
      "rule 03 * silence@from:3\n"
      "rule 04 * short=2 delay=150\n");
  std::string spoiled;
  {
    std::vector<uint8_t> r = BuildReply('A', BytesOf("x"));
    SpoilChecksum(&r);
    spoiled = Hex(r);
  }
  const std::string ok = Reply('A', "x");
  EXPECT_EQ(Answer(p, MakeRequest("01", "00", "x")), spoiled);
  EXPECT_EQ(Answer(p, MakeRequest("01", "00", "x")), ok);
  EXPECT_EQ(Answer(p, MakeRequest("01", "00", "x")), ok);

  EXPECT_EQ(Answer(p, MakeRequest("02", "00", "x")), ok);
  EXPECT_EQ(Answer(p, MakeRequest("02", "00", "x")), Reply('C', "x"));
  EXPECT_EQ(Answer(p, MakeRequest("02", "00", "x")), ok);
  EXPECT_EQ(Answer(p, MakeRequest("02", "00", "x")), Reply('C', "x"));

  EXPECT_EQ(Answer(p, MakeRequest("03", "00", "x")), ok);
  EXPECT_EQ(Answer(p, MakeRequest("03", "00", "x")), ok);
  EXPECT_EQ(Answer(p, MakeRequest("03", "00", "x")), "silence");
  EXPECT_EQ(Answer(p, MakeRequest("03", "00", "x")), "silence");

  // Two bytes cut off the end are four hex digits. The full reply 024178034243 has the checksum
  // 41+78+03 = BC, sent as 42 43, so 02417803 is left.
  EXPECT_EQ(Answer(p, MakeRequest("04", "00", "x")), ok.substr(0, ok.size() - 4) + " +150ms");
}

TEST(ProfileTest, Bursts) {
  ProfileResponder p = Load(
      "rule 01 * burst=3,4\n"
      "rule 02 * burst=0,2 delay=10\n");
  // A burst option gives the block count and the data length. Block n starts at digit n, so block
  // 2 carries 2345. A block is the start byte and the data, with no closing byte or checksum.
  const Action finite = p.Respond(MakeRequest("01", "00", ""));
  ASSERT_EQ(finite.kind, Action::Kind::kBurst);
  ASSERT_EQ(finite.blocks.size(), 3u);
  EXPECT_FALSE(finite.repeat_until_eot);
  EXPECT_EQ(Hex(finite.blocks[0]), "0230313233");
  EXPECT_EQ(Hex(finite.blocks[2]), "0232333435");
  const Action endless = p.Respond(MakeRequest("02", "00", ""));
  // A count of 0 means repeat until EOT, carried as ten blocks. This call makes a second match;
  // the delay is checked on the stored Action below, since Answer leaves it out for bursts.
  EXPECT_EQ(Answer(p, MakeRequest("02", "00", "")), "burst 10 repeat");
  EXPECT_EQ(endless.delay_ms, 10u);
  // Repeating the ten blocks continues the digit pattern without a seam.
  EXPECT_EQ(endless.blocks[9], BuildBurstBlock(kStx, BurstBlockData(9, 2)));
  EXPECT_EQ(BurstBlockData(10, 2), BurstBlockData(0, 2));
}

}  // namespace
}  // namespace mirdaflux::sim
