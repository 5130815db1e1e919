/* Mirdaflux: shared serial ports and framed request/response exchanges.
 *
 * Several processes on one machine may open the same port (1 to 10). The
 * first process opens the device through the serial device library; every
 * further process gets its own duplicate of a handle that a process already
 * using the port has registered. Every framed exchange on a port holds the
 * port's lock, which excludes across threads and processes.
 *
 * Threads: every function may be called from any thread. Calls on one port
 * are serialised by the port lock where the description says so; the raw
 * and burst operations take no lock of their own, so a caller that wants the
 * line to itself brackets them with SrvLock and SrvUnlock. The port lock is
 * not re-entrant: a thread that holds it must not call SrvOpen, SrvClose or a
 * transaction on the same port until it has called SrvUnlock. A transaction
 * or SrvLock that is waiting for the lock while another thread closes the
 * port's last open fails with -3; the raw and burst calls must not overlap
 * a close of their port. A program may end while other threads are inside
 * calls: the calls keep what they use, and the kernel takes it with the
 * process.
 *
 * Every function returns one of the result codes below and writes its
 * further results through pointer arguments only when it succeeds (SrvReceive
 * excepted, see there). */
#ifndef MIRDAFLUX_H_
#define MIRDAFLUX_H_

#include <stdint.h>

/* The version of this header and of the library built from it. The build's
 * configure step writes the project version here. */
#define MIRDAFLUX_VERSION_MAJOR 0
#define MIRDAFLUX_VERSION_MINOR 1
#define MIRDAFLUX_VERSION_PATCH 0
#define MIRDAFLUX_VERSION_STRING "0.1.0"

#if defined(_WIN32) && !defined(_WIN64)
#define MIRDAFLUX_CALL __stdcall
#else
#define MIRDAFLUX_CALL
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* A port handle as SrvOpen returns it; valid only in the calling process.
 * 0 is never a valid handle. */
typedef uint32_t SrvHandle;

enum {
  /* Success; for a transaction, the device answered with status 'A'. */
  SRV_OK = 0,
  /* Success with reply status 'a' (transactions only). */
  SRV_OK_LOWER = 1,
  /* SrvOpen: an argument is out of range, the device refused the line
   * settings or the timeout, no handle of the port's own device could be
   * copied from a live process that has the port open, or 512 processes
   * have the port open. */
  SRV_E_ARGUMENT = -1,
  /* SrvOpen: the shared state is not available (on Linux also when
   * /dev/shm has no room for it, or while processes of another version of
   * the library have it in use), or the device could not be opened. */
  SRV_E_OPEN = -2,
  /* The handle is not an open port of the calling process. */
  SRV_E_HANDLE = -3,
  /* A reply or burst block is malformed: unknown status character, wrong
   * length (also a reply that did not arrive, or arrived only in part,
   * within the timeout) or checksum mismatch. */
  SRV_E_REPLY = -4,
  /* The port lock, or a quiet line after a holder that ended, was not
   * obtained within the port's timeout, or the serial device layer failed
   * to send or receive. */
  SRV_E_LINE = -5,
  /* The device answered with status 'B' to 'F' (-6 to -10) or 'b' to 'f'
   * (-11 to -15). */
  SRV_E_STATUS_B = -6,
  SRV_E_STATUS_C = -7,
  SRV_E_STATUS_D = -8,
  SRV_E_STATUS_E = -9,
  SRV_E_STATUS_F = -10,
  SRV_E_STATUS_LOWER_B = -11,
  SRV_E_STATUS_LOWER_C = -12,
  SRV_E_STATUS_LOWER_D = -13,
  SRV_E_STATUS_LOWER_E = -14,
  SRV_E_STATUS_LOWER_F = -15,
  /* A length is too large for a frame (the frame size would not fit in 32
   * bits, or its buffer could not be allocated), or a pointer that the call
   * needs is null. Nothing was locked, sent or written. */
  SRV_E_REQUEST = -16
};

/* The name of result code `code` as spelt above ("SRV_E_REPLY"), or
 * "unknown" for a code that the library does not return. Inline, so that
 * the library exports no more than its calls; the string is static. */
