// Ranking of IVFSQ candidates: each payload row holds one scalar-quantized code per dimension,
// 8-bit (uint8_t, dim bytes) or 16-bit (uint16_t, 2 * dim bytes, machine order as written at
// ingest). A code c of dimension d stands for c * scale[d] + min[d] (one fused multiply-add); the
// decoded vector is scored against the query as in IVFFlat ranking:
//
//   metric            ranking distance   reported distance
//   Euclidean         squared L2         its square root
//   SquaredEuclidean  squared L2         itself
//   Cosine            1 - cosine sim.    itself
//
// A probed list of at least 2048 / dim candidates (dim > 0) is decoded 1024 rows at a time into
// one matrix and scored by the one-to-many kernel, query by query; a smaller list is decoded row
// by row and scored by the scalar formula. Queries take the list-major path, so a list is decoded
// once for all the queries of a block that probe it; one query with at least 5000 item keys takes
// the single-query path (kernel only). There are no NaN checks: NaN distances rank as +infinity. See
// search/ranking/candidate_distances.h, search/ranking/ranking_paths.h and
// search/ranking/rank_heap.h. Decoded vectors live only in per-thread scratch that is wiped.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/array2d.h"
#include "common/config.h"
#include "common/quantizers.h"
#include "engine/item_batch.h"
#include "search/coarse_search.h"
#include "search/metric.h"
#include "search/ranking/rank_result.h"

namespace vorlix {

// Ranks the candidates of every query of `coarse` by their decoded codes (Code = uint8_t or
// uint16_t, chosen by the caller from the quantizer's bits, which is not read here) and returns,
// per query, its top_k nearest present candidates, nearest first (metadata copied when `include`
// names METADATA).
//
// Returns a result of coarse.n_queries queries with count 0, without further checks, when the
// payload has no rows, coarse.n_queries is 0, queries has no rows, or top_k is 0. Otherwise the
// effective top_k is min(top_k, number of item keys) (a top_k beyond 32 bits is clamped).
//
// Throws, before anything is scored:
//   std::runtime_error "Unsupported distance metric." (logged) for a metric other than 0, 1, 2;
//   std::invalid_argument, in this order:
//     "Row size not compatible with target type" (not logged; 16-bit codes, odd row bytes);
//     "Query embedding dimension does not match SQ embedding dimension" when queries.cols != dim;
//     "Quantized embedding dimension does not match SQ quantizer dimension. Expected <min size>,
//       got <dim>" when min or scale does not hold exactly dim values;
//     "Matching IDs and embeddings have different sizes" when rows != item keys;
//     "RankIVFSQMetric: metadata.size() (<m>) != item_ids.size() (<n>)" when metadata is
//       included and not one text per candidate;
//     the batch checks of CheckCandidateBatch (search/ranking/candidate_rows.h).
// Throws while ranking (logged where detected; the partial result is discarded):
//   std::out_of_range "RankIVFSQMetric: centroid_idx (<p>) + 1 >=
//     centroid_to_matching_indices.size() (<n>)" for a probe position outside the offsets;
//   std::out_of_range "RankIVFSQMetric: end_index (<end>) > sq_embeddings.rows() (<rows>)" for a
//     non-empty list ending beyond the rows (an empty list is skipped unchecked);
//   std::bad_alloc.
// Inputs are only read. Runs its shared steps with StepThreads() of the calling thread.
template <typename Code>
RankResult RankIVFSQMetric(const vorlix_encrypted_index::RetrieveNeighborsResult& candidates,
                           const std::vector<std::string>& metadata,
                           const CoarseSearchResult& coarse, Array2DView<float> queries,
                           const SQQuantizer& sq, uint64_t top_k, DistanceMetric metric,
                           const std::vector<ItemFields>& include);

// The bodies behind the fronts, one per code type and metric: the checks and ranking above for a
// result already built with coarse.n_queries queries and the effective top_k.
template <typename Code, typename Metric>
void RankIVFSQMetric(const vorlix_encrypted_index::RetrieveNeighborsResult& candidates,
                     const std::vector<std::string>& metadata, const CoarseSearchResult& coarse,
                     Array2DView<float> queries, const SQQuantizer& sq, uint32_t top_k,
                     const std::vector<ItemFields>& include, RankResult& result);

extern template RankResult RankIVFSQMetric<uint8_t>(
    const vorlix_encrypted_index::RetrieveNeighborsResult&, const std::vector<std::string>&,
    const CoarseSearchResult&, Array2DView<float>, const SQQuantizer&, uint64_t, DistanceMetric,
    const std::vector<ItemFields>&);
extern template RankResult RankIVFSQMetric<uint16_t>(
    const vorlix_encrypted_index::RetrieveNeighborsResult&, const std::vector<std::string>&,
    const CoarseSearchResult&, Array2DView<float>, const SQQuantizer&, uint64_t, DistanceMetric,
    const std::vector<ItemFields>&);

}  // namespace vorlix
