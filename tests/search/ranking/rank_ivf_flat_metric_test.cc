#include "search/ranking/rank_ivf_flat_metric.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "ranking_test_data.h"
#include "search/ranking/candidate_distances.h"
#include "search/test_data.h"

namespace vorlix {
namespace {

using ranking_test::Candidates;
using ranking_test::CandidateBuilder;
using ranking_test::Coarse;
using ranking_test::kMetrics;
using ranking_test::MetricName;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
const std::vector<ItemFields> kNoMetadata = {ItemFields::VECTOR};
const std::vector<ItemFields> kWithMetadata = {ItemFields::METADATA};

Array2DView<float> View(const Array2D<float>& a) { return a.view(); }

const float* Row(const Candidates& c, uint32_t r) {
  return reinterpret_cast<const float*>(c.vectors.row(r));
}

// Lists of the given sizes over random vectors. Every 5th row of a later list re-uses the key and
// the vector of a row of list 0 (an item reached through an older posting); every 9th row is
// absent.
Candidates RandomLists(const std::vector<size_t>& sizes, size_t dim, uint32_t seed) {
  std::mt19937 engine(seed);
  std::uniform_real_distribution<float> value(-1.0f, 1.0f);
  CandidateBuilder b(dim * sizeof(float));
  std::vector<std::vector<float>> first_list;
  uint64_t next_key = 1000;
  size_t row = 0;
  for (size_t l = 0; l < sizes.size(); ++l) {
    b.List();
    for (size_t i = 0; i < sizes[l]; ++i, ++row) {
      std::vector<float> v(dim);
      for (float& x : v) x = value(engine);
      uint64_t key = next_key++;
      if (l > 0 && i % 5 == 0 && !first_list.empty()) {
        const size_t src = i % first_list.size();
        v = first_list[src];
        key = 1000 + src;
      }
      if (l == 0) first_list.push_back(v);
      b.AddRow(key, v, row % 9 != 4);
    }
  }
  return b.Build();
}

std::vector<std::string> MetadataTexts(size_t n) {
  std::vector<std::string> texts(n);
  for (size_t i = 0; i < n; ++i) texts[i] = "{\"row\": " + std::to_string(i) + "}";
  return texts;
}

void ExpectBruteForce(const Candidates& c, const CoarseSearchResult& coarse,
                      const Array2D<float>& queries, uint32_t top_k, DistanceMetric metric,
                      const RankResult& result) {
  const size_t dim = queries.cols();
  for (size_t q = 0; q < coarse.n_queries; ++q) {
    const std::vector<unsigned> probes(coarse.probes.row(q),
                                       coarse.probes.row(q) + coarse.probes.cols());
    ranking_test::ExpectBruteForceTopK(result, q, c, probes, top_k, [&](uint32_t r) {
      return ranking_test::ReferenceDistance(queries.row(q), Row(c, r), dim, metric);
    });
  }
}

TEST(RankIVFFlatMetricTest, PerQueryPathEqualsBruteForce) {
  // dim 16: lists of 128 rows or more are scored by the kernel (1300 in two chunks), smaller ones
  // row by row; one list is empty.
  constexpr size_t kDim = 16;
  const Candidates c = RandomLists({40, 127, 0, 128, 1300, 3}, kDim, 1);
  const Array2D<float> queries = search_test::RandomMatrix(4, kDim, 2);
  const CoarseSearchResult coarse =
      Coarse({{0, 1, 2, 3, 4, 5}, {4, 3, 0, 1, 2, 5}, {5, 2, 1, 0, 3, 4}, {1, 0, 3, 4, 5, 2}});
  const std::vector<std::string> metadata = MetadataTexts(c.item_id_shas.size());
  for (DistanceMetric metric : kMetrics) {
    for (uint32_t top_k : {1u, 10u, 5000u}) {
      SCOPED_TRACE(std::string(MetricName(metric)) + " top_k " + std::to_string(top_k));
      const RankResult r =
          RankIVFFlatMetric(c, metadata, coarse, View(queries), top_k, metric, kWithMetadata);
      ExpectBruteForce(c, coarse, queries, top_k, metric, r);
      for (size_t q = 0; q < 4; ++q) {
        ASSERT_EQ(r.metadata[q].size(), r.counts[q]);
        for (size_t i = 0; i < r.counts[q]; ++i) {
          // Every result carries the text of a row that holds its key.
          const std::string& text = r.metadata[q][i];
          const size_t row = std::stoul(text.substr(8));
          EXPECT_EQ(c.item_id_shas[row], r.ids[q][i]);
        }
      }
    }
  }
}

TEST(RankIVFFlatMetricTest, SingleQueryPathEqualsBruteForceAndThePerQueryPath) {
  // 6000 item keys: one query takes the chunked single-query path, the same query twice in one
  // batch the per-query path. Both must give the brute-force top-k.
  constexpr size_t kDim = 24;
  const Candidates c = RandomLists({2500, 10, 3490}, kDim, 3);
  const Array2D<float> one = search_test::RandomMatrix(1, kDim, 4);
  Array2D<float> twice(2, kDim);
  std::copy(one.row(0), one.row(0) + kDim, twice.row(0));
  std::copy(one.row(0), one.row(0) + kDim, twice.row(1));
  for (DistanceMetric metric : kMetrics) {
    SCOPED_TRACE(MetricName(metric));
    const CoarseSearchResult single = Coarse({{2, 1, 0}});
    const CoarseSearchResult batch = Coarse({{2, 1, 0}, {2, 1, 0}});
    const RankResult a = RankIVFFlatMetric(c, {}, single, View(one), 25, metric, kNoMetadata);
    const RankResult b = RankIVFFlatMetric(c, {}, batch, View(twice), 25, metric, kNoMetadata);
    ExpectBruteForce(c, single, one, 25, metric, a);
    ExpectBruteForce(c, batch, twice, 25, metric, b);
    EXPECT_EQ(a.ids[0], b.ids[0]);
    EXPECT_TRUE(a.metadata[0].empty());
  }
}

TEST(RankIVFFlatMetricTest, SingleQueryPathWithOneThreadAndMany) {
  // The merged per-thread heaps give the same top-k whatever the team size.
  constexpr size_t kDim = 8;
  const Candidates c = RandomLists({5000}, kDim, 5);
  const Array2D<float> q = search_test::RandomMatrix(1, kDim, 6);
  const int threads = omp_get_max_threads();
  omp_set_num_threads(1);
  const RankResult serial =
      RankIVFFlatMetric(c, {}, Coarse({{0}}), View(q), 40, DistanceMetric::Euclidean, {});
  omp_set_num_threads(std::max(threads, 4));
  const RankResult parallel =
      RankIVFFlatMetric(c, {}, Coarse({{0}}), View(q), 40, DistanceMetric::Euclidean, {});
  omp_set_num_threads(threads);
  EXPECT_EQ(serial.ids, parallel.ids);
  EXPECT_EQ(serial.distances, parallel.distances);
  ExpectBruteForce(c, Coarse({{0}}), q, 40, DistanceMetric::Euclidean, parallel);
}

// RankIVFFlatMetric with `threads` threads.
RankResult RankWithThreads(int threads, const Candidates& c, const CoarseSearchResult& coarse,
                           const Array2D<float>& q, uint32_t top_k, DistanceMetric metric) {
  return ranking_test::WithThreads(
      threads, [&] { return RankIVFFlatMetric(c, {}, coarse, View(q), top_k, metric, kNoMetadata); });
}

TEST(RankIVFFlatMetricTest, OneQueryGivesTheSameResultWhateverTheThreadCount) {
  // Under 5000 keys, one query takes the per-query path; with more than one thread and enough
  // kernel work its kernel distances are computed beforehand on several threads. Ids and
  // distances must match the one-thread run exactly, ties and repeated keys included. dim 32:
  // lists of 64 rows or more go to the kernel (2900 rows in three chunks), smaller ones row by
  // row.
  constexpr size_t kDim = 32;
  Candidates c = RandomLists({40, 63, 0, 128, 1300, 2900, 3}, kDim, 21);
  // Equal distances across chunks and lists: copies of one row in the 1300- and 2900-row lists.
  for (size_t r : {1400u, 2100u, 3600u, 4400u}) {
    std::copy(c.vectors.row(1320), c.vectors.row(1320) + kDim * sizeof(float), c.vectors.row(r));
  }
  const Array2D<float> q = search_test::RandomMatrix(1, kDim, 22);
  const CoarseSearchResult coarse = Coarse({{5, 0, 1, 2, 3, 4, 6}});
  for (DistanceMetric metric : kMetrics) {
    for (uint32_t top_k : {1u, 10u, 4500u}) {
      SCOPED_TRACE(std::string(MetricName(metric)) + " top_k " + std::to_string(top_k));
      const RankResult serial = RankWithThreads(1, c, coarse, q, top_k, metric);
      ExpectBruteForce(c, coarse, q, top_k, metric, serial);
      for (int threads = 2; threads <= 8; ++threads) {
        const RankResult shared = RankWithThreads(threads, c, coarse, q, top_k, metric);
        EXPECT_EQ(shared.ids, serial.ids) << threads << " threads";
        EXPECT_EQ(shared.distances, serial.distances) << threads << " threads";
      }
    }
  }

  // The failure raised is the first one met in probe order, whatever the thread count: a list
  // with a NaN row before a list whose end lies beyond the rows, and the other way round (dim 64:
  // the lists before the bad one hold enough kernel work to be shared).
  constexpr size_t kWide = 64;
  Candidates bad = RandomLists({2100, 100, 2100}, kWide, 23);
  reinterpret_cast<float*>(bad.vectors.row(2150))[2] = kNaN;  // list 1
  const size_t rows = bad.vectors.rows();
  bad.offsets = {0, 2100, 2200, rows, rows + 7};
  const Array2D<float> wide_q = search_test::RandomMatrix(1, kWide, 24);
  const std::string nan_rows = "RankIVFFlatMetric: NaN detected in batch embeddings.";
  const std::string beyond = "RankIVFFlatMetric: embedding access out of bounds. start_index=" +
                             std::to_string(rows) + ", bucket_size=7, embeddings.rows()=" +
                             std::to_string(rows);
  for (const auto& [probes, message] :
       std::vector<std::pair<std::vector<unsigned>, std::string>>{{{0, 1, 3}, nan_rows},
                                                                  {{2, 3, 1}, beyond}}) {
    for (int threads : {1, 8}) {
      SCOPED_TRACE(message + " " + std::to_string(threads) + " threads");
      ranking_test::SearchLogCapture log;
      try {
        RankWithThreads(threads, bad, Coarse({probes}), wide_q, 5, DistanceMetric::Euclidean);
        ADD_FAILURE() << "no failure";
      } catch (const std::exception& e) {
        EXPECT_EQ(std::string(e.what()), message);
      }
      EXPECT_EQ(log.Count("[ERROR] " + message), 1u) << log.Text();
    }
  }
}

TEST(RankIVFFlatMetricTest, QueriesRankedTogetherEqualEachRankedAlone) {
  // A batch scores each list for all the queries that probe it; each query's ids and distances
  // must be those of the query ranked alone, bit for bit, whatever the thread count. dim 32: lists
  // of 64 rows or more go to the kernel (2300 rows in three chunks), smaller ones row by row; one
  // list is empty. 3937 keys and 560 queries: 2.2 million scores, more than one block holds.
  constexpr size_t kDim = 32;
  const Candidates c = RandomLists({10, 63, 0, 64, 1500, 2300}, kDim, 31);
  constexpr size_t kQueries = 560;
  const Array2D<float> queries = search_test::RandomMatrix(kQueries, kDim, 32);
  std::vector<std::vector<unsigned>> probes(kQueries, std::vector<unsigned>{0, 1, 2, 3, 4, 5});
  std::mt19937 engine(33);
  for (auto& row : probes) {  // four of the six lists, in any order
    std::shuffle(row.begin(), row.end(), engine);
    row.resize(4);
  }
  for (DistanceMetric metric : kMetrics) {
    std::vector<RankResult> alone;
    for (size_t q = 0; q < kQueries; ++q) {
      Array2D<float> one(1, kDim);
      std::copy(queries.row(q), queries.row(q) + kDim, one.row(0));
      alone.push_back(RankWithThreads(1, c, Coarse({probes[q]}), one, 20, metric));
    }
    for (int threads : {1, 4}) {
      SCOPED_TRACE(std::string(MetricName(metric)) + " " + std::to_string(threads) + " threads");
      const RankResult together = RankWithThreads(threads, c, Coarse(probes), queries, 20, metric);
      for (size_t q = 0; q < kQueries; ++q) {
        ASSERT_EQ(together.ids[q], alone[q].ids[0]) << "query " << q;
        ASSERT_EQ(together.distances[q], alone[q].distances[0]) << "query " << q;
      }
    }
  }
}

TEST(RankIVFFlatMetricTest, WorkedDistancesAndTies) {
  // Squared distance 2: Euclidean reports sqrt(2), SquaredEuclidean 2; a zero vector has cosine
  // distance exactly 1; matrix scoring (a list of 16 at dim 128) and row-by-row scoring (15)
  // agree.
  for (size_t list_size : {15u, 16u}) {
    SCOPED_TRACE(list_size);
    CandidateBuilder b(128 * sizeof(float));
    b.List();
    std::vector<float> far(128, 5.0f);
    std::vector<float> near(128, 0.0f);
    near[0] = 1.0f;
    near[1] = 1.0f;
    b.AddRow(1, near);
    for (size_t i = 1; i + 1 < list_size; ++i) b.AddRow(100 + i, far);
    b.AddRow(2, std::vector<float>(128, 0.0f));
    const Candidates c = b.Build();
    const Array2D<float> q(1, 128);  // the zero query
    const RankResult eu =
        RankIVFFlatMetric(c, {}, Coarse({{0}}), View(q), 1, DistanceMetric::Euclidean, {});
    const RankResult sq =
        RankIVFFlatMetric(c, {}, Coarse({{0}}), View(q), 1, DistanceMetric::SquaredEuclidean, {});
    EXPECT_EQ(eu.ids[0], std::vector<uint64_t>{2});  // the zero vector, distance 0
    EXPECT_EQ(sq.distances[0], std::vector<float>{0.0f});

    const Array2D<float>& q2 = q;
    const RankResult eu2 = RankIVFFlatMetric(c, {}, Coarse({{0}}), View(q2), 2,
                                             DistanceMetric::Euclidean, {});
    // The zero vector and `near` are at 0 and sqrt(2) from the zero query.
    ASSERT_EQ(eu2.counts[0], 2u);
    EXPECT_NEAR(eu2.distances[0][1], 1.4142135f, 1e-6f);
    const RankResult sq2 = RankIVFFlatMetric(c, {}, Coarse({{0}}), View(q2), 2,
                                             DistanceMetric::SquaredEuclidean, {});
    EXPECT_NEAR(sq2.distances[0][1], 2.0f, 1e-6f);
    const RankResult cos =
        RankIVFFlatMetric(c, {}, Coarse({{0}}), View(q2), 100, DistanceMetric::Cosine, {});
    for (float d : cos.distances[0]) EXPECT_EQ(d, 1.0f);

    // top_k 1 with equal distances: the candidate scored first wins (earlier row here, earlier
    // probe below). The rows 101 .. equal the query exactly.
    const Array2D<float> q3(far, 128);
    const RankResult tie = RankIVFFlatMetric(c, {}, Coarse({{0}}), View(q3), 1,
                                             DistanceMetric::SquaredEuclidean, {});
    EXPECT_EQ(tie.ids[0], std::vector<uint64_t>{101});
    EXPECT_EQ(tie.distances[0], std::vector<float>{0.0f});
  }
  CandidateBuilder two(sizeof(float));
  const float one = 1.0f;
  two.List().Add(7, &one).List().Add(8, &one);
  const Array2D<float> q(1, 1);
  EXPECT_EQ(RankIVFFlatMetric(two.Build(), {}, Coarse({{1, 0}}), View(q), 1,
                              DistanceMetric::Euclidean, {})
                .ids[0],
            std::vector<uint64_t>{8});
}

TEST(RankIVFFlatMetricTest, EmptyResultsAndTopKBounds) {
  const Candidates c = RandomLists({30}, 4, 7);
  const uint32_t present = static_cast<uint32_t>(ranking_test::PresentRows(c));
  ASSERT_LT(present, 30u);
  const Array2D<float> q = search_test::RandomMatrix(2, 4, 8);
  const CoarseSearchResult coarse = Coarse({{0}, {0}});
  struct Case {
    const char* name;
    uint64_t top_k;
    uint32_t count;
  };
  for (const Case& k :
       std::vector<Case>{{"top_k 0", 0, 0},
                         {"top_k beyond the keys", 1000, present},
                         {"top_k 2^32", uint64_t{1} << 32, present},
                         {"top_k max", std::numeric_limits<uint64_t>::max(), present}}) {
    SCOPED_TRACE(k.name);
    const RankResult r =
        RankIVFFlatMetric(c, {}, coarse, View(q), k.top_k, DistanceMetric::Cosine, {});
    EXPECT_EQ(r.counts, (std::vector<uint32_t>{k.count, k.count}));
  }

  // No payload rows (even with keys), no queries in coarse, no query rows: count 0, no checks
  // (not even of the metric).
  Candidates keys_only = ranking_test::Clone(c);
  keys_only.vectors = Array2D<unsigned char>();
  const auto bad_metric = static_cast<DistanceMetric>(7);
  EXPECT_EQ(RankIVFFlatMetric(keys_only, {}, coarse, View(q), 5, bad_metric, {}).counts,
            (std::vector<uint32_t>{0, 0}));
  EXPECT_TRUE(RankIVFFlatMetric(c, {}, Coarse({}), View(q), 5, bad_metric, {}).counts.empty());
  EXPECT_EQ(RankIVFFlatMetric(c, {}, coarse, Array2DView<float>{nullptr, 0, 4}, 5, bad_metric, {})
                .counts,
            (std::vector<uint32_t>{0, 0}));

  // Every row absent: nothing to report.
  Candidates absent = ranking_test::Clone(c);
  absent.present.assign(absent.present.size(), 0);
  EXPECT_EQ(RankIVFFlatMetric(absent, {}, coarse, View(q), 5, DistanceMetric::Euclidean, {}).counts,
            (std::vector<uint32_t>{0, 0}));
}

TEST(RankIVFFlatMetricTest, NaNRules) {
  // dim 128: block 16.
  constexpr size_t kDim = 128;
  const Array2D<float> q = search_test::RandomMatrix(2, kDim, 9);
  Array2D<float> nan_query = search_test::RandomMatrix(2, kDim, 9);
  nan_query.row(0)[3] = kNaN;
  nan_query.row(1)[3] = kNaN;

  auto lists = [&](size_t size, size_t bad_row, float bad_value) {
    Candidates c = RandomLists({size}, kDim, 10);
    if (bad_row < size) reinterpret_cast<float*>(c.vectors.row(bad_row))[5] = bad_value;
    return c;
  };
  struct Case {
    const char* name;
    size_t list_size;
    size_t bad_row;
    float bad_value;
    const Array2D<float>* queries;
    std::string message;
  };
  const std::vector<Case> failing = {
      {"NaN row, kernel list", 40, 30, kNaN, &q,
       "RankIVFFlatMetric: NaN detected in batch embeddings."},
      {"NaN query, kernel list", 40, 99, 0, &nan_query,
       "RankIVFFlatMetric: NaN detected in batch query embedding."},
      // A NaN row in the list is reported before a NaN query, even in a later chunk.
      {"NaN row and NaN query", 3000, 2500, kNaN, &nan_query,
       "RankIVFFlatMetric: NaN detected in batch embeddings."},
      // An infinite coordinate cannot give a distance: never a silent 0.
      {"infinite row, kernel list", 40, 30, kInf, &q,
       "RankIVFFlatMetric: NaN detected in batch computed distances."},
  };
  for (const Case& c : failing) {
    const Candidates candidates = lists(c.list_size, c.bad_row, c.bad_value);
    for (DistanceMetric metric : kMetrics) {
      SCOPED_TRACE(std::string(c.name) + " " + MetricName(metric));
      ranking_test::SearchLogCapture log;
      try {
        // One query (per-query path): one failure, logged once.
        RankIVFFlatMetric(candidates, {}, Coarse({{0}}), View(*c.queries), 5, metric, {});
        ADD_FAILURE() << "no failure";
      } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), c.message);
      }
      EXPECT_EQ(log.Count("[ERROR] " + c.message), 1u) << log.Text();
    }
  }

  // Row-by-row scoring and the single-query path do not fail: a NaN distance ranks last (as
  // +infinity), so the bad row never takes a place from a good one.
  for (DistanceMetric metric : kMetrics) {
    SCOPED_TRACE(MetricName(metric));
    const Candidates small = lists(10, 2, kNaN);
    const RankResult r = RankIVFFlatMetric(small, {}, Coarse({{0}, {0}}), View(q), 10, metric, {});
    ASSERT_EQ(r.counts[0], 9u);  // row 4 is absent
    EXPECT_EQ(r.ids[0].back(), small.item_id_shas[2]);
    EXPECT_EQ(r.distances[0].back(), kInf);

    for (float bad : {kNaN, kInf, -kInf}) {
      const Candidates big = lists(6000, 17, bad);
      const RankResult s = RankIVFFlatMetric(big, {}, Coarse({{0}}), View(q), 6000, metric, {});
      ASSERT_GT(s.counts[0], 100u);
      EXPECT_EQ(s.ids[0].back(), big.item_id_shas[17]);
      EXPECT_EQ(s.distances[0].back(), kInf);
      EXPECT_LT(s.distances[0][s.counts[0] - 2], kInf);
    }

    const RankResult all_nan =
        RankIVFFlatMetric(small, {}, Coarse({{0}, {0}}), View(nan_query), 3, metric, {});
    EXPECT_EQ(all_nan.distances[0], (std::vector<float>{kInf, kInf, kInf}));

    // The rows are checked once per call, but a NaN row counts only for the queries that score
    // its list: a batch that never probes it ranks as usual.
    Candidates two = RandomLists({40, 40}, kDim, 10);
    reinterpret_cast<float*>(two.vectors.row(60))[5] = kNaN;
    const RankResult clean = RankIVFFlatMetric(two, {}, Coarse({{0}, {0}}), View(q), 5, metric, {});
    EXPECT_EQ(clean.counts, (std::vector<uint32_t>{5, 5}));
    ranking_test::SearchLogCapture log;
    EXPECT_THROW(RankIVFFlatMetric(two, {}, Coarse({{0}, {1}}), View(q), 5, metric, {}),
                 std::runtime_error);
  }
}

