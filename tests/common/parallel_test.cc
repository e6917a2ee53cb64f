#include "common/parallel.h"

#include <gtest/gtest.h>

#include <cstddef>

namespace vorlix {
namespace {

TEST(TeamForTest, OneThreadPerGrainWithinTheLimit) {
  struct Case {
    size_t work, grain;
    int threads;
    int team;
  };
  const Case cases[] = {
      {0, 128, 8, 1},       // nothing to do still runs on the calling thread
      {127, 128, 8, 1},     // less than a grain
      {256, 128, 8, 2},     //
      {100000, 128, 8, 8},  // capped by the thread count
      {1000, 0, 4, 4},      // grain 0 counts as 1
      {5, 1, 8, 5},         // never more threads than units
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TeamSize(c.work, c.grain, c.threads), c.team) << c.work << " / " << c.grain;
  }
  // No thread count: the calling thread's OpenMP maximum.
  EXPECT_EQ(TeamSize(size_t{1} << 30, 1), omp_get_max_threads());
}

}  // namespace
}  // namespace vorlix
