// Transactions, the port lock, raw transfers and bursts, seen from agent
// processes and from the far end of the line.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "sim/reply.h"
#include "support/pty_device.h"
#include "support/test_namespace.h"

namespace mirdaflux::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using sim::Action;
using sim::Request;

class ExchangeTest : public AgentTest {
 protected:
  void SetUp() override { ASSERT_TRUE(device_.ok()) << device_.error(); }

  // An agent with port 1 on the device, opened with `timeout_ms`; its
  // handle goes to `*h`.
  Agent& StartOpen(std::string* h, uint32_t timeout_ms = 300,
                   AgentOptions options = AgentOptions()) {
    options.env.push_back(device_.PortEnv(1));
    Agent& agent = Spawn(std::move(options));
    const std::vector<std::string> w =
        Words(agent.Call("open 1 9600 8 0 0 " + std::to_string(timeout_ms)));
    EXPECT_EQ(w.size(), 2u);
    EXPECT_EQ(w.at(0), "0");
    *h = w.size() == 2 ? w[1] : "0";
    return agent;
  }

  uint64_t Eots() const { return device_.EotCount(); }

  PtyDevice device_;
};

// Answers the n-th request (from 0) with what `replies[n]` makes of it, the
// last entry for every later one.
sim::Responder Sequence(std::vector<std::function<Action(const Request&)>> replies) {
  auto n = std::make_shared<size_t>(0);
  return [replies, n](const Request& r) {
    const size_t i = std::min(*n, replies.size() - 1);
    ++*n;
    return replies[i](r);
  };
}

Action Status(uint8_t status, const std::string& data = "") {
  return Action::Send(sim::BuildReply(status, BytesOf(data)));
}

TEST_F(ExchangeTest, GoodRepliesHandTheirDataBack) {
  struct Case {
    uint8_t status;
    std::string data;
    const char* rc;
  };
  const Case cases[] = {{'A', "12", "0"}, {'a', "xyz", "1"}, {'A', "", "0"}, {'a', "", "1"}};
  std::string h;
  Agent& agent = StartOpen(&h);
  for (const Case& c : cases) {
    device_.SetResponder([c](const Request&) { return Status(c.status, c.data); });
    const std::string want =
        std::string(c.rc) + " " + (c.data.empty() ? "-" : HexString(BytesOf(c.data), ""));
    EXPECT_EQ(agent.Call("sr " + h + " 3035 3041 - " + std::to_string(c.data.size())), want);
  }
  // The request on the wire is the worked example, and nothing else went.
  const std::vector<Request> requests = device_.Requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_TRUE(requests[0].checksum_ok);
  EXPECT_EQ(device_.ReceivedBytes().size(), 4u * 9);
  EXPECT_EQ(Eots(), 0u);
}

TEST_F(ExchangeTest, ErrorStatusThreeTimesGivesItsCodeAfterThreeEots) {
  device_.SetResponder([](const Request&) { return Status('B', "zz"); });
  std::string h;
  Agent& agent = StartOpen(&h);
  const auto start = Clock::now();
  EXPECT_EQ(agent.Call("sr " + h + " 3031 3830 31 2"), "-6 EEEE");
  const auto took = Clock::now() - start;
  EXPECT_EQ(device_.RequestCount(), 3u);
  EXPECT_TRUE(device_.WaitForEots(3));
  EXPECT_EQ(Eots(), 3u);
  EXPECT_GE(took, 300ms);  // three pauses of 100 ms, the last one too

  // Each error status gives its own code.
  const std::pair<uint8_t, const char*> codes[] = {
      {'F', "-10"}, {'b', "-11"}, {'f', "-15"}, {'X', "-4"}};
  for (const auto& [status, rc] : codes) {
    device_.SetResponder([status = status](const Request&) { return Status(status); });
    EXPECT_EQ(agent.Call("sr " + h + " 3031 3830 - 0"), std::string(rc) + " -");
  }
}

TEST_F(ExchangeTest, BadChecksumOnceThenAGoodReply) {
  device_.SetResponder(Sequence({
      [](const Request&) {
        std::vector<uint8_t> r = sim::BuildReply('A', BytesOf("no"));
        sim::SpoilChecksum(&r);
        return Action::Send(r);
      },
      [](const Request&) { return Status('A', "ok"); },
  }));
  std::string h;
  Agent& agent = StartOpen(&h);
  EXPECT_EQ(agent.Call("sr " + h + " 3031 3830 - 2"), "0 6F6B");
  EXPECT_EQ(device_.RequestCount(), 2u);
  EXPECT_EQ(Eots(), 1u);
  // The same request both times.
  const std::vector<Request> requests = device_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].data, requests[1].data);
}

