/* One thread opens and closes port 2 over and over while the main thread
 * forks children that look at once for a descriptor of the port's device
 * (KESTRILON_PORT2); prints how many of the children found one. */
#include <dirent.h>
#include <mirdaflux.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

static atomic_int stop;
static atomic_long cycles;

static void *OpenAndClose(void *unused) {
  (void)unused;
  while (!atomic_load(&stop)) {
    SrvHandle h;
    if (SrvOpen(2, 9600, 8, 0, 0, 1000, &h) == SRV_OK) {
      SrvClose(h);
      atomic_fetch_add(&cycles, 1);
    }
  }
  return NULL;
}

/* Whether this process has a descriptor of the device `rdev`. */
static int HoldsDevice(dev_t rdev) {
  DIR *fds = opendir("/proc/self/fd");
  if (fds == NULL) return 1;
  int found = 0;
  struct dirent *e;
  while ((e = readdir(fds)) != NULL) {
    struct stat st;
    if (fstatat(dirfd(fds), e->d_name, &st, 0) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == rdev) {
      found = 1;
    }
  }
  closedir(fds);
  return found;
}

int main(int argc, char **argv) {
  const char *path = getenv("KESTRILON_PORT2");
  struct stat device;
  if (argc != 2 || path == NULL || stat(path, &device) != 0) return 2;
  const int forks = atoi(argv[1]);
  pthread_t thread;
  if (pthread_create(&thread, NULL, OpenAndClose, NULL) != 0) return 2;
  while (atomic_load(&cycles) == 0) usleep(1000);
  int holding = 0;
  for (int i = 0; i < forks; ++i) {
    const pid_t child = fork();
    if (child == 0) _exit(HoldsDevice(device.st_rdev));
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return 2;
    holding += WEXITSTATUS(status);
  }
  atomic_store(&stop, 1);
  pthread_join(thread, NULL);
  printf("%d %ld\n", holding, atomic_load(&cycles));
  return 0;
}
