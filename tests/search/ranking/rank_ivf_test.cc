/*
 * Tests RankIVF, which fills each query's results by walking its probed lists in probe order.
 * Every candidate takes its list's centroid distance. The walk stops at top_k, skips absent rows,
 * and keeps only the first posting of a repeated key. The table cases pin down edge cases: zero
 * and oversized top_k, no queries, no probes, and empty lists. The failure cases check each
 * exception's type and text, and that it is logged exactly once.
 */
#include "search/ranking/rank_ivf.h"

#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>
#include <string>

#include "ranking_test_data.h"

namespace vorlix {
namespace {

using ranking_test::CandidateBuilder;
using ranking_test::Coarse;

// Two lists: position 0 holds keys 10..14 (key 12 absent), position 1 holds keys 20..22 and 11
// again (an id re-upserted into another list keeps its older posting).
ranking_test::Candidates TwoLists() {
  // Rows are zero bytes wide, so Add copies no payload and nullptr rows are accepted.
  CandidateBuilder b(0);
  b.List();
  for (uint64_t k = 10; k < 15; ++k) b.Add(k, nullptr, k != 12);
  // Starts list 1 at key index 5, so offsets become {0, 5, 9}.
  b.List().Add(20, nullptr).Add(21, nullptr).Add(11, nullptr).Add(22, nullptr);
  return b.Build();
}

TEST(RankIVFTest, TakesListsInProbeOrderUpToTopK) {
  // Without presence flags: the first 3 items of the nearest list, then 2 of the second.
  const auto all = TwoLists();
  ranking_test::Candidates plain = TwoLists();
  // With no presence flags every row counts, so key 12 is ranked below.
  plain.present.clear();
  // Query 0 probes list 0 (centroid distance 0.5) then list 1 (2). Query 1 probes list 1 (0.25)
  // then list 0 (3).
  const CoarseSearchResult coarse = Coarse({{0, 1}, {1, 0}}, {{0.5f, 2.0f}, {0.25f, 3.0f}});

  const RankResult three = RankIVF(plain, coarse, 3);
  EXPECT_EQ(three.ids[0], (std::vector<uint64_t>{10, 11, 12}));
  EXPECT_EQ(three.distances[0], (std::vector<float>{0.5f, 0.5f, 0.5f}));
  // Query 1 starts with list 1, so its first three are 20, 21 and 11, all at 0.25.
  EXPECT_EQ(three.ids[1], (std::vector<uint64_t>{20, 21, 11}));
  EXPECT_EQ(three.counts, (std::vector<uint32_t>{3, 3}));

  const RankResult seven = RankIVF(plain, coarse, 7);
  // List 0 supplies all five of its keys, and the last two places go to list 1 at distance 2.
  EXPECT_EQ(seven.ids[0], (std::vector<uint64_t>{10, 11, 12, 13, 14, 20, 21}));
  EXPECT_EQ(seven.distances[0], (std::vector<float>{0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 2, 2}));
  EXPECT_TRUE(seven.metadata[0].empty());

  // Absent rows are skipped and key 11 is listed once: query 1 meets it in both lists.
  const RankResult skipped = RankIVF(all, coarse, 100);
  // List 0 gives 10, 11, 13 and 14; list 1 adds 20, 21 and 22, and its 11 is dropped as already
  // held.
  EXPECT_EQ(skipped.ids[0], (std::vector<uint64_t>{10, 11, 13, 14, 20, 21, 22}));
  // List 1 gives 20, 21, 11 and 22 at 0.25; list 0 then adds 10, 13 and 14 at 3, skipping 11 and
  // absent 12.
  EXPECT_EQ(skipped.ids[1], (std::vector<uint64_t>{20, 21, 11, 22, 10, 13, 14}));
  EXPECT_EQ(skipped.distances[1], (std::vector<float>{0.25f, 0.25f, 0.25f, 0.25f, 3, 3, 3}));
  // Each query has 7 distinct present keys, fewer than top_k 100, so the count is 7.
  EXPECT_EQ(skipped.counts, (std::vector<uint32_t>{7, 7}));
}

TEST(RankIVFTest, EmptyResultsAndClampedTopK) {
  const auto candidates = TwoLists();
  const CoarseSearchResult coarse = Coarse({{0, 1}, {1, 0}}, {{0.5f, 2.0f}, {0.25f, 3.0f}});
  struct Case {
    const char* name;
    uint64_t top_k;
    std::vector<uint32_t> counts;
  };
  const std::vector<Case> cases = {
      {"top_k 0: nothing, not all", 0, {0, 0}},
      // Wider than 32 bits: clamped, not truncated (2^32 would truncate to 0).
      {"top_k 2^32", uint64_t{1} << 32, {7, 7}},
      {"top_k 2^32 + 1", (uint64_t{1} << 32) + 1, {7, 7}},
      {"top_k max", std::numeric_limits<uint64_t>::max(), {7, 7}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RankResult r = RankIVF(candidates, coarse, c.top_k);
    EXPECT_EQ(r.counts, c.counts);
    EXPECT_EQ(r.ids.size(), 2u);
  }

  // No queries give no counts at all.
  EXPECT_TRUE(RankIVF(candidates, Coarse({}), 5).counts.empty());
  const RankResult no_keys = RankIVF(ranking_test::Candidates(), coarse, 5);
  EXPECT_EQ(no_keys.counts, (std::vector<uint32_t>{0, 0}));
  // No probes, or only empty lists: count 0.
  EXPECT_EQ(RankIVF(candidates, Coarse({{}, {}}, {{}, {}}), 5).counts,
            (std::vector<uint32_t>{0, 0}));
  CandidateBuilder empty_lists(0);
  // Position 0 is an empty list (offsets 0, 0); key 1 sits in position 1, which is never probed.
  empty_lists.List().List().Add(1, nullptr);
  EXPECT_EQ(RankIVF(empty_lists.Build(), Coarse({{0}}, {{1.0f}}), 5).counts,
            (std::vector<uint32_t>{0}));
}

TEST(RankIVFTest, Failures) {
  const auto candidates = TwoLists();
  struct Case {
    const char* name;
    CoarseSearchResult coarse;
    std::vector<uint64_t> offsets;
    std::string message;
    bool out_of_range;
  };
  std::vector<Case> cases;
  // TwoLists has 3 offsets, so position 2 would need a fourth offset as its end.
  cases.push_back({"probe position = offsets - 1", Coarse({{2}}, {{1.0f}}), {},
                   "RankIVF: centroid_idx (2) + 1 >= centroid_to_matching_indices.size() (3)",
                   true});
  // List 1 would end at key index 12, but the batch holds 9 keys.
  cases.push_back({"end beyond the keys", Coarse({{1}}, {{1.0f}}), {0, 5, 12},
                   "RankIVF: end_idx (12) > matching_ids.size() (9)", true});
  cases.push_back({"distances of another shape", Coarse({{0, 1}}, {}), {},
                   "RankIVF: centroid_distances (0 x 0) does not match probes (1 x 2)", false});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    ranking_test::Candidates in = TwoLists();
    // An empty offsets field leaves the TwoLists offsets in place.
    if (!c.offsets.empty()) in.offsets = c.offsets;
    // Scoped to one case, so each log count sees only that case's lines.
    ranking_test::SearchLogCapture log;
    try {
      RankIVF(in, c.coarse, 3);
      ADD_FAILURE() << "no failure";
    } catch (const std::out_of_range& e) {
      EXPECT_TRUE(c.out_of_range);
      EXPECT_EQ(std::string(e.what()), c.message);
    } catch (const std::invalid_argument& e) {
      EXPECT_FALSE(c.out_of_range);
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    // Logged once, where it was detected.
    EXPECT_EQ(log.Count("[ERROR] " + c.message), 1u) << log.Text();
  }
}

}  // namespace
}  // namespace vorlix
