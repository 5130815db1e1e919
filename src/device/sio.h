// The six operations of the serial device library. Every one but SioClose
// returns 1 on success; any other value is a failure and is not looked at.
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
