// The stand-in Kestrilon.dll on Windows against COM ports served by
// com_responder.py, which echoes bytes that are not part of a frame.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "device/sio.h"

namespace {

// Calls the Sio functions directly on COM1 and reads back what the far side echoes. The fixture
// opens the port and empties the line before each test, and closes the handle afterwards; the
// refusal test does without the fixture, so it holds no port of its own while it tries to open
// some. Success is the value 1 throughout. This constant is preset in output variables to show
// whether a call wrote to them.
constexpr SrvHandle kUntouched = 0xC0FFEE;

const uint8_t* Bytes(const char* text) { return reinterpret_cast<const uint8_t*>(text); }

class KestrilonWin32Test : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(SioOpen(1, 9600, 8, 0, 0, 9, 1000, 30000, 2048, &h_), 1)
        << "is COM1 served by com_responder.py?";
    // Whatever an earlier test left on the line.
    uint8_t scrap[256];
    uint32_t got = 0;
    // A zero timeout takes just what is already waiting. The loop ends on an empty read or an
    // error; bytes left here would come ahead of a test's own echo.
    while (SioReceive(h_, scrap, sizeof scrap, &got, 0) == 1 && got > 0) {
    }
  }
  void TearDown() override {
    // TearDown runs even after a failed SetUp, when h_ is still 0. A test that closes the handle
    // itself sets h_ to 0 for the same reason.
    if (h_ != 0) SioClose(h_);
  }

  std::string Receive(uint32_t count, uint32_t timeout_ms, int32_t* result) {
    std::string buffer(count, '\0');
    uint32_t got = kUntouched;
    *result = SioReceive(h_, reinterpret_cast<uint8_t*>(buffer.data()), count, &got, timeout_ms);
    // Tells a count that was never written from a count of 0, which gives an empty string.
    return got == kUntouched ? "(untouched)" : buffer.substr(0, got);
  }

  SrvHandle h_ = 0;
};

struct OpenCase {
  const char* what;
  int32_t port, baud, data_bits, parity, stop_bits, fixed9, fixed30000, fixed2048;
};

TEST(KestrilonWin32OpenTest, RefusesWhatTheContractDoesNotAllow) {
  // Each row changes one value of a call that is otherwise accepted, so a refusal can be put down
  // to that value. Port 9 lies within the range and fails only because nothing is mapped to it.
  const OpenCase refused[] = {
      {"port 0", 0, 9600, 8, 0, 0, 9, 30000, 2048},
      {"port 11", 11, 9600, 8, 0, 0, 9, 30000, 2048},
      {"a port Wine does not map", 9, 9600, 8, 0, 0, 9, 30000, 2048},
      {"baud 1200", 1, 1200, 8, 0, 0, 9, 30000, 2048},
      {"6 data bits", 1, 9600, 6, 0, 0, 9, 30000, 2048},
      {"parity 3", 1, 9600, 8, 3, 0, 9, 30000, 2048},
      {"stop-bit code 1", 1, 9600, 8, 0, 1, 9, 30000, 2048},
      {"8 in place of 9", 1, 9600, 8, 0, 0, 8, 30000, 2048},
      {"30001 in place of 30000", 1, 9600, 8, 0, 0, 9, 30001, 2048},
      {"2047 in place of 2048", 1, 9600, 8, 0, 0, 9, 30000, 2047},
  };
  for (const OpenCase& c : refused) {
    SrvHandle h = kUntouched;
    EXPECT_NE(SioOpen(c.port, c.baud, c.data_bits, c.parity, c.stop_bits, c.fixed9, 1000,
                      c.fixed30000, c.fixed2048, &h),
              1)
        << c.what;
    EXPECT_EQ(h, kUntouched) << c.what;
  }
  EXPECT_NE(SioOpen(1, 9600, 8, 0, 0, 9, 1000, 30000, 2048, nullptr), 1);
}

