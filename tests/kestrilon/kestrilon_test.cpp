// The stand-in serial device library on a pseudo-terminal: which settings
// it takes, how receive and send meet their counts and deadlines, and how it
// fails once the far side is gone.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "device/sio.h"
#include "pty.h"
#include "sim/device.h"

namespace mirdaflux {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// The number has to match the 3 in KESTRILON_PORT3, the variable through which SioOpen finds the
// device of this port.
constexpr int kPort = 3;
// Milliseconds. Tests that expect an early return pass this as the deadline and check that the
// call ended well before it.
constexpr uint32_t kLong = 5000;

// A pty whose slave is port kPort; the test plays the device on the master.
class KestrilonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(pty_.Open(&error)) << error;
    setenv("KESTRILON_PORT3", pty_.slave_path().c_str(), 1);
  }
  void TearDown() override {
    // A refused open leaves handle_ at 0, so 0 here means there is nothing to close.
    if (handle_ != 0) SioClose(handle_);
    unsetenv("KESTRILON_PORT3");
  }

  // The defaults are an accepted combination, so a test names only what it varies. The handle
  // lands in handle_ for TearDown to close; a second call in one test would overwrite the first
  // handle.
  int32_t Open(int32_t baud = 9600, int32_t bits = 8, int32_t parity = 0, int32_t stop = 0) {
    return SioOpen(kPort, baud, bits, parity, stop, 9, 500, 30000, 2048, &handle_);
  }

  // Expects the terminal to take all bytes in one write, so it suits short pieces only. A failed
  // ASSERT returns from this helper, not from the test that called it.
  void WriteMaster(const std::string& bytes) {
    ASSERT_EQ(write(pty_.master(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }

  // Terminal attributes belong to the terminal and not to a descriptor, so reading them through
  // the keeper shows what a call on any other descriptor of it has set.
  termios Settings() {
    termios t{};
    EXPECT_EQ(tcgetattr(pty_.keeper(), &t), 0);
    return t;
  }

  PtyPair pty_;
  SrvHandle handle_ = 0;
};

// One call of SioOpen and whether it is taken. The fixed fields are named after the value that the
// accepted rows carry in that place.
struct SettingsCase {
  int32_t port, baud, bits, parity, stop, fixed9, fixed30000, fixed2048;
  bool accepted;
};

TEST_F(KestrilonTest, OpenTakesOnlyTheListedSettings) {
  // The accepted rows go through six speeds while mixing 7 and 8 bits, parity 0 to 2 and stop 0
  // and 2. Each refused row changes a single value of port 3, 9600, 8, 0, 0, 9, 30000, 2048, so
  // that it tries one rule at a time.
  const SettingsCase cases[] = {
      {kPort, 4800, 8, 0, 0, 9, 30000, 2048, true},
      {kPort, 9600, 7, 1, 2, 9, 30000, 2048, true},
      {kPort, 19200, 8, 2, 0, 9, 30000, 2048, true},
      {kPort, 38400, 7, 2, 2, 9, 30000, 2048, true},
      {kPort, 57600, 8, 1, 0, 9, 30000, 2048, true},
      {kPort, 115200, 8, 0, 2, 9, 30000, 2048, true},
      {kPort, 1200, 8, 0, 0, 9, 30000, 2048, false},
      {kPort, 230400, 8, 0, 0, 9, 30000, 2048, false},
      {kPort, 0, 8, 0, 0, 9, 30000, 2048, false},
      {kPort, 9600, 6, 0, 0, 9, 30000, 2048, false},
      {kPort, 9600, 9, 0, 0, 9, 30000, 2048, false},
      {kPort, 9600, 8, 3, 0, 9, 30000, 2048, false},
      {kPort, 9600, 8, -1, 0, 9, 30000, 2048, false},
      {kPort, 9600, 8, 0, 1, 9, 30000, 2048, false},
      {kPort, 9600, 8, 0, 0, 8, 30000, 2048, false},
      {kPort, 9600, 8, 0, 0, 9, 3000, 2048, false},
      {kPort, 9600, 8, 0, 0, 9, 30000, 1024, false},
      {0, 9600, 8, 0, 0, 9, 30000, 2048, false},
      {11, 9600, 8, 0, 0, 9, 30000, 2048, false},
  };
  for (const SettingsCase& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "port " << c.port << " baud " << c.baud << " bits " << c.bits << " parity "
                 << c.parity << " stop " << c.stop << " fixed " << c.fixed9 << "/" << c.fixed30000
                 << "/" << c.fixed2048);
    // A marker instead of 0, so that a refused open that stored 0 would be noticed as well.
    SrvHandle h = 0xEEEEEEEEu;
    const int32_t rc = SioOpen(c.port, c.baud, c.bits, c.parity, c.stop, c.fixed9, 500,
                               c.fixed30000, c.fixed2048, &h);
    if (!c.accepted) {
      EXPECT_EQ(rc, 0);
      EXPECT_EQ(h, 0xEEEEEEEEu) << "a refused open stores no handle";
      continue;
    }
    ASSERT_EQ(rc, 1);
    ASSERT_NE(h, 0u);
    // A pseudo-terminal keeps 8 bits without parity whatever it is asked,
    // so only speed and stop bits show here.
    const termios t = Settings();
    EXPECT_EQ(cfgetospeed(&t), SpeedCode(c.baud));
    EXPECT_EQ(cfgetispeed(&t), SpeedCode(c.baud));
    // The stop argument is a code: 2 asks for two stop bits (CSTOPB set), 0 for one.
    EXPECT_EQ((t.c_cflag & CSTOPB) != 0, c.stop == 2);
    EXPECT_EQ(t.c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
    // Raw mode: with ICANON input would wait for a line end, with ISIG a byte such as 0x03 could
    // become a signal, and IXON or ISTRIP below would swallow or alter binary data.
    EXPECT_EQ(t.c_lflag & (ECHO | ICANON | ISIG | IEXTEN), 0u);
    EXPECT_EQ(t.c_iflag & (ICRNL | INLCR | IGNCR | IXON | ISTRIP), 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    // With VMIN and VTIME both 0 a read returns at once with whatever is there, so the terminal
    // driver adds no waiting of its own to a receive's deadline.
    EXPECT_EQ(t.c_cc[VMIN], 0);
    EXPECT_EQ(t.c_cc[VTIME], 0);
    // The handle is the descriptor's own number, which is why fcntl can be asked about it
    // directly.
    const int flags = fcntl(static_cast<int>(h), F_GETFL);
    EXPECT_NE(flags & O_NONBLOCK, 0);
    EXPECT_NE(fcntl(static_cast<int>(h), F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_EQ(SioClose(h), 1);
  }
}

TEST_F(KestrilonTest, OpenFailsForAMissingDevice) {
  // Replaces the path that SetUp stored; the next test's SetUp writes a good one again.
  setenv("KESTRILON_PORT3", "/nonexistent/tty", 1);
  SrvHandle h = 0xEEEEEEEEu;
  EXPECT_EQ(SioOpen(kPort, 9600, 8, 0, 0, 9, 500, 30000, 2048, &h), 0);
  EXPECT_EQ(h, 0xEEEEEEEEu);
  EXPECT_EQ(SioOpen(kPort, 9600, 8, 0, 0, 9, 500, 30000, 2048, nullptr), 0);
}

TEST_F(KestrilonTest, OpenDropsBytesLeftOnTheLine) {
  WriteMaster("stale");
  // Wait until the bytes have reached the terminal's input.
  pollfd p = {pty_.keeper(), POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, kLong), 1);
  ASSERT_EQ(Open(), 1);
  WriteMaster("new");
  uint8_t buffer[8];
  uint32_t received = 0;
  // Had the old bytes survived the open, the three bytes received would be "sta".
  EXPECT_EQ(SioReceive(handle_, buffer, 3, &received, kLong), 1);
  EXPECT_EQ(std::string(buffer, buffer + received), "new");
}

TEST_F(KestrilonTest, SetStateReappliesAndMakesTheDescriptorNonBlocking) {
  ASSERT_EQ(Open(9600, 8, 0, 0), 1);
  // A second, blocking description of the same terminal, as another
  // process might hand over.
  const int other = open(pty_.slave_path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  ASSERT_EQ(fcntl(other, F_GETFL) & O_NONBLOCK, 0);
  // SioSetState works on a descriptor that SioOpen never returned, and has to add O_NONBLOCK
  // itself because nothing else did.
  EXPECT_EQ(SioSetState(static_cast<SrvHandle>(other), 19200, 7, 2, 2, 9), 1);
  EXPECT_NE(fcntl(other, F_GETFL) & O_NONBLOCK, 0);
  termios t = Settings();
  EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B19200));
  EXPECT_NE(t.c_cflag & CSTOPB, 0u);

  // Refused values change nothing.
  EXPECT_EQ(SioSetState(handle_, 1200, 8, 0, 0, 9), 0);
  EXPECT_EQ(SioSetState(handle_, 9600, 8, 0, 0, 10), 0);
  t = Settings();
  // Still the speed set through the other descriptor, although handle_ was opened at 9600: both
  // share one terminal, and the two refused calls did not touch it.
  EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B19200));
  EXPECT_EQ(SioSetTimeouts(handle_, 100), 1);
  EXPECT_EQ(SioClose(static_cast<SrvHandle>(other)), 1);
  // The number no longer names an open descriptor, so both calls have to report failure.
  EXPECT_EQ(SioSetState(static_cast<SrvHandle>(other), 9600, 8, 0, 0, 9), 0);
  EXPECT_EQ(SioSetTimeouts(static_cast<SrvHandle>(other), 100), 0);
}

TEST_F(KestrilonTest, ReceiveGathersPiecesUpToExactlyTheCount) {
  ASSERT_EQ(Open(), 1);
  std::thread writer([this] {
    // Ten bytes in pieces of 3, 2 and 5. The first receive takes 8 of them, up to the E, and
    // leaves F and G. The first literal is split because "\x01AB" would be read as one long hex
    // escape.
    for (const char* piece : {"\x01"
                              "AB",
                              "\x03\x04", "CDEFG"}) {
      WriteMaster(piece);
      std::this_thread::sleep_for(milliseconds(20));
    }
  });
  uint8_t buffer[16];
  uint32_t received = 0;
  const Clock::time_point begin = Clock::now();
  EXPECT_EQ(SioReceive(handle_, buffer, 8, &received, kLong), 1);
  EXPECT_LT(Clock::now() - begin, milliseconds(kLong)) << "returned at the count, not the deadline";
  // Joined before the ASSERT below: a return from the test with the thread still joinable would
  // end the whole process.
  writer.join();
  ASSERT_EQ(received, 8u);
  EXPECT_EQ(std::string(buffer, buffer + 8), std::string("\x01"
                                                         "AB\x03\x04"
                                                         "CDE"));
  // What lies beyond the count stays for the next call.
  EXPECT_EQ(SioReceive(handle_, buffer, 2, &received, kLong), 1);
  ASSERT_EQ(received, 2u);
  EXPECT_EQ(std::string(buffer, buffer + 2), "FG");
}

TEST_F(KestrilonTest, ReceiveEndsAtTheDeadlineWithWhatCame) {
  ASSERT_EQ(Open(), 1);
  WriteMaster("abc");
  uint8_t buffer[8];
  uint32_t received = 0;
  const Clock::time_point begin = Clock::now();
  // Running out of time is not a failure: the result is 1 with a smaller count, so a caller has to
  // compare received with what it asked for.
  EXPECT_EQ(SioReceive(handle_, buffer, 8, &received, 200), 1);
  EXPECT_GE(Clock::now() - begin, milliseconds(200));
  EXPECT_EQ(received, 3u);
  EXPECT_EQ(std::string(buffer, buffer + 3), "abc");
}

TEST_F(KestrilonTest, TricklingBytesDoNotExtendTheDeadline) {
  ASSERT_EQ(Open(), 1);
  // One byte every 100 ms: all ten would take a second. A deadline that
  // restarted with every byte would wait for all of them.
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; i < 10 && !stop; ++i) {
      WriteMaster("x");
      std::this_thread::sleep_for(milliseconds(100));
    }
  });
  uint8_t buffer[10];
  uint32_t received = 0;
  // With bytes at about 0, 100 and 200 ms, a 250 ms deadline sees roughly three. The checks below
  // only ask for 1 to 9, which leaves room for slow scheduling.
  EXPECT_EQ(SioReceive(handle_, buffer, 10, &received, 250), 1);
  // Lets the writer finish after its current sleep instead of sending all ten bytes.
  stop = true;
  writer.join();
  EXPECT_GE(received, 1u);
  EXPECT_LT(received, 10u);
}

