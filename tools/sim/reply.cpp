// Reply frames, burst blocks and byte helpers for the device simulator.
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
  for (size_t i = 0; i < length; ++i) data[i] = static_cast<uint8_t>('0' + (index + i) % 10);
  return data;
}

void SpoilChecksum(std::vector<uint8_t>* frame) {
  if (frame->empty()) return;
  uint8_t& last = frame->back();
  last = last == '0' ? '1' : '0';
}

bool FrameChecksumOk(const std::vector<uint8_t>& frame) {
  if (frame.size() < 4) return false;
  uint8_t sum[2];
  FrameChecksum(frame.data() + 1, frame.size() - 3, sum);
  return sum[0] == frame[frame.size() - 2] && sum[1] == frame[frame.size() - 1];
}

std::vector<uint8_t> Bytes(const std::string& text) {
  return std::vector<uint8_t>(text.begin(), text.end());
}

std::string HexString(const std::vector<uint8_t>& bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0F]);
  }
  return out;
}

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool ParseHex(const std::string& hex, std::vector<uint8_t>* out) {
  if (hex.size() % 2 != 0) return false;
  std::vector<uint8_t> bytes;
  bytes.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int hi = HexDigit(hex[i]);
    const int lo = HexDigit(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    bytes.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  *out = std::move(bytes);
  return true;
}

std::string DumpBytes(const std::vector<uint8_t>& bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string hex;
  std::string text;
  for (uint8_t b : bytes) {
    if (!hex.empty()) hex.push_back(' ');
    hex.push_back(kHex[b >> 4]);
    hex.push_back(kHex[b & 0x0F]);
    text.push_back(b >= 0x20 && b < 0x7F ? static_cast<char>(b) : '.');
  }
  return hex + " |" + text + "|";
}

}  // namespace mirdaflux::sim