// Norms that come with the rows (a row summary of the retrieval) stand in for the ones ranking
// computes: the same results to the bit, the same failures, in every path; a summary that is not
// one value per row is not read.
TEST(RankIVFFlatMetricTest, NormsGivenWithTheRowsRankAsComputedOnes) {
  constexpr size_t kDim = 36;  // not a multiple of 8: every norm has a tail
  const Array2D<float> queries = search_test::RandomMatrix(3, kDim, 31);
  Candidates nan_row = RandomLists({300, 40}, kDim, 33);
  reinterpret_cast<float*>(nan_row.vectors.row(7))[5] = kNaN;
  struct Case {
    const char* name;
    Candidates candidates;
    CoarseSearchResult coarse;
    size_t n_queries;
  };
  Case cases[] = {
      {"single-query path", RandomLists({2500, 10, 3490}, kDim, 32), Coarse({{2, 1, 0}}), 1},
      {"batch", RandomLists({200, 0, 90, 700}, kDim, 34), Coarse({{0, 3}, {3, 2}, {1, 2}}), 3},
      {"NaN row", std::move(nan_row), Coarse({{0}, {1}}), 2},
  };
  for (Case& c : cases) {
    const size_t rows = c.candidates.item_id_shas.size();
    Candidates given = ranking_test::Clone(c.candidates);
    given.row_summaries.resize(rows);
    SquaredNormsOfRows(given.vectors.data(), rows, given.vectors.cols(),
                       given.row_summaries.data());
    Candidates short_summary = ranking_test::Clone(c.candidates);
    short_summary.row_summaries.assign(rows - 1, -1.0f);
    Array2DView<float> q = queries.view();
    q.rows = c.n_queries;
    for (DistanceMetric metric : kMetrics) {
      SCOPED_TRACE(std::string(c.name) + " " + MetricName(metric));
      auto rank = [&](const Candidates& candidates) -> std::pair<RankResult, std::string> {
        ranking_test::SearchLogCapture log;
        try {
          return {RankIVFFlatMetric(candidates, {}, c.coarse, q, 20, metric, kNoMetadata), ""};
        } catch (const std::exception& e) {
          return {RankResult(0, 0), e.what()};
        }
      };
      const auto computed = rank(c.candidates);
      for (const Candidates* other : {&given, &short_summary}) {
        const auto ranked = rank(*other);
        EXPECT_EQ(ranked.second, computed.second);
        EXPECT_EQ(ranked.first.ids, computed.first.ids);
        ASSERT_EQ(ranked.first.distances.size(), computed.first.distances.size());
        for (size_t i = 0; i < ranked.first.distances.size(); ++i) {
          const std::vector<float>& a = ranked.first.distances[i];
          const std::vector<float>& b = computed.first.distances[i];
          ASSERT_EQ(a.size(), b.size());
          EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(float)), 0);
        }
      }
    }
  }
}