TEST_F(KestrilonTest, InfiniteTimeoutWaitsForTheCount) {
  ASSERT_EQ(Open(), 1);
  std::thread writer([this] {
    std::this_thread::sleep_for(milliseconds(50));
    WriteMaster("12345");
  });
  uint8_t buffer[5];
  uint32_t received = 0;
  // The largest value means no deadline. The bytes come only after 50 ms, so a deadline that
  // wrapped round into the past would show as a short count.
  EXPECT_EQ(SioReceive(handle_, buffer, 5, &received, 0xFFFFFFFFu), 1);
  writer.join();
  EXPECT_EQ(received, 5u);
}

TEST_F(KestrilonTest, ReceiveAndSendFailOnceTheFarSideHasClosed) {
  ASSERT_EQ(Open(), 1);
  pty_.CloseMaster();
  uint8_t buffer[4];
  uint32_t received = 0xEEEEEEEEu;
  const Clock::time_point begin = Clock::now();
  // Unlike a timeout, which gives 1 with few bytes, a line that is gone gives 0.
  EXPECT_EQ(SioReceive(handle_, buffer, 4, &received, kLong), 0);
  EXPECT_LT(Clock::now() - begin, milliseconds(kLong)) << "an I/O error ends the wait";
  const uint8_t byte = 0x04;
  EXPECT_EQ(SioSend(handle_, &byte, 1, 500), 0);
}

