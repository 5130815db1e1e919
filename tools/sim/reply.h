// What the simulated device sends: reply frames with and without station,
// burst blocks and checksum checks.
#ifndef MIRDAFLUX_TOOLS_SIM_REPLY_H_
#define MIRDAFLUX_TOOLS_SIM_REPLY_H_

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "bytes_text.h"
#include "exchange/frame.h"

namespace mirdaflux::sim {

// A reply is first byte, [station,] status, data, closing byte and the
// checksum of everything from offset 1 to the closing byte.
struct ReplyFields {
  uint8_t first = kStx;
  bool with_station = false;
  uint8_t station = 0;
  uint8_t status = 'A';
  std::vector<uint8_t> data;
  uint8_t closing = kEtx;
};

std::vector<uint8_t> BuildReply(const ReplyFields& fields);
// STX, status, data, ETX, checksum.
std::vector<uint8_t> BuildReply(uint8_t status, const std::vector<uint8_t>& data);
// STX, station, status, data, ETX, checksum.
std::vector<uint8_t> BuildStationReply(uint8_t station, uint8_t status,
                                       const std::vector<uint8_t>& data);

// A burst block: one leading byte, then the data; no checksum.
std::vector<uint8_t> BuildBurstBlock(uint8_t lead, const std::vector<uint8_t>& data);

// The data of block `index` (from 0) of a profile burst: byte i is the digit
// (index + i) % 10, so consecutive blocks differ.
std::vector<uint8_t> BurstBlockData(size_t index, size_t length);

// Replaces the last checksum character of a reply or request with another
// hex digit, so that the frame keeps its length and fails only its checksum.
void SpoilChecksum(std::vector<uint8_t>* frame);

// True when the two last bytes of `frame` are the checksum of offsets 1 to
// size - 3 (the rule of both requests and replies).
bool FrameChecksumOk(const std::vector<uint8_t>& frame);

}  // namespace mirdaflux::sim

#endif  // MIRDAFLUX_TOOLS_SIM_REPLY_H_
