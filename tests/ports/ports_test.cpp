// Opening, sharing and closing ports across real processes: each agent is a
// process that loads the library; the device is a simulator on a pty.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/section.h"
#include "shared/layout.h"
#include "support/pty_device.h"
#include "support/test_namespace.h"

namespace mirdaflux::test {
namespace {

using namespace std::chrono_literals;

// Whether this is a ThreadSanitizer build, which cannot start a thread in
// the child of a fork made while other threads ran.
#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif
#else
constexpr bool kThreadSanitizer = false;
#endif

// The agent fills the handle variable with 0xEE bytes before a call.
const std::string kNoHandle = std::to_string(0xEEEEEEEEu);

// What the shared objects of a namespace hold, read from their files
// without loading the library.
struct Shared {
  bool present = false;
  int32_t counts[layout::kPortCount] = {};
  std::vector<std::pair<uint32_t, uint32_t>> pairs[layout::kPortCount];  // (handle, owner) in use

  // Writes `value` into the count of `port` in the section file.
  static bool WriteCount(const TestNamespace& ns, int port, int32_t value) {
    const int fd = open(ns.Path(layout::kSectionName).c_str(), O_RDWR);
    const off_t at = offsetof(platform::Section, process_counts) + (port - 1) * sizeof value;
    const bool written = fd >= 0 && pwrite(fd, &value, sizeof value, at) == sizeof value;
    if (fd >= 0) close(fd);
    return written;
  }

  // Fills every free slot pair of `port` with copies of pair 0: as if that
  // many live processes had the port open.
  static bool FillPairs(const TestNamespace& ns, int port) {
    const int region = open(ns.Path(layout::kSlotRegionName).c_str(), O_RDWR);
    const int section = open(ns.Path(layout::kSectionName).c_str(), O_RDWR);
    const off_t marks = offsetof(platform::Section, users) +
                        (port - 1) * sizeof(layout::PortUsers) +
                        offsetof(layout::PortUsers, slot_marks);
    const off_t handles = layout::HandleSlotsOffset(port), owners = layout::OwnerSlotsOffset(port);
    uint32_t pair[3] = {};
    bool ok = region >= 0 && section >= 0 && pread(region, &pair[0], 4, handles) == 4 &&
              pread(region, &pair[1], 4, owners) == 4 && pread(section, &pair[2], 4, marks) == 4;
    for (off_t i = 1; ok && i < layout::kSlotsPerPort; ++i) {
      uint32_t used = 0;
      ok = pread(region, &used, 4, handles + 4 * i) == 4;
      if (!ok || used != 0) continue;
      ok = pwrite(region, &pair[0], 4, handles + 4 * i) == 4 &&
           pwrite(region, &pair[1], 4, owners + 4 * i) == 4 &&
           pwrite(section, &pair[2], 4, marks + 4 * i) == 4;
    }
    if (region >= 0) close(region);
    if (section >= 0) close(section);
    return ok;
  }

  // The number of waiters that the lock of `port` shows.
  static uint32_t LockWaiters(const TestNamespace& ns, int port) {
    const int fd = open(ns.Path(layout::kSectionName).c_str(), O_RDONLY);
    const off_t at = offsetof(platform::Section, locks) +
                     (port - 1) * sizeof(platform::PortLockRecord) +
                     offsetof(platform::PortLockRecord, queued);
    uint64_t queued = 0;  // one bit per waiter in the lock's queue
    if (fd >= 0 && pread(fd, &queued, sizeof queued, at) != sizeof queued) queued = 0;
    if (fd >= 0) close(fd);
    return static_cast<uint32_t>(__builtin_popcountll(queued));
  }

