// Ranking of IVFFlat candidates (and of every untrained index) by exact distances: each payload
// row is the candidate's stored vector of dim floats (4 bytes each, machine order), compared with
// the queries of the lists it was fetched for.
//
//   metric            ranking distance   reported distance
//   Euclidean         squared L2         its square root
//   SquaredEuclidean  squared L2         itself
//   Cosine            1 - cosine sim.    itself (a zero vector has distance 1 to everything)
//
// Per query (per-query path), a probed list of at least 2048 / dim candidates (dim > 0) is scored
// by the one-to-many kernel, 1024 candidates at a time and in place (memory does not grow with the
// list), after these checks, each a std::runtime_error logged at ERROR:
//   a NaN in the list's vectors: "RankIVFFlatMetric: NaN detected in batch embeddings.";
//   a NaN in the query: "RankIVFFlatMetric: NaN detected in batch query embedding.";
//   a NaN distance: "RankIVFFlatMetric: NaN detected in batch computed distances.".
// A smaller list is scored row by row without NaN checks. A batch of two queries or more scores
// each list for all the queries that probe it in turn, while the list's rows are in cache (the
// list-major path), with the same kernel calls, checks and values. One query with at least 5000
// item keys takes the single-query path (search/ranking/ranking_paths.h), all kernel, no NaN
// checks. See search/ranking/candidate_distances.h for both forms of distance and
// search/ranking/rank_heap.h for the bounded insertion (NaN ranks as +infinity; an item key is
// kept once per query).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/array2d.h"
#include "common/config.h"
#include "engine/item_batch.h"
#include "search/coarse_search.h"
#include "search/metric.h"
#include "search/ranking/rank_result.h"

namespace vorlix {

// Ranks the candidates of every query of `coarse` and returns, per query, its top_k nearest
// present candidates, nearest first (metadata copied when `include` names METADATA).
//
// Returns a result of coarse.n_queries queries with count 0, without further checks, when the
// payload has no rows, coarse.n_queries is 0, queries has no rows, or top_k is 0. Otherwise the
// effective top_k is min(top_k, number of item keys) (a top_k beyond 32 bits is clamped).
//
// Throws, before anything is scored:
//   std::runtime_error "Unsupported distance metric." (logged) for a metric other than 0, 1, 2;
//   std::invalid_argument, in this order:
//     "Row size not compatible with target type" (not logged) for rows not a multiple of 4 bytes;
//     "RankIVFFlatMetric: embeddings has rows but no cols. rows=<n>, cols=0";
//     "Matching IDs and embeddings have different sizes" when rows != item keys;
//     "RankIVFFlatMetric: metadata.size() (<m>) != item_ids.size() (<n>)" when metadata is
//       included and not one text per candidate;
//     "Query embedding dimension does not match item embedding" when queries.cols != dim;
//     the batch checks of CheckCandidateBatch (search/ranking/candidate_rows.h).
// Throws while ranking (logged where detected; the partial result is discarded):
//   std::out_of_range "RankIVFFlatMetric: centroid_idx (<p>) + 1 >=
//     centroid_to_matching_indices.size() (<n>)" for a probe position outside the offsets;
//   std::out_of_range "RankIVFFlatMetric: embedding access out of bounds. start_index=<s>,
//     bucket_size=<c>, embeddings.rows()=<r>" for a non-empty list ending beyond the rows (an
//     empty list is skipped unchecked);
//   the NaN failures above; std::bad_alloc.
// candidates.row_summaries, when it holds a value per row, must be SquaredNormsOfRows of the rows
// (search/ranking/candidate_distances.h): ranking then reads those norms instead of computing
// them; otherwise it computes them.
// Inputs are only read. Runs its shared steps with StepThreads() of the calling thread.
RankResult RankIVFFlatMetric(const vorlix_encrypted_index::RetrieveNeighborsResult& candidates,
                             const std::vector<std::string>& metadata,
                             const CoarseSearchResult& coarse, Array2DView<float> queries,
                             uint64_t top_k, DistanceMetric metric,
                             const std::vector<ItemFields>& include);

// The bodies behind the front, one per metric (Cosine, Euclidean, SquaredEuclidean): the checks
// and ranking above for a result already built with coarse.n_queries queries and the effective
// top_k (at least 1).
template <typename Metric>
void RankIVFFlatMetric(const vorlix_encrypted_index::RetrieveNeighborsResult& candidates,
                       const std::vector<std::string>& metadata, const CoarseSearchResult& coarse,
                       Array2DView<float> queries, uint32_t top_k,
                       const std::vector<ItemFields>& include, RankResult& result);

}  // namespace vorlix
