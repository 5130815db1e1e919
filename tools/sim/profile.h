// Responders for the simulated device: a plain echo, and one driven by a
// small text profile of rules and faults.
//
// The profile format is described once, in man/mirdaflux-sim.1.
#ifndef MIRDAFLUX_TOOLS_SIM_PROFILE_H_
#define MIRDAFLUX_TOOLS_SIM_PROFILE_H_

#include <stdint.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sim/device.h"
#include "sim/frame_parser.h"

namespace mirdaflux::sim {

// Status 'A', the request's data, the request's station when it has one.
// Requests with a wrong checksum get no answer.
Responder EchoResponder();

struct Selector {
  enum class Kind { kAlways, kFirst, kEvery, kFrom };
  Kind kind = Kind::kAlways;
  uint64_t n = 0;
  // `match` counts from 1.
  bool Applies(uint64_t match) const;
};

struct Fault {
  enum class Kind { kBadSum, kError, kShort, kSilence, kDelay };
  Kind kind = Kind::kBadSum;
  uint32_t value = 0;  // kShort: bytes left out; kDelay: milliseconds
  uint8_t status = 0;  // kError
  Selector when;
};

struct Rule {
  bool any_header = true;
  bool any_prefix = true;
  uint8_t header[2] = {0, 0};
  uint8_t prefix[2] = {0, 0};

  uint8_t status = 'A';
  enum class Data { kEcho, kNone, kFixed };
  Data data_mode = Data::kEcho;
  std::vector<uint8_t> data;  // kFixed
  int64_t length = -1;        // -1: as it comes
  bool echo_station = true;
  uint8_t station = 0;
  uint8_t first = 0x02;
  uint8_t closing = 0x03;

  bool burst = false;
  uint32_t burst_blocks = 0;  // 0: until EOT
  uint32_t burst_length = 0;

  std::vector<Fault> faults;

  bool Matches(const Request& request) const;
};

struct Profile {
  StationMode station_mode = StationMode::kAuto;
  std::vector<Rule> rules;
  Rule fallback;
};

// False with "line N: reason" in `error` when the text does not parse.
bool ParseProfile(const std::string& text, Profile* profile, std::string* error);

// Answers by a profile. Thread-safe; the counts of matches are its state.
class ProfileResponder {
 public:
  explicit ProfileResponder(Profile profile);

  Action Respond(const Request& request);
  // Requests matched so far by rule `index`, or by the default for -1.
  uint64_t Matches(int index) const;
  const Profile& profile() const { return profile_; }

 private:
  Action Answer(const Rule& rule, uint64_t match, const Request& request) const;

  const Profile profile_;
  mutable std::mutex mutex_;
  std::vector<uint64_t> matches_;
  uint64_t fallback_matches_ = 0;
};

// A Responder over one ProfileResponder (copies of it count together).
Responder MakeProfileResponder(Profile profile);

}  // namespace mirdaflux::sim

#endif  // MIRDAFLUX_TOOLS_SIM_PROFILE_H_