  static Shared Read(const TestNamespace& ns) {
    Shared s;
    std::ifstream region(ns.Path(layout::kSlotRegionName), std::ios::binary);
    std::ifstream section(ns.Path(layout::kSectionName), std::ios::binary);
    const std::vector<char> r((std::istreambuf_iterator<char>(region)), {});
    const std::vector<char> c((std::istreambuf_iterator<char>(section)), {});
    if (r.size() != layout::kSlotRegionSize || c.size() < sizeof(platform::Section)) return s;
    layout::SectionHeader header;
    memcpy(&header, c.data(), sizeof header);
    if (memcmp(&header, &platform::kSectionHeader, sizeof header) != 0) return s;
    s.present = true;
    memcpy(s.counts, c.data() + offsetof(platform::Section, process_counts), sizeof(s.counts));
    for (int32_t port = 1; port <= layout::kPortCount; ++port) {
      const auto* handles =
          reinterpret_cast<const uint32_t*>(r.data() + layout::HandleSlotsOffset(port));
      const auto* owners =
          reinterpret_cast<const uint32_t*>(r.data() + layout::OwnerSlotsOffset(port));
      for (uint32_t i = 0; i < layout::kSlotsPerPort; ++i) {
        if (handles[i] != 0) s.pairs[port - 1].push_back({handles[i], owners[i]});
      }
    }
    return s;
  }
};

class PortsTest : public AgentTest {
 protected:
  void SetUp() override { ASSERT_TRUE(device_.ok()) << device_.error(); }

  // An agent with port 2 on the device.
  Agent& Start(AgentOptions options = AgentOptions()) {
    options.env.push_back(device_.PortEnv(2));
    Agent& agent = Spawn(std::move(options));
    EXPECT_TRUE(agent.ok()) << agent.error();
    return agent;
  }

  // "open" on port 2; the handle, or "" when it failed.
  static std::string Open(Agent& agent, const std::string& settings = "9600 8 0 0 1000") {
    const std::vector<std::string> w = Words(agent.Call("open 2 " + settings));
    return w.size() == 2 && w[0] == "0" ? w[1] : "";
  }

  // An echo transaction; true when it came back right.
  static bool Works(Agent& agent, const std::string& h) {
    return agent.Call("sr " + h + " 3031 3830 c0ffee 3") == "0 C0FFEE";
  }

