// Opening, sharing and locking ports through Mirdaflux.dll on Windows, with
// agent processes as the other applications and COM ports served by
// com_responder.py.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "win32_support.h"

namespace mirdaflux::test {
namespace {

constexpr SrvHandle kUntouched = 0xC0FFEE;
// Long enough for any answer of the responder; a wait that succeeds ends
// as soon as the bytes are there.
constexpr uint32_t kTimeoutMs = 5000;

std::string Command(const char* verb, SrvHandle h, const std::string& rest = "") {
  std::ostringstream command;
  command << verb << ' ' << h;
  if (!rest.empty()) command << ' ' << rest;
  return command.str();
}

// Every test starts in a process that alone has the DLL loaded, so the
// counts and the region begin empty; the DLL is unloaded again at the end.
class PortsWin32Test : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dll_.Load()) << "Mirdaflux.dll did not load";
    counts_ = dll_.ProcessCounts();
    ASSERT_NE(counts_, nullptr) << "no .shared section";
    for (int port = 1; port <= layout::kPortCount; ++port) {
      ASSERT_EQ(counts_[port - 1], 0) << "another process has port " << port << " open";
    }
  }

  int32_t Open(int port, SrvHandle* h, uint32_t timeout_ms = kTimeoutMs) {
    return dll_.open(port, 9600, 8, 0, 0, timeout_ms, h);
  }

  Dll dll_;
  const volatile int32_t* counts_ = nullptr;
};

struct OpenArguments {
  int32_t port, baud, data_bits, parity, stop_bits;
};

TEST_F(PortsWin32Test, ArgumentsOutOfRangeAreRefusedWithoutCreatingALock) {
  const OpenArguments refused[] = {
      {0, 9600, 8, 0, 0}, {11, 9600, 8, 0, 0}, {1, 1200, 8, 0, 0},
      {1, 9600, 6, 0, 0}, {1, 9600, 8, 3, 0},  {1, 9600, 8, -1, 0},
      {1, 9600, 8, 0, 1}, {2, 0, 8, 0, 0},     {3, 115200, 9, 2, 2},
  };
  for (const OpenArguments& a : refused) {
    SCOPED_TRACE(testing::Message()
                 << "port " << a.port << " baud " << a.baud << " bits " << a.data_bits << " parity "
                 << a.parity << " stop " << a.stop_bits);
    SrvHandle h = kUntouched;
    EXPECT_EQ(dll_.open(a.port, a.baud, a.data_bits, a.parity, a.stop_bits, 1000, &h),
              SRV_E_ARGUMENT);
    EXPECT_EQ(h, kUntouched);
  }
  for (int port = 1; port <= layout::kPortCount; ++port) EXPECT_FALSE(PortLockExists(port)) << port;
}

TEST_F(PortsWin32Test, OpensInOneProcessShareOneHandleAndOneCount) {
  SrvHandle first = 0, second = 0;
  ASSERT_EQ(Open(1, &first), SRV_OK) << "is COM1 served by com_responder.py?";
  ASSERT_EQ(Open(1, &second), SRV_OK);
  EXPECT_EQ(second, first);
  EXPECT_EQ(counts_[0], 1);
  EXPECT_TRUE(PortLockExists(1));
  {
    RegionView region;
    ASSERT_TRUE(region.ok());
    EXPECT_EQ(region.handle(1, 0), first);
    EXPECT_EQ(region.owner(1, 0), GetCurrentProcessId());
    EXPECT_EQ(region.handle(1, 1), 0u);
  }

  EXPECT_EQ(dll_.close(first), SRV_OK);
  EXPECT_EQ(counts_[0], 1);
  EXPECT_EQ(dll_.close(first), SRV_OK);
  EXPECT_EQ(counts_[0], 0);
  EXPECT_FALSE(PortLockExists(1));
  RegionView region;
  EXPECT_EQ(region.handle(1, 0), 0u);
  EXPECT_EQ(region.owner(1, 0), 0u);
  EXPECT_EQ(dll_.close(first), SRV_E_HANDLE);
  EXPECT_EQ(dll_.close(0), SRV_E_HANDLE);
}

