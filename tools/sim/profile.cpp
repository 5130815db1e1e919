// The echo responder, the profile parser and the profile responder.
#include "sim/profile.h"

#include <sstream>

#include "sim/reply.h"

namespace mirdaflux::sim {

namespace {

// A profile burst that runs until EOT repeats these blocks: block k and
// k + 10 carry the same digits.
constexpr uint32_t kDistinctBurstBlocks = 10;

// The bounds passed to ParseNumber make the narrowing lossless: 4294967295 is the largest value
// taken. On failure *out is left as it was.
bool ParseNumber32(const std::string& text, uint32_t* out) {
  long long value = 0;
  if (!ParseNumber(text, 0, UINT32_MAX, &value)) return false;
  *out = static_cast<uint32_t>(value);
  return true;
}

// One character, or x and two hex digits.
bool ParseByte(const std::string& text, uint8_t* out) {
  // A single character stands for itself, so 5 means byte 0x35 and a lone x is the letter.
  if (text.size() == 1) {
    *out = static_cast<uint8_t>(text[0]);
    return true;
  }
  std::vector<uint8_t> bytes;
  // The length is checked so that exactly one pair of digits follows the x: x15 gives 0x15, while
  // x1 and x155 are refused.
  if (text.size() == 3 && text[0] == 'x' && ParseHex(text.substr(1), &bytes)) {
    *out = bytes[0];
    return true;
  }
  return false;
}

// Two characters, "*", or x and four hex digits.
bool ParseField(const std::string& text, bool* any, uint8_t out[2]) {
  // The bytes in out stay untouched here; Rule::Matches does not look at them when the flag is
  // set.
  if (text == "*") {
    *any = true;
    return true;
  }
  *any = false;
  // Length decides the form, so x0 is the two characters x and 0, while x3130 is the hex form of
  // the characters 10.
  if (text.size() == 2) {
    out[0] = static_cast<uint8_t>(text[0]);
    out[1] = static_cast<uint8_t>(text[1]);
    return true;
  }
  std::vector<uint8_t> bytes;
  if (text.size() == 5 && text[0] == 'x' && ParseHex(text.substr(1), &bytes)) {
    out[0] = bytes[0];
    out[1] = bytes[1];
    return true;
  }
  return false;
}

// The count must be at least 1, which keeps Selector::Applies from dividing by zero for every:0.
// On failure *out may be partly filled, so the caller has to discard it.
bool ParseSelector(const std::string& text, Selector* out) {
  const size_t colon = text.find(':');
  if (colon == std::string::npos) return false;
  const std::string kind = text.substr(0, colon);
  long long n = 0;
  if (!ParseNumber(text.substr(colon + 1), 1, INT64_MAX, &n)) return false;
  out->n = static_cast<uint64_t>(n);
  if (kind == "first") {
    out->kind = Selector::Kind::kFirst;
  } else if (kind == "every") {
    out->kind = Selector::Kind::kEvery;
  } else if (kind == "from") {
    out->kind = Selector::Kind::kFrom;
  } else {
    return false;
  }
  return true;
}

// badsum and silence refuse a value, so badsum=1 falls through to the last branch and fails. error
// needs one: the empty string passed when it is missing is no valid byte.
bool ParseFault(const std::string& name, const std::string& value, bool has_value, Fault* f) {
  if (name == "badsum" && !has_value) {
    f->kind = Fault::Kind::kBadSum;
  } else if (name == "silence" && !has_value) {
    f->kind = Fault::Kind::kSilence;
  } else if (name == "error") {
    f->kind = Fault::Kind::kError;
    return ParseByte(value, &f->status);
  } else if (name == "short") {
    f->kind = Fault::Kind::kShort;
    return ParseNumber32(value, &f->value);
  } else if (name == "delay") {
    f->kind = Fault::Kind::kDelay;
    return ParseNumber32(value, &f->value);
  } else {
    return false;
  }
  return true;
}

// Lets ParseOption tell faults from plain options before it splits the word. A new fault name has
// to be added both here and in ParseFault.
bool IsFaultName(const std::string& name) {
  return name == "badsum" || name == "silence" || name == "error" || name == "short" ||
         name == "delay";
}

// Applies one OPTION word to `rule`; false with a reason when it is wrong.
bool ParseOption(const std::string& word, Rule* rule, std::string* why) {
  // The name ends at the first = or @. In error=x15@every:3 the name is error, the value x15 and
  // the selector every:3; a word with neither sign is all name.
  const size_t name_end = word.find_first_of("=@");
  const std::string name = word.substr(0, name_end);
  if (IsFaultName(name)) {
    std::string body = word;
    Fault fault;
    // In a fault word the first @ starts the selector, so a status of @ has to be written
    // error=x40.
    const size_t at = word.find('@');
    if (at != std::string::npos) {
      body = word.substr(0, at);
      if (!ParseSelector(word.substr(at + 1), &fault.when)) {
        *why = "bad selector in '" + word + "' (use @first:K, @every:N or @from:K)";
        return false;
      }
    }
    const size_t eq = body.find('=');
    const bool has_value = eq != std::string::npos;
    const std::string value = has_value ? body.substr(eq + 1) : "";
    if (!ParseFault(name, value, has_value, &fault)) {
      *why = "bad fault '" + word + "'";
      return false;
    }
    // The order of the words is kept, because in Answer a later fault overrides an earlier one of
    // the same kind.
    rule->faults.push_back(fault);
    return true;
  }

  // Plain options take no selector, so a word such as status@first:2 is refused here.
  if (name_end == std::string::npos || word[name_end] != '=') {
    *why = "unknown option '" + word + "'";
    return false;
  }
  const std::string value = word.substr(name_end + 1);
  if (name == "status") {
    // A good value returns at once; a bad one drops out of the chain to the shared message at the
    // end.
    if (ParseByte(value, &rule->status)) return true;
  } else if (name == "data") {
    if (value == "echo") {
      rule->data_mode = Rule::Data::kEcho;
      return true;
    }
    if (value == "none") {
      rule->data_mode = Rule::Data::kNone;
      return true;
    }
    // The text cannot contain blanks or #, since ParseProfile has already cut the line at # and
    // split it on whitespace. Such bytes need hex: instead.
    if (value.rfind("text:", 0) == 0) {
      rule->data_mode = Rule::Data::kFixed;
      rule->data = BytesOf(value.substr(5));
      return true;
    }
    if (value.rfind("hex:", 0) == 0 && ParseHex(value.substr(4), &rule->data)) {
      rule->data_mode = Rule::Data::kFixed;
      return true;
    }
  } else if (name == "len") {
    uint32_t n;
    if (ParseNumber32(value, &n)) {
      // len=0 counts as a set length and empties the data in Answer.
      rule->length = n;
      return true;
    }
  } else if (name == "station") {
    // The word echo is tested first; a station byte is one character or x and two digits, so the
    // two forms cannot be confused.
    if (value == "echo") {
      rule->echo_station = true;
      return true;
    }
    if (ParseByte(value, &rule->station)) {
      rule->echo_station = false;
      return true;
    }
  } else if (name == "first") {
    if (ParseByte(value, &rule->first)) return true;
  } else if (name == "close") {
    if (ParseByte(value, &rule->closing)) return true;
  } else if (name == "burst") {
    const size_t comma = value.find(',');
    // Blocks come first, then the length: burst=3,64 means three blocks with length 64. Zero
    // blocks make Answer build an endless burst.
    if (comma != std::string::npos && ParseNumber32(value.substr(0, comma), &rule->burst_blocks) &&
        ParseNumber32(value.substr(comma + 1), &rule->burst_length)) {
      rule->burst = true;
      return true;
    }
  } else {
    *why = "unknown option '" + word + "'";
    return false;
  }
  *why = "bad value in '" + word + "'";
  return false;
}

}  // namespace

// Sends a good request's data back, in the station form when the request had a station byte. A
// request with a wrong checksum gets no reply.
Responder EchoResponder() {
  return [](const Request& request) {
    if (!request.checksum_ok) return Action::Silence();
    if (request.has_station) {
      return Action::Send(BuildStationReply(request.station, 'A', request.data));
    }
    return Action::Send(BuildReply('A', request.data));
  };
}

// match counts from 1. With n = 3, first covers matches 1 to 3, every covers 3, 6, 9 and so on,
// and from covers 3 and up. every needs a nonzero n, which ParseSelector ensures.
bool Selector::Applies(uint64_t match) const {
  switch (kind) {
    case Kind::kAlways:
      return true;
    case Kind::kFirst:
      return match <= n;
    case Kind::kEvery:
      return match % n == 0;
    case Kind::kFrom:
      return match >= n;
  }
  return false;
}

// Header and prefix must both agree, each as a whole pair of bytes unless its wildcard flag is
// set.
bool Rule::Matches(const Request& request) const {
  if (!any_header && (request.header[0] != header[0] || request.header[1] != header[1])) {
    return false;
  }
  return any_prefix || (request.prefix[0] == prefix[0] && request.prefix[1] == prefix[1]);
}

// Builds the profile in a local and moves it out after the last line, so a failure leaves the
// caller's profile unchanged. The first bad line ends the parse.
bool ParseProfile(const std::string& text, Profile* profile, std::string* error) {
  Profile result;
  std::istringstream lines(text);
  std::string line;
  int number = 0;
  // Captures by reference, so the message names the line being read. It returns false so that
  // callers can report and leave in one statement.
  auto fail = [&](const std::string& why) {
    if (error != nullptr) *error = "line " + std::to_string(number) + ": " + why;
    return false;
  };
  while (std::getline(lines, line)) {
    ++number;
    const size_t hash = line.find('#');
    // Cut before the line is split, so # starts a comment even in the middle of a word.
    if (hash != std::string::npos) line.resize(hash);
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string word; words >> word;) w.push_back(word);
    // Blank and comment lines are skipped after being counted, so error messages match the line
    // numbers of the text.
    if (w.empty()) continue;

    if (w[0] == "station") {
      if (w.size() != 2) return fail("station takes one word: auto, none or yes");
      if (w[1] == "auto") {
        result.station_mode = StationMode::kAuto;
      } else if (w[1] == "none") {
        result.station_mode = StationMode::kNone;
      } else if (w[1] == "yes") {
        result.station_mode = StationMode::kStation;
      } else {
        return fail("station takes auto, none or yes");
      }
      continue;
    }
    Rule rule;
    // A default line has its options right after the first word; a rule line has them after HEADER
    // and PREFIX, from index 3.
    size_t first_option = 1;
    if (w[0] == "rule") {
      if (w.size() < 3) return fail("rule needs HEADER and PREFIX");
      if (!ParseField(w[1], &rule.any_header, rule.header))
        return fail("bad header '" + w[1] + "'");
      if (!ParseField(w[2], &rule.any_prefix, rule.prefix))
        return fail("bad prefix '" + w[2] + "'");
      first_option = 3;
    } else if (w[0] != "default") {
      return fail("unknown directive '" + w[0] + "'");
    }
    for (size_t i = first_option; i < w.size(); ++i) {
      std::string why;
      if (!ParseOption(w[i], &rule, &why)) return fail(why);
    }
    if (w[0] == "rule") {
      // The order matters: Respond takes the first rule that matches, so a narrow rule must stand
      // before a wildcard that covers it.
      result.rules.push_back(std::move(rule));
    } else {
      // A later default line replaces the whole earlier one, its options included.
      result.fallback = std::move(rule);
    }
  }
  *profile = std::move(result);
  return true;
}

