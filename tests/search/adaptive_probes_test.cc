#include "search/adaptive_probes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "test_data.h"

namespace vorlix {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Distances of n centroids whose nearest two are d1 and d2 and whose others lie far beyond.
std::vector<float> Distances(size_t n, float d1, float d2) {
  std::vector<float> d(n);
  for (size_t i = 0; i < n; ++i) d[i] = 10.0f + static_cast<float>(i);
  d[0] = d1;
  d[1] = d2;
  return d;
}

TEST(ProbeBudgetTest, Cases) {
  const std::vector<uint32_t> even(100, 100);
  std::vector<uint32_t> skewed(9, 1);
  skewed.push_back(1000);  // cv about 3: the spread is capped at 0.3
  struct Case {
    std::string name;
    uint64_t top_k;
    std::vector<uint32_t> sizes;
    uint64_t n_items, n_lists;
    double recall, expected;
  };
  const Case cases[] = {
      {"even lists", 10, even, 10000, 100, 0.95, 500},
      {"high recall scale", 10, even, 10000, 100, 0.99, 750},
      {"nan recall uses the low scale", 10, even, 10000, 100, std::nan(""), 500},
      {"empty lists left out of the spread", 1, {0, 0, 10, 30}, 10000, 100, 0.95, 50 * 1.075},
      {"spread capped", 1, skewed, 10000, 100, 0.95, 50 * 1.3},
      {"all lists empty", 1, {0, 0}, 10000, 100, 0.95, 50},
      {"floor then ceiling", 10, even, 20, 100, 0.95, 10},
      {"floor", 10, even, 1000000, 1, 0.95, 20},
      {"no lists", 10, even, 10000, 0, 0.95, 0},
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(ComputeProbeBudget(c.top_k, c.sizes, c.n_items, c.n_lists, c.recall), c.expected,
                1e-9)
        << c.name;
  }
}

TEST(QueryDifficultyTest, Cases) {
  struct Case {
    std::vector<float> distances;
    double expected;
  };
  const Case cases[] = {
      {{2.0f, 3.1f}, 0.7},         // ratio 1.55
      {{2.0f, 3.0f}, 1.0},         // exactly 1.5 is not above it
      {{2.0f, 2.4f}, 1.5},         // exactly 1.2 is not above it
      {{0.0f, 5.0f}, 0.5},         // the query sits on a centroid
      {{7.0f}, 1.0},               // a single centroid
      {{}, 1.0},
      {{5.0f, 2.0f, 2.0f}, 1.5},   // the minimum twice: d2 = d1
      {{kNaN, 3.0f, kNaN, 2.0f}, 1.0},    // NaN ignored: 3 / 2 gives 1.0
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ComputeQueryDifficulty(c.distances), c.expected)
        << testing::PrintToString(c.distances);
  }
}

TEST(AdaptiveNProbesTest, WalkTakesListsUntilTheTargetIsCovered) {
  // 100 lists of 100 items, top_k 10, recall 0.95: budget 500.
  const std::vector<uint32_t> sizes(100, 100);
  struct Case {
    float d1, d2;
    uint64_t expected;  // difficulty: target, ceiling
  };
  const Case cases[] = {
      {1.0f, 1.3f, 5},  // 1.0: 500 items reach the target
      {1.0f, 1.1f, 8},  // 1.5: target 750, ceiling 900
      {1.0f, 2.0f, 4},  // 0.7: target 350, ceiling 420
      {0.0f, 2.0f, 3},  // 0.5: target 250, ceiling 300 (300 is not above it)
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ComputeAdaptiveNProbes(10, Distances(100, c.d1, c.d2), sizes, 10000, 100, 0.95),
              c.expected)
        << c.d1 << " " << c.d2;
  }
}

TEST(AdaptiveNProbesTest, OvershootCapsAndFallbacks) {
  // n_items 1000 caps the budget at 500; difficulty 1.0 keeps the target at 500 (ceiling 600).
  std::vector<uint32_t> sizes(10, 10);
  sizes[0] = 100;
  sizes[1] = 1000;
  const std::vector<float> near_first = Distances(10, 1.0f, 1.3f);
  EXPECT_EQ(ComputeAdaptiveNProbes(100, near_first, sizes, 1000, 10, 0.95), 1u)
      << "the second list would overshoot";
  sizes[0] = 5000;
  EXPECT_EQ(ComputeAdaptiveNProbes(100, near_first, sizes, 1000, 10, 0.95), 1u)
      << "the first list is taken however large";

  const std::vector<uint32_t> tiny(10, 1);
  EXPECT_EQ(ComputeAdaptiveNProbes(100, near_first, tiny, 10000, 10, 0.95), 5u)
      << "never more than n_lists / 2";
  for (uint64_t n_lists : {1u, 2u, 3u}) {
    EXPECT_EQ(ComputeAdaptiveNProbes(100, Distances(3, 1.0f, 1.3f), tiny, 10000, n_lists, 0.95),
              1u);
  }
  EXPECT_EQ(ComputeAdaptiveNProbes(100, near_first, tiny, 10000, 0, 0.95), 1u);
  EXPECT_EQ(ComputeAdaptiveNProbes(100, near_first, {}, 10000, 10, 0.95), 1u);
  EXPECT_EQ(ComputeAdaptiveNProbes(100, {}, tiny, 10000, 10, 0.95), 1u);
  // The nearest centroid has no entry in list_sizes.
  std::vector<float> beyond = near_first;
  beyond[9] = 0.5f;
  EXPECT_EQ(ComputeAdaptiveNProbes(100, beyond, std::vector<uint32_t>(5, 1), 10000, 10, 0.95), 1u);
}

TEST(AdaptiveNProbesTest, NaNDistancesRankLast) {
  // Budget 650 (spread capped), difficulty 1.0: seven lists of 100 from centroid 1 on. If the NaN
  // centroid (a list of 10,000 items) were walked first, the count would be 1.
  std::vector<uint32_t> sizes(100, 100);
  sizes[0] = 10000;
  std::vector<float> distances = Distances(100, kNaN, 1.0f);
  distances[2] = 1.3f;
  EXPECT_EQ(ComputeAdaptiveNProbes(10, distances, sizes, 10000, 100, 0.95), 7u);
}

TEST(FirstQueryCentroidDistancesTest, EuclideanOverTheFirstDimColumns) {
  // Rows are wider than the query: only the first 3 columns are read.
  const Array2D<float> centroids =
      search_test::Rows({{1, 2, 3, 99}, {0, 0, 0, 99}, {4, 6, 3, -99}});
  const float query[] = {1, 2, 3};
  const std::vector<float> d = ComputeFirstQueryCentroidDistances(query, 3, centroids);
  ASSERT_EQ(d.size(), 3u);
  EXPECT_EQ(d[0], 0.0f);  // on a centroid: exactly 0, never NaN
  EXPECT_NEAR(d[1], std::sqrt(14.0f), 1e-6);
  EXPECT_NEAR(d[2], 5.0f, 1e-6);

  // Large coordinates: rounding may leave a negative residue under the root; it becomes 0.
  const Array2D<float> far = search_test::Rows({{1e4f, 1e4f + 1}});
  const float on_it[] = {1e4f, 1e4f + 1};
  const std::vector<float> residue = ComputeFirstQueryCentroidDistances(on_it, 2, far);
  EXPECT_GE(residue[0], 0.0f);
  EXPECT_FALSE(std::isnan(residue[0]));

  EXPECT_THROW(ComputeFirstQueryCentroidDistances(query, 5, centroids), std::invalid_argument);
}

}  // namespace
}  // namespace vorlix
