// The device side of the wire: a parser that finds request frames, EOT bytes
// and malformed input in the byte stream a client sends. Pure; no I/O.
//
// How a frame's end is found. Data may hold any byte, ETX included, so a
// frame cannot end at the first ETX. Every SOH that is not yet part of a
// finished frame starts a candidate frame; a candidate ends at the first ETX
// (at or after its data offset) whose two following bytes equal the checksum
// of everything from the byte after its SOH up to that ETX. The earliest
// candidate to end that way becomes a Request with checksum_ok. A frame whose
// data happens to contain ETX followed by the right checksum of the bytes so
// far is cut there; that is a property of the format, not of the parser.
//
// Input that never forms such a frame is judged when something settles it:
// a later candidate ending first, or Flush() (the device calls it when the
// line has been quiet for a while, and at the end). The unfinished bytes in
// front of that point are then, in this order of preference (the bytes after
// the part reported are parsed anew):
//   - a Request with checksum_ok false, ending at the first ETX + 2 bytes
//     that are directly followed by SOH, EOT or the end of the segment;
//   - Malformed kCutByEot up to the first EOT, then Eot;
//   - a Request with checksum_ok false ending at the first ETX + 2 bytes;
//   - Interleaved when a later frame ended inside them (two senders mixed
//     their bytes), Malformed kTruncated when Flush() found them.
// A candidate without STX where the mode wants it is dropped as soon as that
// byte is in; when it was the earliest, its bytes up to the next candidate
// are Malformed kBadLayout (or cut by an EOT among them).
// An EOT or other byte outside any frame is an Eot event or garbage at once
// (garbage is collected and reported as one Malformed kGarbage when the next
// SOH or EOT arrives or at Flush). An EOT inside an open frame may be data,
// so it is reported only when the frame is settled.
//
// Station byte. Whether a request carries a station byte cannot always be
// told from the bytes: in kAuto mode byte 3 being STX means no station, else
// byte 4 being STX means a station; a station frame whose header's second
// byte is STX is taken for one without station. Set kNone or kStation to
// remove the guess. The checksum covers the same range in both forms, so the
// mode changes only how the fields are read and which layouts are refused.
#ifndef MIRDAFLUX_TOOLS_SIM_FRAME_PARSER_H_
#define MIRDAFLUX_TOOLS_SIM_FRAME_PARSER_H_

#include <stddef.h>
#include <stdint.h>

#include <deque>
#include <string>
#include <vector>

namespace mirdaflux::sim {

enum class StationMode { kAuto, kNone, kStation };

struct Request {
  bool has_station = false;
  uint8_t station = 0;
  uint8_t header[2] = {0, 0};
  uint8_t prefix[2] = {0, 0};
  std::vector<uint8_t> data;
  uint8_t checksum[2] = {0, 0};  // as received
  bool checksum_ok = false;
};

enum class EventKind { kRequest, kEot, kMalformed, kInterleaved };

enum class MalformedReason {
  kNone,
  kGarbage,    // bytes outside any frame
  kBadLayout,  // SOH not followed by a header and STX where the mode wants them
  kTruncated,  // a frame that stopped before its end
  kCutByEot,   // a frame that an EOT byte cut off
  kTooLong,    // a frame longer than the parser's limit
};

struct Event {
  EventKind kind = EventKind::kEot;
  Request request;                                  // kRequest only
  MalformedReason reason = MalformedReason::kNone;  // kMalformed only
  // The bytes the event stands for: the whole frame, the malformed or
  // abandoned bytes, or the single EOT.
  std::vector<uint8_t> bytes;
};

const char* EventKindName(EventKind kind);
const char* MalformedReasonName(MalformedReason reason);

class FrameParser {
 public:
  static constexpr size_t kDefaultMaxFrame = 16u << 20;

  explicit FrameParser(StationMode mode = StationMode::kAuto, size_t max_frame = kDefaultMaxFrame);

  // Appends the events that `bytes` complete, in stream order.
  void Feed(const uint8_t* bytes, size_t count, std::vector<Event>* out);
  void Feed(const std::vector<uint8_t>& bytes, std::vector<Event>* out) {
    Feed(bytes.data(), bytes.size(), out);
  }

  // Settles everything held back: open frames and pending garbage.
  void Flush(std::vector<Event>* out);

  // True while bytes are held back (an open frame or unreported garbage).
  bool HasPending() const { return !frame_.empty() || !garbage_.empty(); }

  // Feed(bytes) and Flush() in one, for tables of cases.
  static std::vector<Event> ParseAll(const std::vector<uint8_t>& bytes,
                                     StationMode mode = StationMode::kAuto);

 private:
  enum class Settle { kByLaterFrame, kByFlush, kByBadLayout };

  void FeedByte(uint8_t b, std::vector<Event>* out);
  void FeedOutside(uint8_t b, std::vector<Event>* out);
  void DrainReplay(std::vector<Event>* out);
  void FlushGarbage(std::vector<Event>* out);
  bool RunningSumMatches(size_t start, size_t etx) const;
  void Complete(size_t start, std::vector<Event>* out);
  // Reports an unfinished segment (it starts with SOH and holds no good
  // frame) and queues the bytes after the reported part to be fed again.
  void SettleSegment(std::vector<uint8_t> segment, Settle how, std::vector<Event>* out);
  void SettleAll(Settle how, std::vector<Event>* out);
  std::vector<uint8_t> TakeFrame();
  Request ReadFields(const std::vector<uint8_t>& frame) const;

  StationMode mode_;
  size_t max_frame_;
  std::vector<uint8_t> frame_;  // from the earliest open SOH on
  std::vector<uint8_t> sums_;   // sums_[i]: sum of frame_[0, i) modulo 256
  std::vector<size_t> starts_;  // open candidates, offsets into frame_
  std::vector<uint8_t> garbage_;
  std::deque<uint8_t> replay_;  // settled bytes waiting to be fed again
};

}  // namespace mirdaflux::sim

#endif  // MIRDAFLUX_TOOLS_SIM_FRAME_PARSER_H_
