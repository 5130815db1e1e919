// The queue lock in one process, through an environment the test plays: a
// clock that moves only when the waiter under test sleeps or spins, liveness
// by a set of ended tokens, and sleeps during which a script plays the other
// waiters and holders. Each case is deterministic.
#include "platform/linux/queue_lock.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace mirdaflux::platform {
namespace {

constexpr int32_t kPort = 3;
constexpr uint32_t kHolder = 0x100;
constexpr int64_t kStartNs = int64_t{5} * 1000000000;
constexpr int64_t kMs = 1000000;

// The world the lock sees.
struct Fake {
  PortLockRecord locks[kPortCount]{};
  LockWaiterRecord waiters[kLockWaiterRecords]{};
  int64_t now_ns = kStartNs;
  std::set<uint32_t> ended;
  uint32_t thread_id = 0;
  std::vector<const std::atomic<uint32_t>*> woken;  // futex wakes, in order
  int sleeps = 0;
  bool fine_timer = false;
  // Runs at the start of each sleep of the thread under test: what the rest
  // of the world does meanwhile. True when it did something: the sleep then
  // ends at once, as a sleep may end early, and the clock stays.
  std::function<bool()> on_sleep;

  PortLockRecord& lock() { return locks[kPort - 1]; }
};
Fake* fake = nullptr;

bool WorldMoved() {
  // A lock that never lets the waiter go would run the test forever.
  if (++fake->sleeps > 100000) {
    ADD_FAILURE() << "the waiter never ends";
    abort();
  }
  return fake->on_sleep && fake->on_sleep();
}

const QueueLockEnv kEnv = {
    [](int32_t port) -> PortLockRecord* {
      return port >= 1 && port <= kPortCount ? &fake->locks[port - 1] : nullptr;
    },
    [] { return fake->waiters; },
    [] { return fake->now_ns; },
    [] { return fake->now_ns / kMs; },
    [] { return fake->now_ns / kMs; },
    [] { return 4242u; },
    [] { return fake->thread_id; },
    [](uint32_t token) { return fake->ended.count(token) == 0; },
    [](std::atomic<uint32_t>* word, uint32_t expected, int64_t until_ns) {
      if (word->load() != expected) return false;
      if (WorldMoved() || word->load() != expected) return false;
      fake->now_ns = std::max(fake->now_ns, until_ns);
      return true;
    },
    [](std::atomic<uint32_t>* word) { fake->woken.push_back(word); },
    [](int64_t ms) {
      WorldMoved();
      fake->now_ns += ms * kMs;
    },
    [] { return fake->fine_timer = true; },
    [] { fake->fine_timer = false; },
    [] { fake->now_ns += 1000; },
};

// Another thread, of the process with `token`, queued on the lock in record
// `index` as a waiter of its own would have queued: it is played by the
// test, asleep until the script moves it.
struct Other {
  uint32_t token;
  int index;
  uint32_t generation = 1;

  void Queue() {
    LockWaiterRecord& me = fake->waiters[index];
    me.owner = token;
    me.ticket = fake->lock().tickets.fetch_add(1);
    me.tag = (generation << 4) | kPort;
    fake->lock().queued.fetch_or(uint64_t{1} << index);
  }
  uint64_t Mine() const { return platform::Reserved(ReservationOf(index, generation)); }
  bool Reserved() const { return fake->lock().word.load() == Mine(); }
  // Takes its reservation and leaves the queue.
  bool Take() {
    uint64_t seen = Mine();
    if (!fake->lock().word.compare_exchange_strong(seen, token)) return false;
    Leave();
    return true;
  }
  void Leave() {
    LockWaiterRecord& me = fake->waiters[index];
    me.tag = generation << 4;
    fake->lock().queued.fetch_and(~(uint64_t{1} << index));
    me.owner = 0;
  }
  uint32_t wake() const { return fake->waiters[index].wake.load(); }
};

// A single try of yet another thread.
bool TryAnother() { return QueueLockWait(kEnv, &fake->lock(), kPort, 0x999, 0); }

class QueueLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    world_ = std::make_unique<Fake>();
    fake = world_.get();
  }
  void TearDown() override { fake = nullptr; }

  PortLockRecord* record() { return &fake->lock(); }
  uint64_t word() { return fake->lock().word.load(); }
  void HolderTakes(uint32_t token = kHolder) { ASSERT_TRUE(TakeFree(kEnv, record(), token)); }
  void Release() { QueueLockRelease(kEnv, record(), kPort); }
  bool Wait(uint32_t token, uint32_t timeout_ms) {
    return QueueLockWait(kEnv, record(), kPort, token, timeout_ms);
  }
  // The record the thread under test claims: ClaimRecord starts its search
  // at (token * 7 + thread id) mod 64.
  void ClaimAt(uint32_t token, int index) {
    fake->thread_id =
        static_cast<uint32_t>(index + kLockWaiterRecords) - (token * 7) % kLockWaiterRecords;
  }

  std::unique_ptr<Fake> world_;
};

