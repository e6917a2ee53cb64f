/*
 * Checks RankIVFPQMetric, which ranks product-quantized candidates from the probed lists of each
 * query, against brute-force references and fixed worked numbers. Codebooks and RandomCodes build
 * the inputs. Reference decodes one code row slice by slice and scores it, and ExpectBruteForce
 * applies Reference to each query over its probed lists. Further tests compare table and direct
 * scoring and pin the empty-result cases. Others check the exception type, the message and the
 * single log line for each bad input, including which row is named when several threads check
 * codes.
 */
#include "search/ranking/rank_ivf_pq_metric.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <stdexcept>
#include <string>

#include "ranking_test_data.h"
#include "search/test_data.h"

namespace vorlix {
namespace {

using ranking_test::Candidates;
using ranking_test::CandidateBuilder;
using ranking_test::Coarse;
using ranking_test::kMetrics;
using ranking_test::MetricName;

// Builds m codebooks of k random codewords of d_sub floats each; the seed is offset by the slice
// index so no two codebooks share a random stream.
std::vector<QuantizerMatrix> Codebooks(size_t m, size_t k, size_t d_sub, uint32_t seed) {
  std::vector<QuantizerMatrix> books;
  for (size_t s = 0; s < m; ++s) {
    books.push_back(search_test::Codebook(
        search_test::RandomMatrix(k, d_sub, seed + static_cast<uint32_t>(s))));
  }
  return books;
}

// Lists of random codes below k; every 5th row of a later list repeats a key and code row of
// list 0, and every 9th row is absent.
Candidates RandomCodes(const std::vector<size_t>& sizes, size_t m, uint32_t k, uint32_t seed) {
  std::mt19937 engine(seed);
  std::uniform_int_distribution<uint32_t> code(0, k - 1);
  // Each row holds m 32-bit codes, so the row width in bytes is m * sizeof(uint32_t).
  CandidateBuilder b(m * sizeof(uint32_t));
  std::vector<std::vector<uint32_t>> first;
  uint64_t next_key = 1;
  size_t row = 0;
  for (size_t l = 0; l < sizes.size(); ++l) {
    b.List();
    for (size_t i = 0; i < sizes[l]; ++i, ++row) {
      std::vector<uint32_t> v(m);
      for (uint32_t& c : v) c = code(engine);
      // Fresh keys are 977, 1954, … in creation order, so row j of list 0 always gets key (j + 1)
      // * 977.
      uint64_t key = next_key++ * 977;
      // A repeated row copies row i % first.size() of list 0 along with that row's key (j + 1) *
      // 977. For example, with 30 rows in list 0, row 5 of a later list repeats list-0 row 5 with
      // key 6 * 977. An empty list 0 disables repeats.
      if (l > 0 && i % 5 == 0 && !first.empty()) {
        v = first[i % first.size()];
        key = (1 + i % first.size()) * 977;
      }
      if (l == 0) first.push_back(v);
      // Absence follows the global row counter, so rows 4, 13, 22, … are absent whichever list
      // they fall in; the Failures test relies on rows 4 and 13.
      b.AddRow(key, v, row % 9 != 4);
    }
  }
  return b.Build();
}

// The reference item distance: the metric over the decoded vector for squared L2 (whose slice
// sum is the whole squared distance), the sum of slice cosine distances for Cosine.
double Reference(const float* query, const uint32_t* codes,
                 const std::vector<QuantizerMatrix>& books, DistanceMetric metric) {
  // Takes the slice width from the first codebook, so every codebook must share that width and the
  // query must have books.size() * d_sub columns.
  const size_t d_sub = books[0].matrix.cols();
  double sum = 0;
  for (size_t s = 0; s < books.size(); ++s) {
    const float* slice = query + s * d_sub;
    const float* word = books[s].matrix.row(codes[s]);
    // Both Euclidean metrics add the per-slice squared L2, whose sum is the whole squared
    // distance; Cosine instead adds one cosine distance per slice.
    sum += ranking_test::ReferenceDistance(
        slice, word, d_sub,
        metric == DistanceMetric::Cosine ? DistanceMetric::Cosine
                                         : DistanceMetric::SquaredEuclidean);
  }
  // The square root is taken only of the total, because a sum of per-slice roots would differ. In
  // WorkedDistances, squared 4 becomes 2.
  return metric == DistanceMetric::Euclidean ? std::sqrt(sum) : sum;
}

void ExpectBruteForce(const Candidates& c, const std::vector<QuantizerMatrix>& books,
                      const CoarseSearchResult& coarse, const Array2D<float>& queries,
                      uint32_t top_k, DistanceMetric metric, const RankResult& result) {
  // Reinterprets the candidate bytes as rows of uint32 codes, one per codebook.
  const Array2DView<uint32_t> codes = c.vectors.ViewAs<uint32_t>();
  for (size_t q = 0; q < coarse.n_queries; ++q) {
    // Copies the query's probe row so ExpectBruteForceTopK gets the lists in that query's probe
    // order.
    const std::vector<unsigned> probes(coarse.probes.row(q),
                                       coarse.probes.row(q) + coarse.probes.cols());
    ranking_test::ExpectBruteForceTopK(result, q, c, probes, top_k, [&](uint32_t r) {
      return Reference(queries.row(q), codes.row(r), books, metric);
    });
  }
}

TEST(RankIVFPQMetricTest, RankingEqualsBruteForceOverDecodedVectors) {
  // 4 codebooks of 16 codewords of 3 floats. Three queries over 100 keys take the per-query path;
  // one query over 5600 keys the single-query path.
  const auto books = Codebooks(4, 16, 3, 1);
  // The empty middle list checks that probing a list with no rows adds nothing.
  const Candidates small = RandomCodes({30, 0, 70}, 4, 16, 2);
  const Array2D<float> queries = search_test::RandomMatrix(3, 12, 3);
  // Every query probes all three lists, each in a different order.
  const CoarseSearchResult coarse = Coarse({{0, 1, 2}, {2, 0, 1}, {1, 2, 0}});
  const Candidates big = RandomCodes({600, 5000}, 4, 16, 4);
  const Array2D<float> one = search_test::RandomMatrix(1, 12, 5);
  // 2 codebooks of 6000 codewords and 5000 keys: one query takes the single-query path, which
  // builds a table although the batch holds fewer keys than codewords.
  const auto wide_books = Codebooks(2, 6000, 2, 6);
  const Candidates wide = RandomCodes({5000}, 2, 6000, 7);
  const Array2D<float> wide_query = search_test::RandomMatrix(1, 4, 8);
  for (DistanceMetric metric : kMetrics) {
    // 10000 exceeds every candidate count used here (at most 5600), so the whole probed set is
    // compared, not only a prefix.
    for (uint32_t top_k : {1u, 8u, 10000u}) {
      SCOPED_TRACE(std::string(MetricName(metric)) + " top_k " + std::to_string(top_k));
      ExpectBruteForce(small, books, coarse, queries, top_k, metric,
                       RankIVFPQMetric(small, {}, coarse, queries.view(), books, top_k, metric,
                                       {}));
      ExpectBruteForce(big, books, Coarse({{1, 0}}), one, top_k, metric,
                       RankIVFPQMetric(big, {}, Coarse({{1, 0}}), one.view(), books, top_k,
                                       metric, {}));
      ExpectBruteForce(wide, wide_books, Coarse({{0}}), wide_query, top_k, metric,
                       RankIVFPQMetric(wide, {}, Coarse({{0}}), wide_query.view(), wide_books,
                                       top_k, metric, {}));
    }
  }
}

TEST(RankIVFPQMetricTest, TablesAndDirectScoringGiveIdenticalDistances) {
  // k = 256: 255 keys are scored from the codewords, 256 from tables.
  const auto books = Codebooks(8, 256, 4, 10);
  const Candidates with_256 = RandomCodes({256}, 8, 256, 11);
  // Copies the first 255 rows with their keys, codes and presence, so both runs score the same
  // shared keys.
  CandidateBuilder b(8 * sizeof(uint32_t));
  b.List();
  for (uint32_t r = 0; r < 255; ++r) {
    b.Add(with_256.item_id_shas[r], with_256.vectors.row(r), with_256.present[r] != 0);
  }
  const Candidates with_255 = b.Build();
  const Array2D<float> q = search_test::RandomMatrix(2, 32, 12);
  for (DistanceMetric metric : kMetrics) {
    SCOPED_TRACE(MetricName(metric));
    const RankResult table =
        RankIVFPQMetric(with_256, {}, Coarse({{0}, {0}}), q.view(), books, 256, metric, {});
    const RankResult direct =
        RankIVFPQMetric(with_255, {}, Coarse({{0}, {0}}), q.view(), books, 256, metric, {});
    for (size_t query = 0; query < 2; ++query) {
      std::map<uint64_t, float> by_table;
      for (size_t i = 0; i < table.counts[query]; ++i) {
        by_table[table.ids[query][i]] = table.distances[query][i];
      }
      // The table run may hold exactly one extra key, row 255, and only if that row is present.
      ASSERT_EQ(direct.counts[query] + (with_256.present[255] ? 1 : 0), table.counts[query]);
      for (size_t i = 0; i < direct.counts[query]; ++i) {
        // Uses exact float equality: the two scoring paths must agree bit for bit, not just
        // closely.
        EXPECT_EQ(by_table.at(direct.ids[query][i]), direct.distances[query][i]);
      }
    }
  }
}

TEST(RankIVFPQMetricTest, WorkedDistances) {
  // Two slices of two floats. Codebook 0: {0, 0}, {1, 0}, {-1, 0}; codebook 1: {0, 1}, {3, 4}.
  std::vector<QuantizerMatrix> books;
  books.push_back(search_test::Codebook(search_test::Rows({{0, 0}, {1, 0}, {-1, 0}})));
  books.push_back(search_test::Codebook(search_test::Rows({{0, 1}, {3, 4}, {0, 0}})));
  CandidateBuilder b(2 * sizeof(uint32_t));
  b.List()
      .AddRow<uint32_t>(1, {1, 1})   // (1, 0, 3, 4)
      .AddRow<uint32_t>(2, {0, 0})   // (0, 0, 0, 1)
      .AddRow<uint32_t>(3, {2, 1});  // (-1, 0, 3, 4)
  const Candidates c = b.Build();
  // The query equals item 1's decoded vector, so item 1 is at distance 0 under every metric.
  const Array2D<float> q = search_test::Rows({{1, 0, 3, 4}});
  auto rank = [&](DistanceMetric metric) {
    return RankIVFPQMetric(c, {}, Coarse({{0}}), q.view(), books, 3, metric, {});
  };
  // Squared item distances: 0, 1 + 9 + 9 = 19, 4.
  const RankResult sq = rank(DistanceMetric::SquaredEuclidean);
  EXPECT_EQ(sq.ids[0], (std::vector<uint64_t>{1, 3, 2}));
  // Item 3 differs only in the first coordinate, (-1 - 1)^2 = 4; item 2 gives (1 - 0)^2 + (3 -
  // 0)^2 + (4 - 1)^2 = 19.
  EXPECT_EQ(sq.distances[0], (std::vector<float>{0, 4, 19}));
  const RankResult eu = rank(DistanceMetric::Euclidean);
  EXPECT_EQ(eu.ids[0], sq.ids[0]);
  EXPECT_EQ(eu.distances[0], (std::vector<float>{0, 2, std::sqrt(19.0f)}));
  // Cosine sums slice distances: item 1 about 0; item 3 has the opposite first slice (2) and an
  // equal second (0); item 2 has a zero first codeword (exactly 1) and (0, 1) against (3, 4)
  // (1 - 4/5).
  const RankResult cos = rank(DistanceMetric::Cosine);
  // Cosine puts item 2 (1.2) before item 3 (2.0), the reverse of their L2 order.
  EXPECT_EQ(cos.ids[0], (std::vector<uint64_t>{1, 2, 3}));
  EXPECT_NEAR(cos.distances[0][0], 0.0f, 1e-6f);
  EXPECT_NEAR(cos.distances[0][1], 1.2f, 1e-6f);
  EXPECT_NEAR(cos.distances[0][2], 2.0f, 1e-6f);
  // A zero query slice contributes exactly 1 per slice.
  const Array2D<float> zero(1, 4);
  const RankResult z = RankIVFPQMetric(c, {}, Coarse({{0}}), zero.view(), books, 3,
                                       DistanceMetric::Cosine, {ItemFields::VECTOR});
  // Two slices each contribute exactly 1, giving 2 for every item whatever its codes.
  EXPECT_EQ(z.distances[0], (std::vector<float>{2, 2, 2}));
  EXPECT_TRUE(z.metadata[0].empty());
}

TEST(RankIVFPQMetricTest, EmptyResults) {
  const auto books = Codebooks(2, 4, 2, 13);
  const Candidates c = RandomCodes({10}, 2, 4, 14);
  const Array2D<float> q = search_test::RandomMatrix(1, 4, 15);
  // The unsupported metric is passed where no candidate gets scored, so these calls must return
  // before the metric is examined.
  const auto bad_metric = static_cast<DistanceMetric>(5);
  Candidates keys_only = ranking_test::Clone(c);
  // Keys kept but code rows dropped still yields one count of 0 for the single query.
  keys_only.vectors = Array2D<unsigned char>();
  EXPECT_EQ(
      RankIVFPQMetric(keys_only, {}, Coarse({{0}}), q.view(), books, 3, bad_metric, {}).counts,
      std::vector<uint32_t>{0});
  EXPECT_TRUE(
      RankIVFPQMetric(c, {}, Coarse({}), q.view(), books, 3, bad_metric, {}).counts.empty());
  // One coarse query with a zero-row query view yields a count of 0, not an error.
  EXPECT_EQ(RankIVFPQMetric(c, {}, Coarse({{0}}), Array2DView<float>{nullptr, 0, 4}, books, 3,
                            bad_metric, {})
                .counts,
            std::vector<uint32_t>{0});
  EXPECT_EQ(RankIVFPQMetric(c, {}, Coarse({{0}}), q.view(), books, 0, DistanceMetric::Cosine, {})
                .counts,
            std::vector<uint32_t>{0});
  // The maximum top_k is clamped to the candidate set, so every present row is returned.
  EXPECT_EQ(RankIVFPQMetric(c, {}, Coarse({{0}}), q.view(), books,
                            std::numeric_limits<uint64_t>::max(), DistanceMetric::Cosine, {})
                .counts,
            std::vector<uint32_t>{static_cast<uint32_t>(ranking_test::PresentRows(c))});
}

TEST(RankIVFPQMetricTest, Failures) {
  struct Case {
    const char* name;
    std::function<void(Candidates&, std::vector<QuantizerMatrix>&, Array2DView<float>&,
                       std::vector<std::string>&)>
        mutate;
    std::string message;
    bool logged = true;
    bool out_of_range = false;
  };
  // Each case mutates a fresh valid input: 5 rows of 16 codes, 16 codebooks of 256 × 8 floats, and
  // a 128-column query.
  const std::vector<Case> cases = {
      {"rows of 6 bytes",
       [](Candidates& c, auto&, auto&, auto&) { c.vectors = Array2D<unsigned char>(5, 6); },
       "Row size not compatible with target type", false},
      {"no codebooks", [](auto&, auto& books, auto&, auto&) { books.clear(); },
       "RankIVFPQMetric: no product-quantizer codebooks given"},
      {"127 query columns for 16 codebooks of 8",
       [](auto&, auto&, auto& q, auto&) { q.cols = 127; },
       "Query embedding dimension does not match product quantizer"},
      {"a codebook with fewer codewords",
       [](auto&, auto& books, auto&, auto&) {
         books[3] = search_test::Codebook(search_test::RandomMatrix(255, 8, 1));
       },
       "RankIVFPQMetric: codebook 3 is 255 x 8, expected at least 256 codewords of 8 floats"},
      {"a codebook of other width",
       [](auto&, auto& books, auto&, auto&) {
         books[1] = search_test::Codebook(search_test::RandomMatrix(256, 9, 1));
       },
       "RankIVFPQMetric: codebook 1 is 256 x 9, expected at least 256 codewords of 8 floats"},
      {"rows of 15 codes for 16 codebooks",
       [](Candidates& c, auto&, auto&, auto&) { c.vectors = Array2D<unsigned char>(5, 60); },
       "RankIVFPQMetric: pq_embeddings.cols() (15) != number of codebooks (16)"},
      {"6 keys for 5 rows", [](Candidates& c, auto&, auto&, auto&) { c.item_id_shas.push_back(9); },
       "Matching IDs and embeddings have different sizes"},
      {"4 texts for 5 rows", [](auto&, auto&, auto&, auto& m) { m.pop_back(); },
       "RankIVFPQMetric: metadata.size() (4) != item_ids.size() (5)"},
      {"a code of a present row at k",
       [](Candidates& c, auto&, auto&, auto&) {
         // A code equal to k (256) is out of range, and row 2 is present because 2 % 9 != 4.
         reinterpret_cast<uint32_t*>(c.vectors.row(2))[7] = 256;
       },
       "RankIVFPQMetric: candidate row 2 holds a code not below the codebook size (256)"},
      {"list ending beyond the rows",
       [](Candidates& c, auto&, auto&, auto&) { c.offsets = {0, 6}; },
       "RankIVFPQMetric: end_index (6) > pq_embeddings.rows() (5)", true, true},
      // Unlike the other families, an empty list's end is checked as well.
      {"empty list ending beyond the rows",
       [](Candidates& c, auto&, auto&, auto&) { c.offsets = {0, 5, 7, 7}; },
       "RankIVFPQMetric: end_index (7) > pq_embeddings.rows() (5)", true, true},
  };
  const Array2D<float> q = search_test::RandomMatrix(1, 128, 16);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Candidates in = RandomCodes({5}, 16, 256, 17);
    auto books = Codebooks(16, 256, 8, 18);
    Array2DView<float> view = q.view();
    std::vector<std::string> metadata(5, "{}");
    c.mutate(in, books, view, metadata);
    // Four offsets mean three lists, so the probes start at the empty list 2 before list 0.
    const std::vector<unsigned> probes = in.offsets.size() == 4 ? std::vector<unsigned>{2, 0}
                                                                : std::vector<unsigned>{0};
    ranking_test::SearchLogCapture log;
    try {
      RankIVFPQMetric(in, metadata, Coarse({probes}), view, books, 3, DistanceMetric::Euclidean,
                      {ItemFields::METADATA});
      ADD_FAILURE() << "no failure";
    } catch (const std::out_of_range& e) {
      EXPECT_TRUE(c.out_of_range);
      EXPECT_EQ(std::string(e.what()), c.message);
    } catch (const std::invalid_argument& e) {
      EXPECT_FALSE(c.out_of_range);
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    if (c.logged) {
      // The message must appear exactly once, with the [ERROR] prefix.
      EXPECT_EQ(log.Count("[ERROR] " + c.message), 1u) << log.Text();
    } else {
      EXPECT_EQ(log.Text(), "");
    }
  }

  // A code out of range in an absent row is never read, so it is no failure; an unsupported
  // metric with candidates is.
  Candidates absent_bad = RandomCodes({5}, 16, 256, 17);
  // Row 4 is absent under RandomCodes' row % 9 rule.
  ASSERT_EQ(absent_bad.present[4], 0);
  reinterpret_cast<uint32_t*>(absent_bad.vectors.row(4))[0] = 1u << 31;
  const auto books = Codebooks(16, 256, 8, 18);
  EXPECT_EQ(RankIVFPQMetric(absent_bad, {}, Coarse({{0}}), q.view(), books, 10,
                            DistanceMetric::Euclidean, {})
                .counts[0],
            4u);
  ranking_test::SearchLogCapture log;
  // Once candidates exist, metric 3 must throw runtime_error and log exactly one error line.
  EXPECT_THROW(RankIVFPQMetric(absent_bad, {}, Coarse({{0}}), q.view(), books, 10,
                               static_cast<DistanceMetric>(3), {}),
               std::runtime_error);
  EXPECT_EQ(log.Count("[ERROR] Unsupported distance metric."), 1u);

  // Among many rows checked on several threads, the first present row out of range is named.
  Candidates many = RandomCodes({20000}, 16, 256, 19);
  // Row 13 is absent (13 % 9 == 4), while rows 9001 and 17002 are present (remainder 1). So 9001
  // is the first present bad row, even if another thread reaches 17002 first.
  for (size_t row : {13u, 9001u, 17002u}) reinterpret_cast<uint32_t*>(many.vectors.row(row))[5] = 300;
  ASSERT_EQ(many.present[13], 0);  // absent: never read
  // Saves the thread count so it can be restored after the error check runs on four threads.
  const int threads = omp_get_max_threads();
  omp_set_num_threads(4);
  ranking_test::SearchLogCapture many_log;
  try {
    RankIVFPQMetric(many, {}, Coarse({{0}}), q.view(), books, 10, DistanceMetric::Euclidean, {});
    ADD_FAILURE() << "no failure";
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()),
              "RankIVFPQMetric: candidate row 9001 holds a code not below the codebook size (256)");
  }
  omp_set_num_threads(threads);
}

}  // namespace
}  // namespace vorlix
