#include "search/ranking/rank_result.h"

#include "common/shared_work.h"

namespace vorlix {

namespace {

// Queries whose room one thread of a step reserves at a time.
constexpr size_t kQueriesPerRange = 64;

}  // namespace

RankResult::RankResult(uint64_t n_queries, uint64_t top_k)
    : ids(n_queries), distances(n_queries), counts(n_queries, 0), metadata(n_queries) {
  if (top_k == 0) return;
  // Three allocations a query: those of a batch on the threads of a shared step.
  ShareRanges(n_queries, kQueriesPerRange, 0, [&](size_t begin, size_t end, int) {
    for (size_t q = begin; q < end; ++q) {
      ids[q].reserve(top_k);
      distances[q].reserve(top_k);
      metadata[q].reserve(top_k);
    }
  });
}

}  // namespace vorlix
