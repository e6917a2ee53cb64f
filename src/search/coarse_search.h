// Coarse search: which lists (coarse centroids) each query probes.
//
// For every query vector the n_probes centroids nearest under the index's metric are selected,
// nearest first; distances that are NaN rank last and equal distances go to the lower centroid
// index. The engine fetches the lists named in `probed_centroids` once; ranking finds each
// query's lists through `probes`, whose entries are positions in `probed_centroids` (which are
// also the positions of those lists' candidates in the fetched result).
//
// n_probes 0 asks for the adaptive count of search/adaptive_probes.h, taken from the first query
// and used for the whole batch (only when top_k, n_items and list_sizes are all non-empty;
// otherwise nothing is probed). A non-zero over_fetch turns on greedy mode: in a batch of several
// queries each query may probe up to n_eff = n_probes + trunc(n_probes * over_fetch) lists,
// chosen among the lists the batch fetches anyway.
#pragma once

#include <cstdint>
#include <vector>

#include "common/array2d.h"
#include "common/config.h"
#include "common/quantizers.h"
#include "search/metric.h"

namespace vorlix {

// The probed lists of a query batch. Owns its arrays; moved to the caller.
struct CoarseSearchResult {
  // Number of query vectors (rows of the queries).
  uint64_t n_queries = 0;
  // Centroid indices whose lists are fetched. One query: its selection, nearest first. Several
  // queries: every centroid any query selected, once each, in ascending order.
  std::vector<uint32_t> probed_centroids;
  // n_queries rows; [q][j] is the position in probed_centroids of query q's j-th list, j = 0 the
  // nearest. No position repeats within a row.
  Array2D<unsigned int> probes;
  // Same shape as probes with the distance of each probed centroid (RankCentroidsWithDistances);
  // empty (0 x 0, no block) from RankCentroids. Euclidean distances are true (rooted) distances.
  Array2D<float> centroid_distances;
  // The adaptive count, its difficulty factor and its item budget when the count was adaptive;
  // otherwise 0, 1.0 and 0.
  uint64_t adaptive_n_probes = 0;
  double difficulty = 1.0;
  double budget = 0.0;
};

// Coarse search that also returns the centroid distances (IVF indexes rank items by them).
//   queries:    one query vector per row; its column count is the dimension.
//   coarse:     only coarse[0] is read: its count W (read as unsigned 32-bit) is the number of
//               centroids and its matrix holds at least W rows of the query dimension.
//   n_probes:   lists per query, capped at W (which also turns greedy mode off); 0 = adaptive.
//   top_k, list_sizes (indexed by centroid), n_items, recall: used by the adaptive count only.
//   over_fetch: 0 for plain selection; anything else turns on greedy mode.
// Throws, after logging at ERROR:
//   std::runtime_error "Unsupported distance metric." for a metric other than 0, 1, 2 (checked
//     first);
//   std::invalid_argument "No query embeddings provided." when queries has no rows;
//   std::invalid_argument when coarse is empty, when its matrix holds fewer than W rows, or when
//     its column count differs from the query dimension (W > 0);
//   std::bad_alloc or the matrix library's errors when memory runs out (also from inside the
//     parallel regions, after they end).
// Runs its shared steps with StepThreads() of the calling thread. Safe to call
// concurrently on different data; keeps no state.
CoarseSearchResult RankCentroidsWithDistances(const Array2D<float>& queries,
                                              const std::vector<QuantizerMatrix>& coarse,
                                              uint64_t n_probes, DistanceMetric metric,
                                              uint64_t top_k,
                                              const std::vector<uint32_t>& list_sizes,
                                              uint64_t n_items, float over_fetch, double recall);

// The same selection without distances (centroid_distances empty); Euclidean is served by the
// SquaredEuclidean body since the order is the same.
CoarseSearchResult RankCentroids(const Array2D<float>& queries,
                                 const std::vector<QuantizerMatrix>& coarse, uint64_t n_probes,
                                 DistanceMetric metric, uint64_t top_k,
                                 const std::vector<uint32_t>& list_sizes, uint64_t n_items,
                                 float over_fetch, double recall);

// The bodies behind the fronts, one per metric family: RankCentroidsWithDistances for Cosine,
// Euclidean and SquaredEuclidean; RankCentroids for Cosine and SquaredEuclidean. Same contract
// as the fronts without the metric check.
template <typename Metric>
CoarseSearchResult RankCentroidsWithDistances(const Array2D<float>& queries,
                                              const std::vector<QuantizerMatrix>& coarse,
                                              uint64_t n_probes, uint64_t top_k,
                                              const std::vector<uint32_t>& list_sizes,
                                              uint64_t n_items, float over_fetch, double recall);

template <typename Metric>
CoarseSearchResult RankCentroids(const Array2D<float>& queries,
                                 const std::vector<QuantizerMatrix>& coarse, uint64_t n_probes,
                                 uint64_t top_k, const std::vector<uint32_t>& list_sizes,
                                 uint64_t n_items, float over_fetch, double recall);

}  // namespace vorlix
