/*
 * Picks, for each query, the nearest centroids of coarse[0] under one metric, and arranges them
 * into the list of centroids to fetch plus per-query positions in that list. Search<Metric,
 * kWithDistances> is the only body; the fronts at the bottom pick a Metric, and the templates pick
 * whether distances are kept. Distances come from the matrix kernels, computed in query chunks
 * across the threads of a shared step, and SelectNearest turns each query's column into its k
 * nearest. With several queries, the selections are merged into an ascending union. Greedy mode
 * then selects a second time, against the union's centroids only.
 */
#include "search/coarse_search.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "common/logger.h"
#include "common/shared_work.h"
#include "search/logged_errors.h"
#include "search/adaptive_probes.h"
#include "search/column_view.h"
#include "search/distance_kernels.h"
#include "search/search_errors.h"
#include "search/selection.h"
#include "search/wipe.h"

namespace vorlix {
namespace {

namespace errors = search_errors;

// Each thread measures its queries against the centroids in chunks whose distance matrix holds
// at most this many floats (16 MiB), whatever the batch size.
constexpr size_t kChunkDistanceFloats = size_t{1} << 22;
// Caps a chunk when centroids are few: with 4096 centroids, 2^22 / 4096 = 1024 queries, which this
// cap allows exactly.
constexpr size_t kMaxChunkQueries = 1024;

// Logs at ERROR before throwing, so the caller's handler receives a message that is already
// logged.
[[noreturn]] void Fail(const std::string& message) {
  GetLogger().error(message);
  throw std::invalid_argument(message);
}

// Distances of the query columns Q to the centroid columns C: |C| x |Q|, one column per query.
template <typename Metric>
arma::fmat Distances(const arma::fmat& Q, const arma::fmat& C) {
  // Cosine has its own kernel; Euclidean and SquaredEuclidean share the squared-L2 product, and
  // Euclidean takes roots afterwards.
  if constexpr (std::is_same_v<Metric, Cosine>) {
    return CosineDistanceMatrix(Q, C);
  } else {
    arma::fmat D = SquaredL2DistanceMatrix(Q, C);
    if constexpr (std::is_same_v<Metric, Euclidean>) {
      // A slightly negative residue becomes 0; NaN stays NaN (and ranks last).
      float* d = D.memptr();
      // For NaN, d[i] < 0 is false, so NaN reaches std::sqrt and stays NaN.
      for (size_t i = 0; i < D.n_elem; ++i) d[i] = d[i] < 0.0f ? 0.0f : std::sqrt(d[i]);
    }
    return D;
  }
}

// n_probes + trunc(n_probes * over_fetch), the product in single precision; a product that is
// negative or NaN adds nothing, and the sum saturates.
uint64_t EffectiveProbes(uint64_t n_probes, float over_fetch) {
  // Example: n_probes 10 and over_fetch 0.5 give a product of 5.0, so extra is 5 and the result is
  // 15.
  const float product = static_cast<float>(n_probes) * over_fetch;
  uint64_t extra = 0;
  // This literal is 2^64. A float at or above it cannot be converted to uint64_t, so it saturates
  // instead.
  if (product >= 18446744073709551616.0f) {
    extra = std::numeric_limits<uint64_t>::max();
  } else if (product > 0.0f) {
    extra = static_cast<uint64_t>(product);
  }
  // Adding without overflow: when extra leaves no room for n_probes, the sum is clamped to the
  // maximum.
  return n_probes > std::numeric_limits<uint64_t>::max() - extra
             ? std::numeric_limits<uint64_t>::max()
             : n_probes + extra;
}

// Queries per chunk so that |C| x chunk floats stay under kChunkDistanceFloats. With 100,000
// centroids that is 41 queries; with 0 centroids the divisor becomes 1 and the cap gives 1024.
size_t ChunkQueries(size_t n_centroids) {
  return std::clamp<size_t>(kChunkDistanceFloats / std::max<size_t>(n_centroids, 1), 1,
                            kMaxChunkQueries);
}

// Runs body(q_begin, q_end) over the queries in one shared step (common/shared_work.h): the
// queries are cut into pieces of at most `chunk` queries, about four per thread (but not under
// kMinPieceQueries), which the threads take as they come free. Failures are rethrown, unchanged,
// after the step.
template <typename Body>
void ForQueryChunks(size_t n_queries, size_t chunk, int n_threads, Body&& body) {
  constexpr size_t kMinPieceQueries = 16;
  const size_t threads = static_cast<size_t>(std::max(n_threads, 1));
  // Example: 1000 queries on 8 threads give (1000 + 31) / 32 = 32 queries a piece, within [16,
  // chunk], so there are 32 pieces. The lower bound uses min(16, chunk), so it never exceeds
  // chunk.
  const size_t piece = std::clamp<size_t>((n_queries + 4 * threads - 1) / (4 * threads),
                                          std::min(kMinPieceQueries, chunk), chunk);
  const size_t pieces = (n_queries + piece - 1) / piece;
  ShareWork(pieces, StepTeamSize(pieces, 1, n_threads), [&](size_t i, int) {
    // Each piece covers [i * piece, end). The last piece is cut at n_queries.
    RunLogged([&] { body(i * piece, std::min(n_queries, (i + 1) * piece)); });
  });
}

// kWithDistances is false for RankCentroids, which then never fills centroid_distances.
template <typename Metric, bool kWithDistances>
CoarseSearchResult Search(const Array2D<float>& queries, const std::vector<QuantizerMatrix>& coarse,
                          uint64_t n_probes, uint64_t top_k,
                          const std::vector<uint32_t>& list_sizes, uint64_t n_items,
                          float over_fetch, double recall) {
  if (queries.rows() == 0) Fail(errors::kNoQueries);
  if (coarse.empty()) Fail(errors::kNoCoarseQuantizer);
  const uint32_t W = static_cast<uint32_t>(coarse[0].count);
  const Array2D<float>& matrix = coarse[0].matrix;
  const size_t dim = queries.cols();
  // These shape checks only run when there are centroids. With W == 0, n_probes is capped to 0 and
  // nothing is read from the matrix.
  if (W > 0 && matrix.rows() < W) Fail(errors::kTooFewCentroidRows);
  if (W > 0 && matrix.cols() != dim) Fail(errors::kCentroidDimension);

  const size_t n_queries = queries.rows();
  const int n_threads = StepThreads();
  CoarseSearchResult result;
  result.n_queries = n_queries;

  // Any non-zero over_fetch, NaN included, turns greedy mode on. EffectiveProbes then adds nothing
  // for NaN, so n_eff equals n_probes.
  bool greedy = over_fetch != 0.0f;
  uint64_t n_eff = std::min<uint64_t>(EffectiveProbes(n_probes, over_fetch), W);
  // When every centroid is selected, each query already holds the whole union, so greedy mode
  // would change nothing.
  if (n_probes >= W) {
    n_probes = W;
    greedy = false;
  }
  // The adaptive count is computed once from query 0 and applies to every query in the batch.
  if (n_probes == 0 && top_k != 0 && n_items != 0 && !list_sizes.empty()) {
    // Borrows the first W rows, since the matrix may hold more rows than count.
    const Array2D<float> centroids = Array2D<float>::Borrow(matrix.data(), W, matrix.cols());
    const std::vector<float> first = ComputeFirstQueryCentroidDistances(queries.row(0), dim,
                                                                        centroids);
    const uint64_t r = ComputeAdaptiveNProbes(top_k, first, list_sizes, n_items, W, recall);
    result.adaptive_n_probes = r;
    result.difficulty = ComputeQueryDifficulty(first);
    result.budget = ComputeProbeBudget(top_k, list_sizes, n_items, W, recall);
    n_probes = r;
    n_eff = std::min<uint64_t>(EffectiveProbes(r, over_fetch), W);
    // The same cap as above, applied to the adaptive count.
    if (n_probes >= W) {
      n_probes = W;
      greedy = false;
    }
  }

  // No probing: probes keeps one row per query with no columns.
  if (n_probes == 0) {
    result.probes = Array2D<unsigned int>(n_queries, 0);
    if constexpr (kWithDistances) result.centroid_distances = Array2D<float>(n_queries, 0);
    return result;
  }

  // k fits in 32 bits because n_probes is at most W here.
  const uint32_t k = static_cast<uint32_t>(n_probes);
  // The row-major centroid rows are read as the columns of a dim x W matrix.
  const arma::fmat C = ColumnView(matrix.data(), dim, W);

  // With a single query, its own selection, nearest first, is the union. probed_centroids
  // therefore keeps that order, and probes is simply 0..k-1.
  if (n_queries == 1) {
    const arma::fmat D = Distances<Metric>(ColumnView(queries.data(), dim, 1), C);
    std::vector<std::pair<float, uint32_t>> scratch;
    result.probed_centroids.resize(k);
    SelectNearest(D.memptr(), W, k, result.probed_centroids.data(), scratch);
    result.probes = Array2D<unsigned int>(1, k);
    for (uint32_t j = 0; j < k; ++j) result.probes.data()[j] = j;
    if constexpr (kWithDistances) {
      result.centroid_distances = Array2D<float>(1, k);
      for (uint32_t j = 0; j < k; ++j) {
        result.centroid_distances.data()[j] = D[result.probed_centroids[j]];
      }
    }
    return result;
  }

  // Selection: every query's k nearest centroids. Without greedy mode the selection is written
  // straight into `probes` (as centroid indices, turned into positions below).
  Array2D<unsigned int> selection(n_queries, k);
  if constexpr (kWithDistances) {
    // In greedy mode, distances are sized later to width columns, so none are kept here.
    if (!greedy) result.centroid_distances = Array2D<float>(n_queries, k);
  }
  ForQueryChunks(n_queries, ChunkQueries(W), n_threads, [&](size_t q0, size_t q1) {
    // Rows q0..q1 of the queries are contiguous, so they serve as the columns of one dim x (q1 -
    // q0) block.
    const arma::fmat D = Distances<Metric>(ColumnView(queries.row(q0), dim, q1 - q0), C);
    std::vector<std::pair<float, uint32_t>> scratch;
    for (size_t q = q0; q < q1; ++q) {
      const float* d = D.colptr(q - q0);
      unsigned int* sel = selection.row(q);
      // Writes centroid indices for now; they become union positions after the merge.
      SelectNearest(d, W, k, sel, scratch);
      if constexpr (kWithDistances) {
        if (!greedy) {
          float* out = result.centroid_distances.row(q);
          // Each distance is stored in the same order as the query's selection.
          for (uint32_t j = 0; j < k; ++j) out[j] = d[sel[j]];
        }
      }
    }
  });

  // The union of all selections, ascending, and each centroid's position in it.
  std::vector<char> selected(W, 0);
  // Marks every centroid that any query selected; duplicates only set the same flag again.
  for (size_t i = 0; i < selection.size(); ++i) selected[selection.data()[i]] = 1;
  std::vector<uint32_t> position(W, 0);
  // Scanning centroids in index order makes the union ascending, and position maps each centroid
  // to its slot in it.
  for (uint32_t c = 0; c < W; ++c) {
    if (selected[c]) {
      position[c] = static_cast<uint32_t>(result.probed_centroids.size());
      result.probed_centroids.push_back(c);
    }
  }
  const uint32_t n_union = static_cast<uint32_t>(result.probed_centroids.size());

  if (!greedy) {
    // Example: with union {3, 7, 9}, a query that selected 9 then 3 gets positions 2 then 0.
    for (size_t i = 0; i < selection.size(); ++i) {
      selection.data()[i] = position[selection.data()[i]];
    }
    result.probes = std::move(selection);
    return result;
  }

  // Greedy mode: each query takes its n_eff nearest among the union's centroids.
  const uint32_t width = static_cast<uint32_t>(std::min<uint64_t>(n_eff, n_union));
  arma::fmat union_centroids(dim, n_union);
  const MatrixWiper wipe_union(union_centroids);
  // When dim is 0, there is nothing to copy.
  for (uint32_t u = 0; u < n_union && dim > 0; ++u) {
    const float* src = matrix.row(result.probed_centroids[u]);
    std::copy(src, src + dim, union_centroids.colptr(u));
  }
  result.probes = Array2D<unsigned int>(n_queries, width);
  if constexpr (kWithDistances) result.centroid_distances = Array2D<float>(n_queries, width);
  ForQueryChunks(n_queries, ChunkQueries(n_union), n_threads, [&](size_t q0, size_t q1) {
    const arma::fmat D =
        Distances<Metric>(ColumnView(queries.row(q0), dim, q1 - q0), union_centroids);
    std::vector<std::pair<float, uint32_t>> scratch;
    for (size_t q = q0; q < q1; ++q) {
      const float* d = D.colptr(q - q0);
      unsigned int* out = result.probes.row(q);
      // Selection here runs over union columns, so the indices written are already positions in
      // probed_centroids.
      SelectNearest(d, n_union, width, out, scratch);
      if constexpr (kWithDistances) {
        float* dist = result.centroid_distances.row(q);
        for (uint32_t j = 0; j < width; ++j) dist[j] = d[out[j]];
      }
    }
  });
  return result;
}

}  // namespace

template <typename Metric>
CoarseSearchResult RankCentroidsWithDistances(const Array2D<float>& queries,
                                              const std::vector<QuantizerMatrix>& coarse,
                                              uint64_t n_probes, uint64_t top_k,
                                              const std::vector<uint32_t>& list_sizes,
                                              uint64_t n_items, float over_fetch, double recall) {
  return Search<Metric, true>(queries, coarse, n_probes, top_k, list_sizes, n_items, over_fetch,
                              recall);
}

template <typename Metric>
CoarseSearchResult RankCentroids(const Array2D<float>& queries,
                                 const std::vector<QuantizerMatrix>& coarse, uint64_t n_probes,
                                 uint64_t top_k, const std::vector<uint32_t>& list_sizes,
                                 uint64_t n_items, float over_fetch, double recall) {
  return Search<Metric, false>(queries, coarse, n_probes, top_k, list_sizes, n_items, over_fetch,
                               recall);
}

// Explicit instantiations for the fronts. RankCentroids has no Euclidean instance because its
// front serves Euclidean with SquaredEuclidean.
template CoarseSearchResult RankCentroidsWithDistances<Cosine>(
    const Array2D<float>&, const std::vector<QuantizerMatrix>&, uint64_t, uint64_t,
    const std::vector<uint32_t>&, uint64_t, float, double);
template CoarseSearchResult RankCentroidsWithDistances<Euclidean>(
    const Array2D<float>&, const std::vector<QuantizerMatrix>&, uint64_t, uint64_t,
    const std::vector<uint32_t>&, uint64_t, float, double);
template CoarseSearchResult RankCentroidsWithDistances<SquaredEuclidean>(
    const Array2D<float>&, const std::vector<QuantizerMatrix>&, uint64_t, uint64_t,
    const std::vector<uint32_t>&, uint64_t, float, double);
template CoarseSearchResult RankCentroids<Cosine>(const Array2D<float>&,
                                                  const std::vector<QuantizerMatrix>&, uint64_t,
                                                  uint64_t, const std::vector<uint32_t>&,
                                                  uint64_t, float, double);
template CoarseSearchResult RankCentroids<SquaredEuclidean>(const Array2D<float>&,
                                                            const std::vector<QuantizerMatrix>&,
                                                            uint64_t, uint64_t,
                                                            const std::vector<uint32_t>&,
                                                            uint64_t, float, double);

CoarseSearchResult RankCentroidsWithDistances(const Array2D<float>& queries,
                                              const std::vector<QuantizerMatrix>& coarse,
                                              uint64_t n_probes, DistanceMetric metric,
                                              uint64_t top_k,
                                              const std::vector<uint32_t>& list_sizes,
                                              uint64_t n_items, float over_fetch, double recall) {
  switch (metric) {
    case DistanceMetric::Cosine:
      return RankCentroidsWithDistances<Cosine>(queries, coarse, n_probes, top_k, list_sizes,
                                                n_items, over_fetch, recall);
    case DistanceMetric::Euclidean:
      return RankCentroidsWithDistances<Euclidean>(queries, coarse, n_probes, top_k, list_sizes,
                                                   n_items, over_fetch, recall);
    case DistanceMetric::SquaredEuclidean:
      return RankCentroidsWithDistances<SquaredEuclidean>(queries, coarse, n_probes, top_k,
                                                          list_sizes, n_items, over_fetch, recall);
  }
  // Reached only for a metric value outside the three handled cases.
  GetLogger().error(errors::kUnsupportedMetric);
  throw std::runtime_error(errors::kUnsupportedMetric);
}

CoarseSearchResult RankCentroids(const Array2D<float>& queries,
                                 const std::vector<QuantizerMatrix>& coarse, uint64_t n_probes,
                                 DistanceMetric metric, uint64_t top_k,
                                 const std::vector<uint32_t>& list_sizes, uint64_t n_items,
                                 float over_fetch, double recall) {
  switch (metric) {
    case DistanceMetric::Cosine:
      return RankCentroids<Cosine>(queries, coarse, n_probes, top_k, list_sizes, n_items,
                                   over_fetch, recall);
    // The square root keeps the order of squared distances, so the selection is identical; only
    // the distances, which RankCentroids never returns, would differ.
    case DistanceMetric::Euclidean:
    case DistanceMetric::SquaredEuclidean:
      return RankCentroids<SquaredEuclidean>(queries, coarse, n_probes, top_k, list_sizes,
                                             n_items, over_fetch, recall);
  }
  GetLogger().error(errors::kUnsupportedMetric);
  throw std::runtime_error(errors::kUnsupportedMetric);
}

}  // namespace vorlix