// Waiters queued in records out of index order, with tickets across any
// wrap of the counter, get their turns in arrival order; the thread under
// test, queued last, gets the last turn, woken by the hand-offs alone.
TEST_F(QueueLockTest, TurnsGoInArrivalOrderAcrossATicketWrap) {
  for (uint32_t first_ticket : {0u, 0x7ffffffeu, 0xfffffffeu, 0xffffffffu}) {
    SCOPED_TRACE("first ticket " + std::to_string(first_ticket));
    SetUp();
    fake->lock().tickets = first_ticket;
    HolderTakes();
    std::vector<Other> others = {{0x201, 40}, {0x202, 3}, {0x203, 17}};
    for (Other& other : others) other.Queue();
    const uint32_t kMe = 0x300;
    ClaimAt(kMe, 9);
    std::vector<uint32_t> order;
    fake->on_sleep = [&] {
      if (HolderOf(word()) == kHolder) {
        Release();
        return true;
      }
      for (Other& other : others) {
        if (!other.Reserved()) continue;
        EXPECT_FALSE(TryAnother()) << "nobody takes another's turn";
        EXPECT_TRUE(other.Take());
        order.push_back(other.token);
        Release();
        return true;
      }
      return false;
    };
    ASSERT_TRUE(Wait(kMe, kInfinite));
    order.push_back(HolderOf(word()));
    EXPECT_EQ(order, (std::vector<uint32_t>{0x201, 0x202, 0x203, kMe}));
    EXPECT_LT(fake->now_ns - kStartNs, kMs) << "no turn waited for a check";
    EXPECT_GE(fake->waiters[9].wake.load() >> 2, 2u) << "nudged as the one after and as the next";
    EXPECT_EQ(fake->lock().queued.load(), 0u) << "it left the queue";
    EXPECT_EQ(fake->waiters[9].owner.load(), 0u) << "and its record";
    Release();
    EXPECT_EQ(word(), 0u);
  }
}

// The lock is reserved for a waiter that does not take it; the thread under
// test, next in line, gets it after the look that suits: a waiter that ended
// or left is passed on by the next in line soon after the hand-off, a live
// one (stopped) only after the holder check, and then with every waiter of
// its process.
TEST_F(QueueLockTest, AReservationNotTakenIsPassedOn) {
  enum class Fate { kEnded, kLeft, kStopped };
  struct Case {
    const char* name;
    Fate fate;
    int64_t after_ns;  // from the hand-off to the take
  };
  const Case cases[] = {{"its process ended", Fate::kEnded, 2 * kMs},
                        {"it left the queue", Fate::kLeft, 2 * kMs},
                        {"it is stopped", Fate::kStopped, kHolderCheckMs * kMs}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    HolderTakes();
    // `reserved` first in line, the thread under test next, then another
    // thread of the first one's process.
    Other reserved{0x201, 20}, same_process{0x201, 21};
    reserved.Queue();
    const uint32_t kMe = 0x300;
    ClaimAt(kMe, 30);
    int64_t handed_at = 0;
    fake->on_sleep = [&] {
      if (HolderOf(word()) != kHolder) return false;
      same_process.Queue();
      Release();
      handed_at = fake->now_ns;
      EXPECT_TRUE(reserved.Reserved());
      if (c.fate == Fate::kEnded) fake->ended.insert(reserved.token);
      if (c.fate == Fate::kLeft) reserved.Leave();
      return true;
    };
    ASSERT_TRUE(Wait(kMe, 10000));
    EXPECT_EQ(HolderOf(word()), kMe);
    EXPECT_GE(fake->now_ns - handed_at, c.after_ns);
    EXPECT_LT(fake->now_ns - handed_at, c.after_ns + kMs);
    EXPECT_EQ(fake->lock().holder_ended.load(), 0u) << "no holder ended";
    const uint64_t queued = fake->lock().queued.load();
    switch (c.fate) {
      case Fate::kEnded:
        EXPECT_EQ(queued, 0u) << "the ended process's records dropped";
        EXPECT_EQ(fake->waiters[21].owner.load(), 0u);
        break;
      case Fate::kLeft:
        EXPECT_EQ(queued, uint64_t{1} << 21) << "the other thread still waits its turn";
        break;
      case Fate::kStopped:
        EXPECT_EQ(queued, 0u) << "both threads of the stopped process passed over";
        EXPECT_NE(reserved.wake(), 0u) << "and nudged, to queue again when they run";
        EXPECT_NE(same_process.wake(), 0u);
        EXPECT_EQ(fake->waiters[21].owner.load(), 0x201u) << "their records stay theirs";
        break;
    }
    Release();
    if (c.fate == Fate::kLeft) {
      EXPECT_TRUE(same_process.Reserved()) << "it is next";
    } else {
      EXPECT_EQ(word(), 0u);
    }
  }
}

