// Every successful transaction carries the reply to its own request: late
// answers, over-long replies and bursts, holders killed mid-exchange, a zero
// timeout and other programs on the same device never hand a caller bytes
// that were meant for another.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "sim/reply.h"
#include "support/pty_device.h"
#include "support/test_namespace.h"

namespace mirdaflux::test {
namespace {

using namespace std::chrono_literals;
using sim::Action;
using sim::Request;

bool StartsWith(const std::vector<uint8_t>& data, const std::string& prefix) {
  return data.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), data.begin());
}

// Echoes every request; requests whose data starts with "slow" are answered
// after `slow_ms`.
sim::Responder EchoSlow(uint32_t slow_ms) {
  return [slow_ms](const Request& r) {
    const uint32_t delay = StartsWith(r.data, "slow") ? slow_ms : 0;
    return Action::Send(sim::BuildReply('A', r.data), delay);
  };
}

class LineIntegrityTest : public AgentTest {
 protected:
  void SetUp() override { ASSERT_TRUE(device_.ok()) << device_.error(); }

  AgentOptions Options() const {
    AgentOptions options;
    options.env = {ns_.Env(), device_.PortEnv(1)};
    return options;
  }

  Agent& StartOpen(std::string* h, uint32_t timeout_ms) {
    Agent& agent = Spawn(Options());
    const std::vector<std::string> w =
        Words(agent.Call("open 1 9600 8 0 0 " + std::to_string(timeout_ms)));
    EXPECT_EQ(w.size(), 2u);
    EXPECT_EQ(w.at(0), "0");
    *h = w.size() == 2 ? w[1] : "0";
    return agent;
  }

  // A process with `timeout_ms` sends a request for `reply_length` bytes
  // with `data` (hex) and is killed once the device has the request, which
  // is then still to be answered.
  void KillHolderWithRequestOut(uint32_t timeout_ms, const std::string& data,
                                uint32_t reply_length) {
    std::string h;
    Agent& victim = StartOpen(&h, timeout_ms);
    const uint64_t before = device_.RequestCount();
    ASSERT_TRUE(victim.Send("sr " + h + " 3031 3830 " + data + " " + std::to_string(reply_length)));
    ASSERT_TRUE(device_.WaitForRequests(before + 1));
    victim.Kill();
  }

  PtyDevice device_;
};

// "slow" in hex, as request data.
const std::string kSlow = "736C6F77";

TEST_F(LineIntegrityTest, AnswerAfterTheTimeoutNeverReachesTheNextCaller) {
  // Each answer comes 100 ms after its request: after the caller's 50 ms
  // receive, during the pause that follows the EOT.
  device_.SetResponder(EchoSlow(100));
  std::string ha, hb;
  Agent& late = StartOpen(&ha, 50);
  Agent& other = StartOpen(&hb, 1000);
  EXPECT_EQ(late.Call("sr " + ha + " 3031 3830 " + kSlow + " 4"), "-4 EEEEEEEE");
  EXPECT_EQ(device_.RequestCount(), 3u);
  // The three late answers were on their way or had come; none of them is
  // taken by the next callers, in another process or the same one.
  EXPECT_EQ(other.Call("loop-own " + hb + " b 20"), "0:20 mismatch:0");
  EXPECT_EQ(late.Call("loop-own " + ha + " a 20"), "0:20 mismatch:0");
}

