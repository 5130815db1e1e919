// Helpers of the Windows tests: the DLL loaded at run time, the region view,
// and the agent processes, both sides.
#include "win32_support.h"

#include <stdio.h>
#include <string.h>

#include <sstream>

namespace mirdaflux::test {
namespace {

// Starting Wine's first process of a run can take a while; a call that
// waits on a port lock takes at most its own timeout.
constexpr DWORD kStartBoundMs = 60000;
// Bounds the wait for a reply and also the wait for a killed agent to be gone.
constexpr DWORD kCallBoundMs = 20000;

// The detour through void* avoids compiler warnings about a cast between unlike function types.
// GetProcAddress gives null for a name it does not find, so the optional pointers are tested
// before use.
template <typename F>
void Resolve(HMODULE module, const char* name, F* out) {
  *out = reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

}  // namespace

bool Dll::Load() {
  if (module_ != nullptr) return true;
  module_ = LoadLibraryA("Mirdaflux.dll");
  if (module_ == nullptr) return false;
  Resolve(module_, "SrvOpen", &open);
  Resolve(module_, "SrvClose", &close);
  Resolve(module_, "SrvLock", &lock);
  Resolve(module_, "SrvUnlock", &unlock);
  Resolve(module_, "SrvSend", &send);
  Resolve(module_, "SrvReceive", &receive);
  Resolve(module_, "SrvSendReceive", &send_receive);
  Resolve(module_, "SrvSendReceiveStNo", &send_receive_st_no);
  Resolve(module_, "SrvBurstStart", &burst_start);
  return open != nullptr && close != nullptr;
}

// The function pointers keep their old values here, so they must not be called again before
// another successful Load.
void Dll::Unload() {
  if (module_ != nullptr) FreeLibrary(module_);
  module_ = nullptr;
}

const IMAGE_SECTION_HEADER* Dll::Section(const char* name) const {
  if (module_ == nullptr) return nullptr;
  // A module handle is the address the image is loaded at, so the headers can be read straight
  // from memory.
  const auto* base = reinterpret_cast<const uint8_t*>(module_);
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  const IMAGE_SECTION_HEADER* section = IMAGE_FIRST_SECTION(nt);
  for (WORD i = 0; i < nt->FileHeader.NumberOfSections; ++i, ++section) {
    // The name field has eight bytes and no terminator when it is full, so the comparison has to
    // stop there.
    if (strncmp(reinterpret_cast<const char*>(section->Name), name, IMAGE_SIZEOF_SHORT_NAME) == 0) {
      return section;
    }
  }
  return nullptr;
}

const volatile int32_t* Dll::ProcessCounts() const {
  const IMAGE_SECTION_HEADER* section = Section(layout::kProcessCountsSectionName);
  if (section == nullptr) return nullptr;
  return reinterpret_cast<const volatile int32_t*>(reinterpret_cast<const uint8_t*>(module_) +
                                                   section->VirtualAddress);
}

volatile uint32_t* Dll::SlotMark(int port, int slot) const {
  const IMAGE_SECTION_HEADER* section = Section(layout::kPortUsersSectionName);
  if (section == nullptr) return nullptr;
  auto* users = reinterpret_cast<volatile layout::PortUsers*>(reinterpret_cast<uint8_t*>(module_) +
                                                              section->VirtualAddress);
  return &users[port - 1].slot_marks[slot];
}

RegionView::RegionView(bool writable) {
  const DWORD access = writable ? FILE_MAP_WRITE : FILE_MAP_READ;
  mapping_ = OpenFileMappingA(access, FALSE, layout::kSlotRegionName);
  if (mapping_ == nullptr) return;
  view_ = static_cast<volatile uint32_t*>(MapViewOfFile(mapping_, access, 0, 0, 0));
}

RegionView::~RegionView() {
  // The const_cast removes volatile, which does not convert implicitly to the pointer type the
  // call takes.
  if (view_ != nullptr) UnmapViewOfFile(const_cast<uint32_t*>(view_));
  if (mapping_ != nullptr) CloseHandle(mapping_);
}

volatile uint32_t* RegionView::Slot(uint32_t offset, int slot) const {
  return reinterpret_cast<volatile uint32_t*>(reinterpret_cast<volatile uint8_t*>(view_) + offset) +
         slot;
}

uint32_t RegionView::handle(int port, int slot) const {
  return *Slot(layout::HandleSlotsOffset(port), slot);
}

uint32_t RegionView::owner(int port, int slot) const {
  return *Slot(layout::OwnerSlotsOffset(port), slot);
}

void RegionView::SetPair(int port, int slot, uint32_t handle, uint32_t owner) {
  *Slot(layout::HandleSlotsOffset(port), slot) = handle;
  *Slot(layout::OwnerSlotsOffset(port), slot) = owner;
}

bool PortLockExists(int port) {
  char name[40];
  if (!layout::PortObjectName(layout::kPortLockName, port, name, sizeof name)) return false;
  HANDLE lock = OpenSemaphoreA(SYNCHRONIZE, FALSE, name);
  if (lock == nullptr) return false;
  CloseHandle(lock);
  return true;
}

bool UnderWine() {
  HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

namespace {

// A Linux system call through the i386 gate, which reaches the kernel
// directly: under Wine there is no Windows layer in between.
long LinuxSystemCall(long number, long first, long second) {
  long result;
  __asm__ volatile("int $0x80" : "=a"(result) : "a"(number), "b"(first), "c"(second) : "memory");
  return result;
}

constexpr long kLinuxGetpid = 20;
constexpr long kLinuxKill = 37;
constexpr long kSigkill = 9;

}  // namespace

uint32_t LinuxProcessId() {
  return UnderWine() ? static_cast<uint32_t>(LinuxSystemCall(kLinuxGetpid, 0, 0)) : 0;
}

bool KillLinuxProcess(uint32_t pid) {
  return UnderWine() && pid > 1 &&
         LinuxSystemCall(kLinuxKill, static_cast<long>(pid), kSigkill) == 0;
}

namespace {

uint32_t CreationMark(HANDLE process) {
  FILETIME created, exited, kernel, user;
  if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) return 0;
  return created.dwLowDateTime ^ created.dwHighDateTime;
}

}  // namespace

LONGLONG ChurnId() {
  return static_cast<LONGLONG>(uint64_t{CreationMark(GetCurrentProcess())} << 32 |
                               GetCurrentProcessId());
}

bool ChurnIdRuns(LONGLONG id) {
  const auto pid = static_cast<DWORD>(id);
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, pid);
  if (process == nullptr) return false;
  const bool runs = WaitForSingleObject(process, 0) == WAIT_TIMEOUT &&
                    CreationMark(process) == static_cast<uint32_t>(static_cast<uint64_t>(id) >> 32);
  CloseHandle(process);
  return runs;
}

Agent::Agent() {
  // The agent's stdout is a named pipe opened for overlapped reads here, so
  // that a reply can be waited for with a bound.
  static LONG agents = 0;
  char pipe_name[80];
  snprintf(pipe_name, sizeof pipe_name, "\\\\.\\pipe\\mirdaflux-agent-%lu-%ld",
           GetCurrentProcessId(), InterlockedIncrement(&agents));
  from_agent_ = CreateNamedPipeA(pipe_name, PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED,
                                 PIPE_TYPE_BYTE, 1, 4096, 4096, 0, nullptr);
  if (from_agent_ == INVALID_HANDLE_VALUE) {
    from_agent_ = nullptr;
    return;
  }
  SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
  HANDLE agent_out = CreateFileA(pipe_name, GENERIC_WRITE, 0, &inherit, OPEN_EXISTING, 0, nullptr);
  HANDLE agent_in = nullptr;
  if (agent_out == INVALID_HANDLE_VALUE) return;
  if (!CreatePipe(&agent_in, &to_agent_, &inherit, 0)) {
    CloseHandle(agent_out);
    return;
  }
  SetHandleInformation(to_agent_, HANDLE_FLAG_INHERIT, 0);
  read_done_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);

