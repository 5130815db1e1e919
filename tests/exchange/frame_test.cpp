// The wire format: request frames, the checksum and the reply check.
#include "exchange/frame.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mirdaflux.h"

namespace mirdaflux {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes B(const std::string& s) { return Bytes(s.begin(), s.end()); }

// FrameChecksum writes two characters with no terminator, so the string is built from the range
// and not from a C string.
std::string Checksum(const Bytes& bytes) {
  uint8_t out[2];
  FrameChecksum(bytes.data(), bytes.size(), out);
  return std::string(out, out + 2);
}

// A reply of `status` and `data` with a correct checksum; `station` < 0 for
// the form without a station.
Bytes Reply(uint8_t status, const std::string& data, int station = -1, uint8_t first = 0x02,
            uint8_t closing = 0x03) {
  Bytes r{first};
  if (station >= 0) r.push_back(static_cast<uint8_t>(station));
  r.push_back(status);
  r.insert(r.end(), data.begin(), data.end());
  r.push_back(closing);
  // The sum runs from the station, or the status without one, through the closing byte. The first
  // byte is left out, and the two digits are appended only after the sum is taken.
  const std::string sum = Checksum(Bytes(r.begin() + 1, r.end()));
  r.insert(r.end(), sum.begin(), sum.end());
  return r;
}

TEST(FrameChecksum, TwoUpperCaseDigitsOfTheSumModulo256) {
  EXPECT_EQ(Checksum({}), "00");
  EXPECT_EQ(Checksum({5}), "05");
  EXPECT_EQ(Checksum({219}), "DB");
  // 0xFF + 0x02 is 0x101; only the low byte 0x01 is kept, and its leading zero is still written.
  EXPECT_EQ(Checksum({0xFF, 0x02}), "01");  // wraps
  EXPECT_EQ(Checksum({0xAB}), "AB");
}

TEST(BuildRequestFrame, WorkedExamples) {
  const uint8_t h05[] = {'0', '5'}, p0a[] = {'0', 'A'};
  Bytes frame(9);
  BuildRequestFrame(nullptr, h05, p0a, nullptr, 0, frame.data());
  // The bytes after the first, 30 35 02 30 41 03, add up to 0xDB, hence the closing 'D' 'B'. Null
  // data is passed here with a length of 0.
  EXPECT_EQ(frame, (Bytes{0x01, 0x30, 0x35, 0x02, 0x30, 0x41, 0x03, 0x44, 0x42}));

  const uint8_t station = '0', h01[] = {'0', '1'}, p80[] = {'8', '0'};
  const Bytes data = B("1234");
  Bytes with_station(14);
  BuildRequestFrame(&station, h01, p80, data.data(), 4, with_station.data());
  // The station byte counts in the sum: 0x30 through 0x03 give 456, which is 0xC8 modulo 256.
  EXPECT_EQ(with_station, (Bytes{0x01, 0x30, 0x30, 0x31, 0x02, 0x38, 0x30, 0x31, 0x32, 0x33, 0x34,
                                 0x03, 0x43, 0x38}));
}

TEST(BuildRequestFrame, CopiesFieldsUnchangedWhateverTheyHold) {
  // Control bytes in fields and data are neither escaped nor terminators.
  const uint8_t station = 0x04, header[] = {0x01, 0x02}, prefix[] = {0x03, 0xFF};
  const Bytes data = {0x00, 0x03, 0x01};
  Bytes frame(FrameLength(3, kRequestOverhead, true));
  ASSERT_EQ(frame.size(), 13u);
  BuildRequestFrame(&station, header, prefix, data.data(), 3, frame.data());
  const Bytes body = {0x04, 0x01, 0x02, 0x02, 0x03, 0xFF, 0x00, 0x03, 0x01, 0x03};
  // The 13 bytes are one start byte, ten summed bytes and two digits, so the body ends at offset
  // 11.
  EXPECT_EQ(Bytes(frame.begin() + 1, frame.begin() + 11), body);
  EXPECT_EQ(frame[0], kSoh);
  EXPECT_EQ(Checksum(body), std::string(frame.begin() + 11, frame.end()));
}

TEST(FrameLength, RefusesSizesThatWrap) {
  EXPECT_EQ(FrameLength(0, kRequestOverhead, false), 9u);
  EXPECT_EQ(FrameLength(0, kRequestOverhead, true), 10u);
  EXPECT_EQ(FrameLength(0, kReplyOverhead, false), 5u);
  EXPECT_EQ(FrameLength(0, kReplyOverhead, true), 6u);
  EXPECT_EQ(FrameLength(UINT32_MAX - 9, kRequestOverhead, false), UINT32_MAX);
  // A result of 0 means that the length does not fit. One byte less of data, as above, gives
  // exactly UINT32_MAX.
  EXPECT_EQ(FrameLength(UINT32_MAX - 8, kRequestOverhead, false), 0u);
  EXPECT_EQ(FrameLength(UINT32_MAX - 9, kRequestOverhead, true), 0u);
  // Plain 32-bit addition would give 4 here, so this case tells a refusal from a sum that merely
  // wrapped to 0.
  EXPECT_EQ(FrameLength(UINT32_MAX, kReplyOverhead, false), 0u);
}

TEST(CheckReply, WorkedExampleWithoutStation) {
  const Bytes reply = {0x02, 0x41, 0x31, 0x32, 0x03, 0x41, 0x37};
  // 41 + 31 + 32 + 03 is 0xA7, sent as 'A' '7'.
  EXPECT_EQ(CheckReply(reply.data(), 7, 7, false), SRV_OK);
}

struct StatusCase {
  uint8_t status;
  int32_t result;
};

TEST(CheckReply, StatusTable) {
  const StatusCase cases[] = {
      {'A', 0},   {'a', 1},   {'B', -6},  {'C', -7},  {'D', -8},  {'E', -9},
      {'F', -10}, {'b', -11}, {'c', -12}, {'d', -13}, {'e', -14}, {'f', -15},
      {'G', -4},  {'g', -4},  {'@', -4},  {0x00, -4}, {0xFF, -4}, {'0', -4},
  };
  for (const StatusCase& c : cases) {
    // The status sits at index 1 without a station and at index 2 with one. Length and checksum
    // are correct in both forms, so the status alone decides the result.
    for (int station : {-1, int{'7'}}) {
      const Bytes reply = Reply(c.status, "xy", station);
      EXPECT_EQ(CheckReply(reply.data(), reply.size(), reply.size(), station >= 0), c.result)
          << "status " << int(c.status) << " station " << station;
    }
  }
}

TEST(CheckReply, ErrorStatusWinsOverLengthAndChecksum) {
  Bytes reply = Reply('C', "12");
  reply.back() ^= 1;  // checksum broken
  EXPECT_EQ(CheckReply(reply.data(), reply.size(), reply.size(), false), -7);
  EXPECT_EQ(CheckReply(reply.data(), 3, reply.size(), false), -7);  // short
  Bytes with_station = Reply('f', "", '1');
  // Three bytes just reach the status behind the station; the expected 40 does not matter once
  // that status is an error.
  EXPECT_EQ(CheckReply(with_station.data(), 3, 40, true), -15);
}

TEST(CheckReply, GoodStatusNeedsExactLengthAndChecksum) {
  const Bytes good = Reply('A', "12");
  // A frame of the wrong expected length is refused even though the bytes
  // present carry a matching checksum.
  EXPECT_EQ(CheckReply(good.data(), good.size(), good.size() + 1, false), SRV_E_REPLY);
  EXPECT_EQ(CheckReply(good.data(), good.size() - 1, good.size(), false), SRV_E_REPLY);

  Bytes bad = good;
  // Changes the first checksum digit from 'A' to '@'; the data and the length stay right.
  bad[bad.size() - 2] ^= 0x01;
  EXPECT_EQ(CheckReply(bad.data(), bad.size(), bad.size(), false), SRV_E_REPLY);

  // Lower-case hex digits do not match: 'A' + 0xAB + ETX sums to 0xEF.
  Bytes lower = Reply('A', "\xAB");
  ASSERT_EQ(std::string(lower.end() - 2, lower.end()), "EF");
  lower.back() = 'f';
  EXPECT_EQ(CheckReply(lower.data(), lower.size(), lower.size(), false), SRV_E_REPLY);

  Bytes bad_data = good;
  // Index 2 is the first data byte, '1' turned into 'q'. The status before it stays good, so only
  // the checksum can catch the change.
  bad_data[2] ^= 0x40;
  EXPECT_EQ(CheckReply(bad_data.data(), bad_data.size(), bad_data.size(), false), SRV_E_REPLY);
}

TEST(CheckReply, AcceptsAnyFirstAndClosingByte) {
  // The first byte is outside the checksum, while the closing byte is inside it, so Reply sums
  // whatever closing value it is given.
  const Bytes reply = Reply('a', "zz", -1, 0x7F, 0x00);
  EXPECT_EQ(CheckReply(reply.data(), reply.size(), reply.size(), false), SRV_OK_LOWER);
  const Bytes with_station = Reply('A', "", 0xEE, 0x00, 0x55);
  EXPECT_EQ(CheckReply(with_station.data(), 6, 6, true), SRV_OK);
}

TEST(CheckReply, TooShortToHoldAStatus) {
  const Bytes reply = Reply('A', "");
  for (uint32_t received : {0u, 1u}) {
    // The buffer holds a whole good reply; the refusal comes from the received count, which does
    // not reach the status at index 1.
    EXPECT_EQ(CheckReply(reply.data(), received, 5, false), SRV_E_REPLY);
  }
  const Bytes with_station = Reply('A', "", '1');
  // With a station, two bytes hold only the first byte and the station.
  EXPECT_EQ(CheckReply(with_station.data(), 2, 6, true), SRV_E_REPLY);
}

TEST(CheckReply, ZeroDataLengths) {
  const Bytes reply = Reply('A', "");
  EXPECT_EQ(reply.size(), 5u);
  EXPECT_EQ(CheckReply(reply.data(), 5, 5, false), SRV_OK);
  const Bytes with_station = Reply('a', "", 0x30);
  EXPECT_EQ(with_station.size(), 6u);
  EXPECT_EQ(CheckReply(with_station.data(), 6, 6, true), SRV_OK_LOWER);
}

}  // namespace
}  // namespace mirdaflux