TEST_F(LineIntegrityTest, LeftoverInputIsDroppedBeforeTheNextRequest) {
  struct Case {
    const char* name;
    sim::Responder responder;
  };
  const std::vector<uint8_t> stray = sim::BuildReply('A', BytesOf("stray"));
  const Case cases[] = {
      // A good reply followed by a second, well-formed one.
      {"extra reply",
       [stray](const Request& r) {
         std::vector<uint8_t> bytes = sim::BuildReply('A', r.data);
         bytes.insert(bytes.end(), stray.begin(), stray.end());
         return Action::Send(bytes);
       }},
      // A good reply followed by loose bytes.
      {"extra bytes",
       [](const Request& r) {
         std::vector<uint8_t> bytes = sim::BuildReply('A', r.data);
         bytes.insert(bytes.end(), {0x02, 0x41, 0x03});
         return Action::Send(bytes);
       }},
  };
  std::string h1, h2;
  Agent& a = StartOpen(&h1, 500);
  Agent& b = StartOpen(&h2, 500);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    device_.SetResponder(c.responder);
    for (int i = 0; i < 5; ++i) {
      EXPECT_EQ(a.Call("loop-own " + h1 + " a 3"), "0:3 mismatch:0");
      EXPECT_EQ(b.Call("loop-own " + h2 + " b 3"), "0:3 mismatch:0");
    }
  }

  // A burst of which only the first block is read: the rest is dropped.
  // The responders own what they send: the device's thread may still run
  // one after the test has moved on.
  const std::vector<std::vector<uint8_t>> blocks(
      6, sim::BuildReply('A', BytesOf("BLK")));  // each looks like a reply
  device_.SetResponder([blocks](const Request& r) {
    return r.prefix[0] == '9' ? Action::Burst(blocks) : Action::Send(sim::BuildReply('A', r.data));
  });
  ASSERT_EQ(a.Call("block " + h1), "0");
  ASSERT_EQ(a.Call("bstart " + h1 + " 3031 3930 -"), "0");
  ASSERT_TRUE(device_.WaitFor([](const sim::Counters& c) { return c.burst_blocks >= 6; }));
  EXPECT_EQ(Words(a.Call("brecv " + h1 + " 7")).at(0), "0");
  ASSERT_EQ(a.Call("bstop " + h1), "0");
  ASSERT_EQ(a.Call("bunlock " + h1), "0");
  EXPECT_EQ(b.Call("loop-own " + h2 + " b 5"), "0:5 mismatch:0");

  // A new burst reads its own blocks, not bytes that were waiting before.
  const uint64_t written = device_.Counters().replies;
  device_.Inject(BytesOf("old"));
  ASSERT_TRUE(device_.WaitFor([written](const sim::Counters& c) { return c.replies > written; }));
  usleep(20 * 1000);  // the pty hands written bytes to the other end asynchronously
  const std::vector<std::vector<uint8_t>> fresh = {sim::BuildBurstBlock(0x02, BytesOf("new"))};
  device_.SetResponder([fresh](const Request&) { return Action::Burst(fresh); });
  ASSERT_EQ(a.Call("bstart " + h1 + " 3031 3930 -"), "0");
  EXPECT_EQ(a.Call("brecv " + h1 + " 3"), "0 6E6577");
}

// A burst that runs until EOT, stopped after a few blocks: the blocks the
// device sent before it saw the EOT are not the next burst's, in this
// process or another. Each burst's blocks carry its request data.
TEST_F(LineIntegrityTest, BlocksOfAStoppedBurstNeverReachTheNextBurst) {
  device_.SetResponder(
      [](const Request& r) { return Action::Burst({sim::BuildBurstBlock(0x02, r.data)}, true); });
  std::string ha, hb;
  Agent& a = StartOpen(&ha, 500);
  Agent& b = StartOpen(&hb, 500);
  const struct {
    Agent* agent;
    std::string h, data;
  } bursts[] = {{&a, ha, "61"}, {&a, ha, "62"}, {&b, hb, "63"}, {&a, ha, "64"}};
  for (const auto& burst : bursts) {
    SCOPED_TRACE(burst.data);
    Agent& agent = *burst.agent;
    ASSERT_EQ(agent.Call("block " + burst.h), "0");
    ASSERT_EQ(agent.Call("bstart " + burst.h + " 3031 3930 " + burst.data), "0");
    for (int i = 0; i < 3; ++i) EXPECT_EQ(agent.Call("brecv " + burst.h + " 1"), "0 " + burst.data);
    ASSERT_EQ(agent.Call("bstop " + burst.h), "0");
    ASSERT_EQ(agent.Call("bunlock " + burst.h), "0");
  }
}