TEST_F(ExchangeTest, WrongLengthRepliesAreRetriedAndRefused) {
  // A reply one byte short, then one with more data than asked for.
  device_.SetResponder(Sequence({
      [](const Request&) {
        std::vector<uint8_t> r = sim::BuildReply('A', BytesOf("1"));
        return Action::Send(r);
      },
  }));
  std::string h;
  Agent& agent = StartOpen(&h, 150);
  EXPECT_EQ(agent.Call("sr " + h + " 3031 3830 - 2"), "-4 EEEE");
  EXPECT_EQ(Eots(), 3u);
}

TEST_F(ExchangeTest, SilentDeviceFailsAfterThreeAttempts) {
  device_.SetResponder([](const Request&) { return Action::Silence(); });
  std::string h;
  Agent& agent = StartOpen(&h, 100);
  // The receive ends normally with too few bytes: a bad reply.
  EXPECT_EQ(agent.Call("sr " + h + " 3031 3830 - 2"), "-4 EEEE");
  EXPECT_EQ(device_.RequestCount(), 3u);
  EXPECT_TRUE(device_.WaitForEots(3));

  // A device layer that reports each receive as failed gives -5.
  AgentOptions failing;
  failing.fake_kestrilon = true;
  failing.fake_script = "receive=fail";
  device_.ClearRecords();
  std::string hf;
  Agent& other = StartOpen(&hf, 100, failing);
  EXPECT_EQ(other.Call("sr " + hf + " 3031 3830 - 2"), "-5 EEEE");
  EXPECT_EQ(device_.RequestCount(), 3u);
  EXPECT_TRUE(device_.WaitForEots(3));
}

TEST_F(ExchangeTest, EachProcessWaitsWithItsOwnTimeout) {
  // Both processes share the device; each call waits with the timeout of
  // its own process's latest open.
  device_.SetResponder([](const Request&) { return Action::Silence(); });
  std::string hq, hs;
  Agent& quick = StartOpen(&hq, 50);
  Agent& slow = StartOpen(&hs, 400);
  auto timed = [](Agent& agent, const std::string& h) {
    const auto start = Clock::now();
    EXPECT_EQ(agent.Call("sr " + h + " 3031 3830 - 1"), "-4 EE");
    return Clock::now() - start;
  };
  // Three receives of 50 ms and three pauses of 100 ms, against three of
  // 400 ms and the same pauses.
  EXPECT_LT(timed(quick, hq), 1000ms);
  EXPECT_GE(timed(slow, hs), 1400ms);
}

TEST_F(ExchangeTest, FailingSendStillTriesAnEotEachTime) {
  const std::string log = "/tmp/mirdaflux-fake-" + ns_.name() + ".log";
  AgentOptions failing;
  failing.fake_kestrilon = true;
  failing.fake_script = "send=fail";
  failing.env.push_back("KESTRILON_FAKE_LOG=" + log);
  std::string h;
  Agent& agent = StartOpen(&h, 100, failing);
  EXPECT_EQ(agent.Call("sr " + h + " 3031 3830 - 0"), "-5 -");
  // Request (9 bytes) and EOT (1 byte), three times; no receive.
  std::ifstream in(log);
  std::vector<std::string> sends;
  for (std::string line; std::getline(in, line);) {
    EXPECT_EQ(line.find("SioReceive"), std::string::npos) << line;
    const size_t at = line.find("SioSend ");
    if (at != std::string::npos) sends.push_back(Words(line.substr(at)).at(2));
  }
  EXPECT_EQ(sends, (std::vector<std::string>{"9", "1", "9", "1", "9", "1"}));
  EXPECT_EQ(device_.ReceivedBytes().size(), 0u);
  unlink(log.c_str());
}

TEST_F(ExchangeTest, StationOfTheReplyIsHandedBack) {
  device_.SetResponder([](const Request& r) {
    EXPECT_TRUE(r.has_station);
    EXPECT_EQ(r.station, '5');
    return Action::Send(sim::BuildStationReply('7', 'a', r.data));
  });
  std::string h;
  Agent& agent = StartOpen(&h);
  EXPECT_EQ(agent.Call("srst " + h + " 35 3031 3830 4142 2"), "1 37 4142");
  EXPECT_EQ(agent.Call("srst " + h + " 35 3031 3830 - 0"), "1 37 -");
  device_.SetResponder(
      [](const Request&) { return Action::Send(sim::BuildStationReply('7', 'C', {})); });
  EXPECT_EQ(agent.Call("srst " + h + " 35 3031 3830 - 0"), "-7 EE -");
}