  speed_t DeviceSpeed() {
    termios t{};
    const int fd = open(device_.path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    tcgetattr(fd, &t);
    close(fd);
    return cfgetospeed(&t);
  }

  PtyDevice device_;
};

TEST_F(PortsTest, ArgumentsOutOfRangeOpenNothing) {
  Agent& agent = Start();
  const char* bad[] = {
      "open 0 9600 8 0 0 500", "open 11 9600 8 0 0 500", "open -1 9600 8 0 0 500",
      "open 2 1200 8 0 0 500", "open 2 0 8 0 0 500",     "open 2 9600 6 0 0 500",
      "open 2 9600 9 0 0 500", "open 2 9600 8 3 0 500",  "open 2 9600 8 -1 0 500",
      "open 2 9600 8 0 1 500", "open 2 9600 8 0 3 500",  "open 2 9600 8 0 0 500 null",
  };
  for (const char* line : bad) {
    EXPECT_EQ(Words(agent.Call(line)).at(0), "-1") << line;
  }
  const Shared shared = Shared::Read(ns_);
  ASSERT_TRUE(shared.present);
  for (int p = 0; p < layout::kPortCount; ++p) {
    EXPECT_EQ(shared.counts[p], 0);
    EXPECT_TRUE(shared.pairs[p].empty());
  }
  for (const char* good : {"4800 7 1 2 500", "115200 8 2 0 500", "38400 8 0 2 0"}) {
    const std::string h = Open(agent, good);
    ASSERT_FALSE(h.empty()) << good;
    EXPECT_EQ(agent.Call("close " + h), "0");
  }
}

TEST_F(PortsTest, OpensInOneProcessCountUpAndShareTheHandle) {
  Agent& agent = Start();
  const std::string h = Open(agent);
  ASSERT_FALSE(h.empty());
  EXPECT_EQ(Open(agent), h);
  Shared shared = Shared::Read(ns_);
  EXPECT_EQ(shared.counts[1], 1);
  ASSERT_EQ(shared.pairs[1].size(), 1u);
  EXPECT_EQ(shared.pairs[1][0].second, static_cast<uint32_t>(agent.Pid()));

  EXPECT_EQ(agent.Call("close " + h), "0");
  EXPECT_TRUE(Works(agent, h));
  EXPECT_EQ(agent.Call("close " + h), "0");
  EXPECT_EQ(agent.Call("close " + h), "-3");
  EXPECT_EQ(Words(agent.Call("sr " + h + " 3031 3830 - 0")).at(0), "-3");
  shared = Shared::Read(ns_);
  EXPECT_EQ(shared.counts[1], 0);
  EXPECT_TRUE(shared.pairs[1].empty());

  EXPECT_EQ(agent.Call("close 0"), "-3");
  EXPECT_EQ(agent.Call("close 12345"), "-3");
}

TEST_F(PortsTest, JoiningProcessesCopyHandlesAndHandOver) {
  Agent& a = Start();
  Agent& b = Start();
  const std::string ha = Open(a, "9600 8 0 0 1000");
  ASSERT_FALSE(ha.empty());
  EXPECT_EQ(DeviceSpeed(), B9600);

  // B joins: its own handle to the same device, and its settings for both.
  const std::string hb = Open(b, "19200 8 0 0 1000");
  ASSERT_FALSE(hb.empty());
  EXPECT_EQ(DeviceSpeed(), B19200);
  EXPECT_TRUE(Works(a, ha));
  EXPECT_TRUE(Works(b, hb));
  Shared shared = Shared::Read(ns_);
  EXPECT_EQ(shared.counts[1], 2);
  ASSERT_EQ(shared.pairs[1].size(), 2u);
  EXPECT_EQ(shared.pairs[1][0].second, static_cast<uint32_t>(a.Pid()));
  EXPECT_EQ(shared.pairs[1][1].second, static_cast<uint32_t>(b.Pid()));

  // A leaves; B keeps working, and C can join only from B.
  EXPECT_EQ(a.Call("close " + ha), "0");
  EXPECT_TRUE(Works(b, hb));
  shared = Shared::Read(ns_);
  ASSERT_EQ(shared.pairs[1].size(), 1u);
  EXPECT_EQ(shared.pairs[1][0].second, static_cast<uint32_t>(b.Pid()));
  Agent& c = Start();
  const std::string hc = Open(c, "57600 8 0 0 1000");
  ASSERT_FALSE(hc.empty());
  EXPECT_TRUE(Works(c, hc));
  EXPECT_EQ(DeviceSpeed(), B57600);
  EXPECT_EQ(Shared::Read(ns_).counts[1], 2);
  EXPECT_EQ(device_.Counters().malformed, 0u);
}

// The library stays loaded (and the shared state with it) in a process that
// uses another port: a killed user's share must still end with it.
TEST_F(PortsTest, KilledOnlyUserLeavesThePortToTheNextOpener) {
  PtyDevice other;
  ASSERT_TRUE(other.ok()) << other.error();
  AgentOptions on_port3;
  on_port3.env.push_back(other.PortEnv(3));
  Agent& bystander = Start(on_port3);
  const std::vector<std::string> opened = Words(bystander.Call("open 3 9600 8 0 0 1000"));
  ASSERT_EQ(opened.at(0), "0");
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Agent& a = Start();
    ASSERT_FALSE(Open(a).empty());
    a.Kill();
    Agent& b = Start();
    const std::string hb = Open(b);
    ASSERT_FALSE(hb.empty()) << "opened anew";
    EXPECT_TRUE(Works(b, hb));
    const Shared shared = Shared::Read(ns_);
    EXPECT_EQ(shared.counts[1], 1);
    ASSERT_EQ(shared.pairs[1].size(), 1u);
    EXPECT_EQ(shared.pairs[1][0].second, static_cast<uint32_t>(b.Pid()));
    EXPECT_EQ(shared.counts[2], 1);
    b.Kill();
  }
  EXPECT_EQ(bystander.Call("sr " + opened[1] + " 3031 3830 c0ffee 3"), "0 C0FFEE");
}

// Each joiner takes a slot pair and is killed holding it: the pairs of ended
// processes are given back, so the slots never fill up.
TEST_F(PortsTest, KilledJoinersNeverFillTheSlots) {
  Agent& owner = Start();
  const std::string h = Open(owner);
  ASSERT_FALSE(h.empty());
  constexpr int kJoiners = 300;
  for (int i = 0; i < kJoiners; ++i) {
    AgentOptions options;
    options.env = {ns_.Env(), device_.PortEnv(2)};
    Agent& j = Spawn(options);
    ASSERT_FALSE(Open(j).empty()) << "joiner " << i;
    j.Kill();
    agents_.pop_back();
  }
  Agent& last = Start();
  const std::string hl = Open(last);
  ASSERT_FALSE(hl.empty());
  EXPECT_TRUE(Works(last, hl));
  EXPECT_TRUE(Works(owner, h));
  const Shared shared = Shared::Read(ns_);
  EXPECT_EQ(shared.counts[1], 2);
  EXPECT_EQ(shared.pairs[1].size(), 2u);
}

// A count far off (left by a fault, or written by anyone who can write the
// section) is set right by the next open and never overflows.
TEST_F(PortsTest, CountIsRecountedAtOpen) {
  Agent& a = Start();
  const std::string h = Open(a);
  ASSERT_FALSE(h.empty());
  ASSERT_TRUE(Shared::WriteCount(ns_, 2, INT32_MAX));
  Agent& b = Start();
  const std::string hb = Open(b);
  ASSERT_FALSE(hb.empty());
  EXPECT_EQ(Shared::Read(ns_).counts[1], 2);
  EXPECT_EQ(b.Call("close " + hb), "0");
  EXPECT_EQ(Shared::Read(ns_).counts[1], 1);
}

// A forked child has no port open: the parent's handles are unknown there,
// its close changes nothing shared, and it can open the port for itself.
TEST_F(PortsTest, ForkedChildStartsWithNoPortOpen) {
  Agent& parent = Start();
  const std::string h = Open(parent);
  ASSERT_FALSE(h.empty());
  const std::vector<std::string> forked = Words(parent.Call("fork c"));
  ASSERT_EQ(forked.at(0), "OK");
  const uint32_t child_pid = static_cast<uint32_t>(std::stoul(forked.at(1)));

  EXPECT_EQ(parent.Call("to c close " + h), "-3");
  EXPECT_EQ(Words(parent.Call("to c sr " + h + " 3031 3830 - 0")).at(0), "-3");
  Shared shared = Shared::Read(ns_);
  EXPECT_EQ(shared.counts[1], 1);
  ASSERT_EQ(shared.pairs[1].size(), 1u);
  EXPECT_TRUE(Works(parent, h));

  const std::vector<std::string> child = Words(parent.Call("to c open 2 9600 8 0 0 1000"));
  ASSERT_EQ(child.at(0), "0");
  EXPECT_EQ(parent.Call("to c sr " + child[1] + " 3031 3830 beef 2"), "0 BEEF");
  shared = Shared::Read(ns_);
  EXPECT_EQ(shared.counts[1], 2);
  ASSERT_EQ(shared.pairs[1].size(), 2u);
  EXPECT_EQ(shared.pairs[1][1].second, child_pid);
  EXPECT_EQ(parent.Call("to c close " + child[1]), "0");
  EXPECT_EQ(Shared::Read(ns_).counts[1], 1);
  EXPECT_TRUE(Works(parent, h));
  EXPECT_EQ(parent.Call("close " + h), "0");
  EXPECT_EQ(Shared::Read(ns_).counts[1], 0);
}

// Forked while another thread is inside SrvOpen of the same port (waiting
// for the port lock): the child's open does not wait for that thread, which
// the child does not have.
TEST_F(PortsTest, ForkDuringAnOpenOnAnotherThread) {
  if (kThreadSanitizer) {
    GTEST_SKIP() << "the child runs a thread, which ThreadSanitizer does not support after a fork "
                    "with threads";
  }
  Agent& holder = Start();
  const std::string hh = Open(holder);
  ASSERT_FALSE(hh.empty());
  ASSERT_EQ(holder.Call("lock " + hh), "0");
  Agent& parent = Start();
  ASSERT_EQ(parent.Call("bg 1 open 2 9600 8 0 0 1000"), "OK");
  // The background open holds the port's open-close mutex while it waits.
  const auto until = std::chrono::steady_clock::now() + kCallTimeout;
  while (Shared::LockWaiters(ns_, 2) == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::yield();
  }
  ASSERT_EQ(Shared::LockWaiters(ns_, 2), 1u);
  ASSERT_EQ(Words(parent.Call("fork c")).at(0), "OK");
  ASSERT_EQ(parent.Call("to c bg 1 open 2 9600 8 0 0 1000"), "OK");
  EXPECT_EQ(holder.Call("unlock " + hh), "0");
  const std::vector<std::string> in_child = Words(parent.Call("to c fg 1"));
  EXPECT_EQ(in_child.at(0), "0");
  const std::vector<std::string> in_parent = Words(parent.Call("fg 1"));
  ASSERT_EQ(in_parent.at(0), "0");
  EXPECT_TRUE(Works(parent, in_parent[1]));
  EXPECT_EQ(Shared::Read(ns_).counts[1], 3);
}

// Forks while another thread opens and closes the port over and over: no
// child starts with a descriptor of the device that its empty port table
// does not show (living on, such a child would keep every later opener out).
TEST_F(PortsTest, ForksDuringOpensAndClosesLeaveNoChildWithTheDevice) {
  const ChildResult r =
      RunChild({MIRDAFLUX_FORK_PROBE_PATH, "500"}, {ns_.Env(), device_.PortEnv(2)});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  const std::vector<std::string> w = Words(r.out);
  ASSERT_EQ(w.size(), 2u) << r.out;
  EXPECT_EQ(w[0], "0") << "children of 500 with the device, after " << w[1] << " opens";
}

// Started with 0, 1 and 2 closed: nothing of the library lands there, so
// what the program writes to its standard streams goes nowhere.
TEST_F(PortsTest, ProcessStartedWithoutStandardDescriptors) {
  AgentOptions options;
  options.stdio_closed = true;
  Agent& agent = Start(options);
  const std::string h = Open(agent);
  ASSERT_FALSE(h.empty());
  EXPECT_TRUE(Works(agent, h));
  Agent& joiner = Start(options);
  const std::string hj = Open(joiner);
  ASSERT_FALSE(hj.empty());
  for (Agent* a : {&agent, &joiner}) {
    for (const std::string& entry : Words(a->Call("fds"))) {
      const int fd = std::stoi(entry);
      EXPECT_GE(fd, 3) << entry;
      if (fd != 3 && fd != 4) {  // the agent's own channel
        EXPECT_EQ(entry.substr(entry.find(':')), ":1") << "close-on-exec";
      }
    }
  }
  const uint64_t received = device_.ReceivedBytes().size();
  EXPECT_EQ(agent.Call("say MARK"), "OK");
  EXPECT_EQ(joiner.Call("say MARK"), "OK");
  EXPECT_TRUE(Works(joiner, hj));
  const std::vector<uint8_t> bytes = device_.ReceivedBytes();
  EXPECT_EQ(std::search(bytes.begin(), bytes.end(), std::begin("MARK"), std::end("MARK") - 1),
            bytes.end());
  EXPECT_GT(bytes.size(), received);
  EXPECT_EQ(device_.Counters().malformed, 0u);
  const Shared shared = Shared::Read(ns_);
  ASSERT_TRUE(shared.present) << "the section's header is intact";
  EXPECT_EQ(shared.counts[1], 2);
}

// In a pid namespace of its own, where ids come back at will: the first
// owner of the port is killed, and its id goes to a process that has
// another terminal at the same descriptor. A joiner must copy from the live
// owner and write nothing to that terminal.
TEST_F(PortsTest, ReusedIdOfADeadOwnerIsNotCopiedFrom) {
  AgentOptions options;
  options.wrapper = {"unshare", "--pid", "--fork", "--mount-proc", "--kill-child"};
  Agent& init = Start(options);
  if (init.Call("pid") != "1") GTEST_SKIP() << "no pid namespace here (unshare failed)";
  ASSERT_EQ(Words(init.Call("spawn dead")).at(0), "OK");
  ASSERT_EQ(Words(init.Call("spawn live")).at(0), "OK");
  const std::vector<std::string> first = Words(init.Call("to dead open 2 9600 8 0 0 1000"));
  ASSERT_EQ(first.at(0), "0");
  ASSERT_EQ(Words(init.Call("to live open 2 9600 8 0 0 1000")).at(0), "0");
  const std::string dead_pid = init.Call("to dead pid");
  ASSERT_EQ(init.Call("kill dead"), "OK");

  if (init.Call("lastpid " + std::to_string(std::stoi(dead_pid) - 1)) != "OK") {
    GTEST_SKIP() << "the namespace's next pid cannot be set here";
  }
  ASSERT_EQ(Words(init.Call("spawn reuser")).at(0), "OK");
  ASSERT_EQ(init.Call("to reuser pid"), dead_pid) << "the id came back";
  ASSERT_EQ(init.Call("to reuser ptyat " + first[1]), "OK");

  // The joiner: the namespace's first process.
  const std::vector<std::string> joined = Words(init.Call("open 2 9600 8 0 0 1000"));
  ASSERT_EQ(joined.at(0), "0");
  EXPECT_EQ(init.Call("sr " + joined[1] + " 3031 3830 c0ffee 3"), "0 C0FFEE");
  EXPECT_EQ(init.Call("to reuser ptyread"), "-") << "nothing reached the other terminal";
  const Shared shared = Shared::Read(ns_);
  EXPECT_EQ(shared.counts[1], 2);
  ASSERT_EQ(shared.pairs[1].size(), 2u);
  EXPECT_NE(std::to_string(shared.pairs[1][0].second), dead_pid);
  EXPECT_NE(std::to_string(shared.pairs[1][1].second), dead_pid);
}

// With every slot pair taken, a joiner still works and counts while it
// lives, and its share ends with it.
TEST_F(PortsTest, JoinerWithoutAFreePairCountsWhileItLives) {
  Agent& owner = Start();
  const std::string h = Open(owner);
  ASSERT_FALSE(h.empty());
  ASSERT_TRUE(Shared::FillPairs(ns_, 2));
  const int32_t full = layout::kSlotsPerPort;
  EXPECT_EQ(Shared::Read(ns_).pairs[1].size(), layout::kSlotsPerPort);

  Agent& a = Start();
  const std::string ha = Open(a);
  ASSERT_FALSE(ha.empty());
  EXPECT_TRUE(Works(a, ha));
  EXPECT_EQ(Shared::Read(ns_).counts[1], full + 1);
  a.Kill();
  Agent& b = Start();
  const std::string hb = Open(b);
  ASSERT_FALSE(hb.empty());
  EXPECT_EQ(Shared::Read(ns_).counts[1], full + 1) << "a's share ended, b's began";
  EXPECT_EQ(b.Call("close " + hb), "0");
  EXPECT_EQ(Shared::Read(ns_).counts[1], full);
  EXPECT_TRUE(Works(owner, h));
}

TEST_F(PortsTest, DeviceOpensAnewOnceEveryProcessIsGone) {
  Agent& a = Start();
  ASSERT_FALSE(Open(a).empty());
  a.Kill();
  Agent& b = Start();
  const std::string hb = Open(b);
  ASSERT_FALSE(hb.empty());
  EXPECT_TRUE(Works(b, hb));
  const Shared shared = Shared::Read(ns_);
  EXPECT_EQ(shared.counts[1], 1);
  ASSERT_EQ(shared.pairs[1].size(), 1u);
  EXPECT_EQ(shared.pairs[1][0].second, static_cast<uint32_t>(b.Pid()));
}

// A process that unloads the library with the port still open no longer
// counts as its user, and lets go of the device too, so the next opener can
// open it anew while that process lives on.
TEST_F(PortsTest, LibraryUnloadedWithThePortOpenLetsGoOfTheDevice) {
  Child probe;
  ChildOptions options;
  options.env = {ns_.Env(), device_.PortEnv(2)};
  options.input = true;
  ASSERT_TRUE(probe.Start({MIRDAFLUX_UNLOAD_PROBE_PATH}, options)) << probe.error();
  std::string opened, unloaded;
  ASSERT_TRUE(probe.ReadLine(&opened));
  ASSERT_EQ(opened, "0");
  ASSERT_TRUE(probe.ReadLine(&unloaded));
  ASSERT_EQ(unloaded, "0");
  Agent& next = Start();
  const std::string h = Open(next);
  ASSERT_FALSE(h.empty());
  EXPECT_TRUE(Works(next, h));
  probe.CloseInput();
  EXPECT_EQ(probe.Finish().exit_status, 0);
}

// A program whose main returns while its threads are inside calls, on a
// port with a device and on one without, ends with its own exit status:
// the unload at exit never takes memory from under a call in progress. One
// run in a few crashed when it did, so it runs many times.
TEST_F(PortsTest, ProgramEndingDuringCallsExitsCleanly) {
  std::vector<std::string> env = {ns_.Env(), device_.PortEnv(2),
                                  "KESTRILON_PORT3=/nonexistent/" + ns_.name()};
  if (kThreadSanitizer) {
    // Its second at exit for each program that still has threads would
    // make this minutes.
    const char* options = getenv("TSAN_OPTIONS");
    env.push_back(std::string("TSAN_OPTIONS=") + (options != nullptr ? options : "") +
                  " atexit_sleep_ms=0");
  }
  for (int run = 0; run < 200; ++run) {
    const ChildResult r = RunChild({MIRDAFLUX_EXIT_PROBE_PATH, "4"}, env);
    ASSERT_EQ(r.exit_status, 0) << "run " << run << " (-1: killed by a signal)\n" << r.err;
  }
}

TEST_F(PortsTest, KilledLockHolderIsRecoveredAndNobodyHangs) {
  Agent& a = Start();
  Agent& b = Start();
  const std::string ha = Open(a), hb = Open(b, "9600 8 0 0 5000");
  ASSERT_FALSE(ha.empty());
  ASSERT_FALSE(hb.empty());
  ASSERT_EQ(a.Call("lock " + ha), "0");

  // B waits for the port: in a transaction (bounded by its 5 s timeout) and
  // in a close (unbounded).
  ASSERT_EQ(b.Call("bg 1 sr " + hb + " 3031 3830 abcd 2"), "OK");
  const auto killed = std::chrono::steady_clock::now();
  a.Kill();
  EXPECT_EQ(b.Call("fg 1"), "0 ABCD");
  EXPECT_LT(std::chrono::steady_clock::now() - killed, 2s);

  // Killed between SrvLock and SrvUnlock with B's close waiting: it ends.
  Agent& c = Start();
  const std::string hc = Open(c);
  ASSERT_FALSE(hc.empty());
  ASSERT_EQ(c.Call("lock " + hc), "0");
  ASSERT_EQ(b.Call("bg 2 close " + hb), "OK");
  c.Kill();
  EXPECT_EQ(b.Call("fg 2"), "0");
}

TEST_F(PortsTest, MissingRegionFailsOpenAndEveryOtherCall) {
  const std::string region = ns_.Path(layout::kSlotRegionName);
  ASSERT_EQ(mkdir(region.c_str(), 0700), 0);  // not a file: never trusted
  Agent& agent = Start();
  EXPECT_EQ(agent.Call("open 2 9600 8 0 0 500"), "-2 " + kNoHandle);
  const char* calls[] = {"close 5",
                         "sr 5 3031 3830 - 0",
                         "srst 5 30 3031 3830 - 0",
                         "lock 5",
                         "unlock 5",
                         "block 5",
                         "bunlock 5",
                         "send 5 01",
                         "recv 5 1",
                         "bstart 5 3031 3830 -",
                         "brecv 5 1",
                         "bstop 5"};
  for (const char* call : calls) EXPECT_EQ(Words(agent.Call(call)).at(0), "-3") << call;
  rmdir(region.c_str());
}

// /dev/shm as a small tmpfs of its own, in a mount namespace: an object
// that finds no room for all of its pages fails the open with -2, at once
// and every time, and the process lives on; no page of either object is
// left to fault later. With room for both, the port works, also for a
// second process that queues for its lock.
TEST_F(PortsTest, SmallSharedMemoryFailsTheOpenAndKillsNoOne) {
  // The agent's path follows as $0.
  const auto wrapper = [](const std::vector<std::string>& unshare, size_t bytes) {
    std::vector<std::string> w = unshare;
    w.insert(w.end(), {"sh", "-c",
                       "mount -t tmpfs -o size=" + std::to_string(bytes) +
                           " tmpfs /dev/shm && exec \"$0\""});
    return w;
  };
  // As root a mount namespace will do; otherwise a user namespace with it.
  std::vector<std::string> unshare;
  std::string refused;
  for (const std::vector<std::string>& way :
       {std::vector<std::string>{"unshare", "--mount"},
        std::vector<std::string>{"unshare", "--map-root-user", "--mount"}}) {
    std::vector<std::string> argv = wrapper(way, 16384);
    argv.push_back("true");
    const ChildResult r = RunChild(argv, {});
    if (r.exit_status == 0) {
      unshare = way;
      break;
    }
    refused +=
        " [" + (r.err.empty() ? "exit status " + std::to_string(r.exit_status) : r.err) + "]";
  }
  if (unshare.empty()) GTEST_SKIP() << "no tmpfs of its own on /dev/shm here: " << refused;

  const size_t both = platform::kSectionSize + layout::kSlotRegionSize;
  struct Case {
    const char* name;
    size_t bytes;
  };
  const Case too_small[] = {{"16 KiB", 16384},
                            {"room for the region alone", layout::kSlotRegionSize},
                            {"room for the section alone", platform::kSectionSize},
                            {"a page short of both", both - 4096}};
  for (const Case& c : too_small) {
    SCOPED_TRACE(c.name);
    AgentOptions options;
    options.wrapper = wrapper(unshare, c.bytes);
    Agent& agent = Start(options);
    EXPECT_EQ(agent.Call("open 2 9600 8 0 0 500"), "-2 " + kNoHandle);
    EXPECT_EQ(agent.Call("open 2 9600 8 0 0 500"), "-2 " + kNoHandle);
    EXPECT_EQ(agent.Call("lock 5"), "-3");
    EXPECT_NE(agent.Call("pid"), "<eof>");
  }

  AgentOptions options;
  options.wrapper = wrapper(unshare, both);
  Agent& a = Start(options);
  const std::string h = Open(a);
  ASSERT_FALSE(h.empty());
  EXPECT_TRUE(Works(a, h));
  ASSERT_EQ(Words(a.Call("spawn b")).at(0), "OK");
  const std::vector<std::string> b = Words(a.Call("to b open 2 9600 8 0 0 300"));
  ASSERT_EQ(b.at(0), "0");
  ASSERT_EQ(a.Call("lock " + h), "0");
  EXPECT_EQ(a.Call("to b sr " + b[1] + " 3031 3830 c0ffee 3"), "-5 EEEEEE");
  ASSERT_EQ(a.Call("unlock " + h), "0");
  EXPECT_EQ(a.Call("to b sr " + b[1] + " 3031 3830 c0ffee 3"), "0 C0FFEE");
}

TEST_F(PortsTest, RefusedSettingsLeaveNothingBehind) {
  // First process: the device does not open.
  AgentOptions no_open;
  no_open.fake_kestrilon = true;
  no_open.fake_script = "open=fail";
  Agent& refused = Start(no_open);
  EXPECT_EQ(refused.Call("open 2 9600 8 0 0 500"), "-2 " + kNoHandle);
  EXPECT_EQ(Shared::Read(ns_).counts[1], 0);

  Agent& owner = Start();
  const std::string h = Open(owner);
  ASSERT_FALSE(h.empty());

  // Joining processes whose settings or timeout are refused do not register.
  for (const char* script : {"setstate=fail", "settimeouts=fail"}) {
    AgentOptions options;
    options.fake_kestrilon = true;
    options.fake_script = script;
    Agent& joiner = Start(options);
    EXPECT_EQ(joiner.Call("open 2 9600 8 0 0 500"), "-1 " + kNoHandle) << script;
    const Shared shared = Shared::Read(ns_);
    EXPECT_EQ(shared.counts[1], 1) << script;
    EXPECT_EQ(shared.pairs[1].size(), 1u) << script;
  }

  // Already open here: a refused re-open keeps the port as it was.
  AgentOptions later;
  later.fake_kestrilon = true;
  later.fake_script = "settimeouts=nth:2";
  Agent& again = Start(later);
  const std::string hg = Open(again);
  ASSERT_FALSE(hg.empty());
  EXPECT_EQ(again.Call("open 2 9600 8 0 0 500"), "-1 " + kNoHandle);
  EXPECT_TRUE(Works(again, hg));
  EXPECT_EQ(again.Call("close " + hg), "0");
  EXPECT_EQ(again.Call("close " + hg), "-3");
}

TEST_F(PortsTest, ThreadsOpeningAndClosingTogether) {
  Agent& agent = Start();
  for (int round = 0; round < 20; ++round) {
    ASSERT_EQ(agent.Call("bg 1 open 2 9600 8 0 0 1000"), "OK");
    ASSERT_EQ(agent.Call("bg 2 open 2 9600 8 0 0 1000"), "OK");
    const std::vector<std::string> one = Words(agent.Call("fg 1")), two = Words(agent.Call("fg 2"));
    ASSERT_EQ(one.at(0), "0");
    ASSERT_EQ(one, two);
    ASSERT_EQ(agent.Call("bg 1 close " + one[1]), "OK");
    ASSERT_EQ(agent.Call("bg 2 close " + one[1]), "OK");
    EXPECT_EQ(agent.Call("fg 1"), "0");
    EXPECT_EQ(agent.Call("fg 2"), "0");
    EXPECT_EQ(agent.Call("close " + one[1]), "-3");
  }
  const Shared shared = Shared::Read(ns_);
  EXPECT_EQ(shared.counts[1], 0);
  EXPECT_TRUE(shared.pairs[1].empty());
}

}  // namespace
}  // namespace mirdaflux::test
