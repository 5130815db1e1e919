// The request parser on tables of byte streams: good frames with any data,
// bad checksums, truncated and interleaved frames, EOTs and garbage, and the
// three station modes.
#include "sim/frame_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "exchange/frame.h"
#include "sim/reply.h"

namespace mirdaflux::sim {
namespace {

// Feeds byte streams to FrameParser and compares the resulting events, turned into short lines by
// Describe, with the lines expected. The table from Cases() serves three tests: parsing in one go,
// parsing byte by byte, and joining the events' bytes back into the input, so a new row is checked
// in all three ways. Most inputs are built with the frame builder and then damaged, cut or joined
// by small helpers. The last two tests drive a parser directly, to see what it holds back and how
// it treats a frame over its length limit.
std::string Hex(const Bytes& bytes) { return HexString(bytes, ""); }

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The null pointer means no station. Header and prefix must be two characters each, as no length
// is passed for them; the fixed part is 9 bytes, so "xy" gives a frame of 11.
Bytes Frame(const std::string& header, const std::string& prefix, const Bytes& data) {
  Bytes frame(FrameLength(static_cast<uint32_t>(data.size()), kRequestOverhead, false));
  BuildRequestFrame(nullptr, reinterpret_cast<const uint8_t*>(header.data()),
                    reinterpret_cast<const uint8_t*>(prefix.data()), data.data(),
                    static_cast<uint32_t>(data.size()), frame.data());
  return frame;
}

// The station byte follows SOH and makes the frame one byte longer than the plain one: 4 data
// bytes give 14 instead of 13.
Bytes StationFrame(uint8_t station, const std::string& header, const std::string& prefix,
                   const Bytes& data) {
  Bytes frame(FrameLength(static_cast<uint32_t>(data.size()), kRequestOverhead, true));
  BuildRequestFrame(&station, reinterpret_cast<const uint8_t*>(header.data()),
                    reinterpret_cast<const uint8_t*>(prefix.data()), data.data(),
                    static_cast<uint32_t>(data.size()), frame.data());
  return frame;
}

// Works on its own copy, so a row can use the good frame and the spoiled one side by side.
Bytes Spoiled(Bytes frame) {
  SpoilChecksum(&frame);
  return frame;
}

// Head and Tail with the same n split a frame without loss: Head(f12, 4) holds 4 bytes and
// Tail(f12, 4) the other 7. Neither checks n, which must not exceed the size.
Bytes Head(const Bytes& v, size_t n) { return Bytes(v.begin(), v.begin() + n); }
Bytes Tail(const Bytes& v, size_t n) { return Bytes(v.begin() + n, v.end()); }

const Bytes kEotByte = {kEot};

// One short line per event, so that a table states what must come out.
std::string Describe(const Event& e) {
  switch (e.kind) {
    case EventKind::kRequest: {
      const Request& r = e.request;
      std::string s = "req ";
      // Shown for frames parsed with a station, so the text also tells which layout the parser
      // chose.
      if (r.has_station) s += "st=" + Hex({r.station}) + " ";
      s += "hd=" + Hex({r.header[0], r.header[1]}) + " px=" + Hex({r.prefix[0], r.prefix[1]}) +
           " data=" + Hex(r.data);
      // A wrong checksum still yields a request event, not a malformed one; the flag is what tells
      // them apart.
      return s + (r.checksum_ok ? " ok" : " bad");
    }
    case EventKind::kEot:
      return "eot";
    case EventKind::kMalformed:
      return std::string(MalformedReasonName(e.reason)) + " " + Hex(e.bytes);
    case EventKind::kInterleaved:
      return "interleaved " + Hex(e.bytes);
  }
  return "?";
}

std::vector<std::string> DescribeAll(const std::vector<Event>& events) {
  std::vector<std::string> out;
  for (const Event& e : events) out.push_back(Describe(e));
  return out;
}

struct Case {
  const char* name;
  Bytes input;
  std::vector<std::string> expected;
  // Last and defaulted, so that rows for automatic detection can leave it out.
  StationMode mode = StationMode::kAuto;
};

std::vector<Case> Cases() {
  const Bytes f05 = Frame("05", "0A", {});
  const Bytes f12 = Frame("12", "34", BytesOf("xy"));
  Bytes all_bytes(256);
  for (int i = 0; i < 256; ++i) all_bytes[i] = static_cast<uint8_t>(i);
  // Nearly an end of frame: the bytes after SOH up to this ETX add up to 0xDB, so "DB" would close
  // the frame here. "DC" does not, and the parser has to read on to the real end.
  const Bytes controls = {kEtx, 'D', 'C', kSoh, kEot, kStx, kEtx};
  // ETX and the checksum of the frame so far: the frame ends there.
  const Bytes frame_like = Frame("05", "0A", {kEtx, 'D', 'B', kSoh, kEot, kStx});
  // Valid in both layouts, as there is an STX at offset 3 and at offset 4. Read plain, the header
  // is "70", the prefix STX and 'A', the data 'B'; read with a station, that is '7', the header
  // '0' and STX, the prefix "AB".
  const Bytes odd_station = {kSoh, '7', '0', kStx, kStx, 'A', 'B', kEtx};
  Bytes odd = odd_station;
  uint8_t sum[2];
  // The sum runs from the byte after SOH through ETX, the same bytes in either reading, so one
  // checksum suits both.
  FrameChecksum(odd.data() + 1, odd.size() - 1, sum);
  odd.push_back(sum[0]);
  odd.push_back(sum[1]);

  // Layout errors depend on where STX is due: offset 3 without a station, offset 4 with one. Hence
  // kNone gives up after 4 bytes, and kStation after 5; kAuto also needs 5, since it must rule out
  // both. The bytes after that are garbage until the next SOH. In the row with data like a frame's
  // end, the first 9 bytes pass as a frame, SOH and EOT follow, and the remainder starts at offset
  // 11.
  return {
      {"worked example without station",
       {0x01, 0x30, 0x35, 0x02, 0x30, 0x41, 0x03, 0x44, 0x42},
       {"req hd=3035 px=3041 data= ok"}},
      {"worked example with station",
       {0x01, 0x30, 0x30, 0x31, 0x02, 0x38, 0x30, 0x31, 0x32, 0x33, 0x34, 0x03, 0x43, 0x38},
       {"req st=30 hd=3031 px=3830 data=31323334 ok"}},
      {"frames and EOTs in a row",
       Cat({f05, kEotByte, f12, kEotByte, kEotByte}),
       {"req hd=3035 px=3041 data= ok", "eot", "req hd=3132 px=3334 data=7879 ok", "eot", "eot"}},
      {"control bytes in the data",
       Frame("05", "0A", controls),
       {"req hd=3035 px=3041 data=03444301040203 ok"}},
      {"data that looks like the frame's end",
       frame_like,
       {"req hd=3035 px=3041 data= ok", "cut-by-eot 01", "eot",
        "garbage " + Hex(Tail(frame_like, 11))}},
      {"every byte value in the data",
       Frame("AB", "CD", all_bytes),
       {"req hd=4142 px=4344 data=" + Hex(all_bytes) + " ok"}},
      {"bad checksum at the end", Spoiled(f05), {"req hd=3035 px=3041 data= bad"}},
      {"bad checksum then EOT",
       Cat({Spoiled(f05), kEotByte}),
       {"req hd=3035 px=3041 data= bad", "eot"}},
      {"bad checksum then a good frame",
       Cat({Spoiled(f05), f12}),
       {"req hd=3035 px=3041 data= bad", "req hd=3132 px=3334 data=7879 ok"}},
      {"bad checksum with ETX in its data",
       Spoiled(Frame("05", "0A", {'a', kEtx, 'b', 'c', 'd'})),
       {"req hd=3035 px=3041 data=6103626364 bad"}},
      {"truncated", Head(f12, 7), {"truncated " + Hex(Head(f12, 7))}},
      {"cut off by EOT", Cat({Head(f12, 5), kEotByte}), {"cut-by-eot " + Hex(Head(f12, 5)), "eot"}},
      {"cut off by EOT, then a frame",
       Cat({Head(f12, 7), kEotByte, f05}),
       {"cut-by-eot " + Hex(Head(f12, 7)), "eot", "req hd=3035 px=3041 data= ok"}},
      {"a frame inside an unfinished one",
       Cat({Head(f12, 4), f05}),
       {"interleaved " + Hex(Head(f12, 4)), "req hd=3035 px=3041 data= ok"}},
      {"two frames' bytes mixed",
       Cat({Head(f12, 4), f05, Tail(f12, 4)}),
       {"interleaved " + Hex(Head(f12, 4)), "req hd=3035 px=3041 data= ok",
        "garbage " + Hex(Tail(f12, 4))}},
      {"garbage before a frame",
       Cat({BytesOf("xyz"), f05}),
       {"garbage 78797A", "req hd=3035 px=3041 data= ok"}},
      {"SOH without a request layout",
       Cat({{kSoh, 'A', 'B', 'C', 'D', 'E'}, f05}),
       {"bad-layout 0141424344", "garbage 45", "req hd=3035 px=3041 data= ok"}},
      {"station frame read without station",
       StationFrame('0', "01", "80", BytesOf("1234")),
       {"bad-layout 01303031", "garbage 02383031323334034338"},
       StationMode::kNone},
      {"plain frame read with station",
       f05,
       {"bad-layout 0130350230", "garbage 41034442"},
       StationMode::kStation},
      {"header ending in STX, guessed as plain", odd, {"req hd=3730 px=0241 data=42 ok"}},
      {"header ending in STX, read with station",
       odd,
       {"req st=37 hd=3002 px=4142 data= ok"},
       StationMode::kStation},
  };
}

TEST(FrameParserTest, Table) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    // ParseAll also settles what is unfinished at the end of the input, which is why the truncated
    // row gets an event.
    EXPECT_EQ(DescribeAll(FrameParser::ParseAll(c.input, c.mode)), c.expected);
  }
}

