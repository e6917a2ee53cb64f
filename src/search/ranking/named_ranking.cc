#include "search/ranking/named_ranking.h"

#include <algorithm>
#include <unordered_set>

namespace vorlix {

namespace {

// The positions of query q's results: named, distinct, at most top_k.
std::vector<size_t> KeptPositions(const std::vector<std::string>& names, uint64_t top_k) {
  std::vector<size_t> kept;
  std::unordered_set<std::string> seen;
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
    out.kept.assign(out.ranked.ids.size(), {});
    bool short_of_candidates = false;
    for (size_t q = 0; q < out.ranked.ids.size(); ++q) {
      if (q < out.names.size()) out.kept[q] = KeptPositions(out.names[q], top_k);
      if (out.kept[q].size() < top_k && out.ranked.ids[q].size() >= k) short_of_candidates = true;
    }
    if (!short_of_candidates) return out;
    k = std::max(2 * k, k + 1);
    out.ranked = rank(k);
  }
}

}  // namespace vorlix