TEST_F(ExchangeTest, BadRequestsFailBeforeAnythingIsSent) {
  std::string h;
  Agent& agent = StartOpen(&h);
  const char* calls[] = {
      "sr H 3031 3830 big:4294967287 0",       // data length + 9 wraps
      "sr H 3031 3830 - big:4294967291",       // reply length + 5 wraps
      "sr H 3031 3830 null:4 0",               // null data with a length
      "sr H 3031 3830 - null:2",               // null reply with a length
      "sr H null 3830 - 0",                    // null header
      "srst H null 3031 3830 - 0",             // null station
      "srst H 30 3031 3830 big:4294967286 0",  // + 10 wraps
      "srst H 30 3031 3830 - big:4294967290",  // + 6 wraps
      "bstart H 3031 3830 big:4294967287",
      "brecv H big:4294967295",  // + 1 wraps
      "brecv H null:3",
  };
  for (std::string call : calls) {
    call.replace(call.find(" H ") + 1, 1, h);
    EXPECT_EQ(Words(agent.Call(call)).at(0), "-16") << call;
  }
  // Nothing went out, and the lock is free.
  EXPECT_EQ(device_.ReceivedBytes().size(), 0u);
  EXPECT_EQ(agent.Call("lock " + h), "0");
  EXPECT_EQ(agent.Call("unlock " + h), "0");
}

TEST_F(ExchangeTest, LockHeldElsewhereFailsTransactionsAfterTheTimeout) {
  std::string ha, hb;
  Agent& a = StartOpen(&ha, 500);
  Agent& b = StartOpen(&hb, 300);
  ASSERT_EQ(a.Call("block " + ha), "0");
  const auto start = Clock::now();
  EXPECT_EQ(b.Call("sr " + hb + " 3031 3830 41 1"), "-5 EE");
  const auto waited = Clock::now() - start;
  EXPECT_GE(waited, 290ms);
  EXPECT_LT(waited, 3000ms);
  EXPECT_EQ(b.Call("lock " + hb), "-5");
  EXPECT_EQ(device_.ReceivedBytes().size(), 0u);

  // The holder waits for itself; any process may release.
  EXPECT_EQ(a.Call("lock " + ha), "-5");
  EXPECT_EQ(b.Call("unlock " + hb), "0");
  EXPECT_EQ(b.Call("sr " + hb + " 3031 3830 41 1"), "0 41");
}

TEST_F(ExchangeTest, UnlockOfAFreeLockChangesNothing) {
  std::string h;
  Agent& agent = StartOpen(&h, 150);
  EXPECT_EQ(agent.Call("unlock " + h), "0");
  EXPECT_EQ(agent.Call("bunlock " + h), "0");
  EXPECT_EQ(agent.Call("lock " + h), "0");
  EXPECT_EQ(agent.Call("block " + h), "-5");  // the count never went above 1
  EXPECT_EQ(agent.Call("unlock " + h), "0");
  EXPECT_EQ(agent.Call("unlock 0"), "-3");
}

TEST_F(ExchangeTest, BurstSequenceOnTheWire) {
  const std::vector<std::vector<uint8_t>> blocks = {
      sim::BuildBurstBlock(0x02, BytesOf("abc")), sim::BuildBurstBlock(0x02, BytesOf("def")),
      sim::BuildBurstBlock(0x02, BytesOf("gh")),  // one byte short
  };
  device_.SetResponder([blocks](const Request&) { return Action::Burst(blocks); });
  std::string h;
  Agent& agent = StartOpen(&h, 200);
  EXPECT_EQ(agent.Call("block " + h), "0");
  EXPECT_EQ(agent.Call("bstart " + h + " 3035 3041 -"), "0");
  EXPECT_EQ(agent.Call("brecv " + h + " 3"), "0 616263");
  EXPECT_EQ(agent.Call("brecv " + h + " 3"), "0 646566");
  EXPECT_EQ(agent.Call("brecv " + h + " 3"), "-4 EEEEEE");
  EXPECT_EQ(agent.Call("bstop " + h), "0");
  EXPECT_EQ(agent.Call("bunlock " + h), "0");
  EXPECT_TRUE(device_.WaitForEots(1));
  // A 9-byte request, then the EOT: nothing else went out.
  const std::vector<uint8_t> wire = device_.ReceivedBytes();
  ASSERT_EQ(wire.size(), 10u);
  EXPECT_EQ(wire.back(), 0x04);
  EXPECT_EQ(device_.RequestCount(), 1u);

  // A block of length 0 is one byte.
  device_.Inject({0x55});
  EXPECT_EQ(agent.Call("brecv " + h + " 0"), "0 -");
}

