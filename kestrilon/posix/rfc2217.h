// The client side of the Telnet Com Port Control Option (RFC 2217) as a
// state machine over bytes: it says what to send and takes what the server
// sent, and does no I/O, so that the data path decides how each part goes
// out (the offer and the settings within a deadline, answers to the
// server's negotiation as a courtesy).
#ifndef MIRDAFLUX_KESTRILON_POSIX_RFC2217_H_
#define MIRDAFLUX_KESTRILON_POSIX_RFC2217_H_

#include <stddef.h>
#include <stdint.h>

#include "posix/telnet.h"

namespace kestrilon::rfc2217 {

struct LineSettings {
  int32_t baud = 0;
  int32_t data_bits = 0;
  int32_t parity = 0;     // 0 none, 1 odd, 2 even
  int32_t stop_bits = 0;  // 0 one, 2 two
};

// Room that the offer, and the settings with both masks, always fit in.
inline constexpr size_t kRequestRoom = 128;

// One call's view of the session. Options are only ever agreed while a port
// is opened; later calls, in whichever process, find them agreed (`agreed`),
// answer nothing about them, and refuse every other option the server
// offers.
class Session {
 public:
  explicit Session(bool agreed);

  // The opening: binary transfer and suppress-go-ahead asked for both ways,
  // and the Com Port Control Option offered. Writes it to `out` (at least
  // kRequestRoom bytes) and returns its length.
  size_t Offer(uint8_t* out);

  // The four settings (and, with `masks`, masks that turn the server's
  // notifications off) to `out` (at least kRequestRoom bytes); returns the
  // length. Earlier answers are forgotten.
  size_t RequestSettings(const LineSettings& s, bool masks, uint8_t* out);

  // Takes `count` bytes from the server. Line data goes to `data`, which
  // must hold `count` bytes; returns how many data bytes were written.
  // Answers to the server's negotiation gather in replies().
  size_t Feed(const uint8_t* in, size_t count, uint8_t* data);

  // What Feed found to answer since the last ClearReplies. An answer that
  // does not fit is dropped: it is a courtesy, and a server that misses it
  // changes nothing for this side.
  const uint8_t* replies() const { return replies_; }
  size_t replies_size() const { return replies_size_; }
  void ClearReplies() { replies_size_ = 0; }

  // The server took the option.
  bool com_port() const { return com_port_; }
  // The server refused the option or binary transfer.
  bool failed() const { return failed_; }
  // The server answered all four settings since they were requested.
  bool SettingsAnswered() const { return (answered_ & 0x1E) == 0x1E; }
  // The server set what was asked. Data size and parity are not compared:
  // a server whose line is a pseudo-terminal keeps 8 bits without parity
  // whatever it is told.
  bool SettingsMatch(const LineSettings& s) const;
  // Set by an IAC SE outside a subnegotiation: the data Feed gave out
  // before it in this call was the tail of a command (see
  // telnet::Command::Kind::kStrayEnd); the caller drops what it took
  // before. True once.
  bool TakeStrayEnd();

 private:
  static void OnCommand(void* context, const telnet::Command& c);
  void Handle(const telnet::Command& c);
  void Negotiate(uint8_t verb, uint8_t option);
  void Answer(const uint8_t* body, size_t size);
  void Reply(uint8_t verb, uint8_t option);

  telnet::Decoder decoder_;
  uint64_t will_sent_ = 0;
  uint64_t do_sent_ = 0;
  bool com_port_ = false;
  bool failed_ = false;
  bool stray_end_ = false;
  unsigned answered_ = 0;
  uint32_t answer_[5] = {};
  // One Feed of at most this many bytes never answers more than fits.
  uint8_t replies_[768] = {};
  size_t replies_size_ = 0;
};

}  // namespace kestrilon::rfc2217

#endif  // MIRDAFLUX_KESTRILON_POSIX_RFC2217_H_
