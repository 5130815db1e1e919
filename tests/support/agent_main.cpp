// The test agent: a separate process that loads the real library and runs
// one command per line from stdin, answering one line on stdout each.
//
// Commands (numbers in decimal or 0x hex; byte fields in hex):
//   pid                                   -> PID
//   open PORT BAUD BITS PARITY STOP TIMEOUT [null]
//                                         -> RC HANDLE
//   close H                               -> RC
//   sr H HEADER PREFIX DATA REPLY         -> RC REPLYHEX
//   srst H STATION HEADER PREFIX DATA REPLY
//                                         -> RC STATIONHEX REPLYHEX
//   lock H | block H | unlock H | bunlock H -> RC
//   send H DATA                           -> RC
//   recv H REPLY                          -> RC COUNT HEX
//   bstart H HEADER PREFIX DATA           -> RC
//   brecv H REPLY                         -> RC HEX
//   bstop H                               -> RC
//   loop-sr H HEADER PREFIX DATA REPLYLEN N [EXPECTHEX]
//                                         -> RC:COUNT ... [mismatch:K]
//   loop-own H TAG N                      -> RC:COUNT ... mismatch:K
//     N transactions against an echoing device, each with data of its own
//     (TAG and a running number), so that any reply that is not the answer
//     to this very request counts as a mismatch
//   poll H TAG                            -> RC:COUNT ... mismatch:K
//     transactions with data of their own, as loop-own makes them, one after
//     the other until "stop-polls"
//   polled TAG SINCE                      -> OK COUNT FIRST
//     COUNT successes of poll TAG so far; FIRST, the CLOCK_MONOTONIC time in
//     ms at which the first success that ended at SINCE (ms) or later ended,
//     or "-" when none has yet
//   stop-polls                            -> OK; every poll ends after its call
//   cancel-sr H MS                        -> RETURNED | CANCELLED
//     a thread runs SrvSendReceive (header and prefix "01", no data, 4 reply
//     bytes) and is cancelled with pthread_cancel after MS ms; RETURNED when
//     the call ran to its end, CANCELLED when the cancel cut it short
//   sleep MS                              -> OK
//   sym NAME                              -> OK | NOSYM
//   which NAME                            -> PATH of the object defining NAME | NOSYM
//   bg ID COMMAND...                      -> OK; COMMAND runs on a thread of its own
//   fg ID                                 -> the line that COMMAND answered (waits)
//   exit                                  -> OK, then the process ends without closing
//   fork ID                               -> OK PID; the child serves commands sent by "to ID"
//   spawn ID                              -> OK PID; a new agent process, served the same way
//   to ID COMMAND...                      -> what that child answered
//   kill ID                               -> OK once the child is killed and reaped
//   lastpid N                             -> OK once this pid namespace's last pid is N
//   ptyat FD                              -> OK; a new pty's slave now at descriptor FD
//   ptyread                               -> HEX that reached that pty's master, or "-"
//   fds                                   -> FD:CLOEXEC for each open descriptor
//   say TEXT                              -> OK, after writing TEXT to stdout and stderr
//   name HEX                              -> OK once the process's name is those bytes
//
// With MIRDAFLUX_AGENT_FD=N the commands come and go on descriptor N (with
// IN,OUT on two), and
// "say" shows where the standard streams lead (the test starts such an
// agent with 0 to 2 closed).
//
// HEADER and PREFIX are four hex digits or "null". DATA is hex, "-" for no
// bytes, "null" (null pointer, length 0), "null:N" (null pointer, length
// N) or "big:N" (a 16-byte buffer passed with length N). REPLY is a length
// N (a buffer of N bytes), "null", "null:N" or "big:N". Every output buffer, the
// handle, the count and the station are filled with 0xEE before the call
// and printed whole after it, whatever the result, so that a test sees what
// was and was not written; "-" stands for no bytes.
//
// Exported functions are looked up by name at run time, so that the agent
// builds while some are still missing: a missing one answers NOSYM.
#include <ctype.h>
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bytes_text.h"
#include "mirdaflux.h"
#include "process.h"

