// The host lock of ports shared with other hosts (line_lock.h).
#include "ports/line_lock.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <mutex>
#include <new>
#include <string>

#if !defined(_WIN32)
#include <dlfcn.h>
#include <unistd.h>
#endif

#include "device/sio.h"
#include "exchange/exchange.h"
#include "exchange/frame.h"
#include "exchange/trace.h"
#include "ports/line_plugin.h"
#include "ports/ports.h"

namespace mirdaflux {
namespace {

constexpr auto kRelaxed = std::memory_order_relaxed;
// The longest any one etcd request may take when the call has no deadline.
constexpr uint32_t kLongestRequestMs = 5000;
// The longest wait for a keepalive's answer while the lease is not yet due
// to run short.
constexpr uint32_t kEarlyRenewalMs = 200;
// After another host gave the line back: the quiet that ends the copies of
// its answers still on their way here (longer on a connection with long
// round trips), and the longest wait for it. The copies are held back only
// until this host acknowledges what came before them, which it does at
// once as the drop begins.
constexpr uint32_t kHandOverQuietMs = 10;
constexpr uint32_t kHandOverLongestMs = 500;

int64_t NowMs() { return static_cast<int64_t>(platform::MonotonicUs() / 1000); }

// What this process knows of one shared port.
struct LinePort {
  // Held by every use of `client` and by its close: a client serves one
  // thread at a time. The port's local lock makes this one thread anyway,
  // but for raw calls made without it.
  std::mutex use;
  std::atomic<void*> client{nullptr};
  uint64_t requests_counted = 0;  // of client's requests, those in LineHost's count
  bool taken = false;             // this process took the host lock for the current turn
  char setting[sizeof platform::LineHost::setting] = "";  // "" when not shared
  // This process's count of calls that want the line (LineWant).
  std::atomic<platform::LineHost::Want*> want{nullptr};
};

struct LineProcess {
  std::mutex mutex;  // loading the plug-in, and clients made and closed
  const LinePluginOps* ops = nullptr;
  LinePort ports[kPortCount];
  char host[96] = "";
  char error[512] = "";
  int64_t ttl_s = kDefaultLeaseTtlS;
  uint32_t turns = kDefaultTurns;
  uint32_t turn_ms = kDefaultTurnMs;
};

// In the library's own storage and never destroyed: a call may still run
// while an exiting process unloads the library. An unload with no call in
// progress closes the clients (LineClose).
LineProcess& Process() {
  alignas(LineProcess) static unsigned char storage[sizeof(LineProcess)];
  static LineProcess* p = new (storage) LineProcess;
  return *p;
}

// The use of one port's client by a call (LinePort::use), which counts the
// requests it made in the host's record when it ends.
class PortUse {
 public:
  explicit PortUse(int32_t port)
      : lp_(Process().ports[port - 1]), host_(platform::SharedLineHost(port)), hold_(lp_.use) {}
  ~PortUse() {
    void* c = lp_.client.load();
    if (c == nullptr || host_ == nullptr) return;
    const uint64_t n = Process().ops->requests(c);
    host_->etcd_requests.fetch_add(n - lp_.requests_counted, std::memory_order_relaxed);
    lp_.requests_counted = n;
  }
  PortUse(const PortUse&) = delete;
  PortUse& operator=(const PortUse&) = delete;
  // The port is still shared here: not closed by another thread meanwhile.
  bool open() const { return lp_.client.load() != nullptr; }

