/* A burst: one request with header "07" and prefix "00", then five blocks of
 * 16 bytes, under the port lock; an EOT ends it. Needs the simulator rule
 * that answers this request with the blocks:
 *
 * Run: examples/with-sim -r '07 00 burst=5,16' -- build-examples/burst */
#include <mirdaflux.h>
#include <stdio.h>

int main(void) {
  SrvHandle h;
  int32_t rc = SrvOpen(1, 115200, 8, 0, 0, 1000, &h);
  if (rc != SRV_OK) {
    fprintf(stderr, "SrvOpen: %d\n", rc);
    return 1;
  }
  int blocks = 0;
  rc = SrvBurstLock(h);
  if (rc == SRV_OK) {
    rc = SrvBurstStart(h, (const uint8_t *)"07", (const uint8_t *)"00", NULL, 0);
    while (rc == SRV_OK && blocks < 5) {
      uint8_t block[16];
      rc = SrvBurstReceive(h, block, sizeof block);
      if (rc == SRV_OK)
        printf("block %d: %.*s\n", ++blocks, (int)sizeof block, (const char *)block);
    }
    /* Ends the burst also after a failed block, so the device stops. */
    int32_t stop = SrvBurstStop(h);
    if (rc == SRV_OK) rc = stop;
    SrvBurstUnlock(h);
  }
  SrvClose(h);
  if (rc != SRV_OK) {
    fprintf(stderr, "burst: %d after %d blocks (is the simulator rule given?)\n", rc, blocks);
    return 1;
  }
  return 0;
}