TEST_F(KestrilonTest, SendDeliversEveryByteThroughAFullBuffer) {
  ASSERT_EQ(Open(), 1);
  // Far more than the terminal buffers, so writes are partial and wait.
  std::vector<uint8_t> data(256 * 1024);
  // Since 7 is odd, the pattern runs through all 256 byte values before it repeats (i = 37 gives
  // 259, stored as 3), so bytes lost or swapped within a stretch show up.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  std::vector<uint8_t> got;
  // The reader has to run alongside the send, which can finish only as the terminal's buffer is
  // drained.
  std::thread reader([&] {
    uint8_t chunk[4096];
    while (got.size() < data.size()) {
      const ssize_t n = read(pty_.master(), chunk, sizeof chunk);
      if (n <= 0) break;
      got.insert(got.end(), chunk, chunk + n);
    }
  });
  EXPECT_EQ(SioSend(handle_, data.data(), static_cast<uint32_t>(data.size()), kLong * 2), 1);
  reader.join();
  // Compared inside EXPECT_TRUE so that a mismatch prints the sizes and not the contents of two
  // large vectors.
  EXPECT_TRUE(got == data) << "received " << got.size() << " of " << data.size() << " bytes";
}

TEST_F(KestrilonTest, SendFailsWhenTheBytesCannotLeaveInTime) {
  ASSERT_EQ(Open(), 1);
  std::vector<uint8_t> data(1024 * 1024, 'z');  // nobody reads the master
  const Clock::time_point begin = Clock::now();
  // A 0 does not mean that nothing left: part of the data may already be in the terminal's buffer,
  // and the call has no way to report how much.
  EXPECT_EQ(SioSend(handle_, data.data(), static_cast<uint32_t>(data.size()), 200), 0);
  EXPECT_GE(Clock::now() - begin, milliseconds(200));
}

