#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "ranking_test_data.h"
#include "search/test_data.h"
#include "search/column_view.h"
#include "search/distance_kernels.h"
#include "search/ranking/candidate_distances.h"
#include "search/ranking/candidate_rows.h"
#include "search/ranking/rank_heap.h"
#include "search/ranking/rank_result.h"
#include "search/ranking/result_writer.h"

namespace vorlix {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

struct Offer {
  uint64_t key;
  float distance;
  uint32_t row;
};

// Pops a heap empty, nearest first.
std::vector<RankHeapEntry> Drain(RankHeap& heap) {
  std::vector<RankHeapEntry> out;
  while (!heap.empty()) out.insert(out.begin(), heap.Pop());
  return out;
}

TEST(RankHeapTest, BoundedInsertionTable) {
  struct Case {
    const char* name;
    uint32_t capacity;
    std::vector<Offer> offers;
    std::vector<uint64_t> kept_keys;  // nearest first
  };
  const std::vector<Case> cases = {
      {"keeps the nearest", 2, {{1, 5, 0}, {2, 3, 1}, {3, 4, 2}, {4, 9, 3}}, {2, 3}},
      // A candidate equal to the largest held distance never displaces it.
      {"first of equals stays", 1, {{1, 2, 0}, {2, 2, 1}}, {1}},
      {"strictly nearer replaces", 1, {{1, 2, 0}, {2, 1.5f, 1}}, {2}},
      // NaN ranks as +infinity: it fills an empty place but any number displaces it.
      {"NaN never blocks the heap", 2, {{1, kNaN, 0}, {2, kNaN, 1}, {3, 7, 2}, {4, 1e30f, 3}},
       {3, 4}},
      {"NaN loses to a held number", 1, {{1, 3, 0}, {2, kNaN, 1}}, {1}},
      // A key already held is never held twice, whatever its second distance.
      {"duplicate key dropped", 3, {{1, 4, 0}, {1, 1, 1}, {2, 2, 2}, {1, 0.5f, 3}}, {2, 1}},
      // After a key was displaced, a later occurrence may come back.
      {"displaced key may return", 1, {{1, 4, 0}, {2, 3, 1}, {1, 2, 2}}, {1}},
      {"capacity 0 holds nothing", 0, {{1, 1, 0}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RankHeap heap(c.capacity);
    for (const Offer& o : c.offers) heap.Insert(o.key, o.distance, o.row);
    std::vector<uint64_t> kept;
    for (const RankHeapEntry& e : Drain(heap)) kept.push_back(e.item_key);
    EXPECT_EQ(kept, c.kept_keys);
  }

  // The held entry of a duplicate keeps its own row and distance; NaN is held as +infinity.
  RankHeap heap(3);
  heap.Insert(7, 4, 10);
  heap.Insert(7, 1, 11);
  heap.Insert(8, kNaN, 12);
  const std::vector<RankHeapEntry> out = Drain(heap);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].row, 10u);
  EXPECT_EQ(out[0].distance, 4.0f);
  EXPECT_EQ(out[1].distance, kInf);

  // Clear keeps the capacity and forgets the keys.
  heap.Insert(1, 1, 0);
  heap.Clear();
  heap.Insert(1, 2, 1);
  EXPECT_EQ(heap.size(), 1u);
  EXPECT_EQ(heap.top().distance, 2.0f);
}

TEST(ResultWriterTest, WritesNearestFirstWithRootsAndMetadata) {
  const std::vector<std::string> metadata = {"m0", "m1", "m2", "m3"};
  for (bool take_root : {false, true}) {
    for (bool include : {false, true}) {
      SCOPED_TRACE(std::to_string(take_root) + std::to_string(include));
      RankResult result(2, 3);
      RankHeap heap(3);
      heap.Insert(30, 9, 3);
      heap.Insert(10, 4, 1);
      heap.Insert(20, 2, 2);
      WriteTopKResult(result, 1, heap, metadata, include, take_root);
      EXPECT_TRUE(heap.empty());
      EXPECT_EQ(result.counts, (std::vector<uint32_t>{0, 3}));
      EXPECT_EQ(result.ids[1], (std::vector<uint64_t>{20, 10, 30}));
      // A Euclidean body whose best squared distance is 9 reports 3.
      const std::vector<float> expected =
          take_root ? std::vector<float>{std::sqrt(2.0f), 2, 3} : std::vector<float>{2, 4, 9};
      EXPECT_EQ(result.distances[1], expected);
      const std::vector<std::string> texts = {"m2", "m1", "m3"};
      EXPECT_EQ(result.metadata[1], include ? texts : std::vector<std::string>{});
      EXPECT_TRUE(result.ids[0].empty());
      EXPECT_TRUE(result.metadata[0].empty());
    }
  }
}

TEST(ResultWriterTest, MergeKeepsTopKAcrossThreadsAndDropsKeysKeptTwice) {
  std::vector<RankHeap> heaps(3, RankHeap(3));
  // Key 5 was scored by two threads (one item reached through two postings).
  heaps[0].Insert(1, 6, 0);
  heaps[0].Insert(5, 1, 1);
  heaps[1].Insert(5, 1, 2);
  heaps[1].Insert(2, 3, 3);
  heaps[1].Insert(3, 8, 4);
  heaps[2].Insert(4, 2, 5);
  const std::vector<std::string> metadata = {"a", "b", "c", "d", "e", "f"};
  RankResult result(1, 3);
  MergeThreadHeaps(heaps, 3, metadata, true, false, result);
  EXPECT_EQ(result.counts[0], 3u);
  EXPECT_EQ(result.ids[0], (std::vector<uint64_t>{5, 4, 2}));
  EXPECT_EQ(result.distances[0], (std::vector<float>{1, 2, 3}));
  EXPECT_EQ(result.metadata[0], (std::vector<std::string>{"b", "f", "d"}));
  for (const RankHeap& h : heaps) EXPECT_TRUE(h.empty());

  // Empty thread heaps give an empty query.
  std::vector<RankHeap> empty(2, RankHeap(4));
  RankResult none(1, 4);
  MergeThreadHeaps(empty, 4, metadata, false, true, none);
  EXPECT_EQ(none.counts[0], 0u);
  EXPECT_TRUE(none.ids[0].empty());
}

TEST(CandidateRowsTest, GatherFollowsProbesAndSkipsAbsentRows) {
  const std::vector<uint64_t> offsets = {0, 3, 3, 6};
  const std::vector<unsigned> probes = {2, 0, 1, 2};  // position 2 twice, 1 empty
  EXPECT_EQ(GatherCandidateIndices(offsets, probes.data(), 4, 12, {}),
            (std::vector<uint32_t>{3, 4, 5, 0, 1, 2, 3, 4, 5}));
  const std::vector<uint8_t> present = {1, 0, 1, 1, 1, 0};
  EXPECT_EQ(GatherCandidateIndices(offsets, probes.data(), 2, 6, present),
            (std::vector<uint32_t>{3, 4, 0, 2}));
  EXPECT_TRUE(GatherCandidateIndices(offsets, probes.data(), 0, 0, {}).empty());
}

TEST(CandidateRowsTest, ChecksPositionsAndBatchShape) {
  EXPECT_NO_THROW(CheckCentroidIndex(2, 4, "RankIVF"));
  // A position equal to the number of offsets - 1 would end beyond the offsets.
  for (uint64_t p : {uint64_t{3}, uint64_t{100}, std::numeric_limits<uint64_t>::max()}) {
    try {
      CheckCentroidIndex(p, 4, "RankIVFSQMetric");
      ADD_FAILURE() << p;
    } catch (const std::out_of_range& e) {
      EXPECT_EQ(std::string(e.what()),
                "RankIVFSQMetric: centroid_idx (" + std::to_string(p) +
                    ") + 1 >= centroid_to_matching_indices.size() (4)");
    }
  }

  EXPECT_TRUE(IncludesMetadata({ItemFields::VECTOR, ItemFields::METADATA}));
  EXPECT_FALSE(IncludesMetadata({}));
  EXPECT_FALSE(IncludesMetadata({ItemFields::VECTOR, ItemFields::CONTENTS}));

  ranking_test::CandidateBuilder builder(4);
  const float row = 1;
  builder.List().Add(1, &row).Add(2, &row).List().Add(3, &row);
  const auto good = builder.Build();
  const CoarseSearchResult coarse = ranking_test::Coarse({{0, 1}, {1, 0}});
  EXPECT_NO_THROW(CheckCandidateBatch("L", good, coarse, 2));

  struct Case {
    const char* name;
    std::function<void(ranking_test::Candidates&, CoarseSearchResult&, uint64_t&)> mutate;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"presence flags short", [](auto& c, auto&, auto&) { c.present.pop_back(); },
       "L: present.size() (2) != item_ids.size() (3)"},
      {"decreasing offsets", [](auto& c, auto&, auto&) { c.offsets = {0, 2, 1}; },
       "L: offsets[1] > offsets[2]"},
      {"probe rows", [](auto&, auto& co, auto&) { co.n_queries = 3; },
       "L: probes.rows() (2) != n_queries (3)"},
      {"query rows", [](auto&, auto&, auto& rows) { rows = 1; },
       "L: queries.rows (1) < n_queries (2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto candidates = builder.Build();
    CoarseSearchResult co = ranking_test::Coarse({{0, 1}, {1, 0}});
    uint64_t rows = 2;
    c.mutate(candidates, co, rows);
    ranking_test::SearchLogCapture log;
    try {
      CheckCandidateBatch("L", candidates, co, rows);
      ADD_FAILURE() << "no failure";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    EXPECT_EQ(log.Count(c.message), 1u);
  }
}

// The queries prepared once per call score exactly as the kernel preparing its query on every call
// (bit for bit, NaN where it gives NaN), for queries whose norm is ordinary, zero, subnormal,
// beyond float range or NaN, against rows that include a zero row, an infinite one and a NaN one.
template <typename Metric>
void KernelQueriesGiveKernelDistances() {
  constexpr size_t kDim = 37;  // not a multiple of any vector width
  constexpr size_t kRows = 70;
  Array2D<float> rows = search_test::RandomMatrix(kRows, kDim, 41, -3.0f, 3.0f);
  std::fill(rows.row(3), rows.row(3) + kDim, 0.0f);
  rows.row(5)[7] = kInf;
  rows.row(9)[1] = kNaN;
  Array2D<float> queries = search_test::RandomMatrix(6, kDim, 42, -3.0f, 3.0f);
  std::fill(queries.row(1), queries.row(1) + kDim, 0.0f);
  std::fill(queries.row(2), queries.row(2) + kDim, 1e-30f);  // squares underflow
  std::fill(queries.row(3), queries.row(3) + kDim, 1e30f);   // squares overflow
  queries.row(4)[0] = kNaN;
  queries.row(5)[kDim - 1] = -kInf;
  const arma::fmat M = ColumnView(rows);
  const KernelQueries<Metric> prepared(queries.view());
  for (size_t q = 0; q < queries.rows(); ++q) {
    SCOPED_TRACE("query " + std::to_string(q));
    std::vector<float> expected(kRows), got(kRows);
    KernelDistances<Metric>(M, QueryColumn(queries.row(q), kDim), expected.data());
    if constexpr (std::is_same_v<Metric, Cosine>) {
      prepared.Distances(internal::NormalisedColumns(M), nullptr, q, got.data());
    } else {
      const arma::frowvec norms = internal::ColumnSquaredNorms(M);
      prepared.Distances(M, norms.memptr(), q, got.data());
    }
    for (size_t j = 0; j < kRows; ++j) {
      if (std::isnan(expected[j])) {
        EXPECT_TRUE(std::isnan(got[j])) << "row " << j;
      } else {
        EXPECT_EQ(got[j], expected[j]) << "row " << j;
      }
    }
  }
}

TEST(KernelQueriesTest, GiveTheKernelDistancesOfEveryMetric) {
  KernelQueriesGiveKernelDistances<Cosine>();
  KernelQueriesGiveKernelDistances<Euclidean>();
  KernelQueriesGiveKernelDistances<SquaredEuclidean>();
}

TEST(RankResultTest, BuildsEmptyQueriesWithRoom) {
  RankResult result(3, 7);
  ASSERT_EQ(result.ids.size(), 3u);
  EXPECT_EQ(result.counts, (std::vector<uint32_t>{0, 0, 0}));
  for (size_t q = 0; q < 3; ++q) {
    EXPECT_TRUE(result.ids[q].empty());
    EXPECT_GE(result.ids[q].capacity(), 7u);
    EXPECT_GE(result.distances[q].capacity(), 7u);
  }
  EXPECT_TRUE(RankResult(0, 5).counts.empty());
}

}  // namespace
}  // namespace vorlix
