/* Drives the line directly: takes the port lock, sends a request frame built
 * here with SrvSend, reads the reply with SrvReceive and checks it, then
 * gives the lock back. No other program's frames come in between while the
 * lock is held. Works against the simulator's default echo device.
 *
 * Run: examples/with-sim build-examples/raw */
#include <mirdaflux.h>
#include <stdio.h>
#include <string.h>

enum { SOH = 0x01, STX = 0x02, ETX = 0x03 };

/* The checksum: the byte sum modulo 256 as two upper-case hex digits. */
static void checksum(const uint8_t *bytes, size_t count, uint8_t out[2]) {
  static const char digits[] = "0123456789ABCDEF";
  unsigned sum = 0;
  for (size_t i = 0; i < count; i++) sum += bytes[i];
  out[0] = (uint8_t)digits[(sum >> 4) & 0xF];
  out[1] = (uint8_t)digits[sum & 0xF];
}

int main(void) {
  SrvHandle h;
  int32_t rc = SrvOpen(1, 9600, 8, 0, 0, 500, &h);
  if (rc != SRV_OK) {
    fprintf(stderr, "SrvOpen: %d\n", rc);
    return 1;
  }

  /* SOH, header "05", STX, prefix "0A", data, ETX, checksum of all but SOH. */
  const char *data = "raw";
  const size_t n = strlen(data);
  uint8_t request[32];
  size_t len = 0;
  request[len++] = SOH;
  request[len++] = '0';
  request[len++] = '5';
  request[len++] = STX;
  request[len++] = '0';
  request[len++] = 'A';
  memcpy(request + len, data, n);
  len += n;
  request[len++] = ETX;
  checksum(request + 1, len - 1, request + len);
  len += 2;

  /* The reply: first byte, status, data, closing byte, checksum. */
  uint8_t reply[32];
  const uint32_t want = (uint32_t)n + 5;
  uint32_t got = 0;
  rc = SrvLock(h);
  if (rc == SRV_OK) {
    rc = SrvSend(h, request, (uint32_t)len);
    if (rc == SRV_OK) rc = SrvReceive(h, reply, want, &got);
    SrvUnlock(h);
  }
  SrvClose(h);
  if (rc != SRV_OK) {
    fprintf(stderr, "raw exchange: %d\n", rc);
    return 1;
  }

  uint8_t sum[2];
  if (got == want) checksum(reply + 1, want - 3, sum);
  if (got != want || reply[1] != 'A' || memcmp(sum, reply + want - 2, 2) != 0) {
    fprintf(stderr, "raw exchange: a malformed reply of %u bytes\n", (unsigned)got);
    return 1;
  }
  printf("sent %u bytes, received %u: status %c, data \"%.*s\"\n", (unsigned)len, (unsigned)got,
         reply[1], (int)n, (const char *)reply + 2);
  return 0;
}