TEST_F(KestrilonTest, CountZeroNullPointersAndBadHandles) {
  ASSERT_EQ(Open(), 1);
  uint8_t buffer[4];
  uint32_t received = 0xEEEEEEEEu;
  // A null buffer is fine as long as the count is 0, and received is still written, replacing the
  // marker with 0.
  EXPECT_EQ(SioReceive(handle_, nullptr, 0, &received, 100), 1);
  EXPECT_EQ(received, 0u);
  EXPECT_EQ(SioSend(handle_, nullptr, 0, 100), 1);
  EXPECT_EQ(SioReceive(handle_, nullptr, 4, &received, 100), 0);
  EXPECT_EQ(SioReceive(handle_, buffer, 4, nullptr, 100), 0);
  EXPECT_EQ(SioSend(handle_, nullptr, 4, 100), 0);

  // Duplicating and closing yields a number that was valid a moment ago and is free now.
  const int closed = dup(pty_.keeper());
  ASSERT_GE(closed, 0);
  close(closed);
  // 0 stands for no handle and is refused even if descriptor 0 is open; 0x80000000 turns negative
  // as an int.
  const SrvHandle bad[] = {0u, static_cast<SrvHandle>(closed), 0x80000000u};
  for (SrvHandle h : bad) {
    SCOPED_TRACE(h);
    EXPECT_EQ(SioReceive(h, buffer, 4, &received, 100), 0);
    EXPECT_EQ(SioSend(h, buffer, 4, 100), 0);
    EXPECT_EQ(SioSetState(h, 9600, 8, 0, 0, 9), 0);
    EXPECT_EQ(SioClose(h), 0);
  }
}