TEST_F(PortsWin32Test, FurtherProcessesJoinWithACopyOfARegisteredHandle) {
  Agent a, b, c;
  ASSERT_TRUE(a.ready() && b.ready() && c.ready());
  SrvHandle ha = 0, hb = 0, hc = 0;
  ASSERT_EQ(a.Open(1, 9600, kTimeoutMs, &ha), SRV_OK) << "is COM1 served by com_responder.py?";
  ASSERT_EQ(b.Open(1, 19200, kTimeoutMs, &hb), SRV_OK);
  EXPECT_EQ(counts_[0], 2);
  {
    // B saw A's count through the shared section and joined: a first opener
    // would have cleared A's pair.
    RegionView region;
    EXPECT_EQ(region.handle(1, 0), ha);
    EXPECT_EQ(region.owner(1, 0), a.pid());
    EXPECT_EQ(region.handle(1, 1), hb);
    EXPECT_EQ(region.owner(1, 1), b.pid());
  }
  EXPECT_EQ(b.Call(Command("echo", hb, "joined")), "0 joined");

  EXPECT_EQ(a.Result(Command("close", ha)), SRV_OK);
  EXPECT_EQ(counts_[0], 1);
  EXPECT_EQ(b.Call(Command("echo", hb, "still")), "0 still");

  // C can only copy B's handle now; it takes the lowest free pair.
  ASSERT_EQ(c.Open(1, 9600, kTimeoutMs, &hc), SRV_OK);
  EXPECT_EQ(counts_[0], 2);
  RegionView region;
  EXPECT_EQ(region.handle(1, 0), hc);
  EXPECT_EQ(region.owner(1, 0), c.pid());
  EXPECT_EQ(region.handle(1, 1), hb);
  EXPECT_EQ(c.Call(Command("echo", hc, "third")), "0 third");
}

TEST_F(PortsWin32Test, KilledOnlyOwnerLeavesThePortToTheNextOpener) {
  Agent a, b;
  ASSERT_TRUE(a.ready() && b.ready());
  SrvHandle ha = 0, hb = kUntouched;
  ASSERT_EQ(a.Open(2, 9600, kTimeoutMs, &ha), SRV_OK) << "is COM2 served by com_responder.py?";
  a.Kill();
  // A's share and pair end with it: B opens the port anew.
  EXPECT_EQ(counts_[1], 1);
  ASSERT_EQ(b.Open(2, 9600, kTimeoutMs, &hb), SRV_OK);
  EXPECT_EQ(counts_[1], 1);
  RegionView region;
  EXPECT_EQ(region.owner(2, 0), b.pid());
  EXPECT_EQ(region.owner(2, 1), 0u);
  EXPECT_EQ(b.Call(Command("echo", hb, "anew")), "0 anew");
}

TEST_F(PortsWin32Test, APairWhoseOwnerIdNowNamesAnotherProcessIsSkipped) {
  Agent a, b;
  ASSERT_TRUE(a.ready() && b.ready());
  SrvHandle ha = 0, hb = 0;
  ASSERT_EQ(a.Open(3, 9600, kTimeoutMs, &ha), SRV_OK) << "is COM3 served by com_responder.py?";
  // As if an owner had ended and its id had gone to this process: the
  // first pair names this process, with the ended owner's mark, and a
  // handle here that is no serial device. A's pair moves to the second.
  HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(event, nullptr);
  volatile uint32_t* first_mark = dll_.SlotMark(3, 0);
  ASSERT_NE(first_mark, nullptr);
  const uint32_t mark_of_a = *first_mark;
  {
    RegionView region(true);
    ASSERT_TRUE(region.ok());
    region.SetPair(3, 0, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(event)),
                   GetCurrentProcessId());
    *first_mark = mark_of_a + 1;
    region.SetPair(3, 1, ha, a.pid());
    *dll_.SlotMark(3, 1) = mark_of_a;
  }
  EXPECT_EQ(b.Open(3, 9600, kTimeoutMs, &hb), SRV_OK);
  EXPECT_EQ(b.Call(Command("echo", hb, "skipped")), "0 skipped");
  EXPECT_EQ(counts_[2], 2) << "the forged pair was dropped";
  CloseHandle(event);
}

