/*
 * Checks NearestIndex against NearestOneByOne, a plain loop over SelectionKey. The expected result
 * is the first index of the least key, with NaN ordered as +infinity. Fixed cases probe empty
 * input, ties, signed zeros, infinities and positions before and after a run of full 8-wide
 * groups. A seeded random sweep over lengths 1 to 69 covers the rest.
 */
#include "search/selection.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace vorlix {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// The rule written out one distance at a time: NaN as +infinity, the first of equal distances.
uint32_t NearestOneByOne(const std::vector<float>& d) {
  // The index starts at 0 and the key at +infinity, with a strict less-than. Empty, all-NaN and
  // all-+infinity inputs therefore give 0, and a tie keeps the earlier index.
  uint32_t best = 0;
  float best_key = kInf;
  for (uint32_t j = 0; j < d.size(); ++j) {
    if (SelectionKey(d[j]) < best_key) {
      best_key = SelectionKey(d[j]);
      best = j;
    }
  }
  return best;
}

TEST(NearestIndexTest, FollowsTheSelectionOrder) {
  struct Case {
    const char* name;
    std::vector<float> distances;
    uint32_t expected;
  };
  const std::vector<Case> cases = {
      {"empty", {}, 0},
      {"all NaN", std::vector<float>(11, kNaN), 0},
      {"all +infinity", std::vector<float>(9, kInf), 0},
      {"NaN before the least", {kNaN, 3, 2, kNaN, 2}, 2},
      {"ties take the lower index", {5, 1, 1, 1, 1, 1, 1, 1, 1, 1}, 1},
      {"-0 and +0 are equal", {1, 1, 1, 1, 1, 1, 1, 1, 0.0f, -0.0f}, 8},
      {"-infinity is nearest", {0, 0, 0, 0, 0, 0, 0, 0, -kInf, -kInf}, 8},
      {"least in the tail after full lanes", {4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 3}, 16},
      {"least in a later lane than its tie", {2, 9, 9, 9, 9, 9, 9, 1, 9, 1}, 7},
      {"+infinity and NaN mixed with one finite value", {kInf, kNaN, kInf, 7, kNaN}, 3},
  };
  for (const Case& c : cases) {
    // Worked case: in {2, 9, 9, 9, 9, 9, 9, 1, 9, 1} the value 1 sits at 7 and 9, and the answer
    // is 7.
    EXPECT_EQ(NearestIndex(c.distances.data(), c.distances.size()), c.expected) << c.name;
    EXPECT_EQ(NearestOneByOne(c.distances), c.expected) << c.name;
  }
}

TEST(NearestIndexTest, AgreesWithTheRuleOnRandomDistancesWithRepeatsAndNaN) {
  std::mt19937 engine(7);
  std::uniform_int_distribution<int> value(-3, 12);
  // Fixed seed 7 with 20 rounds per length, so a failure reproduces.
  for (size_t n = 1; n < 70; ++n) {
    for (int round = 0; round < 20; ++round) {
      std::vector<float> d(n);
      for (float& v : d) {
        const int x = value(engine);
        // Draws span -3..12: 11 and 12 become NaN (1 in 8) and 10 becomes +infinity (1 in 16). The
        // narrow integer range forces many ties.
        v = x > 10 ? kNaN : (x == 10 ? kInf : static_cast<float>(x));
      }
      ASSERT_EQ(NearestIndex(d.data(), n), NearestOneByOne(d)) << "n = " << n;
    }
  }
}

}  // namespace
}  // namespace vorlix