  char exe[MAX_PATH];
  GetModuleFileNameA(nullptr, exe, sizeof exe);
  std::string command_line = std::string("\"") + exe + "\" --agent";
  STARTUPINFOA startup = {};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = agent_in;
  startup.hStdOutput = agent_out;
  startup.hStdError = agent_out;
  PROCESS_INFORMATION info = {};
  const BOOL started = CreateProcessA(exe, command_line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                      nullptr, &startup, &info);
  // Only the agent holds its ends, so a read fails once the agent has ended.
  CloseHandle(agent_in);
  CloseHandle(agent_out);
  if (!started) return;
  CloseHandle(info.hThread);
  process_ = info.hProcess;
  pid_ = info.dwProcessId;
  ready_ = ReadLine(kStartBoundMs) == "ready";
  // Asked now: a killer must not depend on the agent's answering then.
  if (ready_) linux_pid_ = static_cast<uint32_t>(strtoul(Call("linux-pid").c_str(), nullptr, 10));
}

Agent::~Agent() {
  Kill();
  if (to_agent_ != nullptr) CloseHandle(to_agent_);
  if (from_agent_ != nullptr) CloseHandle(from_agent_);
  if (read_done_ != nullptr) CloseHandle(read_done_);
}

void Agent::Kill() {
  if (process_ == nullptr) return;
  TerminateProcess(process_, 1);
  // TerminateProcess returns before the process is gone, so the wait lets a test look at what a
  // dead process leaves behind. Clearing process_ makes a second Kill harmless and Call return an
  // empty string.
  WaitForSingleObject(process_, kCallBoundMs);
  CloseHandle(process_);
  process_ = nullptr;
}

