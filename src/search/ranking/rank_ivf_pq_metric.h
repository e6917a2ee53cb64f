// Ranking of IVFPQ candidates: each payload row holds m product-quantizer codes, one unsigned
// 32-bit value per slice in machine order (4 * m bytes), one per codebook. With k codewords of
// d_sub floats per codebook (taken from codebook 0), query slice s is elements s * d_sub to
// (s + 1) * d_sub - 1, and a candidate's item distance is the float sum, in slice order, of the
// slice distances between query slice s and codeword code[s] of codebook s. Nothing is added back
// from the list centroid.
//
//   metric            slice distance                       reported distance
//   Euclidean         squared L2                           square root of the item distance
//   SquaredEuclidean  squared L2                           the item distance
//   Cosine            1 - dot / (sqrt(|x|^2) sqrt(|y|^2)),  the item distance: a sum of m slice
//                     exactly 1 when that product is 0     cosine distances (0 to about 2 m),
//                                                          not the cosine of the whole vectors
//
// The cosine item distance is the sum over slices on purpose: stored codes were chosen by it.
// Slice distances come from a table per query (m x k entries) when the batch holds at least k
// item keys, else straight from the codewords; both give identical values. One query with at least
// 5000 item keys takes the single-query path (search/ranking/ranking_paths.h), always with a
// table. Codes are read in place (as bytes when every code is below 256); nothing is decoded into
// vectors. Under the squared-L2 metrics a query's table sums may stop early for rows its heap
// would drop anyway (search/ranking/pq_table.h), which never changes a result. NaN distances rank
// as +infinity (search/ranking/rank_heap.h).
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

// Ranks the candidates of every query of `coarse` by their codes and returns, per query, its
// top_k nearest present candidates, nearest first (metadata copied when `include` names
// METADATA). `codebooks` are the index's product-quantizer codebooks in slice order; only their
// arrays are read (rows = codewords, cols = slice length), not their counts.
//
// Returns a result of coarse.n_queries queries with count 0, without further checks, when the
// payload has no rows, coarse.n_queries is 0, queries has no rows, or top_k is 0. Otherwise the
// effective top_k is min(top_k, number of item keys) (a top_k beyond 32 bits is clamped).
//
// Throws, before anything is scored:
//   std::runtime_error "Unsupported distance metric." (logged) for a metric other than 0, 1, 2;
//   std::invalid_argument, in this order:
//     "Row size not compatible with target type" (not logged) for rows not a multiple of 4 bytes;
//     "RankIVFPQMetric: no product-quantizer codebooks given";
//     "Query embedding dimension does not match product quantizer" when queries.cols != m d_sub;
//     a codebook with fewer than k rows or other than d_sub columns;
//     code rows of other than m codes;
//     "Matching IDs and embeddings have different sizes" when rows != item keys;
//     "RankIVFPQMetric: metadata.size() (<m>) != item_ids.size() (<n>)" when metadata is
//       included and not one text per candidate;
//     the batch checks of CheckCandidateBatch (search/ranking/candidate_rows.h);
//     a present row holding a code not below k.
// Throws while ranking (logged where detected; the partial result is discarded):
//   std::out_of_range "RankIVFPQMetric: centroid_idx (<p>) + 1 >=
//     centroid_to_matching_indices.size() (<n>)" for a probe position outside the offsets;
//   std::out_of_range "RankIVFPQMetric: end_index (<end>) > pq_embeddings.rows() (<rows>)" for a
//     list ending beyond the code rows;
//   std::bad_alloc.
// Inputs are only read. Runs its shared steps with StepThreads() of the calling thread.
RankResult RankIVFPQMetric(const vorlix_encrypted_index::RetrieveNeighborsResult& candidates,
                           const std::vector<std::string>& metadata,
                           const CoarseSearchResult& coarse, Array2DView<float> queries,
                           const std::vector<QuantizerMatrix>& codebooks, uint64_t top_k,
                           DistanceMetric metric, const std::vector<ItemFields>& include);

// The bodies behind the front, one per metric (Cosine, Euclidean, SquaredEuclidean): the checks
// and ranking above for a result already built with coarse.n_queries queries and the effective
// top_k.
template <typename Metric>
void RankIVFPQMetric(const vorlix_encrypted_index::RetrieveNeighborsResult& candidates,
                     const std::vector<std::string>& metadata, const CoarseSearchResult& coarse,
                     Array2DView<float> queries, const std::vector<QuantizerMatrix>& codebooks,
                     uint32_t top_k, const std::vector<ItemFields>& include, RankResult& result);

}  // namespace vorlix