// A holder that ends is found by the holder check, or at the end of a
// shorter wait, or at once by a single try; a live holder keeps the lock,
// and the waiter leaves no trace of itself.
TEST_F(QueueLockTest, TheLockOfAnEndedHolderIsGivenBack) {
  struct Case {
    uint32_t timeout_ms;
    bool holder_ended;
    bool obtained;
    int64_t after_ms;
  };
  const Case cases[] = {
      {0, true, true, 0},
      {30, true, true, 30},
      {1000, true, true, kHolderCheckMs},
      {kInfinite, true, true, kHolderCheckMs},
      {0, false, false, 0},
      {30, false, false, 30},
      {250, false, false, 250},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("timeout " + std::to_string(c.timeout_ms) + (c.holder_ended ? ", ended" : ""));
    SetUp();
    HolderTakes();
    if (c.holder_ended) fake->ended.insert(kHolder);
    const uint32_t kMe = 0x300;
    ClaimAt(kMe, 5);
    EXPECT_EQ(Wait(kMe, c.timeout_ms), c.obtained);
    EXPECT_EQ(fake->now_ns - kStartNs, c.after_ms * kMs);
    EXPECT_EQ(HolderOf(word()), c.obtained ? kMe : kHolder);
    EXPECT_EQ(fake->lock().holder_ended.load(), c.holder_ended ? 1u : 0u)
        << "the next holder learns that the line may carry the ended holder's answer";
    EXPECT_EQ(fake->lock().queued.load(), 0u);
    EXPECT_EQ(fake->waiters[5].owner.load(), 0u);
    EXPECT_FALSE(fake->fine_timer) << "the timer is as it was";
  }
}

// A record left by a waiter that ended, still named by a reservation of its
// generation, is claimed again: the claim's generation wraps to 0, the old
// reservation is not taken for the new claim, and the next hand-off names the
// new one.
TEST_F(QueueLockTest, ANewClaimIsNeverTakenForTheOldOneAcrossAGenerationWrap) {
  constexpr int kIndex = kLockWaiterRecords - 1;
  EXPECT_EQ(IndexOf(ReservationOf(kIndex, kGenerationMask)), kIndex);
  EXPECT_EQ(ReservationOf(kIndex, kGenerationMask + 1), ReservationOf(kIndex, 0));
  EXPECT_NE(ReservationOf(kIndex, kGenerationMask), ReservationOf(kIndex, 0));
  const uint32_t stale = ReservationOf(kIndex, kGenerationMask);
  fake->lock().word = Reserved(stale);
  fake->lock().queued = uint64_t{1} << kIndex;
  fake->waiters[kIndex].tag = (kGenerationMask << 4) | kPort;  // owner 0: it ended
  const uint32_t kMe = 0x300;
  ClaimAt(kMe, kIndex);
  std::vector<uint64_t> seen;
  fake->on_sleep = [&] {
    seen.push_back(word());
    return false;
  };
  ASSERT_TRUE(Wait(kMe, kInfinite));
  EXPECT_EQ(seen, std::vector<uint64_t>(seen.size(), Reserved(stale)))
      << "the old reservation stood until the holder check";
  EXPECT_EQ(fake->now_ns - kStartNs, kHolderCheckMs * kMs);
  EXPECT_EQ(HolderOf(word()), kMe);
  EXPECT_EQ(fake->lock().turn_waiter.load(), ReservationOf(kIndex, 0));
  EXPECT_EQ(fake->waiters[kIndex].tag.load(), 0u) << "generation 0, not queued";
}