TEST_F(LineIntegrityTest, HolderKilledBetweenRequestAndReply) {
  // The answer comes 30 ms after the request; the holder is killed before.
  device_.SetResponder(EchoSlow(30));
  std::string hk, hn, hr;
  Agent& killed = StartOpen(&hk, 1000);
  // Their timeouts cover the wait for the killed holder's answer time.
  Agent& next = StartOpen(&hn, 2000);
  Agent& raw = StartOpen(&hr, 1500);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    std::string h = hk;
    Agent* victim = &killed;
    if (round > 0) victim = &StartOpen(&h, 1000);
    const uint64_t before = device_.RequestCount();
    ASSERT_TRUE(victim->Send("sr " + h + " 3031 3830 " + kSlow + " 4"));
    ASSERT_TRUE(device_.WaitForRequests(before + 1));
    victim->Kill();
    if (round < 2) {
      // The next transaction waits until the lock is given back, and then
      // gets its own answer, never the dead holder's.
      EXPECT_EQ(next.Call("loop-own " + hn + " n 10"), "0:10 mismatch:0");
    } else {
      // A raw caller that takes the lock over finds the line clean: its
      // receive waits out its timeout and gets nothing.
      ASSERT_EQ(raw.Call("lock " + hr), "0");
      EXPECT_EQ(raw.Call("recv " + hr + " 4"), "0 0 EEEEEEEE");
      ASSERT_EQ(raw.Call("unlock " + hr), "0");
    }
  }
  // A raw caller that takes a free lock keeps what is on the line: it
  // drives the line itself.
  const uint64_t written = device_.Counters().replies;
  device_.Inject({0x31, 0x32});
  ASSERT_TRUE(device_.WaitFor([written](const sim::Counters& c) { return c.replies > written; }));
  usleep(20 * 1000);  // the pty hands written bytes to the other end asynchronously
  ASSERT_EQ(raw.Call("lock " + hr), "0");
  EXPECT_EQ(raw.Call("recv " + hr + " 2"), "0 2 3132");
  ASSERT_EQ(raw.Call("unlock " + hr), "0");
}

// The dead holder's answer comes long after the lock was given back (about
// 100 ms after the kill) but within that holder's timeout: the next holder
// waits it out before its own request, for a transaction and for SrvLock.
TEST_F(LineIntegrityTest, AnswerOfAKilledHolderAfterTheTakeover) {
  device_.SetResponder(EchoSlow(400));
  std::string hn, hr;
  // Their timeouts cover the wait for the killed holder's answer time.
  Agent& next = StartOpen(&hn, 2000);
  Agent& raw = StartOpen(&hr, 1500);
  for (const bool transaction : {true, false}) {
    SCOPED_TRACE(transaction ? "transaction" : "SrvLock");
    ASSERT_NO_FATAL_FAILURE(KillHolderWithRequestOut(1000, kSlow, 4));
    if (transaction) {
      EXPECT_EQ(next.Call("loop-own " + hn + " n 5"), "0:5 mismatch:0");
    } else {
      ASSERT_EQ(raw.Call("lock " + hr), "0");
      ASSERT_EQ(raw.Call("send " + hr + " 41"), "0");  // the device answers nothing to it
      EXPECT_EQ(raw.Call("recv " + hr + " 4"), "0 0 EEEEEEEE");
      ASSERT_EQ(raw.Call("unlock " + hr), "0");
    }
  }
}

