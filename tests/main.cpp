#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "testsupport/levels.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Asked by XKV_LEVEL for a level this machine lacks, the program runs no
  // test and exits with 77, which ctest reports as skipped, with the reason:
  // capped at a level it lacks, each test would run the best path instead.
  if (!GTEST_FLAG_GET(list_tests))
    if (const std::string why = xkvtest::LevelUnavailable(); !why.empty()) {
      std::printf("skipped: %s\n", why.c_str());
      return 77;
    }
  return RUN_ALL_TESTS();
}
