// Request frames, the checksum and the reply check.
#include "exchange/frame.h"

#include <string.h>

#include "mirdaflux.h"

namespace mirdaflux {

void FrameChecksum(const uint8_t* bytes, size_t count, uint8_t out[2]) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  uint8_t sum = 0;
  for (size_t i = 0; i < count; ++i) sum = static_cast<uint8_t>(sum + bytes[i]);
  out[0] = static_cast<uint8_t>(kHex[sum >> 4]);
  out[1] = static_cast<uint8_t>(kHex[sum & 0x0F]);
}

void BuildRequestFrame(const uint8_t* station, const uint8_t header[2], const uint8_t prefix[2],
                       const uint8_t* data, uint32_t n, uint8_t* frame) {
  uint8_t* p = frame;
  *p++ = kSoh;
  if (station != nullptr) *p++ = *station;
  *p++ = header[0];
  *p++ = header[1];
  *p++ = kStx;
  *p++ = prefix[0];
  *p++ = prefix[1];
  if (n > 0) memcpy(p, data, n);
  p += n;
  *p++ = kEtx;
  // Everything after SOH up to and including ETX is summed.
  FrameChecksum(frame + 1, static_cast<size_t>(p - frame - 1), p);
}

namespace {

int32_t StatusResult(uint8_t status) {
  if (status == 'A') return SRV_OK;
  if (status == 'a') return SRV_OK_LOWER;
  if (status >= 'B' && status <= 'F') return SRV_E_STATUS_B - (status - 'B');
  if (status >= 'b' && status <= 'f') return SRV_E_STATUS_LOWER_B - (status - 'b');
  return SRV_E_REPLY;
}

}  // namespace

int32_t CheckReply(const uint8_t* reply, uint32_t received, uint32_t expected_length,
                   bool with_station) {
  const uint32_t status_at = with_station ? 2 : 1;
  // Fewer bytes than reach the status character: nothing to judge by.
  if (received <= status_at) return SRV_E_REPLY;
  const int32_t result = StatusResult(reply[status_at]);
  if (result != SRV_OK && result != SRV_OK_LOWER) return result;
  if (received != expected_length) return SRV_E_REPLY;
  // The checksum covers offsets 1 to L - 3 and stands at L - 2 and L - 1.
  uint8_t sum[2];
  FrameChecksum(reply + 1, expected_length - 3, sum);
  if (sum[0] != reply[expected_length - 2] || sum[1] != reply[expected_length - 1]) {
    return SRV_E_REPLY;
  }
  return result;
}

}  // namespace mirdaflux