TEST_F(KestrilonTest, ADeviceOpenedAsDescriptorZeroGetsAnotherNumber) {
  // Standard input may be closed already when the test runs.
  const int saved = fcntl(0, F_DUPFD_CLOEXEC, 3);
  close(0);
  // The system hands out the lowest free number, here 0, which as a handle would mean "none"; the
  // open has to move the device to another one.
  const int32_t rc = Open();
  // Asked before dup2 fills descriptor 0 again, and both happen before the ASSERT, which may leave
  // the test.
  const bool zero_still_free = fcntl(0, F_GETFD) < 0;
  if (saved >= 0) {
    dup2(saved, 0);
    close(saved);
  }
  ASSERT_EQ(rc, 1);
  EXPECT_NE(handle_, 0u);
  EXPECT_TRUE(zero_still_free) << "descriptor 0 was left open";
  WriteMaster("ok");
  uint8_t buffer[2];
  uint32_t received = 0;
  EXPECT_EQ(SioReceive(handle_, buffer, 2, &received, kLong), 1);
  EXPECT_EQ(received, 2u);
}

// A connected socket that SioOpen never made, as a process that joined a
// network port holds it: used as what this process's configuration says of
// its server, and refused while the configuration names it not at all.
TEST(KestrilonSocketTest, ASocketNotOpenedHereIsWhatTheConfigurationSays) {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof in;
  // The port in the address is 0, so the system picks a free one, and getsockname below reads it
  // back for the connect and the URL.
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&in), sizeof in), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&in), &size), 0);
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Succeeds before anyone accepts, because the listener's backlog holds the connection; one
  // thread can therefore play both ends.
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&in), sizeof in), 0);
  const int server = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(server, 0);
  const SrvHandle h = static_cast<SrvHandle>(fd);
  const uint8_t request[] = {0x01, 0xFF, 0x02};
  uint8_t reply[3];
  uint32_t received = 0;

  // Without a matching setting all three calls refuse the socket, although it is connected and
  // usable.
  EXPECT_EQ(SioSetState(h, 9600, 8, 0, 0, 9), 0);
  EXPECT_EQ(SioSend(h, request, sizeof request, kLong), 0);
  EXPECT_EQ(SioReceive(h, reply, sizeof reply, &received, 100), 0);

  const std::string url = "tcp://127.0.0.1:" + std::to_string(ntohs(in.sin_port));
  // The calls below pass only the descriptor and no port number, so the setting has to be found by
  // the server the socket is connected to.
  setenv("KESTRILON_PORT9", url.c_str(), 1);
  EXPECT_EQ(SioSetState(h, 9600, 8, 0, 0, 9), 1);
  ASSERT_EQ(SioSend(h, request, sizeof request, kLong), 1);
  uint8_t got[4] = {};
  // The buffer has room for a fourth byte, so a 255 doubled as telnet escapes it would be read as
  // 4.
  EXPECT_EQ(read(server, got, sizeof got), 3) << "raw: the 255 goes out once";
  ASSERT_EQ(write(server, request, sizeof request), 3);
  EXPECT_EQ(SioReceive(h, reply, sizeof reply, &received, kLong), 1);
  EXPECT_EQ(received, 3u);
  unsetenv("KESTRILON_PORT9");
  // Closing works without the setting, which is already gone here.
  EXPECT_EQ(SioClose(h), 1);
  close(server);
  close(listener);
}

}  // namespace
}  // namespace mirdaflux
