// Telnet escaping and decoding (RFC 854 and 855 framing).
#include "posix/telnet.h"

namespace kestrilon::telnet {

size_t Escape(const uint8_t* in, size_t count, uint8_t* out, size_t out_size, size_t* written) {
  size_t taken = 0, put = 0;
  while (taken < count) {
    const uint8_t b = in[taken];
    const size_t need = b == kIac ? 2 : 1;
    if (put + need > out_size) break;
    out[put++] = b;
    if (b == kIac) out[put++] = kIac;
    ++taken;
  }
  *written = put;
  return taken;
}

size_t Subnegotiation(uint8_t option, const uint8_t* body, size_t body_size, uint8_t* out,
                      size_t out_size) {
  // IAC SB option, the escaped body, IAC SE.
  if (out_size < 5) return 0;
  out[0] = kIac;
  out[1] = kSb;
  out[2] = option;
  size_t written = 0;
  if (Escape(body, body_size, out + 3, out_size - 5, &written) != body_size) return 0;
  out[3 + written] = kIac;
  out[4 + written] = kSe;
  return written + 5;
}

size_t Decoder::Feed(const uint8_t* in, size_t count, uint8_t* data, Sink sink, void* context) {
  size_t out = 0;
  Command command;
  for (size_t i = 0; i < count; ++i) {
    const uint8_t b = in[i];
    switch (state_) {
      case State::kData:
        if (b == kIac) {
          state_ = State::kIac;
        } else {
          data[out++] = b;
        }
        break;
      case State::kIac:
        if (b == kIac) {
          data[out++] = kIac;
          state_ = State::kData;
        } else if (b >= kWill && b <= kDont) {
          verb_ = b;
          state_ = State::kOption;
        } else if (b == kSb) {
          state_ = State::kSbOption;
        } else if (b < kSe) {
          // Not a command: this IAC was the second half of a doubled 255
          // whose first half this decoder never saw, and the byte is data.
          data[out++] = b;
          state_ = State::kData;
        } else {
          state_ = State::kData;
          command = Command();
          command.kind = b == kSe ? Command::Kind::kStrayEnd : Command::Kind::kOther;
          command.verb = b;
          // What was given out came from inside a subnegotiation whose
          // start this decoder never saw.
          if (b == kSe) out = 0;
          sink(context, command);
        }
        break;
      case State::kOption:
        state_ = State::kData;
        command = Command();
        command.kind = Command::Kind::kNegotiation;
        command.verb = verb_;
        command.option = b;
        sink(context, command);
        break;
      case State::kSbOption:
        option_ = b;
        body_size_ = 0;
        state_ = State::kSbBody;
        break;
      case State::kSbBody:
        if (b == kIac) {
          state_ = State::kSbIac;
        } else if (body_size_ < kMaxBody) {
          body_[body_size_++] = b;
        }
        break;
      case State::kSbIac:
        if (b == kSe) {
          state_ = State::kData;
          command = Command();
          command.kind = Command::Kind::kSubnegotiation;
          command.option = option_;
          command.body = body_;
          command.body_size = body_size_;
          sink(context, command);
        } else {
          // A doubled 255 in the body; anything else is a peer's mistake,
          // taken as body too so that the closing IAC SE is still found.
          if (body_size_ < kMaxBody) body_[body_size_++] = b;
          state_ = State::kSbBody;
        }
        break;
    }
  }
  return out;
}

}  // namespace kestrilon::telnet
