// Helpers of the Windows tests: Mirdaflux.dll loaded at run time, a read-only
// view of the shared slot region, and agents, helper processes that run this
// test program again and call the DLL on command.
#ifndef MIRDAFLUX_TESTS_WIN32_WIN32_SUPPORT_H_
#define MIRDAFLUX_TESTS_WIN32_WIN32_SUPPORT_H_

#include <stdint.h>
#include <windows.h>

#include <string>

#include "mirdaflux.h"
#include "shared/layout.h"

namespace mirdaflux::test {

// Ports COM1..COM4 are served by com_responder.py: frames are answered,
// other bytes echoed.
inline constexpr int kServedPorts = 4;

// Mirdaflux.dll loaded with LoadLibrary, so that a test decides when this
// process has it loaded. A function the DLL does not export stays null.
class Dll {
 public:
  Dll() = default;
  ~Dll() { Unload(); }
  Dll(const Dll&) = delete;
  Dll& operator=(const Dll&) = delete;

  bool Load();
  void Unload();
  HMODULE module() const { return module_; }

  // The section `name` of the loaded image, or null.
  const IMAGE_SECTION_HEADER* Section(const char* name) const;
  // The ten process counts in the DLL's shared section, as every process
  // that has the DLL loaded sees them.
  const volatile int32_t* ProcessCounts() const;
  // The liveness mark of the process of slot pair `slot` of `port`, in the
  // DLL's section ".users", shared the same way; writable, for tests that
  // forge pairs.
  volatile uint32_t* SlotMark(int port, int slot) const;

  decltype(&SrvOpen) open = nullptr;
  decltype(&SrvClose) close = nullptr;
  decltype(&SrvLock) lock = nullptr;
  decltype(&SrvUnlock) unlock = nullptr;
  decltype(&SrvSend) send = nullptr;
  decltype(&SrvReceive) receive = nullptr;
  decltype(&SrvSendReceive) send_receive = nullptr;
  decltype(&SrvSendReceiveStNo) send_receive_st_no = nullptr;
  decltype(&SrvBurstStart) burst_start = nullptr;

 private:
  HMODULE module_ = nullptr;
};

// The slot region (layout::kSlotRegionName) as mapped by a test, while
// some process has it; read-only unless asked for writing.
class RegionView {
 public:
  explicit RegionView(bool writable = false);
  ~RegionView();
  RegionView(const RegionView&) = delete;
  RegionView& operator=(const RegionView&) = delete;

  bool ok() const { return view_ != nullptr; }
  // Handle slot and owner slot `slot` (0 to layout::kSlotsPerPort - 1) of
  // `port` (1 to layout::kPortCount).
  uint32_t handle(int port, int slot) const;
  uint32_t owner(int port, int slot) const;
  // Writes a slot pair, in a view opened for writing.
  void SetPair(int port, int slot, uint32_t handle, uint32_t owner);

 private:
  // Slot `slot` of the table of one port that begins at byte `offset`.
  volatile uint32_t* Slot(uint32_t offset, int slot) const;

  HANDLE mapping_ = nullptr;
  volatile uint32_t* view_ = nullptr;
};

// True when this process can open the named semaphore of `port`, that is,
// when some process holds a handle to that port lock.
bool PortLockExists(int port);

// Under Wine each Windows process is a Linux process. Whether this one runs
// under Wine, its Linux process id (0 elsewhere), and SIGKILL for a Linux
// process as a shell's kill -9 sends it (false elsewhere, or when refused).
bool UnderWine();
uint32_t LinuxProcessId();
bool KillLinuxProcess(uint32_t pid);

// The churn record, a mapping that the churn test and its agents share: who
// is inside the port lock as the agents see it, and how often an agent found
// another that still runs inside when it got the lock.
struct ChurnRecord {
  volatile LONGLONG inside;  // ChurnId of the agent inside; 0 for none
  volatile LONG overlaps;
};
inline constexpr char kChurnRecordName[] = "ChurnForMirdafluxTests";

// This process's id and creation time in one value, as ChurnRecord keeps it.
LONGLONG ChurnId();
// Whether the process of `id` still runs (an ended one's id may be reused).
bool ChurnIdRuns(LONGLONG id);

// This program run again with --agent: it loads Mirdaflux.dll and answers
// one line per command line (see RunAgent). Ended by its process handle
// when the test is done with it.
class Agent {
 public:
  Agent();
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // Whether the agent started and loaded the DLL.
  bool ready() const { return ready_; }
  DWORD pid() const { return pid_; }
  // The agent's Linux process id under Wine; 0 elsewhere.
  uint32_t linux_pid() const { return linux_pid_; }

  // Sends one command and returns the reply line; empty when the agent
  // ended or did not answer within a generous bound.
  std::string Call(const std::string& command);
  // The two halves of Call, for a command whose reply comes later: Send
  // returns at once, Reply waits at most `bound_ms` for the next line
  // (empty when none came by then).
  bool Send(const std::string& command);
  std::string Reply(DWORD bound_ms);

  // SrvOpen in the agent: the result, the handle through `handle`, and how
  // long the call took through `took_ms` when given.
  int32_t Open(int port, int baud, uint32_t timeout_ms, SrvHandle* handle,
               uint32_t* took_ms = nullptr);
  // A command whose reply is a single result code; -100 when none came.
  int32_t Result(const std::string& command);

  // Ends the agent without closing anything, as a process that dies:
  // TerminateProcess from this process.
  void Kill();
  // The same by SIGKILL of the agent's Linux process, under Wine; waits for
  // its end. False when that cannot be done.
  bool KillLinuxProcess();
  // Waits at most `bound_ms` for the agent to end by itself.
  bool WaitForEnd(DWORD bound_ms);

 private:
  std::string ReadLine(DWORD bound_ms);

  HANDLE process_ = nullptr;
  HANDLE to_agent_ = nullptr;
  HANDLE from_agent_ = nullptr;
  HANDLE read_done_ = nullptr;
  DWORD pid_ = 0;
  uint32_t linux_pid_ = 0;
  bool ready_ = false;
  std::string pending_;
};

// The agent's side: reads commands from stdin until it ends. Commands
// (handles, results and times in decimal; MS is how long the call took):
//   open PORT BAUD BITS PARITY STOP TIMEOUT  -> RESULT HANDLE MS
//   lock HANDLE                              -> RESULT MS
//   close|unlock HANDLE                      -> RESULT
//   echo HANDLE TEXT    SrvSend of TEXT, then SrvReceive of as many bytes
//                                            -> RESULT RECEIVED-TEXT
//   transact HANDLE HEADER PREFIX DATA       SrvSendReceive expecting DATA
//                                            back -> RESULT REPLY-DATA
//   burst-start HANDLE HEADER PREFIX DATA    SrvBurstStart -> RESULT
//   churn HANDLE MS     SrvLock and SrvUnlock again and again for MS ms,
//                       noting each turn in the churn record
//                                            -> TURNS FAILED-LOCKS
//   unload              FreeLibrary of the DLL, whatever it holds -> 0
//   linux-pid           -> the agent's Linux process id (0 if none)
//   exit                ends the process at once, closing nothing
int RunAgent();

}  // namespace mirdaflux::test

#endif  // MIRDAFLUX_TESTS_WIN32_WIN32_SUPPORT_H_
