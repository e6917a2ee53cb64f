/*
 * Tests the two coarse search entry points, RankCentroids and RankCentroidsWithDistances, which
 * share a signature and differ only in whether they fill centroid_distances. Every test runs them
 * over all three metrics and checks the result layout. probed_centroids holds the centroid ids
 * fetched for the whole batch, and each row of probes holds, for one query, indexes into that list
 * ordered by distance. An over_fetch above 0 widens each row and draws its candidates from the
 * fetched lists. With n_probes 0, the width comes from the adaptive functions applied to the first
 * query.
 */
#include "search/coarse_search.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <string>

#include "search/adaptive_probes.h"
#include "test_data.h"

namespace vorlix {
namespace {

using search_test::OneCodebook;
using search_test::Rows;

// Each test loops over exactly these three metrics, so Reference below needs no further cases.
constexpr DistanceMetric kMetrics[] = {DistanceMetric::Cosine, DistanceMetric::Euclidean,
                                       DistanceMetric::SquaredEuclidean};
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Double-precision distance used as ground truth; the default branch serves SquaredEuclidean, the
// only metric in kMetrics not named above it.
double Reference(const float* q, const float* c, size_t d, DistanceMetric metric) {
  switch (metric) {
    case DistanceMetric::Cosine: return search_test::CosineDistance(q, c, d);
    case DistanceMetric::Euclidean: return std::sqrt(search_test::SquaredDistance(q, c, d));
    default: return search_test::SquaredDistance(q, c, d);
  }
}

// Ten centroids (i, 1): under all three metrics (7.1, 1) is nearest to centroid 7, then 8, then 6,
// and (2.9, 1) nearest to centroid 3.
std::vector<QuantizerMatrix> LineCentroids() {
  // Row i is (i, 1), so every centroid lies on one horizontal line and the nearest ones to (x, 1)
  // are the integers closest to x.
  std::vector<std::vector<float>> rows;
  for (int i = 0; i < 10; ++i) rows.push_back({static_cast<float>(i), 1.0f});
  return OneCodebook(Rows(rows));
}

// Pairs an entry point with whether it reports distances, so a single loop exercises both. The
// parameters are queries, codebooks, n_probes, metric, top_k, list sizes, item count, over_fetch
// and recall, in the order the call sites pass them.
struct Front {
  const char* name;
  CoarseSearchResult (*run)(const Array2D<float>&, const std::vector<QuantizerMatrix>&, uint64_t,
                            DistanceMetric, uint64_t, const std::vector<uint32_t>&, uint64_t,
                            float, double);
  bool distances;
};
constexpr Front kFronts[] = {{"RankCentroidsWithDistances", RankCentroidsWithDistances, true},
                             {"RankCentroids", RankCentroids, false}};

// Passes top_k 0, no list sizes and 0 items, so no adaptive input is present and n_probes is taken
// as given.
CoarseSearchResult Search(const Front& front, const Array2D<float>& queries,
                       const std::vector<QuantizerMatrix>& coarse, uint64_t n_probes,
                       DistanceMetric metric, float over_fetch = 0.0f) {
  return front.run(queries, coarse, n_probes, metric, 0, {}, 0, over_fetch, 0.95);
}

// Copies row r into a vector so EXPECT_EQ can compare it with a literal and print both sides.
std::vector<unsigned> Row(const Array2D<unsigned int>& a, size_t r) {
  return std::vector<unsigned>(a.row(r), a.row(r) + a.cols());
}

// Checks that row q of `result` lists centroids (through probed_centroids) whose reference
// distances never decrease, and that stored distances match the reference.
void ExpectOrderedRow(const CoarseSearchResult& result, const Array2D<float>& queries, size_t q,
                      const QuantizerMatrix& coarse, DistanceMetric metric, bool distances) {
  // Starts below any distance these metrics give, so the first probe always passes the ordering
  // check.
  double last = -1;
  for (size_t j = 0; j < result.probes.cols(); ++j) {
    // probes stores positions in probed_centroids, not centroid ids, so each entry is mapped back
    // before it is measured.
    const uint32_t c = result.probed_centroids[result.probes.row(q)[j]];
    const double ref = Reference(queries.row(q), coarse.matrix.row(c), queries.cols(), metric);
    // The 1e-5 slack lets near-ties computed in single precision come in either order.
    EXPECT_GE(ref, last - 1e-5) << "query " << q << " probe " << j;
    last = ref;
    if (distances) {
      // The stored distance in column j must belong to the centroid in column j, not merely appear
      // somewhere in the row.
      EXPECT_NEAR(result.centroid_distances.row(q)[j], ref, 1e-4);
    }
  }
}

TEST(CoarseSearchTest, TwoQueriesShareTheFetchedLists) {
  const auto coarse = LineCentroids();
  const Array2D<float> queries = Rows({{7.1f, 1}, {2.9f, 1}});  // A, B
  for (const Front& front : kFronts) {
    for (DistanceMetric metric : kMetrics) {
      SCOPED_TRACE(std::string(front.name) + " metric " + std::to_string(int(metric)));
      // A at 7.1 is nearest centroid 7 and B at 2.9 is nearest centroid 3. probed_centroids comes
      // back sorted as {3, 7}, so A's row is {1}, the index of 7, and B's row is {0}.
      const CoarseSearchResult plain = Search(front, queries, coarse, 1, metric);
      EXPECT_EQ(plain.n_queries, 2u);
      EXPECT_EQ(plain.probed_centroids, (std::vector<uint32_t>{3, 7}));
      EXPECT_EQ(Row(plain.probes, 0), (std::vector<unsigned>{1}));
      EXPECT_EQ(Row(plain.probes, 1), (std::vector<unsigned>{0}));

      // over_fetch 1.0 doubles the width to 2, and the candidates are the fetched lists {3, 7}. A
      // takes 7 then 3, giving {1, 0}; B takes 3 then 7, giving {0, 1}.
      const CoarseSearchResult greedy = Search(front, queries, coarse, 1, metric, 1.0f);
      EXPECT_EQ(greedy.probed_centroids, (std::vector<uint32_t>{3, 7}));
      EXPECT_EQ(Row(greedy.probes, 0), (std::vector<unsigned>{1, 0}));
      EXPECT_EQ(Row(greedy.probes, 1), (std::vector<unsigned>{0, 1}));
      for (const CoarseSearchResult* r : {&plain, &greedy}) {
        // Without adaptive inputs the result reports an adaptive count of 0, difficulty 1.0 and
        // budget 0.
        EXPECT_EQ(r->adaptive_n_probes, 0u);
        EXPECT_EQ(r->difficulty, 1.0);
        EXPECT_EQ(r->budget, 0.0);
        if (front.distances) {
          ASSERT_EQ(r->centroid_distances.rows(), 2u);
          ASSERT_EQ(r->centroid_distances.cols(), r->probes.cols());
          for (size_t q = 0; q < 2; ++q) {
            ExpectOrderedRow(*r, queries, q, coarse[0], metric, true);
          }
        } else {
          EXPECT_EQ(r->centroid_distances.rows(), 0u);
          EXPECT_EQ(r->centroid_distances.cols(), 0u);
          // The plain front leaves centroid_distances with no shape and no storage at all.
          EXPECT_EQ(r->centroid_distances.data(), nullptr);
        }
      }
    }
  }
}

TEST(CoarseSearchTest, WidthCapsAndSingleQuery) {
  const auto coarse = LineCentroids();
  const Array2D<float> one = Rows({{7.1f, 1}});
  const Array2D<float> two = Rows({{7.1f, 1}, {2.9f, 1}});
  for (DistanceMetric metric : kMetrics) {
    SCOPED_TRACE(int(metric));
    // One query: greedy mode changes nothing; the lists come nearest first.
    const CoarseSearchResult single = Search(kFronts[0], one, coarse, 3, metric, 1.0f);
    // Distances from 7.1 are 0.1, 0.9 and 1.1, so the order is 7, 8, 6. With a single query,
    // probed_centroids stays in that rank order instead of being sorted.
    EXPECT_EQ(single.probed_centroids, (std::vector<uint32_t>{7, 8, 6}));
    EXPECT_EQ(Row(single.probes, 0), (std::vector<unsigned>{0, 1, 2}));
    ExpectOrderedRow(single, one, 0, coarse[0], metric, true);

    // n_probes at or above the number of lists: every list, greedy off, width W.
    for (uint64_t n_probes : {10u, 15u}) {
      // A request of 10 or 15 probes against 10 lists gives width 10. Each row, once sorted, must
      // be a permutation of 0 to 9, and unsorted it must still be ordered by distance.
      const CoarseSearchResult all = Search(kFronts[0], two, coarse, n_probes, metric, 1.0f);
      EXPECT_EQ(all.probed_centroids.size(), 10u);
      ASSERT_EQ(all.probes.cols(), 10u);
      for (size_t q = 0; q < 2; ++q) {
        std::vector<unsigned> row = Row(all.probes, q);
        std::sort(row.begin(), row.end());
        for (unsigned j = 0; j < 10; ++j) EXPECT_EQ(row[j], j);
        ExpectOrderedRow(all, two, q, coarse[0], metric, true);
      }
    }
  }
}

TEST(CoarseSearchTest, ZeroProbesWithoutAdaptiveInputsProbesNothing) {
  const auto coarse = LineCentroids();
  const Array2D<float> queries = Rows({{7.1f, 1}, {2.9f, 1}});
  struct Case {
    const char* name;
    uint64_t top_k, n_items;
    std::vector<uint32_t> sizes;
  };
  // n_probes 0 asks for adaptive sizing; each case lacks one of top_k, item count or list sizes.
  // Nothing is probed, yet probes keeps one row per query with zero columns.
  const Case cases[] = {{"top_k 0", 0, 1000, std::vector<uint32_t>(10, 100)},
                        {"no items", 10, 0, std::vector<uint32_t>(10, 100)},
                        {"no list sizes", 10, 1000, {}}};
  for (const Case& c : cases) {
    for (const Front& front : kFronts) {
      SCOPED_TRACE(std::string(c.name) + " " + front.name);
      const CoarseSearchResult r = front.run(queries, coarse, 0, DistanceMetric::Euclidean,
                                             c.top_k, c.sizes, c.n_items, 1.0f, 0.95);
      EXPECT_TRUE(r.probed_centroids.empty());
      EXPECT_EQ(r.probes.rows(), 2u);
      EXPECT_EQ(r.probes.cols(), 0u);
      EXPECT_EQ(r.adaptive_n_probes, 0u);
      EXPECT_EQ(r.difficulty, 1.0);
      EXPECT_EQ(r.budget, 0.0);
      if (front.distances) {
        // centroid_distances also keeps one row per query when there are no columns.
        EXPECT_EQ(r.centroid_distances.rows(), 2u);
      }
    }
  }
}

TEST(CoarseSearchTest, AdaptiveCountComesFromTheFirstQuery) {
  // 20 lists on a line; the first query's nearest distances are Euclidean whatever the metric.
  std::vector<std::vector<float>> rows;
  for (int i = 0; i < 20; ++i) rows.push_back({static_cast<float>(i), 1.0f});
  const auto coarse = OneCodebook(Rows(rows));
  const std::vector<uint32_t> sizes(20, 50);
  const Array2D<float> first = Rows({{4.2f, 1}});
  const Array2D<float> batch = Rows({{4.2f, 1}, {15.5f, 1}, {0.0f, 1}});
  // The expected count is computed independently from the first query's Euclidean distances with
  // top_k 10, 1000 items and 20 lists of 50.
  const std::vector<float> euclidean = ComputeFirstQueryCentroidDistances(first.data(), 2,
                                                                          coarse[0].matrix);
  const uint64_t expected = ComputeAdaptiveNProbes(10, euclidean, sizes, 1000, 20, 0.95);
  // An expected count above 1 keeps the check from passing on a fallback value of 1.
  ASSERT_GT(expected, 1u);
  for (DistanceMetric metric : kMetrics) {
    // The batch adds queries at 15.5 and 0.0, whose nearest lists differ from the first's; an
    // equal count for both shapes shows that only row 0 decides it.
    for (const Array2D<float>* queries : {&first, &batch}) {
      SCOPED_TRACE(std::to_string(int(metric)) + " rows " + std::to_string(queries->rows()));
      const CoarseSearchResult r =
          RankCentroids(*queries, coarse, 0, metric, 10, sizes, 1000, 0.0f, 0.95);
      EXPECT_EQ(r.adaptive_n_probes, expected);
      EXPECT_EQ(r.difficulty, ComputeQueryDifficulty(euclidean));
      EXPECT_EQ(r.budget, ComputeProbeBudget(10, sizes, 1000, 20, 0.95));
      // Every row gets exactly the adaptive width.
      EXPECT_EQ(r.probes.cols(), expected);
    }
  }
}

TEST(CoarseSearchTest, ExactAndDegenerateDistances) {
  // Euclidean: a query equal to a centroid is nearest to it at distance 0 when the arithmetic is
  // exact, and never at a NaN or negative distance when rounding leaves a residue.
  for (const Array2D<float>& centroids :
       {search_test::IntegerMatrix(16, 24, 4), search_test::RandomMatrix(16, 24, 5, 1e3f, 1e4f)}) {
    // The query is an exact copy of centroid row 5, so that centroid must be taken first.
    const auto coarse = OneCodebook(centroids.Clone());
    const Array2D<float> on_centroid(
        std::vector<float>(centroids.row(5), centroids.row(5) + 24), 24);
    const CoarseSearchResult r = RankCentroidsWithDistances(
        on_centroid, coarse, 2, DistanceMetric::Euclidean, 0, {}, 0, 0, 0.95);
    EXPECT_EQ(r.probed_centroids[0], 5u);
    const float d = r.centroid_distances.data()[0];
    EXPECT_GE(d, 0.0f);
    // The distance to itself must be non-negative and below a thousandth of the distance to the
    // runner-up.
    EXPECT_LT(d, 1e-3f * r.centroid_distances.data()[1]);
  }
  {
    const Array2D<float> ints = search_test::IntegerMatrix(16, 24, 4);
    const Array2D<float> q(std::vector<float>(ints.row(3), ints.row(3) + 24), 24);
    const CoarseSearchResult r = RankCentroidsWithDistances(
        q, OneCodebook(ints.Clone()), 1, DistanceMetric::Euclidean, 0, {}, 0, 0, 0.95);
    // With integer coordinates the arithmetic is exact, so the self-distance must be exactly 0.
    EXPECT_EQ(r.centroid_distances.data()[0], 0.0f);
  }

  // Cosine: a zero query is at distance 1 from every centroid and takes centroids 0, 1, 2.
  const Array2D<float> zero = Rows({{0, 0}});
  const CoarseSearchResult z =
      RankCentroidsWithDistances(zero, LineCentroids(), 3, DistanceMetric::Cosine, 0, {}, 0, 0,
                                 0.95);
  // Every cosine distance ties at 1, and ties go to the lower index, so centroids 0, 1 and 2 are
  // taken.
  EXPECT_EQ(z.probed_centroids, (std::vector<uint32_t>{0, 1, 2}));
  for (size_t j = 0; j < 3; ++j) EXPECT_EQ(z.centroid_distances.data()[j], 1.0f);
}

TEST(CoarseSearchTest, NaNDistancesAreNeverNearest) {
  auto coarse = LineCentroids();
  // A NaN coordinate makes centroid 7's distance NaN under every metric, so ranking has to push it
  // aside instead of comparing it.
  coarse[0].matrix.row(7)[0] = kNaN;  // centroid 7 measures NaN to every query
  const Array2D<float> one = Rows({{7.1f, 1}});
  const Array2D<float> two = Rows({{7.1f, 1}, {7.3f, 1}});
  for (DistanceMetric metric : kMetrics) {
    SCOPED_TRACE(int(metric));
    const CoarseSearchResult single = Search(kFronts[0], one, coarse, 2, metric);
    // With 7 excluded, 7.1 is 0.9 from centroid 8 and 1.1 from centroid 6.
    EXPECT_EQ(single.probed_centroids, (std::vector<uint32_t>{8, 6}));
    const CoarseSearchResult batch = Search(kFronts[0], two, coarse, 1, metric);
    // Queries 7.1 and 7.3 both pick centroid 8 (at 0.9 and 0.7), so the batch fetches just one
    // list.
    EXPECT_EQ(batch.probed_centroids, (std::vector<uint32_t>{8}));
    // With every list probed the NaN centroid comes last, its distance reported as NaN.
    const CoarseSearchResult all = Search(kFronts[0], two, coarse, 10, metric);
    for (size_t q = 0; q < 2; ++q) {
      // Column 9 is the last of the 10 probes.
      EXPECT_EQ(all.probed_centroids[all.probes.row(q)[9]], 7u);
      EXPECT_TRUE(std::isnan(all.centroid_distances.row(q)[9]));
    }
  }
}

TEST(CoarseSearchTest, LargeBatchSelectsTheNearestLists) {
  // Enough queries that each of two threads walks several chunks; checked against reference
  // distances computed in double precision.
  const int saved = omp_get_max_threads();
  // Two threads and 3000 queries make each thread walk several chunks; the saved count is restored
  // at the end.
  omp_set_num_threads(2);
  const Array2D<float> queries = search_test::RandomMatrix(3000, 8, 11);
  const auto coarse = OneCodebook(search_test::RandomMatrix(40, 8, 12));
  for (DistanceMetric metric : kMetrics) {
    for (float over_fetch : {0.0f, 1.0f}) {
      SCOPED_TRACE(std::to_string(int(metric)) + " over_fetch " + std::to_string(over_fetch));
      const CoarseSearchResult r =
          RankCentroidsWithDistances(queries, coarse, 4, metric, 0, {}, 0, over_fetch, 0.95);
      const std::vector<uint32_t>& probed = r.probed_centroids;
      // In batch mode probed_centroids must be ascending and free of duplicates.
      ASSERT_TRUE(std::is_sorted(probed.begin(), probed.end()));
      ASSERT_EQ(std::set<uint32_t>(probed.begin(), probed.end()).size(), probed.size());
      // over_fetch 1.0 doubles the width from 4 to 8.
      ASSERT_EQ(r.probes.cols(), over_fetch == 0 ? 4u : 8u);
      for (size_t q = 0; q < queries.rows(); ++q) {
        // The row lists distinct centroids, and none left out of it (among the candidates: all
        // centroids, or in greedy mode the fetched ones) is nearer than the farthest taken.
        std::set<uint32_t> taken;
        // Distances are non-negative under all three metrics, so 0 is a valid start for the
        // maximum.
        double farthest = 0;
        for (size_t j = 0; j < r.probes.cols(); ++j) {
          const uint32_t c = probed[r.probes.row(q)[j]];
          taken.insert(c);
          farthest = std::max(farthest, Reference(queries.row(q), coarse[0].matrix.row(c), 8,
                                                  metric));
        }
        ASSERT_EQ(taken.size(), r.probes.cols());
        const std::vector<uint32_t> all_ids = [] {
          std::vector<uint32_t> v(40);
          for (uint32_t i = 0; i < 40; ++i) v[i] = i;
          return v;
        }();
        // Without over_fetch every centroid is a candidate; with it, only the fetched lists are.
        for (uint32_t c : over_fetch == 0 ? all_ids : probed) {
          if (taken.count(c)) continue;
          EXPECT_GE(Reference(queries.row(q), coarse[0].matrix.row(c), 8, metric),
                    farthest - 1e-5);
        }
        ExpectOrderedRow(r, queries, q, coarse[0], metric, true);
      }
    }
  }
  omp_set_num_threads(saved);
}

TEST(CoarseSearchTest, Errors) {
  const auto coarse = LineCentroids();
  const Array2D<float> none(0, 2);
  const Array2D<float> query = Rows({{1, 1}});
  for (const Front& front : kFronts) {
    SCOPED_TRACE(front.name);
    try {
      // The metric is rejected before the empty query set is looked at: an out-of-range metric
      // with no queries must raise the metric error.
      Search(front, none, coarse, 1, static_cast<DistanceMetric>(3));
      ADD_FAILURE() << "metric 3 accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Unsupported distance metric.");
    }
    try {
      Search(front, none, coarse, 1, DistanceMetric::Euclidean);
      ADD_FAILURE() << "no queries accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "No query embeddings provided.");
    }
    // An empty codebook vector is refused.
    EXPECT_THROW(Search(front, query, {}, 1, DistanceMetric::Euclidean), std::invalid_argument);
    auto short_rows = LineCentroids();
    // A count of 11 claims one row more than the 10 centroids that are stored.
    short_rows[0].count = 11;
    EXPECT_THROW(Search(front, query, short_rows, 1, DistanceMetric::Cosine),
                 std::invalid_argument);
    // A query of 3 columns against 2-column centroids is refused.
    EXPECT_THROW(Search(front, Rows({{1, 1, 1}}), coarse, 1, DistanceMetric::Cosine),
                 std::invalid_argument);
  }
}

}  // namespace
}  // namespace vorlix
