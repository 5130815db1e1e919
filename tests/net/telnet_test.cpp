// The Telnet framing: escaping, and the decoder, wherever the stream is cut.
#include "posix/telnet.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrilon {
namespace {

using Bytes = std::vector<uint8_t>;
using telnet::Command;

constexpr uint8_t kIac = telnet::kIac;

TEST(TelnetEscape, DoublesEveryIacAndStopsBeforeAPairWouldSplit) {
  const struct {
    Bytes in;
    size_t out_size;
    size_t taken;
    Bytes out;
  } cases[] = {
      {{}, 8, 0, {}},
      {{1, 2, 3}, 8, 3, {1, 2, 3}},
      {{kIac}, 8, 1, {kIac, kIac}},
      {{'A', kIac, kIac, 'B'}, 8, 4, {'A', kIac, kIac, kIac, kIac, 'B'}},
      {{'A', kIac}, 2, 1, {'A'}},  // the pair does not fit behind 'A'
      {{kIac, 'B'}, 1, 0, {}},
  };
  for (const auto& c : cases) {
    uint8_t out[8] = {};
    size_t written = 0;
    EXPECT_EQ(telnet::Escape(c.in.data(), c.in.size(), out, c.out_size, &written), c.taken);
    EXPECT_EQ(Bytes(out, out + written), c.out);
  }
}

TEST(TelnetEscape, SubnegotiationFramesAndEscapesItsBody) {
  const uint8_t baud[] = {1, 0, 0, 0x4B, 0};
  uint8_t out[32];
  size_t n = telnet::Subnegotiation(44, baud, sizeof baud, out, sizeof out);
  EXPECT_EQ(Bytes(out, out + n), (Bytes{kIac, 250, 44, 1, 0, 0, 0x4B, 0, kIac, 240}));
  const uint8_t ff[] = {2, kIac};
  n = telnet::Subnegotiation(44, ff, sizeof ff, out, sizeof out);
  EXPECT_EQ(Bytes(out, out + n), (Bytes{kIac, 250, 44, 2, kIac, kIac, kIac, 240}));
  EXPECT_EQ(telnet::Subnegotiation(44, baud, sizeof baud, out, 9), 0u);
}

struct Decoded {
  Bytes data;
  std::vector<std::string> commands;
};

void Collect(void* context, const Command& c) {
  auto* d = static_cast<Decoded*>(context);
  std::string s;
  switch (c.kind) {
    case Command::Kind::kNegotiation:
      s = "neg " + std::to_string(c.verb) + " " + std::to_string(c.option);
      break;
    case Command::Kind::kSubnegotiation:
      s = "sb " + std::to_string(c.option) + ":";
      for (size_t i = 0; i < c.body_size; ++i) s += " " + std::to_string(c.body[i]);
      break;
    case Command::Kind::kOther:
      s = "cmd " + std::to_string(c.verb);
      break;
    case Command::Kind::kStrayEnd:
      s = "stray";
      break;
  }
  d->commands.push_back(s);
}

// Decodes `in` fed in pieces cut at `cuts`.
Decoded Decode(const Bytes& in, const std::vector<size_t>& cuts) {
  telnet::Decoder decoder;
  Decoded d;
  size_t from = 0;
  std::vector<size_t> ends = cuts;
  ends.push_back(in.size());
  for (const size_t end : ends) {
    Bytes data(end - from);
    const size_t n = decoder.Feed(in.data() + from, end - from, data.data(), &Collect, &d);
    d.data.insert(d.data.end(), data.begin(), data.begin() + n);
    from = end;
  }
  EXPECT_TRUE(decoder.AtBoundary());
  return d;
}

TEST(TelnetDecoder, SplitsDataFromCommandsWhereverTheStreamIsCut) {
  const Bytes stream = {'A', kIac, kIac, 'B', kIac, 251, 1,   kIac, 250, 44,  101,  0,
                        0,   kIac, kIac, 0,   kIac, 240, 'C', kIac, 241, 'D', kIac, kIac};
  const Bytes data = {'A', kIac, 'B', 'C', 'D', kIac};
  const std::vector<std::string> commands = {"neg 251 1", "sb 44: 101 0 0 255 0", "cmd 241"};
  for (size_t cut = 0; cut <= stream.size(); ++cut) {
    const Decoded d = Decode(stream, {cut});
    EXPECT_EQ(d.data, data) << "cut at " << cut;
    EXPECT_EQ(d.commands, commands) << "cut at " << cut;
  }
  std::vector<size_t> every;
  for (size_t i = 1; i < stream.size(); ++i) every.push_back(i);
  EXPECT_EQ(Decode(stream, every).data, data);
}

TEST(TelnetDecoder, ResyncsOnAStreamEnteredInsideACommand) {
  // The tail of a notification, then line data.
  Decoded d = Decode({0x6B, 0x00, kIac, 240, 0x02, 'A', 0x03}, {});
  EXPECT_EQ(d.data, (Bytes{0x02, 'A', 0x03}));
  EXPECT_EQ(d.commands, std::vector<std::string>{"stray"});
  // The second half of a doubled 255, then line data.
  d = Decode({kIac, 0x02, 'A', 0x03}, {});
  EXPECT_EQ(d.data, (Bytes{0x02, 'A', 0x03}));
  EXPECT_TRUE(d.commands.empty());
}

}  // namespace
}  // namespace kestrilon
