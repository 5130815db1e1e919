// The Windows test program: runs the tests, or, started with --agent, serves
// as one of the helper processes that the tests start.
#include <gtest/gtest.h>
#include <string.h>

#include "win32_support.h"

int main(int argc, char** argv) {
  if (argc >= 2 && strcmp(argv[1], "--agent") == 0) return mirdaflux::test::RunAgent();
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