TEST_F(KestrilonWin32Test, HandleIsACharacterDeviceThatACopyReachesToo) {
  // The handle is a number holding a real Windows handle, so it goes through uintptr_t to reach
  // pointer width.
  HANDLE h = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(h_));
  EXPECT_EQ(GetFileType(h), static_cast<DWORD>(FILE_TYPE_CHAR));
  HANDLE copy = nullptr;
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &copy, 0, FALSE,
                              DUPLICATE_SAME_ACCESS));
  const SrvHandle c = static_cast<SrvHandle>(reinterpret_cast<uintptr_t>(copy));
  EXPECT_EQ(SioSetState(c, 19200, 8, 0, 0, 9), 1);
  EXPECT_EQ(SioSend(c, Bytes("copy"), 4, 1000), 1);
  int32_t result = 0;
  // Sent through the copy but read through h_, which shows that both lead to the same port.
  // Closing the copy leaves h_ open for TearDown.
  EXPECT_EQ(Receive(4, 5000, &result), "copy");
  EXPECT_EQ(result, 1);
  EXPECT_EQ(SioClose(c), 1);
}

TEST_F(KestrilonWin32Test, SendAndReceiveCarryEveryByteValue) {
  // All byte values but SOH and EOT, which the far side takes as the start
  // of a frame and as the end of an exchange instead of echoing them.
  std::string all;
  // The counter is an int because a uint8_t would wrap from 255 to 0 and never end the loop. 254
  // bytes remain, NUL among them, so lengths come from size().
  for (int b = 0; b < 256; ++b) {
    if (b != 0x01 && b != 0x04) all.push_back(static_cast<char>(b));
  }
  ASSERT_EQ(SioSend(h_, Bytes(all.data()), static_cast<uint32_t>(all.size()), 1000), 1);
  int32_t result = 0;
  EXPECT_EQ(Receive(static_cast<uint32_t>(all.size()), 5000, &result), all);
  EXPECT_EQ(result, 1);
}

TEST_F(KestrilonWin32Test, ReceiveEndsAtItsTimeoutWithTheBytesThatCame) {
  ASSERT_EQ(SioSend(h_, Bytes("abc"), 3, 1000), 1);
  int32_t result = 0;
  // Three of eight bytes arrive, and running out of time still counts as success; callers must
  // look at the count to notice a short read.
  EXPECT_EQ(Receive(8, 1000, &result), "abc");
  EXPECT_EQ(result, 1);
  EXPECT_EQ(Receive(8, 0, &result), "") << "a zero timeout returns at once";
  EXPECT_EQ(result, 1);
  EXPECT_EQ(Receive(0, 1000, &result), "");
  EXPECT_EQ(result, 1);
  // A missing count variable is an error even when no bytes are asked for.
  EXPECT_EQ(SioReceive(h_, nullptr, 0, nullptr, 0), 0) << "no count variable";
}

TEST_F(KestrilonWin32Test, StateAndTimeoutsTakeTheCheckedValuesOnly) {
  struct State {
    int32_t baud, data_bits, parity, stop_bits, fixed9, ok;
  };
  // The first four rows are accepted; each of the others has one value outside the allowed set.
  // Stop-bit codes 0 and 2 pass while 1 does not.
  const State states[] = {
      {4800, 7, 1, 0, 9, 1},  {115200, 8, 2, 2, 9, 1}, {57600, 8, 0, 2, 9, 1},
      {38400, 7, 0, 0, 9, 1}, {14400, 8, 0, 0, 9, 0},  {9600, 5, 0, 0, 9, 0},
      {9600, 8, 4, 0, 9, 0},  {9600, 8, 0, 1, 9, 0},   {9600, 8, 0, 0, 10, 0},
  };
  for (const State& s : states) {
    EXPECT_EQ(SioSetState(h_, s.baud, s.data_bits, s.parity, s.stop_bits, s.fixed9) == 1, s.ok == 1)
        << s.baud << " " << s.data_bits << " " << s.parity << " " << s.stop_bits << " " << s.fixed9;
  }
  // The range ends are included because Windows gives the largest DWORD a special meaning in its
  // serial timeouts.
  for (uint32_t timeout : {0u, 1u, 1000u, 0xFFFFFFFEu, 0xFFFFFFFFu}) {
    EXPECT_EQ(SioSetTimeouts(h_, timeout), 1) << timeout;
  }
}

TEST_F(KestrilonWin32Test, AClosedHandleNoLongerWorks) {
  EXPECT_EQ(SioClose(h_), 1);
  const SrvHandle closed = h_;
  // Keeps TearDown from closing the same handle a second time.
  h_ = 0;
  EXPECT_NE(SioSend(closed, Bytes("x"), 1, 100), 1);
  EXPECT_NE(SioSetTimeouts(closed, 100), 1);
  EXPECT_NE(SioSetState(0, 9600, 8, 0, 0, 9), 1);
}

}  // namespace