bool Agent::KillLinuxProcess() {
  return test::KillLinuxProcess(linux_pid_) && WaitForEnd(kCallBoundMs);
}

bool Agent::WaitForEnd(DWORD bound_ms) {
  return process_ != nullptr && WaitForSingleObject(process_, bound_ms) == WAIT_OBJECT_0;
}

// Returns one line without its newline. Bytes that arrived after the newline stay in pending_ for
// the next call.
std::string Agent::ReadLine(DWORD bound_ms) {
  const DWORD start = GetTickCount();
  for (;;) {
    const size_t end = pending_.find('\n');
    if (end != std::string::npos) {
      std::string line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      return line;
    }
    // Unsigned subtraction stays right when the tick count wraps: from 0xFFFFFFF0 to 0x10 gives 32
    // ms.
    const DWORD waited = GetTickCount() - start;
    if (from_agent_ == nullptr || waited >= bound_ms) return "";
    char chunk[512];
    DWORD got = 0;
    OVERLAPPED read = {};
    read.hEvent = read_done_;
    ResetEvent(read_done_);
    if (!ReadFile(from_agent_, chunk, sizeof chunk, &got, &read)) {
      if (GetLastError() != ERROR_IO_PENDING) return "";
      if (WaitForSingleObject(read_done_, bound_ms - waited) != WAIT_OBJECT_0) {
        // The OVERLAPPED and the chunk live on this stack frame, so the function must not return
        // until the cancelled read has let go of them; TRUE waits for that.
        CancelIo(from_agent_);
        GetOverlappedResult(from_agent_, &read, &got, TRUE);
        return "";
      }
      if (!GetOverlappedResult(from_agent_, &read, &got, FALSE)) return "";
    }
    pending_.append(chunk, got);
  }
}

bool Agent::Send(const std::string& command) {
  if (process_ == nullptr) return false;
  const std::string line = command + "\n";
  DWORD written = 0;
  return WriteFile(to_agent_, line.data(), static_cast<DWORD>(line.size()), &written, nullptr) &&
         written == line.size();
}

std::string Agent::Reply(DWORD bound_ms) { return ReadLine(bound_ms); }

std::string Agent::Call(const std::string& command) {
  if (!Send(command)) return "";
  return ReadLine(kCallBoundMs);
}

int32_t Agent::Open(int port, int baud, uint32_t timeout_ms, SrvHandle* handle, uint32_t* took_ms) {
  std::ostringstream command;
  command << "open " << port << ' ' << baud << " 8 0 0 " << timeout_ms;
  std::istringstream reply(Call(command.str()));
  int32_t result = -100;
  SrvHandle h = 0;
  uint32_t took = 0;
  reply >> result >> h >> took;
  *handle = h;
  if (took_ms != nullptr) *took_ms = took;
  return result;
}

int32_t Agent::Result(const std::string& command) {
  std::istringstream reply(Call(command));
  int32_t result = -100;
  reply >> result;
  return result;
}