namespace {

using mirdaflux::HexString;
using mirdaflux::ParseHex;

constexpr uint8_t kFill = 0xEE;
constexpr uint32_t kFill32 = 0xEEEEEEEEu;

template <typename F>
F Find(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_DEFAULT, name));
}

bool ParseU64(const std::string& text, uint64_t* out) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = strtoull(text.c_str(), &end, 0);
  if (errno != 0 || *end != '\0') return false;
  *out = v;
  return true;
}

// Accepts negative values too, so that out-of-range arguments can be sent.
bool ParseI32(const std::string& text, int32_t* out) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  const long long v = strtoll(text.c_str(), &end, 0);
  if (errno == 0 && *end == '\0' && v >= INT32_MIN && v <= UINT32_MAX) {
    *out = static_cast<int32_t>(static_cast<uint32_t>(v));
    return true;
  }
  uint64_t u;
  if (!ParseU64(text, &u) || u > UINT32_MAX) return false;
  *out = static_cast<int32_t>(static_cast<uint32_t>(u));
  return true;
}

bool ParseU32(const std::string& text, uint32_t* out) {
  int32_t v;
  if (!ParseI32(text, &v)) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

std::string Hex(const uint8_t* bytes, size_t count) {
  if (bytes == nullptr || count == 0) return "-";
  return HexString(bytes, count, "");
}

// An input byte field: its storage, the pointer passed and the length.
struct Input {
  std::vector<uint8_t> storage;
  const uint8_t* ptr = nullptr;
  uint32_t length = 0;
};

bool ParseInput(const std::string& token, Input* in) {
  if (token == "-") {
    in->storage.assign(1, kFill);
    in->ptr = in->storage.data();
    in->length = 0;
    return true;
  }
  if (token == "null") return true;
  if (token.rfind("null:", 0) == 0) return ParseU32(token.substr(5), &in->length);
  if (token.rfind("big:", 0) == 0) {
    in->storage.assign(16, kFill);
    in->ptr = in->storage.data();
    return ParseU32(token.substr(4), &in->length);
  }
  if (!ParseHex(token, &in->storage)) return false;
  in->length = static_cast<uint32_t>(in->storage.size());
  if (in->storage.empty()) in->storage.assign(1, kFill);
  in->ptr = in->storage.data();
  return true;
}

// A two-byte field, or null.
bool ParseField(const std::string& token, Input* in) {
  if (token == "null") return true;
  if (token.size() != 4 || !ParseHex(token, &in->storage)) return false;
  in->ptr = in->storage.data();
  in->length = 2;
  return true;
}

// An output buffer: N bytes filled with 0xEE, null, or a 16-byte buffer
// passed with a larger length.
struct Output {
  std::vector<uint8_t> storage;
  uint8_t* ptr = nullptr;
  uint32_t length = 0;

  std::string Print() const {
    return Hex(ptr, ptr == nullptr ? 0 : std::min<size_t>(length, storage.size()));
  }
};

bool ParseOutput(const std::string& token, Output* out) {
  if (token == "null") return true;
  if (token.rfind("null:", 0) == 0) return ParseU32(token.substr(5), &out->length);
  if (token.rfind("big:", 0) == 0) {
    if (!ParseU32(token.substr(4), &out->length)) return false;
    out->storage.assign(16, kFill);
    out->ptr = out->storage.data();
    return true;
  }
  if (!ParseU32(token, &out->length)) return false;
  out->storage.assign(out->length == 0 ? 1 : out->length, kFill);
  out->ptr = out->storage.data();
  return true;
}

std::string Num(int64_t v) { return std::to_string(v); }

class Agent {
 public:
  std::string Execute(const std::vector<std::string>& w);
  // Lets commands still running go on to the end of the process; their
  // records are never freed, as their threads may still write them.
  void AbandonJobs();

 private:
  std::string Open(const std::vector<std::string>& w);
  std::string HandleOnly(const char* name, const std::vector<std::string>& w);
  std::string SendReceive(const std::vector<std::string>& w);
  std::string SendReceiveStation(const std::vector<std::string>& w);
  std::string Send(const std::vector<std::string>& w);
  std::string Receive(const std::vector<std::string>& w);
  std::string BurstStart(const std::vector<std::string>& w);
  std::string BurstReceive(const std::vector<std::string>& w);
  std::string LoopSendReceive(const std::vector<std::string>& w);
  std::string LoopOwnData(const std::vector<std::string>& w);
  std::string CancelledSendReceive(const std::vector<std::string>& w);
  std::string Poll(const std::vector<std::string>& w);
  std::string Polled(const std::vector<std::string>& w);
  std::string Background(const std::vector<std::string>& w);
  std::string Foreground(const std::vector<std::string>& w);

  std::string Fork(const std::vector<std::string>& w);
  std::string SpawnAgent(const std::vector<std::string>& w);
  std::string To(const std::vector<std::string>& w);
  std::string KillChild(const std::vector<std::string>& w);
  std::string PtyAt(const std::vector<std::string>& w);
  std::string PtyRead();

  struct Job {
    std::thread thread;
    std::string answer;
  };
  std::mutex jobs_mutex_;
  std::map<std::string, std::unique_ptr<Job>> jobs_;
  // What the polls have done so far: the end of each success, in
  // CLOCK_MONOTONIC ms, by tag.
  std::mutex polls_mutex_;
  std::map<std::string, std::vector<int64_t>> poll_successes_;
  std::atomic<bool> polls_stop_{false};
  // A forked copy of this agent, served over a socket, or a new agent
  // process (`spawned`).
  struct Child {
    pid_t pid = -1;
    int sock = -1;
    std::string buffer;
    std::unique_ptr<mirdaflux::Child> spawned;
  };
  std::map<std::string, Child> children_;
  int pty_master_ = -1;
};

int Serve(Agent& agent, FILE* in, FILE* out);

const char kUsage[] = "ERR usage";

std::string Agent::Open(const std::vector<std::string>& w) {
  auto fn = Find<decltype(&SrvOpen)>("SrvOpen");
  if (fn == nullptr) return "NOSYM";
  int32_t a[5];
  uint32_t timeout;
  if (w.size() < 7 || w.size() > 8) return kUsage;
  for (int i = 0; i < 5; ++i) {
    if (!ParseI32(w[1 + i], &a[i])) return kUsage;
  }
  if (!ParseU32(w[6], &timeout)) return kUsage;
  const bool null_handle = w.size() == 8 && w[7] == "null";
  SrvHandle handle = kFill32;
  const int32_t rc = fn(a[0], a[1], a[2], a[3], a[4], timeout, null_handle ? nullptr : &handle);
  return Num(rc) + " " + Num(handle);
}

std::string Agent::HandleOnly(const char* name, const std::vector<std::string>& w) {
  auto fn = Find<decltype(&SrvClose)>(name);
  if (fn == nullptr) return "NOSYM";
  uint32_t h;
  if (w.size() != 2 || !ParseU32(w[1], &h)) return kUsage;
  return Num(fn(h));
}

std::string Agent::SendReceive(const std::vector<std::string>& w) {
  auto fn = Find<decltype(&SrvSendReceive)>("SrvSendReceive");
  if (fn == nullptr) return "NOSYM";
  uint32_t h;
  Input header, prefix, data;
  Output reply;
  if (w.size() != 6 || !ParseU32(w[1], &h) || !ParseField(w[2], &header) ||
      !ParseField(w[3], &prefix) || !ParseInput(w[4], &data) || !ParseOutput(w[5], &reply)) {
    return kUsage;
  }
  const int32_t rc = fn(h, header.ptr, prefix.ptr, data.ptr, data.length, reply.ptr, reply.length);
  return Num(rc) + " " + reply.Print();
}

std::string Agent::SendReceiveStation(const std::vector<std::string>& w) {
  auto fn = Find<decltype(&SrvSendReceiveStNo)>("SrvSendReceiveStNo");
  if (fn == nullptr) return "NOSYM";
  uint32_t h;
  Input station, header, prefix, data;
  Output reply;
  bool station_ok = w.size() == 7 && (w[2] == "null" || w[2].size() == 2);
  if (station_ok && w[2] != "null") {
    station_ok = ParseHex(w[2], &station.storage);
    station.ptr = station.storage.data();
  }
  if (!station_ok || !ParseU32(w[1], &h) || !ParseField(w[3], &header) ||
      !ParseField(w[4], &prefix) || !ParseInput(w[5], &data) || !ParseOutput(w[6], &reply)) {
    return kUsage;
  }
  uint8_t reply_station = kFill;
  const int32_t rc = fn(h, station.ptr, header.ptr, prefix.ptr, data.ptr, data.length,
                        &reply_station, reply.ptr, reply.length);
  return Num(rc) + " " + Hex(&reply_station, 1) + " " + reply.Print();
}

std::string Agent::Send(const std::vector<std::string>& w) {
  auto fn = Find<decltype(&SrvSend)>("SrvSend");
  if (fn == nullptr) return "NOSYM";
  uint32_t h;
  Input data;
  if (w.size() != 3 || !ParseU32(w[1], &h) || !ParseInput(w[2], &data)) return kUsage;
  return Num(fn(h, data.ptr, data.length));
}

std::string Agent::Receive(const std::vector<std::string>& w) {
  auto fn = Find<decltype(&SrvReceive)>("SrvReceive");
  if (fn == nullptr) return "NOSYM";
  uint32_t h;
  Output buffer;
  if (w.size() != 3 || !ParseU32(w[1], &h) || !ParseOutput(w[2], &buffer)) return kUsage;
  uint32_t received = kFill32;
  const int32_t rc = fn(h, buffer.ptr, buffer.length, &received);
  return Num(rc) + " " + Num(received) + " " + buffer.Print();
}

std::string Agent::BurstStart(const std::vector<std::string>& w) {
  auto fn = Find<decltype(&SrvBurstStart)>("SrvBurstStart");
  if (fn == nullptr) return "NOSYM";
  uint32_t h;
  Input header, prefix, data;
  if (w.size() != 5 || !ParseU32(w[1], &h) || !ParseField(w[2], &header) ||
      !ParseField(w[3], &prefix) || !ParseInput(w[4], &data)) {
    return kUsage;
  }
  return Num(fn(h, header.ptr, prefix.ptr, data.ptr, data.length));
}

std::string Agent::BurstReceive(const std::vector<std::string>& w) {
  auto fn = Find<decltype(&SrvBurstReceive)>("SrvBurstReceive");
  if (fn == nullptr) return "NOSYM";
  uint32_t h;
  Output buffer;
  if (w.size() != 3 || !ParseU32(w[1], &h) || !ParseOutput(w[2], &buffer)) return kUsage;
  const int32_t rc = fn(h, buffer.ptr, buffer.length);
  return Num(rc) + " " + buffer.Print();
}

std::string Agent::LoopSendReceive(const std::vector<std::string>& w) {
  auto fn = Find<decltype(&SrvSendReceive)>("SrvSendReceive");
  if (fn == nullptr) return "NOSYM";
  uint32_t h, reply_length;
  uint64_t count;
  Input header, prefix, data;
  std::vector<uint8_t> expect;
  const bool check = w.size() == 8;
  if ((w.size() != 7 && !check) || !ParseU32(w[1], &h) || !ParseField(w[2], &header) ||
      !ParseField(w[3], &prefix) || !ParseInput(w[4], &data) || !ParseU32(w[5], &reply_length) ||
      !ParseU64(w[6], &count) || (check && w[7] != "-" && !ParseHex(w[7], &expect))) {
    return kUsage;
  }
  std::map<int32_t, uint64_t> results;
  uint64_t mismatches = 0;
  std::vector<uint8_t> reply(reply_length == 0 ? 1 : reply_length);
  for (uint64_t i = 0; i < count; ++i) {
    const int32_t rc =
        fn(h, header.ptr, prefix.ptr, data.ptr, data.length, reply.data(), reply_length);
    ++results[rc];
    if (check && (rc == 0 || rc == 1) &&
        (expect.size() != reply_length ||
         (reply_length > 0 && memcmp(expect.data(), reply.data(), reply_length) != 0))) {
      ++mismatches;
    }
  }
  std::string out;
  for (const auto& [rc, n] : results) {
    if (!out.empty()) out += " ";
    out += Num(rc) + ":" + Num(static_cast<int64_t>(n));
  }
  if (check) out += (out.empty() ? "" : " ") + std::string("mismatch:") + Num(mismatches);
  return out.empty() ? "-" : out;
}

// One transaction against an echoing device with data of its own (`tag`,
// this process's id and `i`): its result, and whether a success carried
// other data than its own.
struct OwnDataResult {
  int32_t rc;
  bool mismatch;
};
OwnDataResult OwnDataTransaction(decltype(&SrvSendReceive) fn, uint32_t h, const std::string& tag,
                                 uint64_t i) {
  static const uint8_t kField[2] = {'0', '1'};
  const std::string data = tag + ":" + std::to_string(getpid()) + ":" + std::to_string(i);
  const auto* bytes = reinterpret_cast<const uint8_t*>(data.data());
  const auto length = static_cast<uint32_t>(data.size());
  std::vector<uint8_t> reply(length, 0xEE);
  const int32_t rc = fn(h, kField, kField, bytes, length, reply.data(), length);
  return {rc, (rc == 0 || rc == 1) && memcmp(reply.data(), bytes, length) != 0};
}

// "RC:COUNT ... mismatch:K".
std::string OwnDataSummary(const std::map<int32_t, uint64_t>& results, uint64_t mismatches) {
  std::string out;
  for (const auto& [rc, n] : results) out += Num(rc) + ":" + Num(static_cast<int64_t>(n)) + " ";
  return out + "mismatch:" + Num(mismatches);
}

std::string Agent::LoopOwnData(const std::vector<std::string>& w) {
  auto fn = Find<decltype(&SrvSendReceive)>("SrvSendReceive");
  if (fn == nullptr) return "NOSYM";
  uint32_t h;
  uint64_t count;
  if (w.size() != 4 || !ParseU32(w[1], &h) || w[2].empty() || !ParseU64(w[3], &count)) {
    return kUsage;
  }
  std::map<int32_t, uint64_t> results;
  uint64_t mismatches = 0;
  for (uint64_t i = 0; i < count; ++i) {
    const OwnDataResult r = OwnDataTransaction(fn, h, w[2], i);
    ++results[r.rc];
    mismatches += r.mismatch;
  }
  return OwnDataSummary(results, mismatches);
}

int64_t MonotonicMs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1000000;
}

