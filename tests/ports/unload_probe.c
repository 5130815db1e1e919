/* Loads the library with dlopen, opens port 2, unloads the library without
 * closing the port, and lives on until its stdin ends: a program that lets
 * go of a plug-in with a port still open. */
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>

typedef int32_t (*OpenFunction)(int32_t, int32_t, int32_t, int32_t, int32_t, uint32_t,
                                uint32_t *);

int main(void) {
  void *library = dlopen(MIRDAFLUX_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
  if (library == NULL) {
    printf("dlopen %s\n", dlerror());
    return 1;
  }
  OpenFunction open_port = (OpenFunction)(uintptr_t)dlsym(library, "SrvOpen");
  uint32_t handle = 0;
  printf("%d\n", open_port != NULL ? open_port(2, 9600, 8, 0, 0, 1000, &handle) : -99);
  printf("%d\n", dlclose(library));
  fflush(stdout);
  while (getchar() != EOF) {
  }
  return 0;
}
