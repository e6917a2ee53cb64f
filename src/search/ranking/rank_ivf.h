// Ranking of IVF candidates: an IVF index stores no payload for re-ranking, so every candidate
// takes the distance of its list's centroid as the coarse search reported it (already a true
// distance for Euclidean). A query's results are its present candidates in probe order (nearest
// list first) and storage order within a list, each item key once, up to top_k; they are nearest
// first whenever the probes are ordered by distance.
#pragma once

#include <cstdint>

#include "engine/item_batch.h"
#include "search/coarse_search.h"
#include "search/ranking/rank_result.h"

namespace vorlix {

// Returns, per query of `coarse`, up to top_k results; metadata stays empty.
//
// Returns a result of coarse.n_queries queries with count 0, without further checks, when the
// candidates hold no item keys, coarse.n_queries is 0, or top_k is 0. Otherwise the effective
// top_k is min(top_k, number of item keys) (a top_k beyond 32 bits is clamped).
//
// Throws, before ranking, std::invalid_argument (logged) for the batch checks of
// CheckCandidateBatch (search/ranking/candidate_rows.h) and when centroid_distances does not
// have the shape of probes. Throws while ranking (logged where detected; the partial result is
// discarded):
//   std::out_of_range "RankIVF: centroid_idx (<p>) + 1 >= centroid_to_matching_indices.size()
//     (<n>)" for a probe position outside the offsets;
//   std::out_of_range "RankIVF: end_idx (<end>) > matching_ids.size() (<keys>)" for a list ending
//     beyond the item keys;
//   std::bad_alloc.
// A query stops reading at its top_k-th result, so later probes are not checked.
// Inputs are only read. Runs one shared step over the queries (one query an item) with
// StepThreads() of the calling thread.
RankResult RankIVF(const vorlix_encrypted_index::RetrieveNeighborsResult& candidates,
                   const CoarseSearchResult& coarse, uint64_t top_k);

}  // namespace vorlix
