// The simulated device on a pseudo-terminal: this test is the client on the
// slave end. Replies, bursts until EOT, delays, settling of unfinished
// input, injections, and the trace.
#include "sim/device.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "exchange/frame.h"
#include "sim/profile.h"
#include "sim/reply.h"

namespace mirdaflux::sim {
namespace {

using std::chrono::milliseconds;

// Plays the client of a simulated device over a pty. StartDevice comes first in each test: it
// opens the pair, keeps the slave end as client_ and moves the master end into the device. The
// test then writes request frames, reads replies of a known length and compares them with what the
// reply builders give. The device works on its own thread, so its counters are awaited with
// WaitFor before they are compared. kBound limits such waits, and a read that runs out of time
// returns short instead of hanging.
constexpr milliseconds kBound{10000};

// The null station pointer selects the plain layout, whose fixed part is 9 bytes, so "hello" makes
// a frame of 14. BuildRequestFrame is given no length for the header and prefix: both must hold
// the two characters it reads.
std::vector<uint8_t> Frame(const std::string& header, const std::string& prefix,
                           const std::string& data) {
  std::vector<uint8_t> frame(
      FrameLength(static_cast<uint32_t>(data.size()), kRequestOverhead, false));
  BuildRequestFrame(nullptr, reinterpret_cast<const uint8_t*>(header.data()),
                    reinterpret_cast<const uint8_t*>(prefix.data()),
                    reinterpret_cast<const uint8_t*>(data.data()),
                    static_cast<uint32_t>(data.size()), frame.data());
  return frame;
}

class DeviceTest : public ::testing::Test {
 protected:
  void StartDevice(Responder responder, DeviceOptions options = DeviceOptions()) {
    std::string error;
    ASSERT_TRUE(pty_.Open(&error)) << error;
    // Borrowed: the descriptor still belongs to pty_, so the fixture does not close it.
    client_ = pty_.keeper();
    device_ = std::make_unique<Device>(pty_.ReleaseMaster(), std::move(responder), options);
    ASSERT_TRUE(device_->Start(&error)) << error;
  }

