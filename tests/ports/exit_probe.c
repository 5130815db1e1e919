/* Worker threads call the library over and over, and main returns as soon
 * as each of them has made a call: a program that ends while calls are in
 * progress. Even workers open port 2 (a device at KESTRILON_PORT2), make a
 * transaction and close it; odd workers open port 3, whose device is
 * missing, so their opens fail at once and mostly run in the shared
 * region. Exits with 0, unless a thread cannot be started (2). */
#include <mirdaflux.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdlib.h>
#include <unistd.h>

static atomic_int calls;

static void *Work(void *arg) {
  const int32_t port = (int32_t)(intptr_t)arg;
  const uint8_t field[2] = {'0', '1'};
  for (;;) {
    SrvHandle h;
    if (SrvOpen(port, 9600, 8, 0, 0, 200, &h) == SRV_OK) {
      uint8_t reply[2];
      SrvSendReceive(h, field, field, field, sizeof field, reply, sizeof reply);
      SrvClose(h);
    }
    atomic_fetch_add(&calls, 1);
  }
  return NULL;
}

int main(int argc, char **argv) {
  const int workers = argc == 2 ? atoi(argv[1]) : 0;
  if (workers < 1) return 2;
  for (int i = 0; i < workers; ++i) {
    pthread_t thread;
    if (pthread_create(&thread, NULL, Work, (void *)(intptr_t)(i % 2 == 0 ? 2 : 3)) != 0) return 2;
  }
  while (atomic_load(&calls) < workers) usleep(100);
  return 0;
}