TEST_F(PortsWin32Test, LockExcludesAcrossProcessesAndAnyProcessMayRelease) {
  Agent a, b;
  ASSERT_TRUE(a.ready() && b.ready());
  SrvHandle ha = 0, hb = 0;
  ASSERT_EQ(a.Open(1, 9600, 200, &ha), SRV_OK) << "is COM1 served by com_responder.py?";
  ASSERT_EQ(b.Open(1, 9600, 200, &hb), SRV_OK);

  EXPECT_EQ(a.Result(Command("lock", ha)), SRV_OK);
  EXPECT_EQ(b.Result(Command("lock", hb)), SRV_E_LINE);
  EXPECT_EQ(a.Result(Command("lock", ha)), SRV_E_LINE) << "the lock is not re-entrant";
  EXPECT_EQ(b.Result(Command("unlock", hb)), SRV_OK);
  EXPECT_EQ(b.Result(Command("lock", hb)), SRV_OK);
  EXPECT_EQ(a.Result(Command("unlock", ha)), SRV_OK);
  // A release of the free lock does not let two holders in.
  EXPECT_EQ(a.Result(Command("unlock", ha)), SRV_OK);
  EXPECT_EQ(a.Result(Command("lock", ha)), SRV_OK);
  EXPECT_EQ(b.Result(Command("lock", hb)), SRV_E_LINE);
}

// How a holder is made to end: TerminateProcess from another process, or
// SIGKILL of its Linux process, which Wine learns of only from the kernel.
enum class Death { kTerminateProcess, kSigkill };

struct DeathCase {
  const char* name;
  Death death;
};

constexpr DeathCase kDeaths[] = {{"TerminateProcess", Death::kTerminateProcess},
                                 {"SIGKILL", Death::kSigkill}};

// Ends `agent` as `death` says and returns once its process has ended.
bool End(Agent& agent, Death death) {
  if (death == Death::kSigkill) return agent.KillLinuxProcess();
  agent.Kill();
  return true;
}

// A lock whose holder ended passes on within this long of the end: the
// holder check runs every 100 ms; the rest is room for a slow machine.
constexpr DWORD kRecoveryBoundMs = 1000;

int32_t ResultOf(const std::string& reply) {
  std::istringstream in(reply);
  int32_t result = -100;
  in >> result;
  return result;
}

// The first line either agent sends within `bound_ms`; `*first` is the one
// that sent it (null when neither did).
std::string FirstReply(Agent& a, Agent& b, DWORD bound_ms, Agent** first) {
  const ULONGLONG start = GetTickCount64();
  *first = nullptr;
  while (GetTickCount64() - start < bound_ms) {
    for (Agent* agent : {&a, &b}) {
      const std::string line = agent->Reply(5);
      if (!line.empty()) {
        *first = agent;
        return line;
      }
    }
  }
  return "";
}

