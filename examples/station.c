/* A transaction with a station byte: asks station '3' and prints the station
 * that answered and its data. The simulator's default device answers with
 * the request's station and data.
 *
 * Run: examples/with-sim build-examples/station */
#include <mirdaflux.h>
#include <stdio.h>

int main(void) {
  SrvHandle h;
  int32_t rc = SrvOpen(1, 19200, 8, 0, 0, 500, &h);
  if (rc != SRV_OK) {
    fprintf(stderr, "SrvOpen: %d\n", rc);
    return 1;
  }
  const uint8_t station = '3';
  const uint8_t data[4] = {'1', '2', '3', '4'};
  uint8_t reply_station = 0;
  uint8_t reply[4];
  rc = SrvSendReceiveStNo(h, &station, (const uint8_t *)"01", (const uint8_t *)"80", data,
                          sizeof data, &reply_station, reply, sizeof reply);
  SrvClose(h);
  if (rc != SRV_OK && rc != SRV_OK_LOWER) {
    fprintf(stderr, "SrvSendReceiveStNo: %d\n", rc);
    return 1;
  }
  printf("station '%c' replied \"%.*s\" (result %d)\n", reply_station, (int)sizeof reply,
         (const char *)reply, rc);
  return 0;
}
