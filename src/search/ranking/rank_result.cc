#include "search/ranking/rank_result.h"

namespace vorlix {

RankResult::RankResult(uint64_t n_queries, uint64_t top_k)
    : ids(n_queries), distances(n_queries), counts(n_queries, 0), metadata(n_queries) {
  if (top_k == 0) return;
  for (uint64_t q = 0; q < n_queries; ++q) {
    ids[q].reserve(top_k);
    distances[q].reserve(top_k);
    metadata[q].reserve(top_k);
  }
}

}  // namespace vorlix