TEST(FrameParserTest, ByteByByteGivesTheSameEvents) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    FrameParser parser(c.mode);
    std::vector<Event> events;
    // Puts a feed boundary between any two neighbouring bytes, so a decision that needs several
    // bytes has to survive from one call to the next.
    for (uint8_t b : c.input) parser.Feed(&b, 1, &events);
    // Needed for rows whose end is still open, such as the truncated frame, which would otherwise
    // give no event.
    parser.Flush(&events);
    EXPECT_EQ(DescribeAll(events), c.expected);
  }
}

TEST(FrameParserTest, EventBytesCoverTheInputInOrder) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    Bytes joined;
    for (const Event& e : FrameParser::ParseAll(c.input, c.mode)) {
      joined.insert(joined.end(), e.bytes.begin(), e.bytes.end());
    }
    // No byte may be lost, repeated or moved, even in damaged input: the mixed row comes back as 4
    // interleaved bytes, a frame of 9 and 7 of garbage, 20 in all.
    EXPECT_EQ(Hex(joined), Hex(c.input));
  }
}

TEST(FrameParserTest, AGoodFrameIsReportedWithoutWaitingForFlush) {
  FrameParser parser;
  std::vector<Event> events;
  parser.Feed(Cat({Frame("05", "0A", {}), kEotByte}), &events);
  EXPECT_EQ(DescribeAll(events), (std::vector<std::string>{"req hd=3035 px=3041 data= ok", "eot"}));
  EXPECT_FALSE(parser.HasPending());
  // An unfinished one is held until something settles it.
  events.clear();
  // Six of nine bytes: a valid beginning, so the parser can neither report nor reject it yet.
  parser.Feed(Head(Frame("05", "0A", {}), 6), &events);
  EXPECT_TRUE(events.empty());
  EXPECT_TRUE(parser.HasPending());
  parser.Flush(&events);
  EXPECT_EQ(events.size(), 1u);
  EXPECT_FALSE(parser.HasPending());
}

TEST(FrameParserTest, AFrameLongerThanTheLimitIsDropped) {
  // The limit of 16 lies between the two frames below, of 19 and 9 bytes.
  FrameParser parser(StationMode::kAuto, 16);
  std::vector<Event> events;
  parser.Feed(Frame("05", "0A", BytesOf("0123456789")), &events);  // 19 bytes
  parser.Feed(Frame("05", "0A", {}), &events);
  parser.Flush(&events);
  // Guards the indexing below. How the rest of the long frame is split into events is left open;
  // the first event and the last are what count, the last proving that the parser finds its way
  // back to a good frame.
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[0].kind, EventKind::kMalformed);
  EXPECT_EQ(events[0].reason, MalformedReason::kTooLong);
  EXPECT_EQ(Describe(events.back()), "req hd=3035 px=3041 data= ok");
}

}  // namespace
}  // namespace mirdaflux::sim