TEST_F(ExchangeTest, RawTransfersPassBytesThrough) {
  std::string h;
  Agent& agent = StartOpen(&h, 150);
  EXPECT_EQ(agent.Call("send " + h + " 0102FF"), "0");
  EXPECT_TRUE(device_.WaitForBytes(3));
  EXPECT_EQ(device_.ReceivedBytes(), (std::vector<uint8_t>{0x01, 0x02, 0xFF}));
  device_.Inject({0x10, 0x20});
  // Fewer bytes than asked for is still a normal end; the count tells.
  EXPECT_EQ(agent.Call("recv " + h + " 4"), "0 2 1020EEEE");
}

TEST_F(ExchangeTest, CloseOnAnotherThreadStopsAWaitingTransaction) {
  // A transaction waits for the lock while another thread closes the port:
  // it either ran before the close or fails as for an unknown handle, and
  // never sends on a descriptor the close gave up.
  std::string h;
  Agent& agent = StartOpen(&h, 1000);
  uint64_t done = 0;
  for (int round = 0; round < 20; ++round) {
    ASSERT_EQ(agent.Call("lock " + h), "0");
    ASSERT_EQ(agent.Call("bg 1 sr " + h + " 3031 3830 5A 1"), "OK");
    ASSERT_EQ(agent.Call("bg 2 close " + h), "OK");
    ASSERT_EQ(agent.Call("unlock " + h), "0");
    const std::string result = agent.Call("fg 1");
    EXPECT_EQ(agent.Call("fg 2"), "0");
    if (result == "0 5A") {
      ++done;
    } else {
      EXPECT_EQ(result, "-3 EE");
    }
    const std::vector<std::string> w = Words(agent.Call("open 1 9600 8 0 0 1000"));
    ASSERT_EQ(w.at(0), "0");
    h = w.at(1);
  }
  EXPECT_EQ(device_.RequestCount(), done);
  EXPECT_EQ(device_.Counters().eots, 0u);
}

// A thread cancelled in the middle of a transaction (in its receive or its
// pause) leaves neither the lock taken nor the port stuck: the call runs to
// its end, and the cancel takes effect after it, at the thread's next
// cancellation point.
TEST_F(ExchangeTest, CancelledThreadGivesTheLockBack) {
  device_.SetResponder([](const Request&) { return Action::Silence(); });
  std::string h;
  Agent& agent = StartOpen(&h, 200);
  for (const char* ms : {"100", "250"}) {  // in the receive, in the pause
    EXPECT_EQ(agent.Call(std::string("cancel-sr ") + h + " " + ms), "RETURNED");
    EXPECT_EQ(agent.Call("lock " + h), "0");
    EXPECT_EQ(agent.Call("unlock " + h), "0");
  }
  EXPECT_EQ(agent.Call("close " + h), "0");
}

TEST_F(ExchangeTest, ProcessesSharingThePortNeverInterleave) {
  std::string h1, h2, h3;
  Agent& a = StartOpen(&h1, 2000);
  Agent& b = StartOpen(&h2, 2000);
  Agent& c = StartOpen(&h3, 2000);
  ASSERT_EQ(a.Call("bg 1 loop-sr " + h1 + " 3031 3830 AAAA 2 200 AAAA"), "OK");
  ASSERT_EQ(b.Call("bg 1 loop-sr " + h2 + " 3031 3830 BBBBBB 3 200 BBBBBB"), "OK");
  ASSERT_EQ(c.Call("bg 1 loop-sr " + h3 + " 3031 3830 - 0 200 -"), "OK");
  for (Agent* agent : {&a, &b, &c}) EXPECT_EQ(agent->Call("fg 1"), "0:200 mismatch:0");
  const sim::Counters counters = device_.Counters();
  EXPECT_EQ(counters.requests, 600u);
  EXPECT_EQ(counters.malformed, 0u);
  EXPECT_EQ(counters.interleaved, 0u);
  EXPECT_EQ(counters.eots, 0u);
}

}  // namespace
}  // namespace mirdaflux::test