int RunAgent() {
  Dll dll;
  printf("%s\n", dll.Load() ? "ready" : "no-dll");
  fflush(stdout);
  char line[1024];
  while (fgets(line, sizeof line, stdin) != nullptr) {
    std::istringstream in(line);
    std::string verb;
    in >> verb;
    std::ostringstream out;
    const ULONGLONG start = GetTickCount64();
    auto took = [start] { return GetTickCount64() - start; };
    if (verb == "exit") {
      ExitProcess(0);
    } else if (verb == "unload") {
      dll.Unload();
      out << 0;
    } else if (verb == "linux-pid") {
      out << LinuxProcessId();
    } else if (dll.module() == nullptr) {
      out << "unloaded";
    } else if (verb == "open") {
      int32_t port = 0, baud = 0, bits = 0, parity = 0, stop = 0;
      uint32_t timeout = 0;
      in >> port >> baud >> bits >> parity >> stop >> timeout;
      SrvHandle h = 0;
      const int32_t result = dll.open(port, baud, bits, parity, stop, timeout, &h);
      out << result << ' ' << h << ' ' << took();
    } else if (verb == "lock" && dll.lock != nullptr) {
      SrvHandle h = 0;
      in >> h;
      const int32_t result = dll.lock(h);
      out << result << ' ' << took();
    } else if (verb == "close" || verb == "unlock") {
      SrvHandle h = 0;
      in >> h;
      auto call = verb == "close" ? dll.close : dll.unlock;
      out << (call != nullptr ? call(h) : -100);
    } else if (verb == "churn" && dll.lock != nullptr && dll.unlock != nullptr) {
      SrvHandle h = 0;
      uint32_t run_ms = 0;
      in >> h >> run_ms;
      HANDLE mapping = OpenFileMappingA(FILE_MAP_WRITE, FALSE, kChurnRecordName);
      auto* record = mapping != nullptr ? static_cast<ChurnRecord*>(MapViewOfFile(
                                              mapping, FILE_MAP_WRITE, 0, 0, sizeof(ChurnRecord)))
                                        : nullptr;
      uint64_t turns = 0, failed = 0;
      const LONGLONG me = ChurnId();
      while (record != nullptr && took() < run_ms) {
        if (dll.lock(h) != SRV_OK) {
          ++failed;
          continue;
        }
        ++turns;
        const LONGLONG before = InterlockedExchange64(&record->inside, me);
        if (before != 0 && ChurnIdRuns(before)) InterlockedIncrement(&record->overlaps);
        // Out before the lock is given back, so that the next one finds none.
        InterlockedCompareExchange64(&record->inside, 0, me);
        dll.unlock(h);
      }
      if (record != nullptr) UnmapViewOfFile(record);
      if (mapping != nullptr) CloseHandle(mapping);
      out << turns << ' ' << failed;
    } else if (verb == "burst-start" && dll.burst_start != nullptr) {
      SrvHandle h = 0;
      std::string header, prefix, data;
      in >> h >> header >> prefix >> data;
      out << dll.burst_start(h, reinterpret_cast<const uint8_t*>(header.data()),
                             reinterpret_cast<const uint8_t*>(prefix.data()),
                             reinterpret_cast<const uint8_t*>(data.data()),
                             static_cast<uint32_t>(data.size()));
    } else if (verb == "echo" && dll.send != nullptr && dll.receive != nullptr) {
      SrvHandle h = 0;
      std::string text;
      in >> h >> text;
      std::string back(text.size(), '\0');
      uint32_t got = 0;
      int32_t result = dll.send(h, reinterpret_cast<const uint8_t*>(text.data()),
                                static_cast<uint32_t>(text.size()));
      if (result == SRV_OK) {
        result = dll.receive(h, reinterpret_cast<uint8_t*>(back.data()),
                             static_cast<uint32_t>(back.size()), &got);
      }
      out << result << ' ' << back.substr(0, got);
    } else if (verb == "transact" && dll.send_receive != nullptr) {
      SrvHandle h = 0;
      std::string header, prefix, data;
      in >> h >> header >> prefix >> data;
      std::string reply(data.size(), '\0');
      auto bytes = [](const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); };
      const int32_t result = dll.send_receive(
          h, bytes(header), bytes(prefix), bytes(data), static_cast<uint32_t>(data.size()),
          reinterpret_cast<uint8_t*>(reply.data()), static_cast<uint32_t>(reply.size()));
      out << result << ' ' << reply;
    } else {
      out << "unknown";
    }
    printf("%s\n", out.str().c_str());
    fflush(stdout);
  }
  return 0;
}

}  // namespace mirdaflux::test