std::string Agent::Poll(const std::vector<std::string>& w) {
  auto fn = Find<decltype(&SrvSendReceive)>("SrvSendReceive");
  if (fn == nullptr) return "NOSYM";
  uint32_t h;
  if (w.size() != 3 || !ParseU32(w[1], &h) || w[2].empty()) return kUsage;
  {
    std::lock_guard<std::mutex> lock(polls_mutex_);
    if (poll_successes_.count(w[2]) != 0) return "ERR busy tag";
    poll_successes_[w[2]];
  }
  std::map<int32_t, uint64_t> results;
  uint64_t mismatches = 0;
  for (uint64_t i = 0; !polls_stop_.load(); ++i) {
    const OwnDataResult r = OwnDataTransaction(fn, h, w[2], i);
    ++results[r.rc];
    mismatches += r.mismatch;
    if ((r.rc != 0 && r.rc != 1) || r.mismatch) continue;
    std::lock_guard<std::mutex> lock(polls_mutex_);
    poll_successes_[w[2]].push_back(MonotonicMs());
  }
  return OwnDataSummary(results, mismatches);
}

std::string Agent::Polled(const std::vector<std::string>& w) {
  uint64_t since;
  if (w.size() != 3 || !ParseU64(w[2], &since)) return kUsage;
  std::lock_guard<std::mutex> lock(polls_mutex_);
  const auto it = poll_successes_.find(w[1]);
  if (it == poll_successes_.end()) return "ERR no such tag";
  const std::vector<int64_t>& ends = it->second;
  const auto first = std::lower_bound(ends.begin(), ends.end(), static_cast<int64_t>(since));
  return "OK " + Num(static_cast<int64_t>(ends.size())) + " " +
         (first == ends.end() ? std::string("-") : Num(*first));
}

