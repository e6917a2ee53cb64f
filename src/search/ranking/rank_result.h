// The result of ranking a query batch: per query the item keys of its nearest candidates, their
// distances, their number and, when asked for, their metadata texts, nearest first. The query
// operation turns the item keys into ids through the engine.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vorlix {

struct RankResult {
  // n_queries empty inner lists in ids, distances and metadata, each with room reserved for
  // top_k entries, and n_queries zero counts. Throws std::bad_alloc.
  RankResult(uint64_t n_queries, uint64_t top_k);

  // Invariant once a ranking function returns: ids[q] and distances[q] hold counts[q] entries,
  // nearest first; metadata[q] holds counts[q] texts when metadata was included and is empty
  // otherwise; counts[q] never exceeds the effective top_k; no item key occurs twice in ids[q].
  std::vector<std::vector<uint64_t>> ids;
  std::vector<std::vector<float>> distances;
  std::vector<uint32_t> counts;
  std::vector<std::vector<std::string>> metadata;
};

}  // namespace vorlix
