// Telnet framing for serial lines served over TCP with the Com Port Control
// Option: escaping data for sending, and a decoder that splits what arrives
// into line data and Telnet commands. Pure functions over bytes, no I/O.
#ifndef MIRDAFLUX_KESTRILON_POSIX_TELNET_H_
#define MIRDAFLUX_KESTRILON_POSIX_TELNET_H_

#include <stddef.h>
#include <stdint.h>

namespace kestrilon::telnet {

inline constexpr uint8_t kIac = 255;
inline constexpr uint8_t kDont = 254;
inline constexpr uint8_t kDo = 253;
inline constexpr uint8_t kWont = 252;
inline constexpr uint8_t kWill = 251;
inline constexpr uint8_t kSb = 250;
inline constexpr uint8_t kSe = 240;

inline constexpr uint8_t kBinary = 0;
inline constexpr uint8_t kSuppressGoAhead = 3;
inline constexpr uint8_t kComPort = 44;

// Com Port Control commands from the client; the server answers each with
// the same command plus kServerOffset, carrying the value it set.
inline constexpr uint8_t kSetBaudRate = 1;
inline constexpr uint8_t kSetDataSize = 2;
inline constexpr uint8_t kSetParity = 3;
inline constexpr uint8_t kSetStopSize = 4;
inline constexpr uint8_t kSetLineStateMask = 10;
inline constexpr uint8_t kSetModemStateMask = 11;
inline constexpr uint8_t kServerOffset = 100;

// Copies data from `in` to `out`, every 255 doubled, until the input ends
// or the next byte would not fit. Returns how many input bytes were taken;
// `*written` gets how many output bytes were written. An output of at least
// two bytes always takes at least one input byte.
size_t Escape(const uint8_t* in, size_t count, uint8_t* out, size_t out_size, size_t* written);

// `IAC SB option body... IAC SE` with every 255 in the body doubled, into
// `out`; returns its length, or 0 when it does not fit.
size_t Subnegotiation(uint8_t option, const uint8_t* body, size_t body_size, uint8_t* out,
                      size_t out_size);

// One Telnet command found in the stream.
struct Command {
  enum class Kind {
    kNegotiation,     // verb (kWill, kWont, kDo, kDont) and option
    kSubnegotiation,  // option and body (cut at kMaxBody bytes)
    kOther,           // IAC and any other command byte (240 and up), in verb
    // IAC SE outside a subnegotiation: the stream was entered in the middle
    // of one, so every data byte this decoder gave out was part of it.
    kStrayEnd,
  };
  Kind kind = Kind::kOther;
  uint8_t verb = 0;
  uint8_t option = 0;
  const uint8_t* body = nullptr;
  size_t body_size = 0;
};

// Splits a stream into line data and commands. A command split across two
// Feed calls is completed by the second; each input byte gives at most one
// data byte, so `count` bytes in never give more than `count` data bytes.
//
// A stream may be entered in the middle of a command, when what was waiting
// was thrown away part of the way through one. The decoder then resyncs
// where it can tell: the tail of a subnegotiation ends in an IAC SE outside
// any (kStrayEnd), and an IAC before a byte that is no command is the
// second half of a doubled 255, so the byte after it is data.
class Decoder {
 public:
  static constexpr size_t kMaxBody = 32;

  // Called for every command as it completes; the body is valid only during
  // the call.
  using Sink = void (*)(void* context, const Command& command);

  // Decodes `count` bytes; data goes to `data`, which must hold `count`
  // bytes. Returns how many data bytes were written.
  size_t Feed(const uint8_t* in, size_t count, uint8_t* data, Sink sink, void* context);

  // True between two commands or inside data: no command is half read.
  bool AtBoundary() const { return state_ == State::kData; }

 private:
  enum class State { kData, kIac, kOption, kSbOption, kSbBody, kSbIac };

  State state_ = State::kData;
  uint8_t verb_ = 0;
  uint8_t option_ = 0;
  uint8_t body_[kMaxBody] = {};
  size_t body_size_ = 0;
};

}  // namespace kestrilon::telnet

#endif  // MIRDAFLUX_KESTRILON_POSIX_TELNET_H_