TEST_F(PortsWin32Test, AKilledHoldersLockPassesToOneWaiterAndToACallerThatComesLater) {
  for (const DeathCase& d : kDeaths) {
    SCOPED_TRACE(d.name);
    if (d.death == Death::kSigkill && !UnderWine()) continue;
    Agent a, b, c;
    ASSERT_TRUE(a.ready() && b.ready() && c.ready());
    SrvHandle ha = 0, hb = 0, hc = 0;
    ASSERT_EQ(a.Open(1, 9600, kTimeoutMs, &ha), SRV_OK) << "is COM1 served by com_responder.py?";
    ASSERT_EQ(b.Open(1, 9600, kTimeoutMs, &hb), SRV_OK);
    ASSERT_EQ(c.Open(1, 9600, kTimeoutMs, &hc), SRV_OK);
    ASSERT_EQ(a.Result(Command("lock", ha)), SRV_OK);

    ASSERT_TRUE(b.Send(Command("lock", hb)) && c.Send(Command("lock", hc)));
    Agent* first = nullptr;
    EXPECT_EQ(FirstReply(b, c, 300, &first), "") << "taken from a holder that runs";
    ASSERT_TRUE(End(a, d.death));
    const ULONGLONG ended = GetTickCount64();
    const std::string taken = FirstReply(b, c, kTimeoutMs, &first);
    const ULONGLONG waited = GetTickCount64() - ended;
    ASSERT_NE(first, nullptr) << "no waiter took the lock over";
    EXPECT_EQ(ResultOf(taken), SRV_OK) << taken;
    EXPECT_LT(waited, kRecoveryBoundMs);
    // SrvLock's part of that is the 100 ms pause that clears the line.
    printf("[ measured ] %s: a waiter's SrvLock returned %llu ms after its holder ended\n", d.name,
           static_cast<unsigned long long>(waited));
    Agent& second = first == &b ? c : b;
    const SrvHandle h_first = first == &b ? hb : hc;
    // Of two waiters that both find the holder ended, one takes the lock.
    EXPECT_EQ(second.Reply(300), "") << "both waiters took the lock over";
    EXPECT_EQ(first->Result(Command("unlock", h_first)), SRV_OK);
    EXPECT_EQ(ResultOf(second.Reply(kRecoveryBoundMs)), SRV_OK);

    // The second holder ends too; a process started after that end opens the
    // port, which waits for the lock without a limit, and locks it.
    ASSERT_TRUE(End(second, d.death));
    Agent late;
    ASSERT_TRUE(late.ready());
    SrvHandle h_late = 0;
    uint32_t open_took = 0;
    EXPECT_EQ(late.Open(1, 9600, kTimeoutMs, &h_late, &open_took), SRV_OK);
    EXPECT_LT(open_took, kRecoveryBoundMs);
    printf("[ measured ] %s: a process started after the holder ended opened in %u ms\n", d.name,
           open_took);
    EXPECT_EQ(late.Result(Command("lock", h_late)), SRV_OK);
    EXPECT_EQ(late.Call(Command("echo", h_late, "after")), "0 after");
  }
}

TEST_F(PortsWin32Test, AWaiterWhoseTimeoutEndsBeforeTheHolderDoesFailsOnTime) {
  constexpr uint32_t kShortMs = 300;
  Agent a, b;
  ASSERT_TRUE(a.ready() && b.ready());
  SrvHandle ha = 0, hb = 0;
  ASSERT_EQ(a.Open(1, 9600, kTimeoutMs, &ha), SRV_OK) << "is COM1 served by com_responder.py?";
  ASSERT_EQ(b.Open(1, 9600, kShortMs, &hb), SRV_OK);
  ASSERT_EQ(a.Result(Command("lock", ha)), SRV_OK);
  std::istringstream reply(b.Call(Command("lock", hb)));
  int32_t result = -100;
  uint32_t took = 0;
  reply >> result >> took;
  EXPECT_EQ(result, SRV_E_LINE);
  // The clock ticks in steps of up to 16 ms on Windows.
  EXPECT_GE(took + 16, kShortMs);
  EXPECT_LT(took, kShortMs + 200) << "the holder checks made the wait late";
  a.Kill();
  EXPECT_EQ(b.Result(Command("lock", hb)), SRV_OK) << "the lock stayed with the ended holder";
}

// A thread of this process takes the lock's semaphore together with its
// guard, as a taker does, and ends before it says who holds the lock: the
// guard is left abandoned and the lock taken with no holder named.
DWORD WINAPI TakeAndEnd(void* objects) {
  return WaitForMultipleObjects(2, static_cast<HANDLE*>(objects), TRUE, kTimeoutMs);
}