// Another process gives back the lock of a holder that was killed before any
// waiter's check found it, as a program does that frees a port it saw stuck:
// the next holder still clears the line before it sends.
TEST_F(LineIntegrityTest, AnswerOfAKilledHolderAfterAnotherProcessGaveItsLockBack) {
  device_.SetResponder(EchoSlow(400));
  std::string hn, hu;
  Agent& next = StartOpen(&hn, 2000);
  Agent& freer = StartOpen(&hu, 1000);
  // "slowAAAA", and the next caller's "slowBBBB": both answered late, the
  // dead holder's first.
  ASSERT_NO_FATAL_FAILURE(KillHolderWithRequestOut(1000, kSlow + "41414141", 8));
  ASSERT_EQ(freer.Call("unlock " + hu), "0");
  EXPECT_EQ(next.Call("sr " + hn + " 3031 3830 " + kSlow + "42424242 8"),
            "0 " + kSlow + "42424242");
}

// The holder is killed in the pause after its first timeout, when by that
// timeout no answer is due any more; its answer comes 130 ms after the
// request, within the timeout and the pause. A waiter that was already
// queued takes the lock over at its first holder check, before that answer
// (the first check is due 100 ms into its wait), and still pauses before it
// drops the input.
TEST_F(LineIntegrityTest, AnswerOfAHolderKilledInItsPause) {
  device_.SetResponder(EchoSlow(130));
  std::string hn, hr;
  Agent& next = StartOpen(&hn, 2000);
  Agent& raw = StartOpen(&hr, 600);
  for (const bool transaction : {true, false}) {
    SCOPED_TRACE(transaction ? "transaction" : "SrvLock");
    std::string h;
    Agent& victim = StartOpen(&h, 50);
    const sim::Counters before = device_.Counters();
    ASSERT_TRUE(victim.Send("sr " + h + " 3031 3830 " + kSlow + " 4"));
    ASSERT_TRUE(device_.WaitForRequests(before.requests + 1));
    // "fast", as long as "slow": taken for its reply, it would pass.
    ASSERT_TRUE(transaction ? next.Send("sr " + hn + " 3031 3830 66617374 4")
                            : raw.Send("lock " + hr));
    ASSERT_TRUE(device_.WaitFor([&](const sim::Counters& c) { return c.eots > before.eots; }));
    victim.Kill();
    std::string line;
    if (transaction) {
      ASSERT_TRUE(next.ReadLine(&line));
      EXPECT_EQ(line, "0 66617374");
    } else {
      ASSERT_TRUE(raw.ReadLine(&line));
      ASSERT_EQ(line, "0");
      EXPECT_EQ(raw.Call("recv " + hr + " 4"), "0 0 EEEEEEEE");
      ASSERT_EQ(raw.Call("unlock " + hr), "0");
    }
  }
}

// When the device got the latest request carrying `data`; the epoch when none.
sim::Clock::time_point RequestTime(const PtyDevice& device, const std::string& data) {
  sim::Clock::time_point at{};
  for (const sim::TraceEntry& e : device.Trace()) {
    if (e.direction == sim::TraceEntry::Direction::kReceived &&
        e.event.kind == sim::EventKind::kRequest && e.event.request.data == BytesOf(data)) {
      at = e.time;
    }
  }
  return at;
}