 private:
  LinePort& lp_;
  platform::LineHost* host_;
  std::lock_guard<std::mutex> hold_;
};

uint32_t Setting(const char* name, uint32_t fallback, uint32_t lowest) {
  const char* v = getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  char* end = nullptr;
  const unsigned long n = strtoul(v, &end, 10);
  return *end == '\0' && n >= lowest && n <= 100000 ? static_cast<uint32_t>(n) : fallback;
}

// The setting of `port`, split into its members and name. False when unset;
// `*bad` when set but not of the form etcd://HOST:PORT[,HOST:PORT...]/NAME
// with NAME of letters, digits, '.', '_' and '-'.
bool ParseSetting(int32_t port, char* endpoints, size_t endpoints_size, char* name,
                  size_t name_size, bool* bad) {
  char variable[32];
  snprintf(variable, sizeof variable, "MIRDAFLUX_LINE%d", port);
  const char* v = getenv(variable);
  *bad = false;
  if (v == nullptr || *v == '\0') return false;
  *bad = true;
  if (strlen(v) >= sizeof LinePort::setting) return true;
  constexpr char kScheme[] = "etcd://";
  if (strncmp(v, kScheme, sizeof kScheme - 1) != 0) return true;
  const char* members = v + sizeof kScheme - 1;
  const char* slash = strchr(members, '/');
  if (slash == nullptr || slash == members) return true;
  const size_t members_length = static_cast<size_t>(slash - members);
  const char* n = slash + 1;
  const size_t name_length = strlen(n);
  if (members_length >= endpoints_size || name_length == 0 || name_length >= name_size) return true;
  for (const char* c = n; *c != '\0'; ++c) {
    const bool ok = (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') ||
                    (*c >= '0' && *c <= '9') || *c == '.' || *c == '_' || *c == '-';
    if (!ok) return true;
  }
  memcpy(endpoints, members, members_length);
  endpoints[members_length] = '\0';
  memcpy(name, n, name_length + 1);
  *bad = false;
  return true;
}

uint32_t RequestMs(const CallDeadline& deadline) {
  const uint32_t left = deadline.LeftMs();
  return left == platform::kInfinite || left > kLongestRequestMs ? kLongestRequestMs : left;
}

// A request that gives the line back, or this host's place in line, at the
// end of a call: within the call's time, but with at least this much, so
// that a call whose exchange used all of its time still hands the line on
// at once (etcd answers within a few ms) rather than leaving the other
// hosts to wait for the lease to run out. A call ends at most this late.
constexpr uint32_t kHandBackFloorMs = 50;
uint32_t HandBackMs(const CallDeadline& deadline) {
  const uint32_t ms = RequestMs(deadline);
  return ms < kHandBackFloorMs ? kHandBackFloorMs : ms;
}

int64_t MarginMs(int64_t ttl_ms) { return ttl_ms / 4 < 500 ? ttl_ms / 4 : 500; }

void TraceLine(int32_t port, const char* what, const char* error) {
  if (trace::On()) trace::Line(port, "line").Add(": %s: %s", what, error).Write();
}

// The lease that ForgetLease gave up, revoked now that etcd answers: its
// key, should it still be in line, no longer holds up the other hosts until
// the lease runs out. Left for the next time when etcd does not answer.
void RevokeForgotten(int32_t port, platform::LineHost* r, const CallDeadline& deadline) {
  const int64_t forgotten = r->forgotten_lease.load(kRelaxed);
  if (forgotten == 0) return;
  LineProcess& p = Process();
  char error[256];
  if (p.ops->revoke(p.ports[port - 1].client, forgotten,
                    std::min(RequestMs(deadline), kEarlyRenewalMs), error, sizeof error) == 0) {
    r->forgotten_lease.store(0, kRelaxed);
  } else {
    TraceLine(port, "revoke", error);
  }
}

// Nothing of this host's place in line or hold on it is kept: the key is
// gone, or its lease is.
void DropKey(platform::LineHost* r) {
  r->held.store(0, kRelaxed);
  r->revision.store(0, kRelaxed);
}

// The lease of this host, renewed when a third of its time has gone (at
// once with `force`), or made anew when it has none or it ran out. True
// when it is alive.
bool KeepLease(int32_t port, platform::LineHost* r, const CallDeadline& deadline, bool force) {
  LineProcess& p = Process();
  void* c = p.ports[port - 1].client;
  char error[256];
  const int64_t lease = r->lease.load(kRelaxed);
  const int64_t ttl_ms = r->lease_ttl_ms.load(kRelaxed);
  const int64_t now = NowMs();
  if (lease != 0 && !force && now - r->confirmed_ms.load(kRelaxed) < ttl_ms / 3) return true;
  if (lease != 0) {
    int64_t left_s = 0;
    // Renewed early, while the lease has time to spare: a slow etcd then
    // costs the call little, and the next call asks again.
    const bool urgent = now - r->confirmed_ms.load(kRelaxed) >= ttl_ms * 2 / 3;
    const uint32_t ask_ms =
        urgent ? RequestMs(deadline) : std::min(RequestMs(deadline), kEarlyRenewalMs);
    if (p.ops->keepalive(c, lease, ask_ms, &left_s, error, sizeof error) == 0) {
      if (left_s > 0) {
        r->confirmed_ms.store(now, kRelaxed);
        RevokeForgotten(port, r, deadline);
        return true;
      }
      // It ran out: whatever this host held with it is gone.
      r->lease.store(0, kRelaxed);
      DropKey(r);
      TraceLine(port, "lease", "this host's lease ran out");
    } else {
      TraceLine(port, "keepalive", error);
      return now < r->confirmed_ms.load(kRelaxed) + ttl_ms - MarginMs(ttl_ms);
    }
  }
  int64_t fresh = 0, granted_s = 0;
  const int64_t asked = NowMs();
  if (p.ops->grant(c, p.ttl_s, p.host, RequestMs(deadline), &fresh, &granted_s, error,
                   sizeof error) != 0) {
    TraceLine(port, "grant", error);
    return false;
  }
  r->lease_ttl_ms.store(granted_s * 1000, kRelaxed);
  r->confirmed_ms.store(asked, kRelaxed);
  DropKey(r);
  r->lease.store(fresh, kRelaxed);
  RevokeForgotten(port, r, deadline);
  return true;
}

// Whether this host holds the line, with the lease it has now.
bool Holding(const platform::LineHost* r) {
  const int64_t lease = r->lease.load(kRelaxed);
  return lease != 0 && r->held.load(kRelaxed) != 0 && r->held_lease.load(kRelaxed) == lease &&
         r->revision.load(kRelaxed) != 0;
}

// After a delete of this host's key that got no answer: it may still be
// carried out later, so the key of this lease is not to be used again. The
// lease is left to run out (with the key, if the delete never comes) and
// the next wait starts with a new one.
void ForgetLease(int32_t port, platform::LineHost* r) {
  DropKey(r);
  r->forgotten_lease.store(r->lease.exchange(0, kRelaxed), kRelaxed);
  TraceLine(port, "lease", "a delete in etcd got no answer: the next wait takes a new lease");
}

// Takes this host's key out of line (its key of `lease`, by the create
// revision it knows), within `deadline` (a call's, as HandBackMs gives it).
void LeaveLine(int32_t port, platform::LineHost* r, int64_t lease, const CallDeadline& deadline) {
  LineProcess& p = Process();
  char error[256];
  if (p.ops->leave(p.ports[port - 1].client, lease, r->revision.load(kRelaxed), RequestMs(deadline),
                   error, sizeof error) == 0) {
    r->revision.store(0, kRelaxed);
  } else {
    TraceLine(port, "leave", error);
    ForgetLease(port, r);
  }
}

// The plug-in's take for this host (its key of `lease` and `revision`, the
// answer `due` after its requests), within `ms`; on success the record
// says what due etcd now has.
int TakeLine(int32_t port, platform::LineHost* r, int64_t lease, int64_t revision, uint32_t due,
             uint32_t ms, LinePrevious* previous, char* error, size_t error_size) {
  LineProcess& p = Process();
  const int taken = p.ops->take(p.ports[port - 1].client, lease, revision, p.host, due,
                                r->lease_ttl_ms.load(kRelaxed), ms, previous, error, error_size);
  if (taken == 0) r->answer_due_ms.store(due, kRelaxed);
  return taken;
}

bool LeaseFresh(const platform::LineHost* r) {
  const int64_t ttl_ms = r->lease_ttl_ms.load(kRelaxed);
  return r->lease.load(kRelaxed) != 0 &&
         NowMs() < r->confirmed_ms.load(kRelaxed) + ttl_ms - MarginMs(ttl_ms);
}

uint32_t DueMs(int32_t port) {
  const uint32_t t = Entry(port).timeout_ms.load(kRelaxed);
  return t > platform::kLongestAnswerWaitMs ? platform::kLongestAnswerWaitMs : t;
}

// What came meanwhile is the other hosts' and no one's here. The device
// server copies every answer to each host's connection, and the copy to
// this one may come well after the holder had its own and gave the line
// back (a server that holds back small writes until they are acknowledged,
// say): input is dropped until the line has been quiet a while. Not quiet
// within the call's time: nothing is sent, and the next call of this host
// goes on clearing.
int32_t ClearAfterOtherHost(int32_t port, SrvHandle h, platform::LineHost* r, const char* from,
                            const CallDeadline& deadline) {
  if (r->clear_pending.load(kRelaxed) == 0) return SRV_OK;
  uint32_t late_bytes = 0, last_ms = 0;
  const uint32_t left = deadline.LeftMs();
  const uint32_t longest_ms = left < kHandOverLongestMs ? left : kHandOverLongestMs;
  const bool quiet =
      platform::DiscardInputUntilQuiet(h, kHandOverQuietMs, longest_ms, &late_bytes, &last_ms);
  if (trace::On() && (late_bytes > 0 || !quiet)) {
    trace::Line(port, "line")
        .Add(": taken from %s: %u late bytes of it dropped, the last %u ms after the hand-over%s",
             from, late_bytes, last_ms, quiet ? "" : "; the line was not quiet")
        .Write();
  }
  if (!quiet) return SRV_E_LINE;
  r->clear_pending.store(0, kRelaxed);
  return SRV_OK;
}

#if !defined(_WIN32)
// The plug-in beside this library first (where both are installed; a
// sanitizer's dlopen would not look there, as it is not the caller), then
// by the loader's search.
const LinePluginOps* OpenPlugin(char* why, size_t why_size) {
  Dl_info self{};
  std::string directory;
  if (dladdr(reinterpret_cast<void*>(&OpenPlugin), &self) != 0 && self.dli_fname != nullptr) {
    const char* slash = strrchr(self.dli_fname, '/');
    if (slash != nullptr) directory.assign(self.dli_fname, slash);
  }
  return LoadLinePlugin(directory.c_str(), why, why_size);
}
#endif

}  // namespace

bool IsSharedLine(int32_t port) {
  return port >= 1 && port <= kPortCount && Process().ports[port - 1].client != nullptr;
}

const char* LineOpenError() { return Process().error; }

int32_t LineOpen(int32_t port, uint32_t timeout_ms) {
  char endpoints[512], name[128];
  bool bad = false;
  if (!ParseSetting(port, endpoints, sizeof endpoints, name, sizeof name, &bad)) return SRV_OK;
  LineProcess& p = Process();
  std::lock_guard<std::mutex> hold(p.mutex);
  if (bad) {
    snprintf(p.error, sizeof p.error,
             "MIRDAFLUX_LINE%d is not etcd://HOST:PORT[,HOST:PORT...]/NAME (NAME of letters, "
             "digits, '.', '_', '-'; at most %zu characters in all)",
             port, sizeof LinePort::setting - 1);
    TraceLine(port, "setting", p.error);
    return SRV_E_OPEN;
  }
#if defined(_WIN32)
  snprintf(p.error, sizeof p.error, "lines shared with other hosts need the line plug-in");
  return SRV_E_OPEN;
#else
  if (platform::SharedLineHost(port) == nullptr) {
    snprintf(p.error, sizeof p.error, "no shared state for the line of port %d", port);
    return SRV_E_OPEN;
  }
  if (p.ops == nullptr) {
    const LinePluginOps* ops = OpenPlugin(p.error, sizeof p.error);
    if (ops == nullptr) {
      TraceLine(port, "plug-in", p.error);
      return SRV_E_OPEN;
    }
    p.ops = ops;
    const char* ns = getenv("MIRDAFLUX_NAMESPACE");
    char machine[64] = "";
    gethostname(machine, sizeof machine - 1);
    snprintf(p.host, sizeof p.host, "%s%s%s", ns != nullptr ? ns : "", ns != nullptr ? "@" : "",
             machine);
    p.ttl_s = Setting("MIRDAFLUX_LINE_TTL", kDefaultLeaseTtlS, 2);
    p.turns = Setting("MIRDAFLUX_LINE_TURNS", kDefaultTurns, 1);
    p.turn_ms = Setting("MIRDAFLUX_LINE_TURN_MS", kDefaultTurnMs, 1);
  }
  LinePort& lp = p.ports[port - 1];
  void* client = lp.client;
  if (client == nullptr) client = p.ops->open(endpoints, name, p.error, sizeof p.error);
  if (client == nullptr) {
    TraceLine(port, "open", p.error);
    return SRV_E_OPEN;
  }
  const uint32_t probe_ms = timeout_ms == platform::kInfinite || timeout_ms > kLongestRequestMs
                                ? kLongestRequestMs
                                : timeout_ms;
  char error[320];  // a TLS failure's words are long
  if (lp.client == nullptr && p.ops->probe(client, probe_ms, error, sizeof error) != 0) {
    snprintf(p.error, sizeof p.error,
             "the line \"%s\" is shared through etcd, which did not answer: %s", name, error);
    TraceLine(port, "open", p.error);
    p.ops->close(client);
    return SRV_E_OPEN;
  }
  lp.client = client;
  // It fits: a longer setting is refused above.
  const std::string setting = std::string("etcd://") + endpoints + "/" + name;
  snprintf(lp.setting, sizeof lp.setting, "%s", setting.c_str());
  return SRV_OK;
#endif
}

int32_t LineAgree(int32_t port, bool alone) {
  platform::LineHost* r = platform::SharedLineHost(port);
  if (r == nullptr) return SRV_OK;
  LineProcess& p = Process();
  const char* own = IsSharedLine(port) ? p.ports[port - 1].setting : "";
  const size_t own_length = strlen(own);
  const uint32_t length = r->setting_length.load(std::memory_order_acquire);
  const bool same = length == own_length && memcmp(r->setting, own, own_length) == 0;
  if (same) return SRV_OK;
  if (alone) {
    // The port starts anew on this host, perhaps on another line: nothing
    // held with the record's lease is this line's.
    r->setting_length.store(0, std::memory_order_relaxed);
    memcpy(r->setting, own, own_length);
    DropKey(r);
    r->lease.store(0, kRelaxed);
    r->forgotten_lease.store(0, kRelaxed);
    r->clear_pending.store(0, kRelaxed);
    r->setting_length.store(static_cast<uint32_t>(own_length), std::memory_order_release);
    return SRV_OK;
  }
  // One process on the line without the host lock (or on another line)
  // would send between the other hosts' requests.
  std::lock_guard<std::mutex> hold(p.mutex);
  const std::string theirs(r->setting, length < sizeof r->setting ? length : 0);
  if (own_length == 0) {
    snprintf(p.error, sizeof p.error,
             "the processes that have port %d open share its line with other hosts (%s); "
             "MIRDAFLUX_LINE%d must be the same here",
             port, theirs.c_str(), port);
  } else {
    snprintf(p.error, sizeof p.error,
             "the processes that have port %d open use %s; MIRDAFLUX_LINE%d must be the same "
             "here, not %s",
             port, theirs.empty() ? "it without a shared line" : theirs.c_str(), port, own);
  }
  TraceLine(port, "open", p.error);
  return SRV_E_OPEN;
}

void LineClose(int32_t port) {
  LineProcess& p = Process();
  std::lock_guard<std::mutex> hold(p.mutex);
  LinePort& lp = p.ports[port - 1];
  void* client = nullptr;
  {
    const std::lock_guard<std::mutex> in_use(lp.use);  // waits out a call's use of the client
    client = lp.client.exchange(nullptr);
  }
  if (client == nullptr) return;
  p.ops->close(client);
  lp.requests_counted = 0;
}

void LineAfterFork() {
  LineProcess& p = Process();
  new (&p.mutex) std::mutex;
  for (LinePort& lp : p.ports) {
    new (&lp.use) std::mutex;
    // The parent's: its connection is not this process's to close.
    if (void* client = lp.client.exchange(nullptr)) p.ops->forget(client);
    lp.requests_counted = 0;
    lp.taken = false;
    lp.want.store(nullptr);
    lp.setting[0] = '\0';
  }
}

namespace {

// This process's entry of `port` in r->wants, taken on first use (a free
// one, or one whose process has ended); null when every entry is another
// live process's.
platform::LineHost::Want* OwnWant(int32_t port, platform::LineHost* r) {
  LinePort& lp = Process().ports[port - 1];
  const uint32_t mark = platform::ProcessMark();
  platform::LineHost::Want* own = lp.want.load(std::memory_order_acquire);
  if (own != nullptr && own->mark.load() == mark) return own;
  for (int pass = 0; pass < 2; ++pass) {
    for (platform::LineHost::Want& w : r->wants) {
      uint32_t seen = w.mark.load();
      if (seen == mark) {
        own = &w;
      } else if (pass == 0 ? seen != 0 : seen != 0 && platform::ProcessLives(w.pid.load(), seen)) {
        continue;
      } else if (w.mark.compare_exchange_strong(seen, mark)) {
        // Its count was a process's that has ended: it starts anew.
        w.pid.store(platform::CurrentProcessId());
        w.count.store(0);
        own = &w;
      } else {
        continue;
      }
      lp.want.store(own, std::memory_order_release);
      return own;
    }
  }
  return nullptr;
}

// Whether a local call waits for the port's lock: a count of this process,
// or of another that still lives.
bool LocalCallsWait(platform::LineHost* r) {
  if (r->wanting_elsewhere.load(kRelaxed) > 0) return true;
  const uint32_t mark = platform::ProcessMark();
  for (const platform::LineHost::Want& w : r->wants) {
    if (w.count.load(kRelaxed) <= 0) continue;
    const uint32_t owner = w.mark.load();
    if (owner == mark || platform::ProcessLives(w.pid.load(), owner)) return true;
  }
  return false;
}

}  // namespace

LineWant::LineWant(int32_t port) {
  if (!IsSharedLine(port)) return;
  platform::LineHost* r = platform::SharedLineHost(port);
  platform::LineHost::Want* own = OwnWant(port, r);
  count_ = own != nullptr ? &own->count : &r->wanting_elsewhere;
  count_->fetch_add(1, kRelaxed);
}

void LineWant::Done() {
  if (count_ != nullptr) count_->fetch_sub(1, kRelaxed);
  count_ = nullptr;
}

int32_t LineAcquire(int32_t port, SrvHandle h, platform::LockHandle lock,
                    const CallDeadline& deadline) {
  if (!IsSharedLine(port)) return SRV_OK;
  PortUse use(port);
  if (!use.open()) return SRV_E_LINE;
  LineProcess& p = Process();
  LinePort& lp = p.ports[port - 1];
  platform::LineHost* r = platform::SharedLineHost(port);
  char error[256];
  const bool kept = KeepLease(port, r, deadline, false);
  // Kept by this host: the turn goes on while the lease is surely alive.
  if (r->held.load(kRelaxed) != 0) {
    if (kept && LeaseFresh(r) && Holding(r)) {
      r->turns.fetch_add(1, kRelaxed);
      lp.taken = true;
      return ClearAfterOtherHost(port, h, r, "the host before", deadline);
    }
    r->held.store(0, kRelaxed);
    TraceLine(port, "lease", "the lease may have run out: the line is given up");
  }
  if (!kept) return SRV_E_LINE;
  // In line, in slices that leave room to keep the lease alive. The key
  // stays between slices: the host keeps its place.
  int64_t lease = 0;
  int64_t revision = 0;
  for (;;) {
    lease = r->lease.load(kRelaxed);
    if (lease == 0) return SRV_E_LINE;
    const uint32_t left = deadline.LeftMs();
    const uint32_t slice_cap = static_cast<uint32_t>(r->lease_ttl_ms.load(kRelaxed) / 3);
    const uint32_t slice = left < slice_cap ? left : slice_cap;
    revision = r->revision.load(kRelaxed);
    const int rc =
        slice == 0 ? 1 : p.ops->lock(lp.client, lease, &revision, slice, error, sizeof error);
    r->revision.store(revision, kRelaxed);
    if (rc == 0) break;
    if (rc < 0) TraceLine(port, "lock", error);
    if (rc < 0 || deadline.LeftMs() == 0 || !KeepLease(port, r, deadline, false)) {
      // Giving up: with no local call after this one, its place in line
      // goes too, so that the line never comes to a host that has no use
      // for it. No request of this host is then in flight but this one.
      if (!LocalCallsWait(r) && r->lease.load(kRelaxed) == lease) {
        LeaveLine(port, r, lease, CallDeadline(HandBackMs(deadline)));
      }
      return SRV_E_LINE;
    }
  }
  LinePrevious previous{};
  const uint32_t due = DueMs(port);
  const int taken =
      TakeLine(port, r, lease, revision, due, HandBackMs(deadline), &previous, error, sizeof error);
  if (taken != 0) {
    TraceLine(port, "take", taken > 0 ? "the lease ran out while in line" : error);
    if (taken > 0) {
      r->revision.store(0, kRelaxed);
    } else if (!LocalCallsWait(r)) {
      // Whether the take was carried out is not known; the key is first in
      // line, and with no local call after this one nobody would use it.
      LeaveLine(port, r, lease, CallDeadline(HandBackMs(deadline)));
    }
    return SRV_E_LINE;
  }
  // What the line still owes the host before this one is recorded before
  // the line is marked held, so that a process of this host that ends in
  // between leaves it to the next: the quiet in the local lock's record,
  // the input to drop in this host's.
  // A record of this very lease that says the line was not given back: a
  // take of this host carried out before (its answer lost, the request
  // tried again on another member) or a hold it left unreleased. What was
  // before it is not known: the line is cleared as after a host whose
  // lease ran out.
  const bool unknown = previous.found != 0 && previous.lease == lease && previous.released == 0;
  const bool other_host = (previous.found != 0 && previous.lease != lease) || unknown;
  const bool expired = other_host && previous.released == 0;
  const uint32_t quiet_ms = previous.due_ms + kRetryPauseMs;
  if (other_host) {
    r->handovers.fetch_add(1, kRelaxed);
    if (expired) platform::KeepLineQuiet(lock, quiet_ms);
    r->clear_pending.store(1, kRelaxed);
  }
  r->held_lease.store(lease, kRelaxed);
  r->held.store(1, kRelaxed);
  r->turns.store(1, kRelaxed);
  lp.taken = true;
  if (expired) {
    // Its lease ran out with the line held: it may have left a burst
    // running, and the answer to its last request may still come.
    SioSend(h, &kEot, 1, DueMs(port));
    platform::KeepLineQuiet(lock, quiet_ms);
    if (trace::On()) {
      trace::Line(port, "line")
          .Add(": taken after the lease of %s ran out: quiet for %u ms", previous.host, quiet_ms)
          .Write();
    }
  }
  const int32_t cleared = ClearAfterOtherHost(port, h, r, previous.host, deadline);
  // The turn counts from when the line can be used.
  r->held_since_ms.store(NowMs(), kRelaxed);
  return cleared;
}

namespace {

// The host holds the line with a lease that is surely alive, renewed when
// due (at once with `renew`) within `deadline`; else the hold is given up,
// and `what` is traced.
bool KeptLine(int32_t port, platform::LineHost* r, const CallDeadline& deadline, bool renew,
              const char* what) {
  if (!Holding(r)) return false;
  KeepLease(port, r, deadline, renew);
  // Renewing may have found the lease gone and taken a new one, with no
  // place in line.
  if (!LeaseFresh(r) || !Holding(r)) {
    r->held.store(0, kRelaxed);
    TraceLine(port, "lease", what);
    return false;
  }
  return true;
}

}  // namespace

int32_t LineBeforeReceive(int32_t port, const CallDeadline& deadline) {
  if (!IsSharedLine(port)) return SRV_OK;
  PortUse use(port);
  if (!use.open()) return SRV_E_LINE;
  platform::LineHost* r = platform::SharedLineHost(port);
  return KeptLine(port, r, deadline, false,
                  "not confirmed within its time-to-live less the margin: nothing received")
             ? SRV_OK
             : SRV_E_LINE;
}

int32_t LineAfterReceive(int32_t port) {
  if (!IsSharedLine(port)) return SRV_OK;
  platform::LineHost* r = platform::SharedLineHost(port);
  if (Holding(r) && LeaseFresh(r)) return SRV_OK;
  TraceLine(port, "lease",
            "it may have run out while the bytes came, which may then be another host's: dropped");
  return SRV_E_LINE;
}

int32_t LineBeforeSend(int32_t port, const CallDeadline& deadline) {
  if (!IsSharedLine(port)) return SRV_OK;
  PortUse use(port);
  if (!use.open()) return SRV_E_LINE;
  platform::LineHost* r = platform::SharedLineHost(port);
  // The answer to this request may take as long as the port's timeout:
  // the lease is renewed first unless it outlasts that with the margin, so
  // that with etcd answering no other host takes the line in the middle of
  // the exchange.
  const int64_t ttl_ms = r->lease_ttl_ms.load(kRelaxed);
  const int64_t lease_end = r->confirmed_ms.load(kRelaxed) + ttl_ms - MarginMs(ttl_ms);
  if (!KeptLine(port, r, deadline, lease_end - NowMs() < int64_t{DueMs(port)},
                "not confirmed within its time-to-live less the margin: not sent")) {
    return SRV_E_LINE;
  }
  // A process of this host whose answers may come later than the holder
  // said: etcd is told, for the holder after this host.
  const uint32_t due = DueMs(port);
  if (due > r->answer_due_ms.load(kRelaxed)) {
    LinePrevious ignored{};
    char error[200];
    const int taken = TakeLine(port, r, r->lease.load(kRelaxed), r->revision.load(kRelaxed), due,
                               RequestMs(deadline), &ignored, error, sizeof error);
    if (taken != 0) {
      if (taken > 0) {
        // The key is gone: the line is no longer this host's.
        DropKey(r);
      }
      TraceLine(port, "take", taken > 0 ? "this host's key in line is gone" : error);
      return SRV_E_LINE;
    }
  }
  r->exchanges.fetch_add(1, kRelaxed);
  return SRV_OK;
}

void LineRelease(int32_t port, const CallDeadline& call) {
  if (!IsSharedLine(port)) return;
  PortUse use(port);
  if (!use.open()) return;
  // Every request here within the call's time, or a few ms more in all.
  const CallDeadline deadline(HandBackMs(call));
  LineProcess& p = Process();
  LinePort& lp = p.ports[port - 1];
  if (!lp.taken) return;
  lp.taken = false;
  platform::LineHost* r = platform::SharedLineHost(port);
  if (r->held.load(kRelaxed) == 0) return;
  if (!Holding(r)) {
    r->held.store(0, kRelaxed);
    return;
  }
  char error[200];
  const int64_t lease = r->lease.load(kRelaxed);
  if (LocalCallsWait(r) && LeaseFresh(r)) {
    const bool turn_over = r->turns.load(kRelaxed) >= p.turns ||
                           NowMs() - r->held_since_ms.load(kRelaxed) >= int64_t{p.turn_ms};
    if (!turn_over) return;
    uint32_t others = 0;
    if (p.ops->waiting(lp.client, lease, RequestMs(deadline), &others, error, sizeof error) == 0) {
      if (others == 0) {
        r->turns.store(0, kRelaxed);
        r->held_since_ms.store(NowMs(), kRelaxed);
        return;
      }
    }
  }
  // A line left quiet (an answer still due, or the wait after a host whose
  // lease ran out, beyond the caller's timeout) stays with this host, whose
  // next call waits out the rest. Handed on, the next host would have to
  // wait all of it anew, and with calls whose timeouts are shorter than
  // that wait the line would go round the hosts with no exchange at all.
  // No call here: the lease runs out, and the next host waits as after one
  // that ended.
  uint32_t quiet_ms = 0;
  if (platform::LineQuietMs(Entry(port).lock_handle.load(), &quiet_ms)) {
    if (LeaseFresh(r)) return;
    // Given up unreleased: the next host waits it out.
    r->held.store(0, kRelaxed);
    LeaveLine(port, r, lease, deadline);
    return;
  }
  r->held.store(0, kRelaxed);
  if (p.ops->release(lp.client, lease, r->revision.load(kRelaxed), p.host,
                     r->answer_due_ms.load(kRelaxed), r->lease_ttl_ms.load(kRelaxed),
                     RequestMs(deadline), error, sizeof error) == 0) {
    r->revision.store(0, kRelaxed);
  } else {
    // The key stays until the lease runs out (the next holder then waits as
    // after a host that ended), or goes whenever the delete gets there.
    TraceLine(port, "release", error);
    ForgetLease(port, r);
  }
}

}  // namespace mirdaflux