// With every waiter record taken by a live waiter, a thread polls and gets
// the lock when it is free.
TEST_F(QueueLockTest, WithEveryRecordTakenAWaiterPollsUntilTheLockIsFree) {
  for (LockWaiterRecord& waiter : fake->waiters) waiter.owner = 0x777;
  HolderTakes();
  fake->on_sleep = [&] {
    if (fake->sleeps == 3) Release();
    return false;
  };
  ASSERT_TRUE(Wait(0x300, 1000));
  EXPECT_EQ(fake->sleeps, 3);
  EXPECT_EQ(fake->now_ns - kStartNs, 3 * 10 * kMs);
  EXPECT_EQ(HolderOf(word()), 0x300u);
}

// What a hand-off wakes: the new next in line always (a system call only
// when it sleeps), the one after it only when it sleeps without a plan.
TEST_F(QueueLockTest, AHandOffNudgesTheNextAndTheOneAfterWhenItSleepsWithoutAPlan) {
  struct Case {
    const char* name;
    uint32_t first_wake, second_wake;
    bool first_woken, second_nudged, second_woken;
  };
  const Case cases[] = {
      {"both awake", 0, 0, false, false, false},
      {"both asleep without a plan", 1, 1, true, true, true},
      {"the second asleep with a plan", 1, 3, true, false, false},
      {"the next asleep with a plan", 3, 0, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    HolderTakes();
    Other first{0x201, 7}, second{0x202, 2}, third{0x203, 1};
    for (Other* other : {&first, &second, &third}) other->Queue();
    fake->waiters[first.index].wake = c.first_wake;
    fake->waiters[second.index].wake = c.second_wake;
    fake->waiters[third.index].wake = 1;
    Release();
    EXPECT_TRUE(first.Reserved());
    EXPECT_EQ(first.wake(), c.first_wake + 4);
    EXPECT_EQ(second.wake(), c.second_wake + (c.second_nudged ? 4 : 0));
    EXPECT_EQ(third.wake(), 1u) << "further back plans from the turn";
    std::vector<const std::atomic<uint32_t>*> woken;
    if (c.first_woken) woken.push_back(&fake->waiters[first.index].wake);
    if (c.second_woken) woken.push_back(&fake->waiters[second.index].wake);
    EXPECT_EQ(fake->woken, woken);
    EXPECT_EQ(fake->lock().turn_ns.load(), fake->now_ns);
    EXPECT_EQ(fake->lock().turn_waiter.load(), ReservationOf(first.index, first.generation));
  }
}

// The wake planner's decisions, from the current turn's start (at 1 ms),
// the estimates (a 100 µs low estimate) and the waiter's place.
TEST(WakePlanTest, Decisions) {
  constexpr int64_t kTurn = 1000000, kUs = 1000;
  struct Case {
    const char* name;
    int64_t now, bound, turn, hold, high, lead;
    int ahead;
    WakePlan::Action action;
    int64_t until;
    bool planned;
  };
  const Case cases[] = {
      {"no turn known", kTurn, kTurn + 50 * kMs, 0, 100 * kUs, 150 * kUs, 25 * kUs, 0,
       WakePlan::kSleep, kTurn + 50 * kMs, false},
      {"no estimate yet", kTurn, kTurn + 50 * kMs, kTurn, 0, 0, 25 * kUs, 1, WakePlan::kSleep,
       kTurn + 50 * kMs, false},
      {"next in line, early", kTurn + 10 * kUs, kTurn + 50 * kMs, kTurn, 100 * kUs, 150 * kUs,
       25 * kUs, 1, WakePlan::kSleepUntilTurn, kTurn + 75 * kUs, true},
      {"third in line", kTurn + 10 * kUs, kTurn + 50 * kMs, kTurn, 100 * kUs, 150 * kUs, 25 * kUs,
       3, WakePlan::kSleepUntilTurn, kTurn + 275 * kUs, true},
      {"the bound comes first", kTurn, kTurn + 50 * kUs, kTurn, 100 * kUs, 150 * kUs, 25 * kUs, 1,
       WakePlan::kSleepUntilTurn, kTurn + 50 * kUs, false},
      {"next in line at the release", kTurn + 80 * kUs, kTurn + 50 * kMs, kTurn, 100 * kUs,
       150 * kUs, 25 * kUs, 1, WakePlan::kSpin, kTurn + (100 + 30 + 50) * kUs, false},
      {"a spread beyond the bound", kTurn + 80 * kUs, kTurn + 50 * kMs, kTurn, 100 * kUs, 900 * kUs,
       25 * kUs, 1, WakePlan::kSpin, kTurn + (100 + 30 + 200) * kUs, false},
      {"a high estimate below the low", kTurn + 80 * kUs, kTurn + 50 * kMs, kTurn, 100 * kUs,
       60 * kUs, 25 * kUs, 1, WakePlan::kSpin, kTurn + (100 + 30) * kUs, false},
      {"second in line at its wake time", kTurn + 190 * kUs, kTurn + 50 * kMs, kTurn, 100 * kUs,
       150 * kUs, 25 * kUs, 2, WakePlan::kAwaitWake, kTurn + 50 * kMs, false},
      {"past the spin's end", kTurn + 181 * kUs, kTurn + 50 * kMs, kTurn, 100 * kUs, 150 * kUs,
       25 * kUs, 1, WakePlan::kAwaitWake, kTurn + 50 * kMs, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WakeInputs in;
    in.now_ns = c.now;
    in.bound_ns = c.bound;
    in.turn_ns = c.turn;
    in.hold_ns = c.hold;
    in.hold_high_ns = c.high;
    in.lead_ns = c.lead;
    in.ahead = c.ahead;
    const WakePlan plan = PlanWake(in);
    EXPECT_EQ(plan.action, c.action);
    EXPECT_EQ(plan.until_ns, c.until);
    EXPECT_EQ(plan.planned, c.planned);
  }
}

TEST(EstimateTest, AveragesFollowTheirQuantileWithinTheirBounds) {
  struct Case {
    const char* name;
    uint32_t old;
    int64_t sample;
    uint32_t next;
  };
  // Down by a quarter, up by a sixteenth, bounded at 1000.
  const Case cases[] = {
      {"the first sample as it is", 0, 400, 400},
      {"down by a quarter", 400, 0, 300},
      {"up by a sixteenth", 400, 560, 410},
      {"a sample past the bound", 400, 1000000, 437},
      {"never below 1", 1, 0, 1},
      {"a negative sample counts as 0", 0, -5, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<uint32_t> average{c.old};
    Average(&average, c.sample, 1000, 4, 16);
    EXPECT_EQ(average.load(), c.next);
  }

  PortLockRecord record{};
  NoteHold(&record, 100000);
  EXPECT_EQ(record.hold_ns.load(), 100000u);
  EXPECT_EQ(record.hold_high_ns.load(), 100000u);
  NoteHold(&record, 10000000);  // one long hold
  EXPECT_EQ(record.hold_ns.load(), 100000u + (10000000 - 100000) / 16);
  EXPECT_EQ(record.hold_high_ns.load(), 100000u + (record.hold_ns.load() + 200000 - 100000) / 4)
      << "counted at most 200 µs past the low estimate";
}

TEST(EstimateTest, TheLeadIsLearnedFromHowWakesFellWithinItsBounds) {
  PortLockRecord record{};
  EXPECT_EQ(WakeLead(&record), 25000);
  LearnLead(&record, false);
  EXPECT_EQ(WakeLead(&record), 27000) << "a late wake plans 2 µs earlier";
  LearnLead(&record, true);
  EXPECT_EQ(WakeLead(&record), 26750) << "an early one 0.25 µs later";
  for (int i = 0; i < 200; ++i) LearnLead(&record, false);
  EXPECT_EQ(WakeLead(&record), 200000);
  for (int i = 0; i < 1000; ++i) LearnLead(&record, true);
  EXPECT_EQ(WakeLead(&record), 1) << "never 0, which reads as unknown";
}

TEST(EstimateTest, TheSpinEndsThroughTheHighEstimate) {
  EXPECT_EQ(SpinEnd(1000000, 100000, 150000), 1000000 + kHandOffSpinNs + 50000);
  EXPECT_EQ(SpinEnd(1000000, 100000, 90000), 1000000 + kHandOffSpinNs);
  EXPECT_EQ(SpinEnd(1000000, 100000, 5000000), 1000000 + kHandOffSpinNs + 200000);
}

TEST(TicketTest, AgeCountsTicketsGivenOutAfterAcrossTheWrap) {
  struct Case {
    uint32_t now, ticket, age;
  };
  const Case cases[] = {{10, 7, 3},         {2, 0xfffffffeu, 4}, {7, 7, 0},
                        {7, 9, 0},          {0, 0xffffffffu, 1}, {0x80000000u, 1, 0x7fffffffu},
                        {0x80000001u, 1, 0}};  // ages past 2^31 read as new
  for (const Case& c : cases) EXPECT_EQ(Age(c.now, c.ticket), c.age) << c.now << " " << c.ticket;
}

}  // namespace
}  // namespace mirdaflux::platform
