// The results of a query are ranked items that still have a name (their id row): an item removed
// after its row was read has none, and so have rows an upsert left behind when a removal of the
// same id took its id row last. Such a row can be ranked like any other, so a ranking of exactly
// top_k could come back short while other stored items are among the candidates.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "search/ranking/rank_result.h"

namespace vorlix {

struct NamedRanking {
  // The last ranking made.
  RankResult ranked;
  // names[q][j]: the name of ranked.ids[q][j], empty when the item has none.
  std::vector<std::vector<std::string>> names;
  // Per query, the positions j in ranked.ids[q] that make its results, nearest first: each names
  // an item, no name twice, at most top_k of them.
  std::vector<std::vector<size_t>> kept;
};

// Ranks with `rank(top_k)` and names the ranked items with `name`. When a query keeps fewer
// than top_k results although its ranking was full (it may have left further candidates out), it
// ranks again with a larger k (at least twice the last) and names again, until every query keeps
// top_k or its ranking returns fewer entries than asked (the candidates ran out). Without
// nameless or repeated items this is one ranking of top_k, and the kept positions are its first
// top_k. `rank` must order alike for every k (the first k of a ranking of k' > k are the ranking
// of k); exceptions of `rank` and `name` pass through.
NamedRanking RankNamedItems(
    uint64_t top_k, const std::function<RankResult(uint64_t k)>& rank,
    const std::function<std::vector<std::vector<std::string>>(const RankResult&)>& name);

}  // namespace vorlix