TEST_F(PortsWin32Test, ATakerThatEndsBeforeItNamesItselfLeavesTheLockToTheNextWaiter) {
  Agent b;
  ASSERT_TRUE(b.ready());
  SrvHandle hb = 0;
  // Its timeout is the bound within which it must have the lock.
  ASSERT_EQ(b.Open(1, 9600, kRecoveryBoundMs, &hb), SRV_OK)
      << "is COM1 served by com_responder.py?";
  char lock_name[40], guard_name[40];
  ASSERT_TRUE(layout::PortObjectName(layout::kPortLockName, 1, lock_name, sizeof lock_name));
  ASSERT_TRUE(layout::PortObjectName(layout::kPortGuardName, 1, guard_name, sizeof guard_name));
  HANDLE objects[2] = {OpenSemaphoreA(SYNCHRONIZE, FALSE, lock_name),
                       OpenMutexA(SYNCHRONIZE, FALSE, guard_name)};
  ASSERT_TRUE(objects[0] != nullptr && objects[1] != nullptr);
  HANDLE thread = CreateThread(nullptr, 0, TakeAndEnd, objects, 0, nullptr);
  ASSERT_NE(thread, nullptr);
  ASSERT_EQ(WaitForSingleObject(thread, kTimeoutMs), WAIT_OBJECT_0);
  DWORD took_both = 1;
  GetExitCodeThread(thread, &took_both);
  CloseHandle(thread);
  ASSERT_EQ(took_both, WAIT_OBJECT_0);

  std::istringstream reply(b.Call(Command("lock", hb)));
  int32_t result = -100;
  uint32_t took = 0;
  reply >> result >> took;
  EXPECT_EQ(result, SRV_OK);
  if (result == SRV_OK)
    printf("[ measured ] a waiter had the lock %u ms after its taker ended\n", took);
  EXPECT_EQ(ResultOf(b.Call(Command("lock", hb))), SRV_E_LINE) << "held once";
  EXPECT_EQ(b.Result(Command("unlock", hb)), SRV_OK);
  EXPECT_EQ(b.Result(Command("lock", hb)), SRV_OK);
  for (HANDLE object : objects) CloseHandle(object);
}

// Agents take and give back the lock as fast as they can, while the test
// kills one at a random moment again and again, mostly inside the lock's
// own steps, and starts another in its place. No agent ever gets the lock
// while another that still runs is inside, no wait fails, and the lock is
// free for a process that comes afterwards.
TEST_F(PortsWin32Test, AgentsKilledAtAnyPointNeitherShareNorWedgeTheLock) {
  constexpr int kChurners = 4;
  constexpr DWORD kRunMs = 2500;
  HANDLE mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                      sizeof(ChurnRecord), kChurnRecordName);
  ASSERT_NE(mapping, nullptr);
  auto* record =
      static_cast<ChurnRecord*>(MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, sizeof(ChurnRecord)));
  ASSERT_NE(record, nullptr);
  const uint32_t seed = GetTickCount();
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  srand(seed);

  const ULONGLONG end = GetTickCount64() + kRunMs;
  std::vector<std::unique_ptr<Agent>> churners;
  auto start_one = [&] {
    auto agent = std::make_unique<Agent>();
    SrvHandle h = 0;
    if (!agent->ready() || agent->Open(2, 9600, kTimeoutMs, &h) != SRV_OK) return false;
    const ULONGLONG now = GetTickCount64();
    if (!agent->Send(Command("churn", h, std::to_string(now < end ? end - now : 0)))) return false;
    churners.push_back(std::move(agent));
    return true;
  };
  for (int i = 0; i < kChurners; ++i) ASSERT_TRUE(start_one()) << "is COM2 served?";
  int kills = 0;
  while (GetTickCount64() + 200 < end) {
    Sleep(20 + rand() % 130);
    const size_t victim = rand() % churners.size();
    const Death death =
        (kills % 2 == 1 && UnderWine()) ? Death::kSigkill : Death::kTerminateProcess;
    ASSERT_TRUE(End(*churners[victim], death));
    ++kills;
    churners.erase(churners.begin() + victim);
    ASSERT_TRUE(start_one());
  }
  uint64_t turns = 0;
  for (auto& agent : churners) {
    std::istringstream reply(agent->Reply(kRunMs + kTimeoutMs));
    uint64_t agent_turns = 0, failed = 1;
    reply >> agent_turns >> failed;
    EXPECT_EQ(failed, 0u) << "a wait for the lock failed";
    turns += agent_turns;
  }
  EXPECT_EQ(record->overlaps, 0) << "the lock was taken from a holder that runs";
  printf("[ measured ] %d kills, %llu turns of the survivors\n", kills,
         static_cast<unsigned long long>(turns));

  Agent after;
  ASSERT_TRUE(after.ready());
  SrvHandle h = 0;
  ASSERT_EQ(after.Open(2, 9600, kTimeoutMs, &h), SRV_OK);
  EXPECT_EQ(after.Result(Command("lock", h)), SRV_OK);
  UnmapViewOfFile(record);
  CloseHandle(mapping);
}

