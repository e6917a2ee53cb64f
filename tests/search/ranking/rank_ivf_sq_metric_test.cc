#include "search/ranking/rank_ivf_sq_metric.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>

#include "ranking_test_data.h"
#include "search/scalar_quantizer.h"
#include "search/test_data.h"

namespace vorlix {
namespace {

using ranking_test::Candidates;
using ranking_test::CandidateBuilder;
using ranking_test::Coarse;
using ranking_test::kMetrics;
using ranking_test::MetricName;

SQQuantizer Quantizer(size_t dim, uint32_t seed) {
  std::mt19937 engine(seed);
  std::uniform_real_distribution<float> min(-2.0f, 0.0f), scale(0.001f, 0.02f);
  SQQuantizer sq;
  sq.bits = 8;
  for (size_t d = 0; d < dim; ++d) {
    sq.min.push_back(min(engine));
    sq.scale.push_back(scale(engine));
  }
  return sq;
}

// Lists of random codes; every 5th row of a later list repeats a key and code row of list 0, and
// every 9th row is absent.
template <typename Code>
Candidates RandomCodeLists(const std::vector<size_t>& sizes, size_t dim, uint32_t seed) {
  std::mt19937 engine(seed);
  std::uniform_int_distribution<uint32_t> code(0, std::numeric_limits<Code>::max());
  CandidateBuilder b(dim * sizeof(Code));
  std::vector<std::vector<Code>> first;
  uint64_t next_key = 1;
  size_t row = 0;
  for (size_t l = 0; l < sizes.size(); ++l) {
    b.List();
    for (size_t i = 0; i < sizes[l]; ++i, ++row) {
      std::vector<Code> v(dim);
      for (Code& c : v) c = static_cast<Code>(code(engine));
      uint64_t key = next_key++ << 20;
      if (l > 0 && i % 5 == 0 && !first.empty()) {
        v = first[i % first.size()];
        key = (1 + i % first.size()) << 20;
      }
      if (l == 0) first.push_back(v);
      b.AddRow(key, v, row % 9 != 4);
    }
  }
  return b.Build();
}

// The decoded vectors of every candidate row, as the ranking must see them.
template <typename Code>
Array2D<float> Decoded(const Candidates& c, const SQQuantizer& sq) {
  if (c.vectors.rows() == 0) return Array2D<float>();
  const Array2DView<Code> codes = c.vectors.ViewAs<Code>();
  return DequantizeSQ<Code>(codes, sq);
}

template <typename Code>
void ExpectBruteForce(const Candidates& c, const SQQuantizer& sq, const CoarseSearchResult& coarse,
                      const Array2D<float>& queries, uint32_t top_k, DistanceMetric metric,
                      const RankResult& result) {
  const Array2D<float> decoded = Decoded<Code>(c, sq);
  for (size_t q = 0; q < coarse.n_queries; ++q) {
    const std::vector<unsigned> probes(coarse.probes.row(q),
                                       coarse.probes.row(q) + coarse.probes.cols());
    ranking_test::ExpectBruteForceTopK(result, q, c, probes, top_k, [&](uint32_t r) {
      return ranking_test::ReferenceDistance(queries.row(q), decoded.row(r), queries.cols(),
                                             metric);
    });
  }
}

template <typename Code>
void RankingEqualsBruteForce() {
  // dim 32: lists of 64 rows or more go through the kernel (2100 rows in three chunks).
  constexpr size_t kDim = 32;
  const SQQuantizer sq = Quantizer(kDim, 1);
  const Candidates c = RandomCodeLists<Code>({50, 63, 64, 2100, 0}, kDim, 2);
  const Array2D<float> queries = search_test::RandomMatrix(3, kDim, 3, -2.0f, 2.0f);
  const CoarseSearchResult coarse = Coarse({{0, 1, 2, 3, 4}, {3, 2, 4, 1, 0}, {4, 1, 0, 2, 3}});
  // One query over 5000+ keys: the single-query path.
  const Candidates big = RandomCodeLists<Code>({3000, 2500}, kDim, 4);
  const Array2D<float> one = search_test::RandomMatrix(1, kDim, 5, -2.0f, 2.0f);
  for (DistanceMetric metric : kMetrics) {
    for (uint32_t top_k : {1u, 12u, 100000u}) {
      SCOPED_TRACE(std::string(MetricName(metric)) + " top_k " + std::to_string(top_k));
      const RankResult r =
          RankIVFSQMetric<Code>(c, {}, coarse, queries.view(), sq, top_k, metric, {});
      ExpectBruteForce<Code>(c, sq, coarse, queries, top_k, metric, r);
      const RankResult s =
          RankIVFSQMetric<Code>(big, {}, Coarse({{1, 0}}), one.view(), sq, top_k, metric, {});
      ExpectBruteForce<Code>(big, sq, Coarse({{1, 0}}), one, top_k, metric, s);
    }
  }
}

TEST(RankIVFSQMetricTest, EightBitRankingEqualsBruteForceOverDecodedVectors) {
  RankingEqualsBruteForce<uint8_t>();
}

TEST(RankIVFSQMetricTest, SixteenBitRankingEqualsBruteForceOverDecodedVectors) {
  RankingEqualsBruteForce<uint16_t>();
}

// Queries ranked together (each list decoded once for the queries of a block that probe it, over
// more than one block, on one thread or shared among several) get exactly the ids and distances
// each gets ranked alone on one thread: lists below the kernel size and beyond one chunk, absent
// rows, keys repeated across lists, and a probe order of its own per query.
template <typename Code>
void QueriesRankedTogetherEqualEachRankedAlone() {
  constexpr size_t kDim = 32;  // lists of 64 rows or more go through the kernel
  const SQQuantizer sq = Quantizer(kDim, 8);
  // 3937 keys (below the single-query path) and 560 queries probing them all: 2.2 million
  // scores, more than one block holds.
  const Candidates c = RandomCodeLists<Code>({10, 63, 64, 1500, 2300}, kDim, 9);
  constexpr size_t kQueries = 560;
  const Array2D<float> queries = search_test::RandomMatrix(kQueries, kDim, 10, -2.0f, 2.0f);
  std::vector<std::vector<unsigned>> probes(kQueries, std::vector<unsigned>{0, 1, 2, 3, 4});
  std::mt19937 engine(11);
  for (auto& row : probes) std::shuffle(row.begin(), row.end(), engine);
  for (DistanceMetric metric : kMetrics) {
    std::vector<RankResult> alone;
    for (size_t q = 0; q < kQueries; ++q) {
      const Array2DView<float> one{queries.row(q), 1, kDim};
      alone.push_back(ranking_test::WithThreads(1, [&] {
        return RankIVFSQMetric<Code>(c, {}, Coarse({probes[q]}), one, sq, 20, metric, {});
      }));
    }
    for (int threads : {1, 4}) {
      SCOPED_TRACE(std::string(MetricName(metric)) + " " + std::to_string(threads) + " threads");
      const RankResult together = ranking_test::WithThreads(threads, [&] {
        return RankIVFSQMetric<Code>(c, {}, Coarse(probes), queries.view(), sq, 20, metric, {});
      });
      for (size_t q = 0; q < kQueries; ++q) {
        ASSERT_EQ(together.ids[q], alone[q].ids[0]) << "query " << q;
        ASSERT_EQ(together.distances[q], alone[q].distances[0]) << "query " << q;
      }
    }
  }
}

TEST(RankIVFSQMetricTest, EightBitQueriesRankedTogetherEqualEachRankedAlone) {
  QueriesRankedTogetherEqualEachRankedAlone<uint8_t>();
}

TEST(RankIVFSQMetricTest, SixteenBitQueriesRankedTogetherEqualEachRankedAlone) {
  QueriesRankedTogetherEqualEachRankedAlone<uint16_t>();
}

TEST(RankIVFSQMetricTest, WorkedDecoding) {
  // One dimension, min -1 and scale 0.5. Each row holds a single code; the query equals the
  // value that code stands for, so that row alone is at distance exactly 0.
  SQQuantizer sq;
  sq.min = {-1.0f};
  sq.scale = {0.5f};
  struct Case {
    const char* name;
    std::vector<unsigned char> row;  // the code row's bytes
    bool wide;
    float value;
  };
  const std::vector<Case> cases = {
      {"8-bit code 3", {3}, false, 0.5f},
      {"8-bit code 0 is min", {0}, false, -1.0f},
      {"8-bit code 255", {255}, false, 126.5f},
      {"16-bit code 65535", {255, 255}, true, 32766.5f},
      // Bytes 1 and 2 hold 2 * 256 + 1, low byte first.
      {"16-bit code 513", {1, 2}, true, 255.5f},
  };
  for (const Case& c : cases) {
    for (DistanceMetric metric : {DistanceMetric::Euclidean, DistanceMetric::SquaredEuclidean}) {
      SCOPED_TRACE(std::string(c.name) + " " + MetricName(metric));
      CandidateBuilder b(c.row.size());
      const std::vector<unsigned char> other(c.row.size(), 7);
      b.List().AddRow(1, other).AddRow(2, c.row);
      const Array2D<float> q(std::vector<float>{c.value}, 1);
      const RankResult r =
          c.wide ? RankIVFSQMetric<uint16_t>(b.Build(), {}, Coarse({{0}}), q.view(), sq, 1,
                                             metric, {})
                 : RankIVFSQMetric<uint8_t>(b.Build(), {}, Coarse({{0}}), q.view(), sq, 1,
                                            metric, {});
      EXPECT_EQ(r.ids[0], std::vector<uint64_t>{2});
      EXPECT_EQ(r.distances[0], std::vector<float>{0.0f});
    }
  }
}

TEST(RankIVFSQMetricTest, DimensionZeroAndZeroQuery) {
  // Code rows of 0 bytes and queries of 0 columns: squared L2 0 and cosine 1, row by row (per
  // query) and by the kernel (single query, 5000 keys).
  SQQuantizer empty;
  for (size_t n : {3u, 5000u}) {
    CandidateBuilder b(0);
    b.List();
    for (size_t i = 0; i < n; ++i) b.Add(i + 1, nullptr);
    const Candidates c = b.Build();
    const Array2DView<float> q{nullptr, 1, 0};
    for (DistanceMetric metric : kMetrics) {
      SCOPED_TRACE(std::to_string(n) + " " + MetricName(metric));
      const RankResult r = RankIVFSQMetric<uint8_t>(c, {}, Coarse({{0}}), q, empty, 2, metric, {});
      const float expected = metric == DistanceMetric::Cosine ? 1.0f : 0.0f;
      EXPECT_EQ(r.distances[0], (std::vector<float>{expected, expected}));
    }
  }
  // A zero query under Cosine: every candidate at exactly 1, row by row and by the kernel.
  const SQQuantizer sq = Quantizer(4, 6);
  for (size_t n : {2u, 2000u}) {
    const Candidates c = RandomCodeLists<uint8_t>({n}, 4, 7);
    const Array2D<float> zero(1, 4);
    const RankResult r =
        RankIVFSQMetric<uint8_t>(c, {}, Coarse({{0}}), zero.view(), sq, 50,
                                 DistanceMetric::Cosine, {});
    ASSERT_GT(r.counts[0], 0u);
    for (float d : r.distances[0]) EXPECT_EQ(d, 1.0f);
  }
}

TEST(RankIVFSQMetricTest, EmptyResults) {
  const SQQuantizer sq = Quantizer(4, 8);
  const Candidates c = RandomCodeLists<uint8_t>({20}, 4, 9);
  const Array2D<float> q = search_test::RandomMatrix(1, 4, 10);
  const auto bad_metric = static_cast<DistanceMetric>(9);
  // No payload rows (here 0 rows of 7 bytes, which 16-bit codes could not read), no queries, no
  // query rows, top_k 0: count 0 and nothing else examined.
  Candidates no_rows;
  no_rows.vectors = Array2D<unsigned char>(0, 7);
  EXPECT_EQ(RankIVFSQMetric<uint16_t>(no_rows, {}, Coarse({{0}}), q.view(), sq, 5, bad_metric, {})
                .counts,
            std::vector<uint32_t>{0});
  EXPECT_TRUE(
      RankIVFSQMetric<uint8_t>(c, {}, Coarse({}), q.view(), sq, 5, bad_metric, {}).counts.empty());
  EXPECT_EQ(RankIVFSQMetric<uint8_t>(c, {}, Coarse({{0}}), Array2DView<float>{nullptr, 0, 4}, sq,
                                     5, bad_metric, {})
                .counts,
            std::vector<uint32_t>{0});
  EXPECT_EQ(
      RankIVFSQMetric<uint8_t>(c, {}, Coarse({{0}}), q.view(), sq, 0, DistanceMetric::Cosine, {})
          .counts,
      std::vector<uint32_t>{0});
  // A top_k beyond 32 bits is clamped to the keys, so every present row comes back.
  EXPECT_EQ(RankIVFSQMetric<uint8_t>(c, {}, Coarse({{0}}), q.view(), sq, uint64_t{1} << 32,
                                     DistanceMetric::Cosine, {})
                .counts,
            std::vector<uint32_t>{static_cast<uint32_t>(ranking_test::PresentRows(c))});
}

TEST(RankIVFSQMetricTest, Failures) {
  const Array2D<float> q128 = search_test::RandomMatrix(1, 128, 11);
  struct Case {
    const char* name;
    bool wide;
    size_t row_bytes;
    std::function<void(Candidates&, SQQuantizer&, std::vector<std::string>&)> mutate;
    std::string message;
    std::string log;  // empty: nothing logged
    bool out_of_range = false;
  };
  const auto none = [](Candidates&, SQQuantizer&, std::vector<std::string>&) {};
  const std::string decoded_127 =
      "Quantized embedding dimension does not match SQ quantizer dimension. Expected 127, got 128";
  const std::string decoded_128 =
      "Quantized embedding dimension does not match SQ quantizer dimension. Expected 128, got 128";
  const std::vector<Case> cases = {
      {"16-bit rows of 7 bytes", true, 7, none, "Row size not compatible with target type", ""},
      {"8-bit rows of 256 bytes, 128 query columns", false, 256, none,
       "Query embedding dimension does not match SQ embedding dimension",
       "Query embedding dimension does not match SQ embedding dimension."},
      {"min shorter than dim", true, 256,
       [](Candidates&, SQQuantizer& sq, auto&) { sq.min.pop_back(); },
       decoded_127, decoded_127},
      {"scale longer than dim", true, 256,
       [](Candidates&, SQQuantizer& sq, auto&) { sq.scale.push_back(1); },
       decoded_128, decoded_128},
      {"11 keys for 10 rows", true, 256,
       [](Candidates& c, SQQuantizer&, auto&) { c.item_id_shas.push_back(5); },
       "Matching IDs and embeddings have different sizes",
       "Matching IDs and embeddings have different sizes."},
      {"9 texts for 10 rows", true, 256, [](auto&, auto&, auto& m) { m.pop_back(); },
       "RankIVFSQMetric: metadata.size() (9) != item_ids.size() (10)",
       "RankIVFSQMetric: metadata.size() (9) != item_ids.size() (10)"},
      {"list ending at 11 over 10 rows", true, 256,
       [](Candidates& c, SQQuantizer&, auto&) { c.offsets = {0, 11}; },
       "RankIVFSQMetric: end_index (11) > sq_embeddings.rows() (10)",
       "RankIVFSQMetric: end_index (11) > sq_embeddings.rows() (10)", true},
      {"probe position beyond the offsets", true, 256,
       [](Candidates& c, SQQuantizer&, auto&) { c.offsets = {0}; },
       "RankIVFSQMetric: centroid_idx (0) + 1 >= centroid_to_matching_indices.size() (1)",
       "RankIVFSQMetric: centroid_idx (0) + 1 >= centroid_to_matching_indices.size() (1)", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CandidateBuilder b(c.row_bytes);
    const std::vector<unsigned char> row(c.row_bytes, 1);
    b.List();
    for (uint64_t k = 1; k <= 10; ++k) b.AddRow(k, row);
    Candidates in = b.Build();
    SQQuantizer sq = Quantizer(128, 12);
    std::vector<std::string> metadata(10, "{}");
    c.mutate(in, sq, metadata);
    ranking_test::SearchLogCapture log;
    try {
      if (c.wide) {
        RankIVFSQMetric<uint16_t>(in, metadata, Coarse({{0}}), q128.view(), sq, 3,
                                  DistanceMetric::Euclidean, {ItemFields::METADATA});
      } else {
        RankIVFSQMetric<uint8_t>(in, metadata, Coarse({{0}}), q128.view(), sq, 3,
                                 DistanceMetric::Euclidean, {ItemFields::METADATA});
      }
      ADD_FAILURE() << "no failure";
    } catch (const std::out_of_range& e) {
      EXPECT_TRUE(c.out_of_range);
      EXPECT_EQ(std::string(e.what()), c.message);
    } catch (const std::invalid_argument& e) {
      EXPECT_FALSE(c.out_of_range);
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    if (c.log.empty()) {
      EXPECT_EQ(log.Text(), "");
    } else {
      EXPECT_EQ(log.Count("[ERROR] " + c.log), 1u) << log.Text();
    }
  }

  // 128 query columns against 16-bit rows of 256 bytes: dim 128, ranked normally; an empty list
  // whose offsets lie beyond the rows is skipped.
  CandidateBuilder b(256);
  b.List().AddRow(1, std::vector<unsigned char>(256, 3)).List();
  Candidates ok = b.Build();
  ok.offsets = {0, 1, 5, 5};
  const SQQuantizer sq = Quantizer(128, 13);
  const RankResult r = RankIVFSQMetric<uint16_t>(ok, {}, Coarse({{2, 0}}), q128.view(), sq, 3,
                                                 DistanceMetric::Cosine, {ItemFields::VECTOR});
  EXPECT_EQ(r.ids[0], std::vector<uint64_t>{1});
  EXPECT_TRUE(r.metadata[0].empty());

  ranking_test::SearchLogCapture log;
  EXPECT_THROW(RankIVFSQMetric<uint16_t>(ok, {}, Coarse({{0}}), q128.view(), sq, 3,
                                         static_cast<DistanceMetric>(3), {}),
               std::runtime_error);
  EXPECT_EQ(log.Count("[ERROR] Unsupported distance metric."), 1u);
}

}  // namespace
}  // namespace vorlix
