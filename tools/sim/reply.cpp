// Reply frames and burst blocks for the device simulator.
#include "sim/reply.h"

namespace mirdaflux::sim {

std::vector<uint8_t> BuildReply(const ReplyFields& fields) {
  std::vector<uint8_t> frame;
  frame.reserve(fields.data.size() + kReplyOverhead + 1);
  frame.push_back(fields.first);
  if (fields.with_station) frame.push_back(fields.station);
  frame.push_back(fields.status);
  frame.insert(frame.end(), fields.data.begin(), fields.data.end());
  frame.push_back(fields.closing);
  uint8_t sum[2];
  // The sum starts after the first byte and takes in the closing one, so it must be computed
  // before its own two characters are appended: status 'A' without data gives a three-byte frame,
  // of which the last two are summed.
  FrameChecksum(frame.data() + 1, frame.size() - 1, sum);
  frame.push_back(sum[0]);
  frame.push_back(sum[1]);
  return frame;
}

std::vector<uint8_t> BuildReply(uint8_t status, const std::vector<uint8_t>& data) {
  ReplyFields fields;
  fields.status = status;
  fields.data = data;
  return BuildReply(fields);
}

std::vector<uint8_t> BuildStationReply(uint8_t station, uint8_t status,
                                       const std::vector<uint8_t>& data) {
  ReplyFields fields;
  fields.with_station = true;
  fields.station = station;
  fields.status = status;
  fields.data = data;
  return BuildReply(fields);
}

std::vector<uint8_t> BuildBurstBlock(uint8_t lead, const std::vector<uint8_t>& data) {
  std::vector<uint8_t> block;
  block.reserve(data.size() + 1);
  block.push_back(lead);
  block.insert(block.end(), data.begin(), data.end());
  return block;
}

std::vector<uint8_t> BurstBlockData(size_t index, size_t length) {
  std::vector<uint8_t> data(length);
  // Block 8 with length 4 holds "8901".
  for (size_t i = 0; i < length; ++i) data[i] = static_cast<uint8_t>('0' + (index + i) % 10);
  return data;
}

void SpoilChecksum(std::vector<uint8_t>* frame) {
  if (frame->empty()) return;
  uint8_t& last = frame->back();
  // A final '0' becomes '1' and anything else becomes '0', so the byte changes whatever it was.
  last = last == '0' ? '1' : '0';
}

bool FrameChecksumOk(const std::vector<uint8_t>& frame) {
  // A shorter frame cannot hold a first byte, something to sum and two checksum characters, and
  // for fewer than three bytes the unsigned subtraction below would wrap to a huge length.
  if (frame.size() < 4) return false;
  uint8_t sum[2];
  FrameChecksum(frame.data() + 1, frame.size() - 3, sum);
  return sum[0] == frame[frame.size() - 2] && sum[1] == frame[frame.size() - 1];
}

}  // namespace mirdaflux::sim