// The killed holder's answer may come until its timeout, 1 s after its
// request (it comes after 500 ms). A caller whose own 150 ms end before
// then gives -5 at their end, having sent nothing, and the line stays quiet
// for the callers after it: the next one sends, or has the lock, only once
// that answer can no longer come, and the answer is gone by then. For a
// transaction and for SrvLock.
TEST_F(LineIntegrityTest, TakeoverWaitEndsWithTheCallersTimeout) {
  device_.SetResponder(EchoSlow(500));
  std::string hh, hn, hr;
  Agent& hurried = StartOpen(&hh, 150);
  Agent& next = StartOpen(&hn, 3000);
  Agent& raw = StartOpen(&hr, 1300);
  for (const bool transaction : {true, false}) {
    SCOPED_TRACE(transaction ? "transaction" : "SrvLock");
    const uint64_t before = device_.RequestCount();
    ASSERT_NO_FATAL_FAILURE(KillHolderWithRequestOut(1000, kSlow, 4));
    const sim::Clock::time_point requested = RequestTime(device_, "slow");

    const sim::Clock::time_point asked = sim::Clock::now();
    EXPECT_EQ(hurried.Call(transaction ? "sr " + hh + " 3031 3830 66617374 4" : "lock " + hh),
              transaction ? "-5 EEEEEEEE" : "-5");
    const sim::Clock::time_point answered = sim::Clock::now();
    EXPECT_GE(answered - asked, 150ms);
    EXPECT_LT(answered, requested + 1000ms) << "it waited for the line beyond its timeout";
    EXPECT_EQ(device_.RequestCount(), before + 1);

    if (transaction) {
      EXPECT_EQ(next.Call("sr " + hn + " 3031 3830 6E657874 4"), "0 6E657874");
      EXPECT_GE(RequestTime(device_, "next") - requested, 1000ms);
    } else {
      ASSERT_EQ(raw.Call("lock " + hr), "0");
      EXPECT_GE(sim::Clock::now() - requested, 1000ms);
      EXPECT_EQ(raw.Call("recv " + hr + " 4"), "0 0 EEEEEEEE");
      ASSERT_EQ(raw.Call("unlock " + hr), "0");
    }
  }
}

// A caller with a timeout of 0 can never wait out a killed holder's answer,
// so it gives -5 while that answer may still come; but once it can no
// longer come, the line is the caller's again: a quiet time that has run
// out needs no wait, whatever the caller's timeout. For SrvLock and for a
// transaction.
TEST_F(LineIntegrityTest, ZeroTimeoutHasTheLineOnceTheQuietHasPassed) {
  device_.SetResponder(EchoSlow(200));
  std::string hz;
  Agent& zero = StartOpen(&hz, 0);
  for (const bool transaction : {false, true}) {
    SCOPED_TRACE(transaction ? "transaction" : "SrvLock");
    const uint64_t before = device_.RequestCount();
    ASSERT_NO_FATAL_FAILURE(KillHolderWithRequestOut(300, kSlow, 4));
    const sim::Clock::time_point requested = RequestTime(device_, "slow");
    // The zero-timeout caller may take the lock over, but cannot wait.
    EXPECT_EQ(zero.Call("lock " + hz), "-5");
    // By then the killed holder's timeout and the pause after it are over.
    std::this_thread::sleep_until(requested + 300ms + 100ms + 200ms);
    if (transaction) {
      // Its own request goes out (the answer comes after its receive).
      EXPECT_EQ(zero.Call("sr " + hz + " 3031 3830 " + kSlow + " 4"), "-4 EEEEEEEE");
      EXPECT_GT(device_.RequestCount(), before + 1);
    } else {
      ASSERT_EQ(zero.Call("lock " + hz), "0");
      ASSERT_EQ(zero.Call("unlock " + hz), "0");
    }
  }
}

TEST_F(LineIntegrityTest, ZeroTimeoutNeverTakesAnotherReply) {
  // The device answers within about a millisecond: a caller with a timeout
  // of 0 mostly sees nothing, and its answers come after it has given up.
  device_.SetResponder(EchoSlow(1));
  std::string hz, hn;
  Agent& zero = StartOpen(&hz, 0);
  Agent& normal = StartOpen(&hn, 1000);
  ASSERT_EQ(zero.Call("bg 1 loop-own " + hz + " z 10"), "OK");
  ASSERT_EQ(normal.Call("bg 1 loop-own " + hn + " n 200"), "OK");
  // Whatever the zero-timeout caller got, it was its own.
  EXPECT_NE(zero.Call("fg 1").find("mismatch:0"), std::string::npos);
  EXPECT_EQ(normal.Call("fg 1"), "0:200 mismatch:0");
  // Its slow answers are due after the receive has given up.
  EXPECT_EQ(zero.Call("sr " + hz + " 3031 3830 " + kSlow + " 4"), "-4 EEEEEEEE");
  EXPECT_EQ(normal.Call("loop-own " + hn + " n 20"), "0:20 mismatch:0");
}