std::string Agent::CancelledSendReceive(const std::vector<std::string>& w) {
  struct Call {
    decltype(&SrvSendReceive) fn;
    uint32_t h;
  } call{Find<decltype(&SrvSendReceive)>("SrvSendReceive"), 0};
  uint32_t ms;
  if (call.fn == nullptr) return "NOSYM";
  if (w.size() != 3 || !ParseU32(w[1], &call.h) || !ParseU32(w[2], &ms)) return kUsage;
  pthread_t thread;
  const auto run = [](void* arg) -> void* {
    const Call* c = static_cast<const Call*>(arg);
    static const uint8_t kField[2] = {'0', '1'};
    uint8_t reply[4];
    c->fn(c->h, kField, kField, nullptr, 0, reply, sizeof reply);
    // Returning ends the thread without a cancellation point: a cancel
    // that the call deferred is not acted on, and nothing is unwound.
    return nullptr;
  };
  if (pthread_create(&thread, nullptr, run, &call) != 0) return "ERR thread";
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  pthread_cancel(thread);
  void* result = nullptr;
  pthread_join(thread, &result);
  return result == PTHREAD_CANCELED ? "CANCELLED" : "RETURNED";
}

std::string Agent::Background(const std::vector<std::string>& w) {
  if (w.size() < 3 || w[2] == "bg" || w[2] == "fg" || w[2] == "exit") return kUsage;
  std::lock_guard<std::mutex> lock(jobs_mutex_);
  if (jobs_.count(w[1]) != 0) return "ERR busy id";
  auto job = std::make_unique<Job>();
  Job* raw = job.get();
  const std::vector<std::string> command(w.begin() + 2, w.end());
  raw->thread = std::thread([this, raw, command] { raw->answer = Execute(command); });
  jobs_[w[1]] = std::move(job);
  return "OK";
}

