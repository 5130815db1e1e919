/* Ends with a known exit code, so that a script can tell that a 32-bit
 * Windows program really ran (a broken Wine runs it as a no-op that exits
 * with 0). */
#include <stdio.h>

int main(void) {
  printf("32-bit Windows program ran\n");
  return 42;
}
