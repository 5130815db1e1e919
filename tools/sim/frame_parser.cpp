// The request parser: candidates per SOH, ends found by checksum, and the
// rules that settle unfinished input (see frame_parser.h).
#include "sim/frame_parser.h"

#include "exchange/frame.h"

namespace mirdaflux::sim {

namespace {

// Offsets from a candidate's SOH: STX stands at 3 without station and at 4
// with one, so data (and the earliest ETX) starts at 6 or 7.
constexpr size_t kStxPlain = 3;
constexpr size_t kStxStation = 4;
// Without station: SOH at 0, header at 1 and 2, STX at 3, prefix at 4 and 5, data from 6. A
// station byte at 1 moves all that follows by one.
constexpr size_t kDataPlain = 6;
constexpr size_t kDataStation = 7;

// The length test comes first and also keeps the STX lookup within the frame.
bool PlainAllows(const std::vector<uint8_t>& f, size_t s, size_t e) {
  return e >= s + kDataPlain && f[s + kStxPlain] == kStx;
}

bool StationAllows(const std::vector<uint8_t>& f, size_t s, size_t e) {
  return e >= s + kDataStation && f[s + kStxStation] == kStx;
}

// Whether the candidate at `s` may end at the ETX at `e` (e < f.size()).
bool LayoutAllowsAt(const std::vector<uint8_t>& f, size_t s, size_t e, StationMode mode) {
  switch (mode) {
    case StationMode::kNone:
      return PlainAllows(f, s, e);
    case StationMode::kStation:
      return StationAllows(f, s, e);
    case StationMode::kAuto:
      return PlainAllows(f, s, e) || StationAllows(f, s, e);
  }
  return false;
}

// The sum covers the bytes after SOH up to and including ETX. With s = 0 and e = 6 that is offsets
// 1 to 6, compared with the two characters at 7 and 8, so e + 2 must be inside `f`.
bool ChecksumMatches(const std::vector<uint8_t>& f, size_t s, size_t e) {
  uint8_t sum[2];
  FrameChecksum(f.data() + s + 1, e - s, sum);
  return sum[0] == f[e + 1] && sum[1] == f[e + 2];
}

Event MakeEvent(EventKind kind, std::vector<uint8_t> bytes,
                MalformedReason reason = MalformedReason::kNone) {
  Event event;
  event.kind = kind;
  event.reason = reason;
  event.bytes = std::move(bytes);
  return event;
}

std::vector<uint8_t> Slice(const std::vector<uint8_t>& v, size_t from, size_t to) {
  return std::vector<uint8_t>(v.begin() + static_cast<std::ptrdiff_t>(from),
                              v.begin() + static_cast<std::ptrdiff_t>(to));
}

}  // namespace

const char* EventKindName(EventKind kind) {
  switch (kind) {
    case EventKind::kRequest:
      return "request";
    case EventKind::kEot:
      return "eot";
    case EventKind::kMalformed:
      return "malformed";
    case EventKind::kInterleaved:
      return "interleaved";
  }
  return "?";
}

const char* MalformedReasonName(MalformedReason reason) {
  switch (reason) {
    case MalformedReason::kNone:
      return "none";
    case MalformedReason::kGarbage:
      return "garbage";
    case MalformedReason::kBadLayout:
      return "bad-layout";
    case MalformedReason::kTruncated:
      return "truncated";
    case MalformedReason::kCutByEot:
      return "cut-by-eot";
    case MalformedReason::kTooLong:
      return "too-long";
  }
  return "?";
}

// The lower limit is 10 bytes, the shortest frame with a station: 7 up to the data, then ETX and
// two checksum characters.
FrameParser::FrameParser(StationMode mode, size_t max_frame)
    : mode_(mode), max_frame_(max_frame < kDataStation + 3 ? kDataStation + 3 : max_frame) {
  // sums_[i] is the sum of the first i bytes of frame_, so it always has one element more than
  // frame_.
  sums_.push_back(0);
}

std::vector<Event> FrameParser::ParseAll(const std::vector<uint8_t>& bytes, StationMode mode) {
  FrameParser parser(mode);
  std::vector<Event> events;
  parser.Feed(bytes, &events);
  parser.Flush(&events);
  return events;
}

// Bytes put back by a refused frame are parsed before the next new byte, which keeps the stream in
// order.
void FrameParser::Feed(const uint8_t* bytes, size_t count, std::vector<Event>* out) {
  for (size_t i = 0; i < count; ++i) {
    FeedByte(bytes[i], out);
    DrainReplay(out);
  }
}

void FrameParser::Flush(std::vector<Event>* out) { SettleAll(Settle::kByFlush, out); }

// FeedByte may put bytes back at the front while this runs. It still ends, because each refusal
// uses up at least the SOH it started from.
void FrameParser::DrainReplay(std::vector<Event>* out) {
  while (!replay_.empty()) {
    const uint8_t b = replay_.front();
    replay_.pop_front();
    FeedByte(b, out);
  }
}

void FrameParser::FeedOutside(uint8_t b, std::vector<Event>* out) {
  if (b == kSoh) {
    // Reported before the new frame opens, so that events keep the order of the line.
    FlushGarbage(out);
    frame_.push_back(b);
    sums_.push_back(b);
    starts_.push_back(0);
  } else if (b == kEot) {
    FlushGarbage(out);
    out->push_back(MakeEvent(EventKind::kEot, {b}));
  } else {
    garbage_.push_back(b);
    // Noise without any SOH or EOT is reported in pieces of max_frame_ bytes and cannot pile up.
    if (garbage_.size() >= max_frame_) FlushGarbage(out);
  }
}

void FrameParser::FlushGarbage(std::vector<Event>* out) {
  if (garbage_.empty()) return;
  out->push_back(MakeEvent(EventKind::kMalformed, std::move(garbage_), MalformedReason::kGarbage));
  garbage_.clear();
}

std::vector<uint8_t> FrameParser::TakeFrame() {
  std::vector<uint8_t> taken = std::move(frame_);
  // A moved-from vector has no promised contents, so it is cleared explicitly; an empty frame_ is
  // what tells FeedByte that no frame is open.
  frame_.clear();
  sums_.assign(1, 0);
  starts_.clear();
  return taken;
}

// Takes the same time however long the candidate is. The sums wrap at 256 and so does their
// difference: 250 before and 4 after gives 10.
bool FrameParser::RunningSumMatches(size_t s, size_t e) const {
  // Offsets s + 1 to e, from the running sums; the hex form comes from the
  // frame code so that both sides agree on it.
  const uint8_t sum = static_cast<uint8_t>(sums_[e + 1] - sums_[s + 1]);
  uint8_t text[2];
  FrameChecksum(&sum, 1, text);
  return text[0] == frame_[e + 1] && text[1] == frame_[e + 2];
}

void FrameParser::FeedByte(uint8_t b, std::vector<Event>* out) {
  if (frame_.empty()) {
    FeedOutside(b, out);
    return;
  }
  frame_.push_back(b);
  sums_.push_back(static_cast<uint8_t>(sums_.back() + b));
  const size_t pos = frame_.size() - 1;

  // A candidate may end here when ETX stands two bytes back; the earliest
  // candidate whose checksum matches wins.
  if (pos >= 2 && frame_[pos - 2] == kEtx) {
    const size_t e = pos - 2;
    // starts_ is in ascending order, so the first match is the earliest candidate. With ETX at 6
    // the test happens when the byte at 8 arrives.
    for (size_t s : starts_) {
      if (LayoutAllowsAt(frame_, s, e, mode_) && RunningSumMatches(s, e)) {
        Complete(s, out);
        return;
      }
    }
  }
  // Comes after the end test, so an SOH that completes a matching checksum does not open a
  // candidate.
  if (b == kSoh) starts_.push_back(pos);

  // Candidates whose STX is missing where the mode wants it are dropped as
  // soon as the deciding byte is in.
  const size_t decide_at = mode_ == StationMode::kNone ? kStxPlain : kStxStation;
  bool first_refused = false;
  for (size_t i = 0; i < starts_.size();) {
    const size_t s = starts_[i];
    bool refused = false;
    // Equality, so each candidate is judged exactly once.
    if (pos == s + decide_at) {
      const bool plain = frame_[s + kStxPlain] == kStx;
      const bool station = pos >= s + kStxStation && frame_[s + kStxStation] == kStx;
      switch (mode_) {
        case StationMode::kNone:
          refused = !plain;
          break;
        case StationMode::kStation:
          refused = !station;
          break;
        case StationMode::kAuto:
          refused = !plain && !station;
          break;
      }
    }
    if (refused) {
      // A later candidate that is refused just leaves the list, and its bytes stay part of the
      // frame. Only the loss of the first one means the frame itself cannot begin at offset 0.
      if (s == 0) first_refused = true;
      starts_.erase(starts_.begin() + static_cast<std::ptrdiff_t>(i));
    } else {
      ++i;
    }
  }
  if (first_refused) {
    // The bytes from the next live candidate on are fed again after the
    // refused part is reported.
    const size_t next = starts_.empty() ? frame_.size() : starts_.front();
    std::vector<uint8_t> all = TakeFrame();
    // With the next live candidate at 3 in a 5-byte frame, bytes 0 to 2 are reported and 3 and 4
    // go back, ahead of what already waits. `next` had to be read before TakeFrame cleared
    // starts_.
    replay_.insert(replay_.begin(), all.begin() + static_cast<std::ptrdiff_t>(next), all.end());
    all.resize(next);
    SettleSegment(std::move(all), Settle::kByBadLayout, out);
    return;
  }

  // The whole frame goes out as one event, along with any candidates inside it, and parsing starts
  // afresh outside a frame.
  if (frame_.size() > max_frame_) {
    out->push_back(MakeEvent(EventKind::kMalformed, TakeFrame(), MalformedReason::kTooLong));
  }
}

void FrameParser::Complete(size_t start, std::vector<Event>* out) {
  std::vector<uint8_t> all = TakeFrame();
  std::vector<uint8_t> frame = Slice(all, start, all.size());
  if (start > 0) {
    // Everything before this frame is settled first, so that its events
    // come out in stream order; a later frame ending inside it means two
    // senders' bytes were mixed.
    all.resize(start);
    SettleSegment(std::move(all), Settle::kByLaterFrame, out);
    // SettleSegment may have reported only a part and put the rest back, so this repeats until
    // nothing before the request is left.
    SettleAll(Settle::kByLaterFrame, out);
  }
  Event event = MakeEvent(EventKind::kRequest, {});
  event.request = ReadFields(frame);
  event.bytes = std::move(frame);
  out->push_back(std::move(event));
}

// Settling can put bytes back that open another frame, hence the loop. It ends because each
// settled segment uses up at least its first byte.
void FrameParser::SettleAll(Settle how, std::vector<Event>* out) {
  for (;;) {
    DrainReplay(out);
    if (!frame_.empty()) {
      SettleSegment(TakeFrame(), how, out);
      continue;
    }
    FlushGarbage(out);
    if (replay_.empty()) return;
  }
}

// `seg` starts with SOH and has no end with a matching checksum. A leading part is reported, and
// what follows it goes back to be parsed again.
void FrameParser::SettleSegment(std::vector<uint8_t> seg, Settle how, std::vector<Event>* out) {
  const size_t size = seg.size();
  size_t eot = 0;
  // Finds the first EOT; 0 can mean "none" because offset 0 holds the SOH.
  for (size_t i = 1; i < size && eot == 0; ++i) {
    if (seg[i] == kEot) eot = i;
  }
  // Bytes after the part that is reported here are fed again.
  size_t resume = size;

  size_t preferred = 0;
  size_t first_end = 0;
  if (how != Settle::kByBadLayout) {
    for (size_t e = kDataPlain; e + 2 < size; ++e) {
      if (seg[e] != kEtx || !LayoutAllowsAt(seg, 0, e, mode_)) continue;
      if (first_end == 0) first_end = e;
      // The best end is one where the checksum is followed by the end of the segment, an SOH or an
      // EOT. In 14 bytes with ETX at 6 and 11 and ordinary data at 9, 6 is only remembered and 11
      // is taken, as 11 + 3 is the size.
      if (e + 3 == size || seg[e + 3] == kSoh || seg[e + 3] == kEot) {
        preferred = e;
        break;
      }
    }
  }

  // Without such an end the first possible ETX will do, but only if there is no EOT; otherwise the
  // frame counts as cut off by it.
  const size_t bad_end = preferred != 0 ? preferred : (eot == 0 ? first_end : 0);
  if (bad_end != 0) {
    Event event = MakeEvent(EventKind::kRequest, Slice(seg, 0, bad_end + 3));
    event.request = ReadFields(event.bytes);
    out->push_back(std::move(event));
    resume = bad_end + 3;
  } else if (eot != 0) {
    out->push_back(
        MakeEvent(EventKind::kMalformed, Slice(seg, 0, eot), MalformedReason::kCutByEot));
    // The EOT gets its own event too, so it still counts as one and ends a burst.
    out->push_back(MakeEvent(EventKind::kEot, {kEot}));
    resume = eot + 1;
  } else if (how == Settle::kByBadLayout) {
    // Moving `seg` away is fine here and in the two branches below: `resume` still equals `size`,
    // so it is not read again.
    out->push_back(MakeEvent(EventKind::kMalformed, std::move(seg), MalformedReason::kBadLayout));
  } else if (how == Settle::kByLaterFrame) {
    out->push_back(MakeEvent(EventKind::kInterleaved, std::move(seg)));
  } else {
    out->push_back(MakeEvent(EventKind::kMalformed, std::move(seg), MalformedReason::kTruncated));
  }
  if (resume < size) {
    replay_.insert(replay_.begin(), seg.begin() + static_cast<std::ptrdiff_t>(resume), seg.end());
  }
}

// Needs a complete frame, from SOH to the second checksum character; ETX is then third from the
// end.
Request FrameParser::ReadFields(const std::vector<uint8_t>& frame) const {
  Request r;
  const size_t e = frame.size() - 3;
  switch (mode_) {
    case StationMode::kNone:
      r.has_station = false;
      break;
    case StationMode::kStation:
      r.has_station = true;
      break;
    case StationMode::kAuto:
      // STX at offset 3 settles it as plain, even if offset 4 holds an STX as well.
      r.has_station = frame[kStxPlain] != kStx;
      break;
  }
  // `at` is the header's offset, 1 or 2 with a station. The STX at `at` + 2 is skipped, and data
  // is empty when ETX stands right at `at` + 5.
  size_t at = 1;
  if (r.has_station) r.station = frame[at++];
  r.header[0] = frame[at];
  r.header[1] = frame[at + 1];
  r.prefix[0] = frame[at + 3];
  r.prefix[1] = frame[at + 4];
  r.data = Slice(frame, at + 5, e);
  r.checksum[0] = frame[e + 1];
  r.checksum[1] = frame[e + 2];
  r.checksum_ok = ChecksumMatches(frame, 0, e);
  return r;
}

}  // namespace mirdaflux::sim