  void Write(const std::vector<uint8_t>& bytes) {
    ASSERT_EQ(write(client_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }

  // Exactly `n` bytes, or fewer if they do not come within the bound.
  std::vector<uint8_t> Read(size_t n, milliseconds bound = kBound) {
    std::vector<uint8_t> out;
    // Fixed once for the whole call: a device that trickles bytes cannot stretch the wait, since
    // each poll gets just the time that is left.
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (out.size() < n) {
      const auto left =
          std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p = {client_, POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      uint8_t chunk[4096];
      // Asking for no more than is missing leaves later bytes in the terminal for the next Read.
      // With n = 10 and 6 bytes already here, at most 4 are taken.
      const ssize_t got = read(client_, chunk, std::min(sizeof chunk, n - out.size()));
      if (got <= 0) break;
      out.insert(out.end(), chunk, chunk + got);
    }
    return out;
  }

  bool WaitFor(const std::function<bool(const Counters&)>& done) {
    return device_->WaitUntil(done, kBound);
  }

  PtyPair pty_;
  int client_ = -1;
  // Declared after pty_ and therefore destroyed before it.
  std::unique_ptr<Device> device_;
};

TEST_F(DeviceTest, EchoAnswersEachRequestAndRecordsIt) {
  StartDevice(EchoResponder());
  const std::vector<uint8_t> request = Frame("05", "0A", "hello");
  Write(request);
  EXPECT_EQ(Read(10), BuildReply('A', BytesOf("hello")));
  // The reply can reach the client before the device thread has counted it, so the counters are
  // read after this wait.
  ASSERT_TRUE(WaitFor([](const Counters& c) { return c.replies >= 1; }));
  const Counters c = device_->counters();
  EXPECT_EQ(c.requests, 1u);
  EXPECT_EQ(c.bytes_in, request.size());
  EXPECT_EQ(device_->ReceivedBytes(), request);
  ASSERT_EQ(device_->Requests().size(), 1u);
  EXPECT_EQ(device_->Requests()[0].data, BytesOf("hello"));

  const std::vector<TraceEntry> trace = device_->Trace();
  ASSERT_EQ(trace.size(), 2u);
  EXPECT_EQ(trace[0].direction, TraceEntry::Direction::kReceived);
  EXPECT_EQ(trace[1].direction, TraceEntry::Direction::kSent);
  // The entry's own time serves as the origin, which makes the offset +0.000 and the start of the
  // line predictable.
  const std::string line = FormatTraceEntry(trace[0], trace[0].time);
  EXPECT_EQ(line.rfind("+0.000 <- request hd=\"05\" px=\"0A\" data=\"hello\" sum=", 0), 0u) << line;
  EXPECT_NE(line.find(" good "), std::string::npos) << line;
  EXPECT_NE(FormatTraceEntry(trace[1], trace[0].time).find("-> reply 02 41"), std::string::npos);
}

TEST_F(DeviceTest, ABadChecksumIsCountedAndNotAnswered) {
  StartDevice(EchoResponder());
  std::vector<uint8_t> bad = Frame("05", "0A", "");
  SpoilChecksum(&bad);
  Write(bad);
  // The EOT is a marker: bytes are handled in order, so once it is counted the bad frame has been
  // dealt with, and zero replies means that none is still to come.
  Write({kEot});
  ASSERT_TRUE(WaitFor([](const Counters& c) { return c.eots >= 1; }));
  const Counters c = device_->counters();
  EXPECT_EQ(c.requests, 1u);
  EXPECT_EQ(c.bad_checksums, 1u);
  EXPECT_EQ(c.replies, 0u);
}

TEST_F(DeviceTest, AQuietLineSettlesAnUnfinishedFrame) {
  DeviceOptions options;
  options.idle_flush_ms = 20;
  StartDevice(EchoResponder(), options);
  const std::vector<uint8_t> frame = Frame("05", "0A", "");
  // Five of the frame's nine bytes: nothing more follows, so the 20 ms of quiet has to settle them
  // as malformed.
  Write(std::vector<uint8_t>(frame.begin(), frame.begin() + 5));
  ASSERT_TRUE(WaitFor([](const Counters& c) { return c.malformed >= 1; }));
  // Two senders' bytes mixed: a frame ends inside another.
  Write(std::vector<uint8_t>(frame.begin(), frame.begin() + 4));
  // Sent straight after the four bytes above, because a pause as long as idle_flush_ms would
  // settle those as malformed instead of interleaved. The inner frame is complete and still gets
  // its reply.
  Write(Frame("12", "34", ""));
  ASSERT_TRUE(WaitFor([](const Counters& c) { return c.interleaved >= 1 && c.requests >= 1; }));
  EXPECT_EQ(Read(5), BuildReply('A', {}));
}

TEST_F(DeviceTest, ABurstStreamsUntilEot) {
  Profile profile;
  std::string error;
  ASSERT_TRUE(ParseProfile("rule 07 * burst=0,4\n", &profile, &error)) << error;
  StartDevice(MakeProfileResponder(profile));
  Write(Frame("07", "00", ""));
  for (size_t k = 0; k < 3; ++k) {
    // A block is the STX and 4 data bytes, 5 in all. The data depends on the block's index, so a
    // lost or repeated block shows.
    EXPECT_EQ(Read(5), BuildBurstBlock(kStx, BurstBlockData(k, 4))) << "block " << k;
  }
  Write({kEot});
  ASSERT_TRUE(WaitFor([](const Counters& c) { return c.eots >= 1; }));
  // Blocks already in the terminal's buffer still arrive, whole and in
  // order; after them comes the echo of the next request and nothing else.
  Write(Frame("08", "00", "end"));
  const std::vector<uint8_t> echo = BuildReply('A', BytesOf("end"));
  std::vector<uint8_t> rest;
  // The size test comes first because the iterator arithmetic needs at least echo.size() bytes.
  // Reading singly stops right at the echo's last byte, however many blocks were still buffered.
  while (rest.size() < echo.size() ||
         !std::equal(echo.begin(), echo.end(), rest.end() - static_cast<ptrdiff_t>(echo.size()))) {
    const std::vector<uint8_t> more = Read(1);
    ASSERT_EQ(more.size(), 1u) << "the echo never came";
    rest.push_back(more[0]);
  }
  // The echo takes 8 bytes, so if 18 were read, 10 remain: 2 blocks, with indexes 3 and 4 after
  // the three read earlier. The device's count must then be 5, which shows that no block was
  // dropped.
  const size_t blocks = (rest.size() - echo.size()) / 5;
  ASSERT_EQ(rest.size() - echo.size(), blocks * 5);
  for (size_t k = 0; k < blocks; ++k) {
    const std::vector<uint8_t> block(rest.begin() + 5 * k, rest.begin() + 5 * k + 5);
    EXPECT_EQ(block, BuildBurstBlock(kStx, BurstBlockData(3 + k, 4)));
  }
  EXPECT_EQ(device_->counters().burst_blocks, 3 + blocks);
}

TEST_F(DeviceTest, AnEndlessBurstSeesTheEotOfAClientThatKeepsReading) {
  Profile profile;
  std::string error;
  ASSERT_TRUE(ParseProfile("rule 07 * burst=0,16\n", &profile, &error)) << error;
  StartDevice(MakeProfileResponder(profile));
  Write(Frame("07", "00", ""));
  // The client drains the line as fast as it comes, and sends EOT meanwhile.
  std::atomic<bool> reading{true};
  std::thread drain([this, &reading] {
    uint8_t chunk[4096];
    while (reading) {
      pollfd p = {client_, POLLIN, 0};
      if (poll(&p, 1, 50) > 0 && read(client_, chunk, sizeof chunk) < 0) break;
    }
  });
  // At 17 bytes a block this is at least 17,000 bytes, so the stream is well under way, with the
  // drain thread making room, when the EOT is sent.
  ASSERT_TRUE(WaitFor([](const Counters& c) { return c.burst_blocks >= 1000; }));
  Write({kEot});
  EXPECT_TRUE(WaitFor([](const Counters& c) { return c.eots >= 1; }));
  // Cleared before the join, or the thread would go on reading. Its poll waits at most 50 ms, so
  // it notices the change even on a silent line.
  reading = false;
  drain.join();
}

TEST_F(DeviceTest, AFiniteBurstStopsByItself) {
  // The blocks go out as given, with no framing added, so two blocks of two bytes make exactly the
  // four read below.
  StartDevice([](const Request&) { return Action::Burst({{0x02, 'a'}, {0x02, 'b'}}); });
  Write(Frame("07", "00", ""));
  EXPECT_EQ(Read(4), (std::vector<uint8_t>{0x02, 'a', 0x02, 'b'}));
  ASSERT_TRUE(WaitFor([](const Counters& c) { return c.burst_blocks >= 2; }));
  // Nothing follows the two blocks: the next reply comes right after them.
  device_->SetResponder(EchoResponder());
  Write(Frame("08", "00", ""));
  EXPECT_EQ(Read(5), BuildReply('A', {}));
}

TEST_F(DeviceTest, DelayedAnswersAndInjections) {
  StartDevice([](const Request& r) { return Action::Send(BuildReply('A', r.data), 150); });
  // Taken before the request is written, so the measured time includes the whole 150 ms delay and
  // cannot fall short of it through scheduling.
  const auto begin = std::chrono::steady_clock::now();
  Write(Frame("05", "0A", "x"));
  EXPECT_EQ(Read(6), BuildReply('A', BytesOf("x")));
  EXPECT_GE(std::chrono::steady_clock::now() - begin, milliseconds(150));
  device_->Inject(BytesOf("stale"));
  EXPECT_EQ(Read(5), BytesOf("stale"));
}

TEST_F(DeviceTest, StopClosesTheLine) {
  StartDevice(EchoResponder());
  device_->Stop();
  // The slave is hung up: end of file, or EIO on some kernels.
  uint8_t byte;
  EXPECT_LE(read(client_, &byte, 1), 0);
}

}  // namespace
}  // namespace mirdaflux::sim