TEST_F(LineIntegrityTest, ForeignProgramsAreFencedOut) {
  // A program that holds the device exclusively keeps it.
  int fd = open(device_.path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
  Agent& first = Spawn(Options());
  EXPECT_EQ(Words(first.Call("open 1 9600 8 0 0 200")).at(0), "-2");
  ASSERT_EQ(flock(fd, LOCK_UN), 0);

  // Once we have it, a program that asks for exclusive use is refused, also
  // after the first opener has closed while a process that joined goes on.
  std::string ha, hb;
  Agent& a = StartOpen(&ha, 200);
  Agent& b = StartOpen(&hb, 200);
  EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), -1);
  EXPECT_EQ(errno, EWOULDBLOCK);
  EXPECT_EQ(a.Call("close " + ha), "0");
  EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), -1);
  EXPECT_EQ(b.Call("loop-own " + hb + " b 5"), "0:5 mismatch:0");
  // When the last user closes, the device is free for others again.
  EXPECT_EQ(b.Call("close " + hb), "0");
  EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
  close(fd);
}

TEST_F(LineIntegrityTest, ChaosOfKilledWorkersNeverMixesReplies) {
  // Workers share the port and are killed at random moments (the lock
  // holder, the first owner, a process mid-transaction) and replaced. Every
  // transaction that a worker saw succeed carried its own data back.
  std::mt19937 seed_source(static_cast<uint32_t>(getpid()));
  device_.SetResponder([rng = std::mt19937(seed_source())](const Request& r) mutable {
    return Action::Send(sim::BuildReply('A', r.data), rng() % 3);
  });
  constexpr int kWorkers = 6;
  const auto end = std::chrono::steady_clock::now() + 4s;
  std::atomic<uint64_t> ok{0}, mismatches{0}, kills{0}, bad_answers{0};
  std::vector<std::thread> slots;
  for (int slot = 0; slot < kWorkers; ++slot) {
    const uint32_t seed = seed_source();
    slots.emplace_back([&, slot, seed] {
      std::mt19937 rng(seed);
      while (std::chrono::steady_clock::now() < end) {
        Agent agent(Options());
        if (!agent.ok()) return;
        // An open may wait for a lock whose holder was just killed.
        // A short timeout: after each killed holder the next one waits out
        // the dead holder's answer, up to that holder's timeout.
        const std::vector<std::string> w = Words(agent.Call("open 1 9600 8 0 0 300"));
        if (w.size() != 2 || w[0] != "0") {
          ++bad_answers;
          continue;
        }
        const std::string tag = "w" + std::to_string(slot);
        // Each worker lives for a while (at most 20 per slot in all, so the
        // ended ones stay well below the 256 slots of a port).
        const auto kill_at = std::chrono::steady_clock::now() + 200ms + (rng() % 200) * 1ms;
        while (std::chrono::steady_clock::now() < end) {
          agent.Send("loop-own " + w[1] + " " + tag + " 20");
          if (std::chrono::steady_clock::now() >= kill_at) {
            usleep(rng() % 3000);
            agent.Kill();
            ++kills;
            break;
          }
          std::string line;
          if (!agent.ReadLine(&line)) {
            ++bad_answers;
            break;
          }
          const std::vector<std::string> words = Words(line);
          for (const std::string& word : words) {
            if (word.rfind("0:", 0) == 0) ok += std::stoull(word.substr(2));
            if (word.rfind("mismatch:", 0) == 0) mismatches += std::stoull(word.substr(9));
          }
        }
      }
    });
  }
  for (std::thread& t : slots) t.join();
  EXPECT_EQ(mismatches.load(), 0u);
  EXPECT_EQ(bad_answers.load(), 0u);
  EXPECT_GE(kills.load(), 6u);  // about one per slot at the least
  EXPECT_GT(ok.load(), 100u);
  EXPECT_EQ(device_.Counters().interleaved, 0u);
}

}  // namespace
}  // namespace mirdaflux::test
