#include "search/ranking/named_ranking.h"

#include <algorithm>
#include <string_view>
#include <unordered_set>

#include "common/shared_work.h"

namespace vorlix {

namespace {

// Names up to which a query's repeated names are found by comparing each with those kept before
// it, without a set (a top 10 is 45 comparisons at most).
constexpr size_t kNamesComparedInTurn = 32;
// Queries one thread of a step names at a time.
constexpr size_t kQueriesPerRange = 64;

// The positions of query q's results: named, distinct, at most top_k.
std::vector<size_t> KeptPositions(const std::vector<std::string>& names, uint64_t top_k) {
  std::vector<size_t> kept;
  kept.reserve(std::min<size_t>(names.size(), top_k));
  if (names.size() <= kNamesComparedInTurn) {
    for (size_t j = 0; j < names.size() && kept.size() < top_k; ++j) {
      if (names[j].empty() || std::any_of(kept.begin(), kept.end(), [&](size_t earlier) {
            return names[earlier] == names[j];
          })) {
        continue;
      }
      kept.push_back(j);
    }
    return kept;
  }
  std::unordered_set<std::string_view> seen;
  for (size_t j = 0; j < names.size() && kept.size() < top_k; ++j) {
    if (names[j].empty() || !seen.insert(names[j]).second) continue;
    kept.push_back(j);
  }
  return kept;
}

}  // namespace

NamedRanking RankNamedItems(
    uint64_t top_k, const std::function<RankResult(uint64_t k)>& rank,
    const std::function<std::vector<std::vector<std::string>>(const RankResult&)>& name) {
  NamedRanking out{rank(top_k), {}, {}};
  for (uint64_t k = top_k;;) {
    out.names = name(out.ranked);
    const size_t n_queries = out.ranked.ids.size();
    out.kept.assign(n_queries, {});
    // The queries of a batch on the threads of a shared step.
    ShareRanges(std::min(n_queries, out.names.size()), kQueriesPerRange, 0,
                [&](size_t begin, size_t end, int) {
      for (size_t q = begin; q < end; ++q) out.kept[q] = KeptPositions(out.names[q], top_k);
    });
    bool short_of_candidates = false;
    for (size_t q = 0; q < n_queries; ++q) {
      if (out.kept[q].size() < top_k && out.ranked.ids[q].size() >= k) short_of_candidates = true;
    }
    if (!short_of_candidates) return out;
    k = std::max(2 * k, k + 1);
    out.ranked = rank(k);
  }
}

}  // namespace vorlix