static inline const char *SrvResultName(int32_t code) {
  switch (code) {
    case SRV_OK:
      return "SRV_OK";
    case SRV_OK_LOWER:
      return "SRV_OK_LOWER";
    case SRV_E_ARGUMENT:
      return "SRV_E_ARGUMENT";
    case SRV_E_OPEN:
      return "SRV_E_OPEN";
    case SRV_E_HANDLE:
      return "SRV_E_HANDLE";
    case SRV_E_REPLY:
      return "SRV_E_REPLY";
    case SRV_E_LINE:
      return "SRV_E_LINE";
    case SRV_E_STATUS_B:
      return "SRV_E_STATUS_B";
    case SRV_E_STATUS_C:
      return "SRV_E_STATUS_C";
    case SRV_E_STATUS_D:
      return "SRV_E_STATUS_D";
    case SRV_E_STATUS_E:
      return "SRV_E_STATUS_E";
    case SRV_E_STATUS_F:
      return "SRV_E_STATUS_F";
    case SRV_E_STATUS_LOWER_B:
      return "SRV_E_STATUS_LOWER_B";
    case SRV_E_STATUS_LOWER_C:
      return "SRV_E_STATUS_LOWER_C";
    case SRV_E_STATUS_LOWER_D:
      return "SRV_E_STATUS_LOWER_D";
    case SRV_E_STATUS_LOWER_E:
      return "SRV_E_STATUS_LOWER_E";
    case SRV_E_STATUS_LOWER_F:
      return "SRV_E_STATUS_LOWER_F";
    case SRV_E_REQUEST:
      return "SRV_E_REQUEST";
    default:
      return "unknown";
  }
}

/* A few words in lower case on what `code` means, for messages ("bad
 * reply", "status B"), like strerror; "unknown result" for a code that the
 * library does not return. The string is static. */
static inline const char *SrvResultString(int32_t code) {
  switch (code) {
    case SRV_OK:
      return "ok";
    case SRV_OK_LOWER:
      return "status a";
    case SRV_E_ARGUMENT:
      return "bad argument";
    case SRV_E_OPEN:
      return "open failed";
    case SRV_E_HANDLE:
      return "bad handle";
    case SRV_E_REPLY:
      return "bad reply";
    case SRV_E_LINE:
      return "lock timeout or line failure";
    case SRV_E_STATUS_B:
      return "status B";
    case SRV_E_STATUS_C:
      return "status C";
    case SRV_E_STATUS_D:
      return "status D";
    case SRV_E_STATUS_E:
      return "status E";
    case SRV_E_STATUS_F:
      return "status F";
    case SRV_E_STATUS_LOWER_B:
      return "status b";
    case SRV_E_STATUS_LOWER_C:
      return "status c";
    case SRV_E_STATUS_LOWER_D:
      return "status d";
    case SRV_E_STATUS_LOWER_E:
      return "status e";
    case SRV_E_STATUS_LOWER_F:
      return "status f";
    case SRV_E_REQUEST:
      return "bad request";
    default:
      return "unknown result";
  }
}

/* Opens port 1..10 with baud 4800, 9600, 19200, 38400, 57600 or 115200,
 * data bits 7 or 8, parity 0 (none), 1 (odd) or 2 (even), stop bits 0 (one)
 * or 2 (two), and a timeout in milliseconds used for every wait, send and
 * receive on the port by this process (0xFFFFFFFF waits without limit).
 * The settings apply to the device that all processes share. A further open
 * of the same port in this process returns the same handle and counts up;
 * each open needs one SrvClose. Waits for the port lock without a limit.
 * A process counts as a user of the port until its last SrvClose or its
 * end, whichever comes first: once every user has ended, the next open
 * opens the device anew. The child of a fork has no port open; the parent's
 * handles are unknown there. Returns 0 and stores the handle, or -1 (also
 * for a null `handle`) or -2 and stores nothing. */
int32_t MIRDAFLUX_CALL SrvOpen(int32_t port, int32_t baud, int32_t data_bits, int32_t parity,
                               int32_t stop_bits, uint32_t timeout_ms, SrvHandle *handle);

/* Gives back one open. The last close in this process releases its handle;
 * other processes keep theirs. Waits for the port lock without a limit.
 * Returns 0, or -3 for an unknown handle. */
int32_t MIRDAFLUX_CALL SrvClose(SrvHandle h);