std::string Agent::Foreground(const std::vector<std::string>& w) {
  if (w.size() != 2) return kUsage;
  std::unique_ptr<Job> job;
  {
    std::lock_guard<std::mutex> lock(jobs_mutex_);
    auto it = jobs_.find(w[1]);
    if (it == jobs_.end()) return "ERR no such id";
    job = std::move(it->second);
    jobs_.erase(it);
  }
  job->thread.join();
  return job->answer;
}

void Agent::AbandonJobs() {
  std::lock_guard<std::mutex> lock(jobs_mutex_);
  for (auto& [id, job] : jobs_) {
    job->thread.detach();
    job.release();
  }
  jobs_.clear();
}

std::string Agent::Fork(const std::vector<std::string>& w) {
  if (w.size() != 2 || children_.count(w[1]) != 0) return kUsage;
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return "ERR socketpair";
  const pid_t pid = fork();
  if (pid < 0) return "ERR fork";
  if (pid == 0) {
    // Never outlives the agent that drives it.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    close(fds[0]);
    // The parent's children are its own to drive and to end.
    for (auto& [id, child] : children_) {
      if (child.sock >= 0) close(child.sock);
      child.spawned.release();
    }
    children_.clear();
    // The parent's background threads are not in the child; their records
    // are left alone.
    for (auto& [id, job] : jobs_) job.release();
    jobs_.clear();
    FILE* in = fdopen(fds[1], "r");
    FILE* out = fdopen(dup(fds[1]), "w");
    _exit(in != nullptr && out != nullptr ? Serve(*this, in, out) : 1);
  }
  close(fds[1]);
  children_[w[1]].pid = pid;
  children_[w[1]].sock = fds[0];
  return "OK " + Num(pid);
}