// The counters are sized from the member because the parameter has been moved from. This needs
// profile_ to be declared before matches_, as members are initialized in declaration order.
ProfileResponder::ProfileResponder(Profile profile)
    : profile_(std::move(profile)), matches_(profile_.rules.size(), 0) {}

// A negative index asks for the fallback's count; an index past the last rule gives 0.
uint64_t ProfileResponder::Matches(int index) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (index < 0) return fallback_matches_;
  return static_cast<size_t>(index) < matches_.size() ? matches_[index] : 0;
}

// Picks the rule and numbers the match under the lock, so concurrent requests get different
// numbers. Requests with a wrong checksum are not counted and so do not advance any selector.
Action ProfileResponder::Respond(const Request& request) {
  if (!request.checksum_ok) return Action::Silence();
  const Rule* rule = &profile_.fallback;
  uint64_t match = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t i = 0;
    while (i < profile_.rules.size() && !profile_.rules[i].Matches(request)) ++i;
    if (i < profile_.rules.size()) {
      rule = &profile_.rules[i];
      match = ++matches_[i];
    } else {
      match = ++fallback_matches_;
    }
  }
  // Works with the number taken under the lock, so building the reply does not hold up other
  // requests.
  return Answer(*rule, match, request);
}

// Collects the faults that apply to this match first and uses them afterwards in a fixed order.
// With error=A error=B@every:2, match 1 gets status A and match 2 gets B, because the later word
// wins.
Action ProfileResponder::Answer(const Rule& rule, uint64_t match, const Request& request) const {
  bool bad_sum = false;
  bool silence = false;
  uint32_t cut = 0;
  uint32_t delay_ms = 0;
  uint8_t status = rule.status;
  for (const Fault& f : rule.faults) {
    if (!f.when.Applies(match)) continue;
    switch (f.kind) {
      case Fault::Kind::kBadSum:
        bad_sum = true;
        break;
      case Fault::Kind::kError:
        status = f.status;
        break;
      case Fault::Kind::kShort:
        cut = f.value;
        break;
      case Fault::Kind::kSilence:
        silence = true;
        break;
      case Fault::Kind::kDelay:
        delay_ms = f.value;
        break;
    }
  }
  // Silence wins over every other fault, a delay included.
  if (silence) return Action::Silence();

  // Of the faults left, a burst takes up just the delay; the status, a bad checksum and a cut have
  // no effect on it.
  if (rule.burst) {
    const bool endless = rule.burst_blocks == 0;
    // An endless burst needs only the blocks that differ: with 0 blocks asked for, numbers 0 to 9
    // are built and the endless flag is passed on.
    const uint32_t count = endless ? kDistinctBurstBlocks : rule.burst_blocks;
    std::vector<std::vector<uint8_t>> blocks;
    blocks.reserve(count);
    for (uint32_t k = 0; k < count; ++k) {
      blocks.push_back(BuildBurstBlock(kStx, BurstBlockData(k, rule.burst_length)));
    }
    return Action::Burst(std::move(blocks), endless, delay_ms);
  }

  ReplyFields fields;
  fields.first = rule.first;
  fields.closing = rule.closing;
  fields.status = status;
  // The reply has a station byte exactly when the request had one; the rule decides only its
  // value.
  if (request.has_station) {
    fields.with_station = true;
    fields.station = rule.echo_station ? request.station : rule.station;
  }
  if (rule.data_mode == Rule::Data::kEcho) fields.data = request.data;
  if (rule.data_mode == Rule::Data::kFixed) fields.data = rule.data;
  // Cuts or pads at the end: data AB becomes AB00 with len=4 and A with len=1. This happens before
  // the frame is built, so the frame is made from the final data.
  if (rule.length >= 0) fields.data.resize(static_cast<size_t>(rule.length), '0');
  std::vector<uint8_t> reply = BuildReply(fields);
  // Comes before the cut, since a shortened reply may no longer contain its checksum.
  if (bad_sum) SpoilChecksum(&reply);
  // A cut of the whole frame or more leaves an empty reply; the test also keeps the unsigned
  // subtraction from wrapping. Ten bytes with short=3 leave seven.
  reply.resize(cut >= reply.size() ? 0 : reply.size() - cut);
  return Action::Send(std::move(reply), delay_ms);
}

Responder MakeProfileResponder(Profile profile) {
  // The lambda shares ownership, so the responder lives as long as any copy of the callable, and
  // all copies advance the same match counters.
  auto responder = std::make_shared<ProfileResponder>(std::move(profile));
  return [responder](const Request& request) { return responder->Respond(request); };
}

}  // namespace mirdaflux::sim
