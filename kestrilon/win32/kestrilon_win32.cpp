// The stand-in serial device library on Windows: the six Sio operations over
// the communications API. A handle is the file handle of "\\.\COMn".
#include <stdio.h>
#include <windows.h>

#include "device/sio.h"
#include "platform/platform.h"
#include "shared/layout.h"

namespace {

constexpr int32_t kOk = 1;
constexpr int32_t kFailed = 0;
using mirdaflux::layout::kPortCount;

HANDLE ToHandle(SrvHandle handle) {
  return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(handle));
}

bool ValidState(int32_t baud, int32_t data_bits, int32_t parity, int32_t stop_bits,
                int32_t fixed9) {
  if (fixed9 != 9) return false;
  if (!mirdaflux::layout::IsBaudRate(baud)) return false;
  if (data_bits != 7 && data_bits != 8) return false;
  // The codes are those of the DCB: NOPARITY, ODDPARITY, EVENPARITY and
  // ONESTOPBIT, TWOSTOPBITS.
  if (parity != NOPARITY && parity != ODDPARITY && parity != EVENPARITY) return false;
  return stop_bits == ONESTOPBIT || stop_bits == TWOSTOPBITS;
}

bool ApplyState(HANDLE h, int32_t baud, int32_t data_bits, int32_t parity, int32_t stop_bits,
                int32_t fixed9) {
  if (!ValidState(baud, data_bits, parity, stop_bits, fixed9)) return false;
  // Built whole rather than read and modified: no flow control of any kind
  // and no byte is special, since the protocol carries control characters.
  DCB dcb = {};
  dcb.DCBlength = sizeof dcb;
  dcb.BaudRate = static_cast<DWORD>(baud);
  dcb.fBinary = TRUE;
  dcb.fParity = parity != NOPARITY;
  dcb.fDtrControl = DTR_CONTROL_ENABLE;
  dcb.fRtsControl = RTS_CONTROL_ENABLE;
  dcb.ByteSize = static_cast<BYTE>(data_bits);
  dcb.Parity = static_cast<BYTE>(parity);
  dcb.StopBits = static_cast<BYTE>(stop_bits);
  // Unused without XON/XOFF, but Windows refuses a DCB in which they are equal.
  dcb.XonChar = 0x11;
  dcb.XoffChar = 0x13;
  return SetCommState(h, &dcb) != 0;
}

// Every send and receive sets the timeouts for its own call: the handle may be
// a copy in another process that uses another timeout on the same device.
bool ApplyTimeouts(HANDLE h, uint32_t timeout_ms) {
  COMMTIMEOUTS t = {};
  if (timeout_ms == 0) {
    // Interval MAXDWORD with both totals 0: a read returns at once with what
    // has arrived.
    t.ReadIntervalTimeout = MAXDWORD;
  } else if (timeout_ms != mirdaflux::platform::kInfinite) {
    // All zero is the other special case, waiting without limit.
    t.ReadTotalTimeoutConstant = timeout_ms;
    t.WriteTotalTimeoutConstant = timeout_ms;
  }
  return SetCommTimeouts(h, &t) != 0;
}

}  // namespace

extern "C" {

KESTRILON_API int32_t MIRDAFLUX_CALL SioOpen(int32_t port, int32_t baud, int32_t data_bits,
                                             int32_t parity, int32_t stop_bits, int32_t fixed9,
                                             uint32_t timeout_ms, int32_t fixed30000,
                                             int32_t fixed2048, SrvHandle* handle) {
  if (handle == nullptr || port < 1 || port > kPortCount) return kFailed;
  if (fixed30000 != 30000 || fixed2048 != 2048) return kFailed;
  char name[16];
  snprintf(name, sizeof name, "\\\\.\\COM%d", static_cast<int>(port));
  HANDLE h = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return kFailed;
  if (!ApplyState(h, baud, data_bits, parity, stop_bits, fixed9) || !ApplyTimeouts(h, timeout_ms)) {
    CloseHandle(h);
    return kFailed;
  }
  *handle = static_cast<SrvHandle>(reinterpret_cast<uintptr_t>(h));
  return kOk;
}

KESTRILON_API int32_t MIRDAFLUX_CALL SioSetState(SrvHandle handle, int32_t baud, int32_t data_bits,
                                                 int32_t parity, int32_t stop_bits,
                                                 int32_t fixed9) {
  if (handle == 0) return kFailed;
  return ApplyState(ToHandle(handle), baud, data_bits, parity, stop_bits, fixed9) ? kOk : kFailed;
}

KESTRILON_API int32_t MIRDAFLUX_CALL SioSetTimeouts(SrvHandle handle, uint32_t timeout_ms) {
  if (handle == 0) return kFailed;
  return ApplyTimeouts(ToHandle(handle), timeout_ms) ? kOk : kFailed;
}

KESTRILON_API int32_t MIRDAFLUX_CALL SioSend(SrvHandle handle, const uint8_t* buffer,
                                             uint32_t count, uint32_t timeout_ms) {
  if (count == 0) return kOk;
  if (handle == 0 || buffer == nullptr) return kFailed;
  HANDLE h = ToHandle(handle);
  if (!ApplyTimeouts(h, timeout_ms)) return kFailed;
  // A write that times out still succeeds, with fewer bytes written.
  DWORD written = 0;
  if (!WriteFile(h, buffer, count, &written, nullptr)) return kFailed;
  return written == count ? kOk : kFailed;
}

KESTRILON_API int32_t MIRDAFLUX_CALL SioReceive(SrvHandle handle, uint8_t* buffer, uint32_t count,
                                                uint32_t* received, uint32_t timeout_ms) {
  if (received == nullptr) return kFailed;
  if (count == 0) {
    *received = 0;
    return kOk;
  }
  if (handle == 0 || buffer == nullptr) return kFailed;
  HANDLE h = ToHandle(handle);
  if (!ApplyTimeouts(h, timeout_ms)) return kFailed;
  // With a total timeout the read ends when all bytes came or the time is
  // up, and succeeds either way with the count that arrived.
  DWORD got = 0;
  if (!ReadFile(h, buffer, count, &got, nullptr)) return kFailed;
  *received = got;
  return kOk;
}

KESTRILON_API int32_t MIRDAFLUX_CALL SioClose(SrvHandle handle) {
  if (handle == 0) return kFailed;
  return CloseHandle(ToHandle(handle)) ? kOk : kFailed;
}

}  // extern "C"