std::string Agent::SpawnAgent(const std::vector<std::string>& w) {
  if (w.size() != 2 || children_.count(w[1]) != 0) return kUsage;
  auto spawned = std::make_unique<mirdaflux::Child>();
  mirdaflux::ChildOptions options;
  options.input = true;
  options.capture_err = false;
  if (!spawned->Start({"/proc/self/exe"}, options)) return "ERR spawn";
  const pid_t pid = spawned->pid();
  children_[w[1]].spawned = std::move(spawned);
  return "OK " + Num(pid);
}

std::string Agent::To(const std::vector<std::string>& w) {
  auto it = children_.find(w.size() >= 3 ? w[1] : "");
  if (it == children_.end()) return kUsage;
  Child& child = it->second;
  std::string line;
  for (size_t i = 2; i < w.size(); ++i) line += (i > 2 ? " " : "") + w[i];
  if (child.spawned != nullptr) {
    std::string answer;
    if (!child.spawned->Send(line)) return "<eof>";
    if (child.spawned->ReadLine(&answer)) return answer;
    return child.spawned->OutputEnded() ? "<eof>" : "<timeout>";
  }
  line += "\n";
  if (send(child.sock, line.data(), line.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(line.size())) {
    return "<eof>";
  }
  for (;;) {
    const size_t newline = child.buffer.find('\n');
    if (newline != std::string::npos) {
      std::string answer = child.buffer.substr(0, newline);
      child.buffer.erase(0, newline + 1);
      return answer;
    }
    pollfd p = {child.sock, POLLIN, 0};
    const int n = poll(&p, 1, 15000);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return "<timeout>";
    char chunk[4096];
    const ssize_t got = recv(child.sock, chunk, sizeof chunk, 0);
    if (got <= 0) return "<eof>";
    child.buffer.append(chunk, static_cast<size_t>(got));
  }
}

std::string Agent::KillChild(const std::vector<std::string>& w) {
  auto it = children_.find(w.size() == 2 ? w[1] : "");
  if (it == children_.end()) return kUsage;
  if (it->second.spawned != nullptr) {
    it->second.spawned->Kill();
  } else {
    kill(it->second.pid, SIGKILL);
    while (waitpid(it->second.pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    close(it->second.sock);
  }
  children_.erase(it);
  return "OK";
}

std::string Agent::PtyAt(const std::vector<std::string>& w) {
  int32_t fd;
  if (w.size() != 2 || !ParseI32(w[1], &fd) || pty_master_ != -1) return kUsage;
  pty_master_ = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (pty_master_ < 0 || grantpt(pty_master_) != 0 || unlockpt(pty_master_) != 0) return "ERR pty";
  const int slave = open(ptsname(pty_master_), O_RDWR | O_NOCTTY);
  if (slave < 0 || dup2(slave, fd) < 0) return "ERR pty";
  if (slave != fd) close(slave);
  return "OK";
}

std::string Agent::PtyRead() {
  if (pty_master_ < 0) return kUsage;
  std::vector<uint8_t> bytes;
  uint8_t chunk[256];
  ssize_t n;
  while ((n = read(pty_master_, chunk, sizeof chunk)) > 0)
    bytes.insert(bytes.end(), chunk, chunk + n);
  return Hex(bytes.data(), bytes.size());
}

std::string Agent::Execute(const std::vector<std::string>& w) {
  if (w.empty()) return kUsage;
  const std::string& c = w[0];
  if (c == "fork") return Fork(w);
  if (c == "spawn") return SpawnAgent(w);
  if (c == "to") return To(w);
  if (c == "kill") return KillChild(w);
  if (c == "ptyat") return PtyAt(w);
  if (c == "ptyread") return PtyRead();
  if (c == "name") {
    std::vector<uint8_t> name;
    if (w.size() != 2 || !ParseHex(w[1], &name) || name.size() > 15) return kUsage;
    name.push_back(0);
    return prctl(PR_SET_NAME, name.data()) == 0 ? "OK" : "ERR name";
  }
  if (c == "lastpid") {
    FILE* f = w.size() == 2 ? fopen("/proc/sys/kernel/ns_last_pid", "w") : nullptr;
    if (f == nullptr) return "ERR lastpid";
    const bool written = fputs(w[1].c_str(), f) >= 0;
    return fclose(f) == 0 && written ? "OK" : "ERR lastpid";
  }
  if (c == "fds") {
    std::string out;
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) return "ERR fds";
    const int own = dirfd(dir);
    while (dirent* entry = readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      const int fd = atoi(entry->d_name);
      if (fd == own) continue;
      const int flags = fcntl(fd, F_GETFD);
      out += (out.empty() ? "" : " ") + Num(fd) + ":" + Num((flags & FD_CLOEXEC) != 0);
    }
    closedir(dir);
    return out;
  }
  if (c == "say") {
    std::string text;
    for (size_t i = 1; i < w.size(); ++i) text += w[i] + "\n";
    fputs(text.c_str(), stdout);
    fflush(stdout);
    fputs(text.c_str(), stderr);
    if (write(1, text.data(), text.size()) < 0 || write(2, text.data(), text.size()) < 0) {
      return "OK";  // nowhere to write: as it should be with 0 to 2 closed
    }
    return "OK";
  }
  if (c == "pid") return Num(getpid());
  if (c == "open") return Open(w);
  if (c == "close") return HandleOnly("SrvClose", w);
  if (c == "lock") return HandleOnly("SrvLock", w);
  if (c == "block") return HandleOnly("SrvBurstLock", w);
  if (c == "unlock") return HandleOnly("SrvUnlock", w);
  if (c == "bunlock") return HandleOnly("SrvBurstUnlock", w);
  if (c == "bstop") return HandleOnly("SrvBurstStop", w);
  if (c == "sr") return SendReceive(w);
  if (c == "srst") return SendReceiveStation(w);
  if (c == "send") return Send(w);
  if (c == "recv") return Receive(w);
  if (c == "bstart") return BurstStart(w);
  if (c == "brecv") return BurstReceive(w);
  if (c == "loop-sr") return LoopSendReceive(w);
  if (c == "loop-own") return LoopOwnData(w);
  if (c == "cancel-sr") return CancelledSendReceive(w);
  if (c == "poll") return Poll(w);
  if (c == "polled") return Polled(w);
  if (c == "stop-polls") {
    polls_stop_.store(true);
    return "OK";
  }
  if (c == "bg") return Background(w);
  if (c == "fg") return Foreground(w);
  if (c == "sleep") {
    uint32_t ms;
    if (w.size() != 2 || !ParseU32(w[1], &ms)) return kUsage;
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return "OK";
  }
  if (c == "sym" || c == "which") {
    if (w.size() != 2) return kUsage;
    void* address = dlsym(RTLD_DEFAULT, w[1].c_str());
    if (address == nullptr) return "NOSYM";
    if (c == "sym") return "OK";
    Dl_info info;
    if (dladdr(address, &info) == 0 || info.dli_fname == nullptr) return "NOSYM";
    return info.dli_fname;
  }
  return "ERR unknown command";
}

int Serve(Agent& agent, FILE* in, FILE* out) {
  char* line = nullptr;
  size_t capacity = 0;
  ssize_t n;
  while ((n = getline(&line, &capacity, in)) >= 0) {
    std::istringstream words_in(std::string(line, static_cast<size_t>(n)));
    std::vector<std::string> words;
    for (std::string word; words_in >> word;) words.push_back(word);
    if (words.empty()) continue;
    if (words[0] == "exit") {
      fputs("OK\n", out);
      fflush(out);
      break;
    }
    const std::string answer = agent.Execute(words);
    fprintf(out, "%s\n", answer.c_str());
    fflush(out);
  }
  free(line);
  // Ports stay open, and the library's unload runs as at any normal end of
  // a process. Commands still running in the background are not waited for.
  agent.AbandonJobs();
  return 0;
}

}  // namespace

int main() {
  Agent agent;
  const char* channel = getenv("MIRDAFLUX_AGENT_FD");
  if (channel == nullptr) return Serve(agent, stdin, stdout);
  // "IN,OUT", or one descriptor for both ways.
  const int fd = atoi(channel);
  const char* comma = strchr(channel, ',');
  FILE* in = fdopen(fd, "r");
  FILE* out = fdopen(comma != nullptr ? atoi(comma + 1) : fcntl(fd, F_DUPFD_CLOEXEC, 3), "w");
  if (in == nullptr || out == nullptr) return 1;
  return Serve(agent, in, out);
}
