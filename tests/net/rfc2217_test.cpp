// The client side of the Com Port Control Option as a state machine: what
// it sends, how it answers the server's negotiation, and what it makes of
// the server's answers to the settings, without a socket.
#include "posix/rfc2217.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrilon {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint8_t kIac = telnet::kIac, kSb = telnet::kSb, kSe = telnet::kSe;
constexpr uint8_t kWill = telnet::kWill, kWont = telnet::kWont, kDo = telnet::kDo,
                  kDont = telnet::kDont;

// Feeds `in` and returns the line data; the answers stay in the session.
Bytes Feed(rfc2217::Session* s, const Bytes& in) {
  Bytes data(in.size());
  data.resize(s->Feed(in.data(), in.size(), data.data()));
  return data;
}

Bytes Replies(rfc2217::Session* s) {
  Bytes r(s->replies(), s->replies() + s->replies_size());
  s->ClearReplies();
  return r;
}

TEST(Rfc2217, OffersBinaryBothWaysAndTheOption) {
  rfc2217::Session s(false);
  uint8_t out[rfc2217::kRequestRoom];
  const size_t n = s.Offer(out);
  EXPECT_EQ(Bytes(out, out + n),
            (Bytes{kIac, kWill, 0, kIac, kDo, 0, kIac, kWill, 3, kIac, kDo, 3, kIac, kWill, 44}));
  EXPECT_FALSE(s.com_port());
}

TEST(Rfc2217, RequestsTheFourSettingsAndOnceTheMasks) {
  rfc2217::Session s(true);
  uint8_t out[rfc2217::kRequestRoom];
  const Bytes settings = {kIac, kSb, 44, 1, 0, 0,    0x4B, 0x00, kIac, kSe,  // 19200
                          kIac, kSb, 44, 2, 7, kIac, kSe,                    // 7 bits
                          kIac, kSb, 44, 3, 3, kIac, kSe,                    // even
                          kIac, kSb, 44, 4, 2, kIac, kSe};                   // two stop bits
  size_t n = s.RequestSettings({19200, 7, 2, 2}, false, out);
  EXPECT_EQ(Bytes(out, out + n), settings);
  n = s.RequestSettings({19200, 7, 2, 2}, true, out);
  Bytes with_masks = settings;
  with_masks.insert(with_masks.end(),
                    {kIac, kSb, 44, 10, 0, kIac, kSe, kIac, kSb, 44, 11, 0, kIac, kSe});
  EXPECT_EQ(Bytes(out, out + n), with_masks);
}

// Each line: what the server sends after the offer (or to a session that
// found the options agreed), what goes back, and what the session makes of
// it.
TEST(Rfc2217, AnswersTheServersNegotiation) {
  const struct {
    bool agreed;
    Bytes from_server;
    Bytes replies;
    bool com_port;
    bool failed;
  } cases[] = {
      {false, {kIac, kDo, 44}, {}, true, false},
      {false, {kIac, kDo, 0, kIac, kWill, 0, kIac, kWill, 3}, {}, false, false},
      {false, {kIac, kDo, 1}, {kIac, kWont, 1}, false, false},      // echo: refused
      {false, {kIac, kWill, 1}, {kIac, kDont, 1}, false, false},    // echo: refused
      {false, {kIac, kWill, 44}, {kIac, kDont, 44}, false, false},  // only ours to offer
      {false, {kIac, kDont, 44}, {}, false, true},
      {false, {kIac, kWont, 0}, {}, false, true},  // no binary transfer
      {false, {kIac, kDont, 0}, {}, false, true},
      {false, {kIac, kWont, 3}, {}, false, false},
      {true, {kIac, kDo, 0, kIac, kDo, 44}, {}, true, false},  // agreed already: nothing
      {true, {kIac, kDo, 5, kIac, kWill, 24}, {kIac, kWont, 5, kIac, kDont, 24}, true, false},
  };
  for (const auto& c : cases) {
    rfc2217::Session s(c.agreed);
    uint8_t out[rfc2217::kRequestRoom];
    if (!c.agreed) s.Offer(out);
    EXPECT_TRUE(Feed(&s, c.from_server).empty());
    EXPECT_EQ(Replies(&s), c.replies) << testing::PrintToString(c.from_server);
    EXPECT_EQ(s.com_port(), c.com_port) << testing::PrintToString(c.from_server);
    EXPECT_EQ(s.failed(), c.failed) << testing::PrintToString(c.from_server);
  }
  // Before any offer a request for one of ours is taken, once.
  rfc2217::Session fresh(false);
  Feed(&fresh, {kIac, kDo, 3, kIac, kDo, 3, kIac, kWill, 0});
  EXPECT_EQ(Replies(&fresh), (Bytes{kIac, kWill, 3, kIac, kDo, 0}));
}

// The answers arrive among line data, cut anywhere; the line data comes
// out whole, and the settings count as set only once all four are answered
// with the speed and stop bits asked for.
TEST(Rfc2217, TakesTheAnswersToTheSettingsAmongLineData) {
  const Bytes answers = {'x',  kIac, kSb, 44,  101,  0,   0,    0x25, 0x80, kIac, kSe, kIac,
                         kIac, kIac, kSb, 44,  102,  8,   kIac, kSe,  kIac, kSb,  44,  103,
                         1,    kIac, kSe, 'y', kIac, kSb, 44,   104,  1,    kIac, kSe};
  for (size_t cut = 0; cut <= answers.size(); ++cut) {
    rfc2217::Session s(true);
    uint8_t out[rfc2217::kRequestRoom];
    s.RequestSettings({9600, 8, 0, 0}, false, out);
    Bytes data = Feed(&s, Bytes(answers.begin(), answers.begin() + cut));
    EXPECT_EQ(s.SettingsAnswered(), cut == answers.size()) << "cut at " << cut;
    const Bytes rest = Feed(&s, Bytes(answers.begin() + cut, answers.end()));
    data.insert(data.end(), rest.begin(), rest.end());
    EXPECT_EQ(data, (Bytes{'x', kIac, 'y'})) << "cut at " << cut;
    EXPECT_TRUE(s.SettingsAnswered());
    EXPECT_TRUE(s.SettingsMatch({9600, 8, 0, 0}));
    EXPECT_TRUE(s.SettingsMatch({9600, 7, 2, 0})) << "size and parity are not compared";
    EXPECT_FALSE(s.SettingsMatch({19200, 8, 0, 0}));
    EXPECT_FALSE(s.SettingsMatch({9600, 8, 0, 2}));
    EXPECT_TRUE(Replies(&s).empty());
    // A new request forgets the answers.
    s.RequestSettings({9600, 8, 0, 0}, false, out);
    EXPECT_FALSE(s.SettingsAnswered());
  }
}

TEST(Rfc2217, AStreamEnteredInsideASubnegotiationIsToldOnce) {
  rfc2217::Session s(true);
  EXPECT_EQ(Feed(&s, {0x6B, 0x00, kIac, kSe, 0x02, 'A'}), (Bytes{0x02, 'A'}));
  EXPECT_TRUE(s.TakeStrayEnd());
  EXPECT_FALSE(s.TakeStrayEnd());
}

}  // namespace
}  // namespace kestrilon
