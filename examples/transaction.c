/* One transaction: sends "hello" with header "05" and prefix "0A" on port 1
 * and expects the five bytes back, as the simulator's default echo device
 * answers.
 *
 * Run: examples/with-sim build-examples/transaction */
#include <mirdaflux.h>
#include <stdio.h>
#include <string.h>

int main(void) {
  SrvHandle h;
  /* Port 1, 9600 baud, 8 data bits, no parity, one stop bit, 500 ms. */
  int32_t rc = SrvOpen(1, 9600, 8, 0, 0, 500, &h);
  if (rc != SRV_OK) {
    fprintf(stderr, "SrvOpen: %d\n", rc);
    return 1;
  }
  const char *data = "hello";
  uint8_t reply[5]; /* the reply must carry exactly this many bytes */
  rc = SrvSendReceive(h, (const uint8_t *)"05", (const uint8_t *)"0A", (const uint8_t *)data,
                      (uint32_t)strlen(data), reply, sizeof reply);
  SrvClose(h);
  if (rc != SRV_OK && rc != SRV_OK_LOWER) {
    fprintf(stderr, "SrvSendReceive: %d\n", rc);
    return 1;
  }
  printf("reply \"%.*s\" (result %d)\n", (int)sizeof reply, (const char *)reply, rc);
  return 0;
}