// A device that answers late: the dead holder's answer is still on its way
// when the next caller takes the lock, and is the same length as that
// caller's reply, so only the wait for it keeps the caller from taking it
// for its own.
enum class Leaving {
  kSigkillMidTransaction,
  kTerminateAfterRequest,
  kUnloadAfterRequest,
  kReleasedByAnotherAfterKill
};

struct LeavingCase {
  const char* name;
  Leaving leaving;
};

TEST_F(PortsWin32Test, AfterAHolderLeavesMidRequestTheNextCallerGetsItsOwnReply) {
  if (dll_.send_receive == nullptr || dll_.burst_start == nullptr) GTEST_SKIP();
  constexpr LeavingCase kCases[] = {
      {"SIGKILL in SrvSendReceive", Leaving::kSigkillMidTransaction},
      {"TerminateProcess after SrvLock and a request", Leaving::kTerminateAfterRequest},
      {"FreeLibrary after SrvLock and a request", Leaving::kUnloadAfterRequest},
      {"killed after a request, then SrvUnlock by another", Leaving::kReleasedByAnotherAfterKill},
  };
  // The holder's answer comes 500 ms after its request, within its timeout.
  constexpr uint32_t kHolderTimeoutMs = 1000;
  for (const LeavingCase& leaving : kCases) {
    SCOPED_TRACE(leaving.name);
    if (leaving.leaving == Leaving::kSigkillMidTransaction && !UnderWine()) continue;
    Agent a, b, c;
    ASSERT_TRUE(a.ready() && b.ready() && c.ready());
    SrvHandle ha = 0, hb = 0, hc = 0;
    ASSERT_EQ(a.Open(1, 9600, kHolderTimeoutMs, &ha), SRV_OK)
        << "is COM1 served by com_responder.py?";
    ASSERT_EQ(b.Open(1, 9600, kTimeoutMs, &hb), SRV_OK);
    ASSERT_EQ(c.Open(1, 9600, kTimeoutMs, &hc), SRV_OK);
    if (leaving.leaving == Leaving::kSigkillMidTransaction) {
      // The device kills the caller whose Linux process id the request
      // carries as it takes the request.
      char pid[16];
      snprintf(pid, sizeof pid, "%08u", a.linux_pid());
      ASSERT_TRUE(a.Send(Command("transact", ha, std::string("K5 A0 ") + pid)));
      ASSERT_TRUE(a.WaitForEnd(kTimeoutMs));
    } else {
      ASSERT_EQ(a.Result(Command("lock", ha)), SRV_OK);
      ASSERT_EQ(a.Result(Command("burst-start", ha, "L5 A0 holder-A")), SRV_OK);
      if (leaving.leaving == Leaving::kUnloadAfterRequest) {
        ASSERT_EQ(a.Result("unload"), 0);
      } else {
        a.Kill();
      }
      if (leaving.leaving == Leaving::kReleasedByAnotherAfterKill) {
        EXPECT_EQ(c.Result(Command("unlock", hc)), SRV_OK);
      }
    }
    EXPECT_EQ(b.Call(Command("transact", hb, "05 A0 caller-B")), "0 caller-B");
    EXPECT_EQ(c.Call(Command("transact", hc, "05 A0 caller-C")), "0 caller-C");
    if (leaving.leaving == Leaving::kUnloadAfterRequest) {
      EXPECT_NE(a.Call("linux-pid"), "") << "the process that unloaded the DLL goes on";
    }
  }
}

