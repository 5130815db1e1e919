// The Windows backend of the platform layer: the DLL's process notifications,
// the process counts in the shared data section, the named slot region, and
// copying a port handle out of another process. The port locks are in
// port_lock.cpp.
#include <stdio.h>
#include <windows.h>

#include "platform/platform.h"
#include "platform/win32/win32_internal.h"
#include "shared/layout.h"

namespace mirdaflux::platform {
namespace {

using layout::kPortCount;
using layout::kSlotRegionSize;
using layout::PortUsers;

// The loader maps one copy of the section ".shared" into every process that
// loads this DLL, so these counters are common to all of them and are zero
// again once no process has the DLL loaded. Written only under the port
// lock of the counter's port. aligned(4) keeps the section at
// layout::kProcessCountsSize bytes: GCC would align the array to 32 and pad
// the section to 64. The section names are layout.h's.
int32_t process_counts[kPortCount] __attribute__((section(".shared"), shared, aligned(4))) = {};
static_assert(sizeof process_counts == layout::kProcessCountsSize, "the counts fill \".shared\"");

// Who has each port open, beside the slot pairs; shared the same way, in a
// section of its own so that ".shared" keeps its size. Written under the
// port lock of the entry's port.
PortUsers port_users[kPortCount] __attribute__((section(".users"), shared)) = {};
static_assert(sizeof port_users == layout::kPortUsersSectionSize, "the records fill \".users\"");

HANDLE ToHandle(uintptr_t value) { return reinterpret_cast<HANDLE>(value); }

// A process's mark: its creation time folded to 32 bits, never 0. A process
// that gets the id of an ended one was created later, so a reused id does
// not carry the old mark (unless the two times agree in all 32 folded bits).
uint32_t MarkOf(HANDLE process) {
  FILETIME created, exited, kernel, user;
  if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) return 0;
  const uint32_t mark = created.dwLowDateTime ^ created.dwHighDateTime;
  return mark != 0 ? mark : 1;
}

// Whether `process` is the one that took `mark` and is still running.
bool IsMarkedAndRunning(HANDLE process, uint32_t mark) {
  return WaitForSingleObject(process, 0) == WAIT_TIMEOUT && MarkOf(process) == mark;
}

}  // namespace

SlotRegion OpenSlotRegion() {
  // Opens the region of the other processes when it exists; fails when the
  // name belongs to an object of another type.
  HANDLE mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                      kSlotRegionSize, layout::kSlotRegionName);
  if (mapping == nullptr) return {};
  void* view = MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, kSlotRegionSize);
  if (view == nullptr) {
    CloseHandle(mapping);
    return {};
  }
  SlotRegion region;
  region.mapping = reinterpret_cast<uintptr_t>(mapping);
  region.view = view;
  return region;
}

void CloseSlotRegion(SlotRegion* region) {
  if (region->view != nullptr) UnmapViewOfFile(region->view);
  if (region->mapping != 0) CloseHandle(ToHandle(region->mapping));
  *region = SlotRegion();
}

int32_t* ProcessCounts() { return process_counts; }

PortUsers* SharedPortUsers(int32_t port) {
  return port >= 1 && port <= kPortCount ? &port_users[port - 1] : nullptr;
}

uint32_t ProcessMark() { return MarkOf(GetCurrentProcess()); }

// A process that ended without unloading the library (killed, say) is told
// by its exit; one that unloaded it without closing its ports is taken for
// alive, which it is: its handles stay valid.
bool ProcessLives(uint32_t pid, uint32_t mark) {
  if (mark == 0) return false;
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, pid);
  if (process == nullptr) return GetLastError() != ERROR_INVALID_PARAMETER;  // no such process
  const bool lives = IsMarkedAndRunning(process, mark);
  CloseHandle(process);
  return lives;
}

bool DiscardInput(uint32_t handle) { return PurgeComm(ToHandle(handle), PURGE_RXCLEAR) != 0; }

bool DiscardInputUntilQuiet(uint32_t handle, uint32_t quiet_ms, uint32_t longest_ms,
                            uint32_t* late_bytes, uint32_t* last_ms) {
  *late_bytes = 0;
  *last_ms = 0;
  // A serial port: what is still on its way comes within the quiet time.
  Sleep(quiet_ms < longest_ms ? quiet_ms : longest_ms);
  return DiscardInput(handle);
}

uint32_t CurrentProcessId() { return GetCurrentProcessId(); }

// A communications handle tells nothing that names its device (no file
// index, no name short of the native API), so there is nothing to record:
// a copy is only checked to be a character device.
bool RecordPortDevice(int32_t, uint32_t) { return true; }

// The process handle is checked against the owner's mark before anything
// is copied through it; it names that one process for as long as it is
// open, so the copy cannot come from a process that got the id since.
bool CopyHandleFromProcess(int32_t, uint32_t owner_pid, uint32_t owner_mark, uint32_t handle,
                           uint32_t* copy) {
  HANDLE owner = OpenProcess(PROCESS_DUP_HANDLE | PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE,
                             FALSE, owner_pid);
  if (owner == nullptr) return false;
  if (!IsMarkedAndRunning(owner, owner_mark)) {
    CloseHandle(owner);
    return false;
  }
  HANDLE duplicate = nullptr;
  const BOOL copied = DuplicateHandle(owner, ToHandle(handle), GetCurrentProcess(), &duplicate, 0,
                                      FALSE, DUPLICATE_SAME_ACCESS);
  CloseHandle(owner);
  if (!copied) return false;
  // The owner may have put something else at that value: only a character
  // device (what the serial device library opens) is taken.
  if (GetFileType(duplicate) != FILE_TYPE_CHAR) {
    CloseHandle(duplicate);
    return false;
  }
  *copy = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(duplicate));
  return true;
}

void CloseCopiedHandle(uint32_t handle) { CloseHandle(ToHandle(handle)); }

void RetirePortHandle(uint32_t) {}

void BeginHandleChange() {}
void EndHandleChange() {}

void SleepMs(uint32_t ms) { Sleep(ms); }

int DeferCancellation() { return 0; }
void RestoreCancellation(int) {}

// The loader-shared section holds only the process counts.
PortCounters* SharedPortCounters(int32_t) { return nullptr; }

uint64_t MonotonicUs() { return GetTickCount64() * 1000; }

// The serial device library here opens COM ports only, which have no
// connection to lose.
PortLink* SharedPortLink(int32_t) { return nullptr; }
LineHost* SharedLineHost(int32_t) { return nullptr; }
bool IsConnection(uint32_t) { return false; }
bool ConnectionEnded(uint32_t) { return false; }
bool SameServer(int32_t, uint32_t) { return false; }
bool ReplaceHandle(uint32_t, uint32_t) { return false; }
void MarkLineUnowned(LockHandle) {}

}  // namespace mirdaflux::platform

// Thread notifications do nothing; the loader serialises these calls. At
// unload the port locks this process holds go back first, so that nobody
// waits for them longer than needed.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) mirdaflux::OnLibraryLoad();
  if (reason == DLL_PROCESS_DETACH) {
    mirdaflux::platform::GiveBackLocksOfThisProcess();
    mirdaflux::OnLibraryUnload();
  }
  return TRUE;
}
