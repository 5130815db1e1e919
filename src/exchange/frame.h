// The wire format: request frames, reply checking and the checksum. Pure
// functions over byte spans; no input or output.
#ifndef MIRDAFLUX_EXCHANGE_FRAME_H_
#define MIRDAFLUX_EXCHANGE_FRAME_H_

#include <stddef.h>
#include <stdint.h>

namespace mirdaflux {

inline constexpr uint8_t kSoh = 0x01;
inline constexpr uint8_t kStx = 0x02;
inline constexpr uint8_t kEtx = 0x03;
inline constexpr uint8_t kEot = 0x04;

// A request is SOH, [station,] header (2), STX, prefix (2), data, ETX and two
// checksum characters: 1 + 2 + 1 + 2 + 1 + 2 = 9 bytes around the data, one
// more with a station.
inline constexpr uint32_t kRequestOverhead = 9;
// A reply is a first byte, [station,] status, data, a closing byte and two
// checksum characters: 5 bytes around the data, one more with a station.
inline constexpr uint32_t kReplyOverhead = 5;

// Frame length for `data_length` data bytes, or 0 when it does not fit in 32
// bits. `overhead` is kRequestOverhead or kReplyOverhead.
inline uint32_t FrameLength(uint32_t data_length, uint32_t overhead, bool with_station) {
  const uint32_t extra = overhead + (with_station ? 1u : 0u);
  return data_length > UINT32_MAX - extra ? 0 : data_length + extra;
}

// The sum of `count` bytes modulo 256 as two upper-case hex digits, most
// significant first.
void FrameChecksum(const uint8_t* bytes, size_t count, uint8_t out[2]);

// Builds a request of FrameLength(n, kRequestOverhead, station != nullptr)
// bytes into `frame`. `station` is null for a request without station.
void BuildRequestFrame(const uint8_t* station, const uint8_t header[2], const uint8_t prefix[2],
                       const uint8_t* data, uint32_t n, uint8_t* frame);

// The result code of a reply of `received` bytes that should be
// `expected_length` (L) bytes long: 0 for 'A', 1 for 'a', -4 for a wrong
// length, checksum or unknown status, -6..-15 for the error statuses.
int32_t CheckReply(const uint8_t* reply, uint32_t received, uint32_t expected_length,
                   bool with_station);

}  // namespace mirdaflux

#endif  // MIRDAFLUX_EXCHANGE_FRAME_H_