TEST_F(PortsWin32Test, StateStartsOverOnceNoProcessHasTheLibrary) {
  {
    Agent a;
    ASSERT_TRUE(a.ready());
    SrvHandle ha = 0;
    ASSERT_EQ(a.Open(4, 9600, kTimeoutMs, &ha), SRV_OK) << "is COM4 served by com_responder.py?";
    a.Kill();
  }
  EXPECT_EQ(counts_[3], 1);
  dll_.Unload();
  ASSERT_TRUE(dll_.Load());
  counts_ = dll_.ProcessCounts();
  EXPECT_EQ(counts_[3], 0);
  {
    RegionView region;
    ASSERT_TRUE(region.ok());
    EXPECT_EQ(region.handle(4, 0), 0u);
    EXPECT_EQ(region.owner(4, 0), 0u);
  }
  SrvHandle h = 0;
  ASSERT_EQ(Open(4, &h), SRV_OK);
  EXPECT_EQ(counts_[3], 1);
  EXPECT_EQ(dll_.close(h), SRV_OK);
}

TEST_F(PortsWin32Test, WithoutTheRegionOpenFailsAndNoHandleIsFound) {
  dll_.Unload();
  // An object of another type holds the region's name before the DLL loads.
  HANDLE squatter = CreateSemaphoreA(nullptr, 0, 1, layout::kSlotRegionName);
  ASSERT_NE(squatter, nullptr);
  ASSERT_TRUE(dll_.Load()) << "the load succeeds without the region";
  SrvHandle h = kUntouched;
  EXPECT_EQ(dll_.open(1, 9600, 8, 0, 0, 1000, &h), SRV_E_OPEN);
  EXPECT_EQ(h, kUntouched);
  EXPECT_EQ(dll_.open(0, 9600, 8, 0, 0, 1000, &h), SRV_E_OPEN) << "before the arguments";
  EXPECT_FALSE(PortLockExists(1));
  for (SrvHandle any : {SrvHandle{0}, SrvHandle{4}, kUntouched}) {
    EXPECT_EQ(dll_.close(any), SRV_E_HANDLE);
    EXPECT_EQ(dll_.lock(any), SRV_E_HANDLE);
    EXPECT_EQ(dll_.unlock(any), SRV_E_HANDLE);
  }
  dll_.Unload();
  CloseHandle(squatter);
}

struct Exchange {
  const char* prefix;  // the device answers with the prefix's first byte as status
  int32_t result;
};

TEST_F(PortsWin32Test, TransactionsRoundTripInTheOpenerAndInAJoiner) {
  if (dll_.send_receive == nullptr || dll_.send_receive_st_no == nullptr) {
    GTEST_SKIP() << "Mirdaflux.dll does not export SrvSendReceive and SrvSendReceiveStNo yet";
  }
  SrvHandle h = 0;
  ASSERT_EQ(Open(1, &h), SRV_OK) << "is COM1 served by com_responder.py?";
  const auto* header = reinterpret_cast<const uint8_t*>("05");
  const auto* data = reinterpret_cast<const uint8_t*>("1234");
  for (const Exchange& e :
       {Exchange{"A0", SRV_OK}, Exchange{"a0", SRV_OK_LOWER}, Exchange{"C0", SRV_E_STATUS_C}}) {
    SCOPED_TRACE(e.prefix);
    uint8_t reply[4] = {'-', '-', '-', '-'};
    EXPECT_EQ(
        dll_.send_receive(h, header, reinterpret_cast<const uint8_t*>(e.prefix), data, 4, reply, 4),
        e.result);
    const std::string expected = e.result >= 0 ? "1234" : "----";
    EXPECT_EQ(std::string(reinterpret_cast<char*>(reply), 4), expected);
  }

  const uint8_t station = '7';
  uint8_t reply_station = 0;
  uint8_t reply[2] = {};
  EXPECT_EQ(
      dll_.send_receive_st_no(h, &station, header, reinterpret_cast<const uint8_t*>("A0"),
                              reinterpret_cast<const uint8_t*>("xy"), 2, &reply_station, reply, 2),
      SRV_OK);
  EXPECT_EQ(reply_station, '7');
  EXPECT_EQ(std::string(reinterpret_cast<char*>(reply), 2), "xy");

  Agent b;
  ASSERT_TRUE(b.ready());
  SrvHandle hb = 0;
  ASSERT_EQ(b.Open(1, 9600, kTimeoutMs, &hb), SRV_OK);
  EXPECT_EQ(b.Call(Command("transact", hb, "05 A0 joined")), "0 joined");
  EXPECT_EQ(dll_.close(h), SRV_OK);
}

