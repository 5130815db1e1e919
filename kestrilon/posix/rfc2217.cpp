// The client side of the Com Port Control Option.
#include "posix/rfc2217.h"

#include <string.h>

namespace kestrilon::rfc2217 {
namespace {

constexpr uint64_t Bit(uint8_t option) { return uint64_t{1} << option; }

// The options this side takes: binary transfer, suppress-go-ahead, and the
// Com Port Control Option (offered by us, never done for the server).
constexpr uint64_t kOurs =
    Bit(telnet::kBinary) | Bit(telnet::kSuppressGoAhead) | Bit(telnet::kComPort);

bool Ours(uint8_t option) { return option < 64 && (kOurs & Bit(option)) != 0; }

uint8_t StopSize(int32_t code) { return code == 2 ? 2 : 1; }

}  // namespace

Session::Session(bool agreed) {
  if (agreed) {
    will_sent_ = do_sent_ = kOurs;
    com_port_ = true;
  }
}

size_t Session::Offer(uint8_t* out) {
  const uint8_t offer[] = {telnet::kIac, telnet::kWill, telnet::kBinary,
                           telnet::kIac, telnet::kDo,   telnet::kBinary,
                           telnet::kIac, telnet::kWill, telnet::kSuppressGoAhead,
                           telnet::kIac, telnet::kDo,   telnet::kSuppressGoAhead,
                           telnet::kIac, telnet::kWill, telnet::kComPort};
  static_assert(sizeof offer <= kRequestRoom, "the offer fits");
  will_sent_ = Bit(telnet::kBinary) | Bit(telnet::kSuppressGoAhead) | Bit(telnet::kComPort);
  do_sent_ = Bit(telnet::kBinary) | Bit(telnet::kSuppressGoAhead);
  memcpy(out, offer, sizeof offer);
  return sizeof offer;
}

size_t Session::RequestSettings(const LineSettings& s, bool masks, uint8_t* out) {
  const uint8_t baud[] = {telnet::kSetBaudRate, static_cast<uint8_t>(s.baud >> 24),
                          static_cast<uint8_t>(s.baud >> 16), static_cast<uint8_t>(s.baud >> 8),
                          static_cast<uint8_t>(s.baud)};
  const uint8_t size[] = {telnet::kSetDataSize, static_cast<uint8_t>(s.data_bits)};
  // Parity codes 0, 1, 2 are none, odd, even: 1, 2, 3 on the wire.
  const uint8_t parity[] = {telnet::kSetParity, static_cast<uint8_t>(s.parity + 1)};
  const uint8_t stop[] = {telnet::kSetStopSize, StopSize(s.stop_bits)};
  const uint8_t line_mask[] = {telnet::kSetLineStateMask, 0};
  const uint8_t modem_mask[] = {telnet::kSetModemStateMask, 0};
  struct Part {
    const uint8_t* body;
    size_t size;
  };
  const Part parts[] = {{baud, sizeof baud},           {size, sizeof size},
                        {parity, sizeof parity},       {stop, sizeof stop},
                        {line_mask, sizeof line_mask}, {modem_mask, sizeof modem_mask}};
  // Every body fits doubled: 5 + 2 * 5 bytes for the baud rate, 5 + 2 * 2
  // for each other, 61 in all.
  size_t used = 0;
  for (size_t i = 0; i < (masks ? 6u : 4u); ++i) {
    used += telnet::Subnegotiation(telnet::kComPort, parts[i].body, parts[i].size, out + used,
                                   kRequestRoom - used);
  }
  answered_ = 0;
  return used;
}

size_t Session::Feed(const uint8_t* in, size_t count, uint8_t* data) {
  return decoder_.Feed(in, count, data, &Session::OnCommand, this);
}

bool Session::SettingsMatch(const LineSettings& s) const {
  return SettingsAnswered() && answer_[telnet::kSetBaudRate] == static_cast<uint32_t>(s.baud) &&
         answer_[telnet::kSetStopSize] == StopSize(s.stop_bits);
}

bool Session::TakeStrayEnd() {
  const bool s = stray_end_;
  stray_end_ = false;
  return s;
}

void Session::OnCommand(void* context, const telnet::Command& c) {
  static_cast<Session*>(context)->Handle(c);
}

void Session::Handle(const telnet::Command& c) {
  switch (c.kind) {
    case telnet::Command::Kind::kNegotiation:
      Negotiate(c.verb, c.option);
      break;
    case telnet::Command::Kind::kSubnegotiation:
      if (c.option == telnet::kComPort && c.body_size >= 2) Answer(c.body, c.body_size);
      break;
    case telnet::Command::Kind::kStrayEnd:
      stray_end_ = true;
      break;
    case telnet::Command::Kind::kOther:
      break;
  }
}

void Session::Reply(uint8_t verb, uint8_t option) {
  if (replies_size_ + 3 > sizeof replies_) return;
  replies_[replies_size_++] = telnet::kIac;
  replies_[replies_size_++] = verb;
  replies_[replies_size_++] = option;
}

void Session::Negotiate(uint8_t verb, uint8_t option) {
  const bool ours = Ours(option);
  switch (verb) {
    case telnet::kDo:
      if (!ours) {
        Reply(telnet::kWont, option);
      } else if ((will_sent_ & Bit(option)) == 0) {
        will_sent_ |= Bit(option);
        Reply(telnet::kWill, option);
      }
      if (option == telnet::kComPort) com_port_ = true;
      break;
    case telnet::kWill:
      if (!ours || option == telnet::kComPort) {
        Reply(telnet::kDont, option);
      } else if ((do_sent_ & Bit(option)) == 0) {
        do_sent_ |= Bit(option);
        Reply(telnet::kDo, option);
      }
      break;
    case telnet::kDont:
    case telnet::kWont:
      // Without binary transfer a Telnet peer may change CR and NUL.
      if (option == telnet::kComPort && verb == telnet::kDont) failed_ = true;
      if (option == telnet::kBinary) failed_ = true;
      break;
  }
}

void Session::Answer(const uint8_t* body, size_t size) {
  const uint8_t code = static_cast<uint8_t>(body[0] - telnet::kServerOffset);
  if (code < telnet::kSetBaudRate || code > telnet::kSetStopSize) return;
  uint32_t value = body[1];
  if (code == telnet::kSetBaudRate) {
    if (size < 5) return;
    value =
        (uint32_t{body[1]} << 24) | (uint32_t{body[2]} << 16) | (uint32_t{body[3]} << 8) | body[4];
  }
  answer_[code] = value;
  answered_ |= 1u << code;
}

}  // namespace kestrilon::rfc2217