/* One framed exchange under the port lock: sends SOH, the 2-byte header, STX,
 * the 2-byte prefix, `length` data bytes, ETX and a checksum, and expects a
 * reply carrying exactly `reply_length` data bytes. Input that is waiting
 * on the port before a request goes out is dropped: it cannot be the reply.
 * A failed attempt is followed by an EOT byte, a 100 ms pause and another
 * drop; at most three attempts. On
 * success (0 for 'A', 1 for 'a') the reply data is copied to `reply`;
 * otherwise `reply` is untouched and the last attempt's result is returned:
 * -4, -5 or -6..-15; -3 for an unknown handle; -5 also when the lock is not
 * obtained within the timeout; -16 for an oversized length or a null
 * pointer that a length needs. */
int32_t MIRDAFLUX_CALL SrvSendReceive(SrvHandle h, const uint8_t *header, const uint8_t *prefix,
                                      const uint8_t *data, uint32_t length, uint8_t *reply,
                                      uint32_t reply_length);

/* As SrvSendReceive, with a station byte after SOH in the request. The
 * reply's own station byte is stored through `reply_station` on success,
 * whether or not it matches `station`. `station` is required. */
int32_t MIRDAFLUX_CALL SrvSendReceiveStNo(SrvHandle h, const uint8_t *station,
                                          const uint8_t *header, const uint8_t *prefix,
                                          const uint8_t *data, uint32_t length,
                                          uint8_t *reply_station, uint8_t *reply,
                                          uint32_t reply_length);

/* Takes the port lock, waiting at most the port's timeout: 0, or -5 when it
 * was not obtained (also when this thread or process already holds it).
 * When the lock is taken over from a holder that ended while it held it,
 * an EOT is sent and, once that holder's answer can no longer come (its
 * timeout, at most 10 s, and 100 ms), input waiting on the port is dropped;
 * otherwise nothing is. That wait counts against the timeout too: a caller
 * whose timeout ends first gets -5 at its end, without the lock, and the
 * next caller waits out the rest (so does a transaction). Also exported as
 * SrvBurstLock. */
int32_t MIRDAFLUX_CALL SrvLock(SrvHandle h);

/* Gives the port lock back; on a free lock it changes nothing. Returns 0, or
 * -3 for an unknown handle. Any thread of any process may release the lock.
 * Also exported as SrvBurstUnlock. */
int32_t MIRDAFLUX_CALL SrvUnlock(SrvHandle h);

/* The second names of SrvLock and SrvUnlock, for the burst sequence:
 * SrvBurstLock, SrvBurstStart, SrvBurstReceive per block, SrvBurstStop,
 * SrvBurstUnlock. */
int32_t MIRDAFLUX_CALL SrvBurstLock(SrvHandle h);
int32_t MIRDAFLUX_CALL SrvBurstUnlock(SrvHandle h);

/* The raw and burst operations below take no lock. */

/* Sends `length` raw bytes within the port's timeout: 0, -5, or -16 for a
 * null buffer with a length. */
int32_t MIRDAFLUX_CALL SrvSend(SrvHandle h, const uint8_t *buffer, uint32_t length);

/* Receives up to `length` raw bytes, waiting at most the port's timeout for
 * all of them, and stores the count that arrived through `received`: 0 (even
 * when fewer bytes came), -5 when the device layer failed, or -16 for a null
 * buffer with a length or a null `received`. */
int32_t MIRDAFLUX_CALL SrvReceive(SrvHandle h, uint8_t *buffer, uint32_t length,
                                  uint32_t *received);

/* Sends a request frame (as SrvSendReceive) and reads no reply: 0, -5, or
 * -16 for an oversized length or a null data pointer with a length. Input
 * waiting on the port is dropped first, so the blocks read next answer this
 * request; hold the port lock around the burst. */
int32_t MIRDAFLUX_CALL SrvBurstStart(SrvHandle h, const uint8_t *header, const uint8_t *prefix,
                                     const uint8_t *data, uint32_t length);

/* Reads one burst block of a leading byte and `length` data bytes and copies
 * the data to `buffer`: 0; -5 when the receive failed; -4 when another count
 * arrived (the buffer is untouched); -16 for an oversized length or a null
 * buffer with a length. */
int32_t MIRDAFLUX_CALL SrvBurstReceive(SrvHandle h, uint8_t *buffer, uint32_t length);

/* Ends a burst by sending EOT, then pauses 100 ms and drops the blocks
 * that were still on their way: 0; -5 at once when the EOT cannot be sent. */
int32_t MIRDAFLUX_CALL SrvBurstStop(SrvHandle h);

#ifdef __cplusplus
}
#endif

#endif /* MIRDAFLUX_H_ */