TEST(RankIVFFlatMetricTest, ArgumentFailures) {
  const Candidates good = RandomLists({5}, 128, 11);
  const Array2D<float> q = search_test::RandomMatrix(1, 128, 12);
  struct Case {
    const char* name;
    std::function<void(Candidates&, std::vector<std::string>&, Array2DView<float>&)> mutate;
    std::string message;
    std::string log;  // empty: nothing logged
  };
  const std::vector<Case> cases = {
      {"row bytes not a multiple of 4",
       [](Candidates& c, auto&, auto&) { c.vectors = Array2D<unsigned char>(5, 10); },
       "Row size not compatible with target type", ""},
      {"rows but no cols",
       [](Candidates& c, auto&, auto&) { c.vectors = Array2D<unsigned char>(5, 0); },
       "RankIVFFlatMetric: embeddings has rows but no cols. rows=5, cols=0",
       "RankIVFFlatMetric: embeddings has rows but no cols. rows=5, cols=0"},
      {"6 keys for 5 rows", [](Candidates& c, auto&, auto&) { c.item_id_shas.push_back(1); },
       "Matching IDs and embeddings have different sizes",
       "Matching IDs and embeddings have different sizes."},
      {"4 texts for 5 candidates", [](auto&, auto& m, auto&) { m.pop_back(); },
       "RankIVFFlatMetric: metadata.size() (4) != item_ids.size() (5)",
       "RankIVFFlatMetric: metadata.size() (4) != item_ids.size() (5)"},
      {"query of 127 columns", [](auto&, auto&, Array2DView<float>& v) { v.cols = 127; },
       "Query embedding dimension does not match item embedding",
       "Query embedding dimension does not match item embedding."},
      {"presence flags short", [](Candidates& c, auto&, auto&) { c.present.resize(3); },
       "RankIVFFlatMetric: present.size() (3) != item_ids.size() (5)",
       "RankIVFFlatMetric: present.size() (3) != item_ids.size() (5)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Candidates in = RandomLists({5}, 128, 11);
    std::vector<std::string> metadata = MetadataTexts(5);
    Array2DView<float> view = q.view();
    c.mutate(in, metadata, view);
    ranking_test::SearchLogCapture log;
    try {
      RankIVFFlatMetric(in, metadata, Coarse({{0}}), view, 3, DistanceMetric::Euclidean,
                        kWithMetadata);
      ADD_FAILURE() << "no failure";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    if (c.log.empty()) {
      EXPECT_EQ(log.Text(), "");
    } else {
      EXPECT_EQ(log.Count("[ERROR] " + c.log), 1u) << log.Text();
    }
  }
  // Without metadata included the short metadata list is not looked at.
  EXPECT_EQ(RankIVFFlatMetric(good, MetadataTexts(4), Coarse({{0}}), q.view(), 3,
                              DistanceMetric::Euclidean, kNoMetadata)
                .counts[0],
            3u);

  ranking_test::SearchLogCapture log;
  EXPECT_THROW(RankIVFFlatMetric(good, {}, Coarse({{0}}), q.view(), 3,
                                 static_cast<DistanceMetric>(3), {}),
               std::runtime_error);
  EXPECT_EQ(log.Count("[ERROR] Unsupported distance metric."), 1u);
}

TEST(RankIVFFlatMetricTest, ProbeFailuresInBothPaths) {
  // Lists of 3 and 0 rows (with a stale end offset) and a 5000-row list.
  for (size_t big : {0u, 5000u}) {
    SCOPED_TRACE(big);
    Candidates c = RandomLists({3, big}, 4, 13);
    const Array2D<float> q = search_test::RandomMatrix(1, 4, 14);
    const size_t rows = c.vectors.rows();
    struct Case {
      std::vector<uint64_t> offsets;
      std::vector<unsigned> probes;
      std::string message;  // empty: succeeds
    };
    const std::vector<Case> cases = {
        {{0, 3, rows}, {2}, "RankIVFFlatMetric: centroid_idx (2) + 1 >= "
                            "centroid_to_matching_indices.size() (3)"},
        {{0, 3, rows, rows + 5}, {2, 0},
         "RankIVFFlatMetric: embedding access out of bounds. start_index=" + std::to_string(rows) +
             ", bucket_size=5, embeddings.rows()=" + std::to_string(rows)},
        // An empty list is skipped even when its offsets lie beyond the rows.
        {{0, 3, rows, rows + 5, rows + 5}, {3, 0}, ""},
    };
    for (const Case& k : cases) {
      c.offsets = k.offsets;
      ranking_test::SearchLogCapture log;
      if (k.message.empty()) {
        EXPECT_EQ(RankIVFFlatMetric(c, {}, Coarse({k.probes}), q.view(), 2,
                                    DistanceMetric::Cosine, {})
                      .counts[0],
                  2u);
        continue;
      }
      try {
        RankIVFFlatMetric(c, {}, Coarse({k.probes}), q.view(), 2, DistanceMetric::Cosine, {});
        ADD_FAILURE() << "no failure";
      } catch (const std::out_of_range& e) {
        EXPECT_EQ(std::string(e.what()), k.message);
      }
      EXPECT_EQ(log.Count("[ERROR] " + k.message), 1u) << log.Text();
    }
  }
}

}  // namespace
}  // namespace vorlix