TEST_F(PortsWin32Test, InputWaitingBeforeARequestIsNeverTakenForItsReply) {
  if (dll_.send_receive == nullptr || dll_.send == nullptr) GTEST_SKIP();
  SrvHandle h = 0;
  ASSERT_EQ(Open(1, &h), SRV_OK) << "is COM1 served by com_responder.py?";
  // The responder echoes bytes outside a request: a well-formed reply with
  // other data comes back and waits on the line, as a late answer would.
  const uint8_t stray[] = {0x02, 'A', 'Z', 'Z', 0x03, '0', '0'};
  uint8_t sum = 0;
  for (size_t i = 1; i < 5; ++i) sum = static_cast<uint8_t>(sum + stray[i]);
  uint8_t frame[sizeof stray];
  memcpy(frame, stray, sizeof stray);
  snprintf(reinterpret_cast<char*>(frame + 5), 3, "%02X", sum);
  for (int round = 0; round < 3; ++round) {
    ASSERT_EQ(dll_.send(h, frame, sizeof frame), SRV_OK);
    Sleep(200);  // the echo arrives and waits
    uint8_t reply[2] = {'-', '-'};
    EXPECT_EQ(dll_.send_receive(h, reinterpret_cast<const uint8_t*>("05"),
                                reinterpret_cast<const uint8_t*>("A0"),
                                reinterpret_cast<const uint8_t*>("12"), 2, reply, 2),
              SRV_OK);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(reply), 2), "12");
  }
  EXPECT_EQ(dll_.close(h), SRV_OK);
}

// MIRDAFLUX_TRACE, read at the open, appends each attempt and result to a
// file, as on Linux.
TEST_F(PortsWin32Test, TraceGoesToTheFileThatTheVariableNames) {
  if (dll_.send_receive == nullptr) GTEST_SKIP();
  char directory[MAX_PATH];
  ASSERT_GT(GetTempPathA(sizeof directory, directory), 0u);
  const std::string path =
      std::string(directory) + "mirdaflux-trace-" + std::to_string(GetCurrentProcessId()) + ".log";
  DeleteFileA(path.c_str());
  ASSERT_TRUE(SetEnvironmentVariableA("MIRDAFLUX_TRACE", path.c_str()));
  SrvHandle h = 0;
  const int32_t opened = Open(1, &h);
  SetEnvironmentVariableA("MIRDAFLUX_TRACE", nullptr);
  ASSERT_EQ(opened, SRV_OK) << "is COM1 served by com_responder.py?";
  const auto* header = reinterpret_cast<const uint8_t*>("05");
  uint8_t reply[2] = {};
  EXPECT_EQ(dll_.send_receive(h, header, reinterpret_cast<const uint8_t*>("A0"),
                              reinterpret_cast<const uint8_t*>("12"), 2, reply, 2),
            SRV_OK);
  EXPECT_EQ(
      dll_.send_receive(h, header, reinterpret_cast<const uint8_t*>("C0"), nullptr, 0, reply, 0),
      SRV_E_STATUS_C);
  EXPECT_EQ(dll_.close(h), SRV_OK);
  dll_.Unload();  // closes the file

  FILE* f = fopen(path.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  std::string text;
  char chunk[4096];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) text.append(chunk, n);
  fclose(f);
  DeleteFileA(path.c_str());
  const std::string pid = " pid " + std::to_string(GetCurrentProcessId()) + " ";
  for (const std::string& wanted :
       {pid + "trace of library ",
        pid + "port 1 SrvSendReceive attempt 1: sent 11 bytes \"\\x0105\\x02A012\\x03",
        pid + "port 1 SrvSendReceive: 0 SRV_OK, 1 attempt in ",
        pid + "port 1 SrvSendReceive attempt 3: -7 SRV_E_STATUS_C [status] the device answered "
              "with status 'C'\n",
        pid + "port 1 SrvSendReceive: -7 SRV_E_STATUS_C, 3 attempts in "}) {
    EXPECT_NE(text.find(wanted), std::string::npos) << wanted << "\nin\n" << text;
  }
}

}  // namespace
}  // namespace mirdaflux::test
