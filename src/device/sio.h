// The six operations of the serial device library. Every one but SioClose
// returns 1 on success; any other value is a failure and is not looked at.
//
// What the library relies on in a handle, for whoever brings a serial device
// library of their own (a libKestrilon.so or Kestrilon.dll in place of the
// stand-in):
//
// - A handle is an object of the system, not an index into the device
//   library's own tables: on Linux a file descriptor (3 or above, since 0 is
//   "no handle" and 0 to 2 carry the program's standard streams), on
//   Windows a kernel object handle (a communications device, as
//   GetFileType tells).
// - The library copies a handle into other processes, and the copy is then
//   passed to SioSetState, SioSetTimeouts, SioSend, SioReceive and SioClose
//   there, in a process where SioOpen never ran. On Linux the copy comes
//   from pidfd_getfd, so it is the same open file description; where the
//   kernel refuses that, a character device is opened anew through
//   /proc/<pid>/fd/<n> (a copy of its own description, without the file
//   status flags or locks of the original). On Windows it comes from
//   DuplicateHandle. Whatever the device library needs to know about a
//   handle must therefore be found from the handle itself (or from the
//   process's own configuration), never from state kept at SioOpen alone.
// - The library looks at a handle and acts on it without the device library:
//   on Linux it fstats it (a copy is kept only if it is the device the first
//   opener's handle was: the same device number, or the same file), drops
//   waiting input with tcflush(TCIFLUSH) or, where that is refused (a socket,
//   say), by reading with recv(MSG_DONTWAIT) what is there; it closes a copy
//   with close() rather than SioClose (a join that fails, or the copies a
//   forked child inherited), and at unload puts /dev/null in its place with
//   dup3 so that the number stays taken for a thread still in a call. On
//   Windows it drops input with PurgeComm and closes copies with CloseHandle.
// - A handle that is a connected socket (a line on a serial device server)
//   is taken for a connection that can end and be made again. The library
//   records the address it is connected to (getpeername), finds that it
//   ended by poll (POLLRDHUP, POLLHUP, POLLERR) without reading, and then
//   calls SioOpen again, in whichever process that shares the port needs
//   the line, with the same port number and the line's settings: it keeps
//   the new handle only if it is connected to the same address, and puts it
//   in the place of the old one with dup3, so the number stays and the
//   device library sees the new connection under the old handle. Other
//   processes are given copies of it the same way.
// - A handle may be used by several threads and processes at once, each call
//   bracketed by the port lock only where the library says so; calls keep no
//   state in the device library between them that another process would have
//   to share.
#ifndef MIRDAFLUX_DEVICE_SIO_H_
#define MIRDAFLUX_DEVICE_SIO_H_

#include <stdint.h>

#include "mirdaflux.h"

#if defined(KESTRILON_BUILD) && defined(_WIN32)
#define KESTRILON_API __declspec(dllexport)
#elif defined(KESTRILON_BUILD)
#define KESTRILON_API __attribute__((visibility("default")))
#else
#define KESTRILON_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

// Opens port 1..10. `fixed9`, `fixed30000` and `fixed2048` are always 9,
// 30000 and 2048. On success stores a non-zero handle through `handle`.
// Called by the process that opens the port while no other has it open, and,
// for a port whose handle is a connection to a server that was lost, by
// whichever process connects again.
KESTRILON_API int32_t MIRDAFLUX_CALL SioOpen(int32_t port, int32_t baud, int32_t data_bits,
                                             int32_t parity, int32_t stop_bits, int32_t fixed9,
                                             uint32_t timeout_ms, int32_t fixed30000,
                                             int32_t fixed2048, SrvHandle *handle);

// Applies the line settings to the device behind `handle`.
KESTRILON_API int32_t MIRDAFLUX_CALL SioSetState(SrvHandle handle, int32_t baud, int32_t data_bits,
                                                 int32_t parity, int32_t stop_bits, int32_t fixed9);

// Makes the port use `timeout_ms`.
KESTRILON_API int32_t MIRDAFLUX_CALL SioSetTimeouts(SrvHandle handle, uint32_t timeout_ms);

// Sends all `count` bytes within `timeout_ms`.
KESTRILON_API int32_t MIRDAFLUX_CALL SioSend(SrvHandle handle, const uint8_t *buffer,
                                             uint32_t count, uint32_t timeout_ms);

// Waits until `count` bytes have arrived or `timeout_ms` has passed since the
// call began; stores how many arrived through `received`.
KESTRILON_API int32_t MIRDAFLUX_CALL SioReceive(SrvHandle handle, uint8_t *buffer, uint32_t count,
                                                uint32_t *received, uint32_t timeout_ms);

// Releases this process's handle.
KESTRILON_API int32_t MIRDAFLUX_CALL SioClose(SrvHandle handle);

#ifdef __cplusplus
}
#endif

#endif  // MIRDAFLUX_DEVICE_SIO_H_
