// The two execution paths of the families that score payloads (IVFFlat, IVFSQ, IVFPQ):
//  - the per-query path: one OpenMP loop over the queries (dynamic schedule, one query at a
//    time); a query's lists are scored in probe order and storage order into one bounded heap,
//    which is then written to the query's result places;
//  - the single-query path, for one query with at least 5000 item keys: the present rows of its
//    probed lists are gathered, split into chunks of 1024 rows, and one shared step
//    (common/shared_work.h: the calling thread, joined by free helpers, one chunk at a time)
//    scores them into one heap per thread; the heaps are merged on the calling thread afterwards.
// Every probe position passes CheckCentroidIndex and the family's end check before its rows are
// read (in the single-query path before any row is gathered). Absent rows never reach a heap.
// A failure inside a loop is logged at ERROR where it is caught and rethrown to the caller after
// the loop, unchanged in type and text; the caller then discards the result. Each loop's team size
// is omp_get_max_threads() read on the calling thread (capped at the work available).
//
// A family F provides:
//   struct Scratch;     per-thread buffers, default-constructible; wipes what it held when
//                       destroyed
//   void CheckList(uint64_t start, uint64_t end) const;
//                       the family's end check of one probed list; throws without logging
//   void PrepareQuery(size_t q, Scratch&) const;             per-query path, before q's lists
//   template <typename Emit>
//   void ScoreList(size_t q, uint32_t start, uint32_t end, Scratch&, Emit&& emit) const;
//                       calls emit(row, distance) for rows start .. end - 1 in row order (absent
//                       rows may be skipped or emitted: emit drops them)
//   void PrepareSingleQuery();                               calling thread, before the chunk loop
//   template <typename Emit>
//   void ScoreRows(const uint32_t* rows, size_t n, Scratch&, Emit&& emit) const;
//                       query 0: calls emit(row, distance) for each of the n rows, in order
#pragma once

#include <omp.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "common/logger.h"
#include "common/parallel.h"
#include "common/shared_work.h"
#include "engine/item_batch.h"
#include "search/coarse_search.h"
#include "search/logged_errors.h"
#include "search/ranking/candidate_rows.h"
#include "search/ranking/rank_heap.h"
#include "search/ranking/rank_result.h"
#include "search/ranking/result_writer.h"

namespace vorlix::ranking {

// One query with at least this many item keys takes the single-query path.
inline constexpr uint64_t kSingleQueryMinCandidates = 5000;
// Rows per chunk: the single-query path's unit of work, and the most candidates any matrix scoring
// decodes at once.
inline constexpr size_t kChunkRows = 1024;
// A probed list of at least 2048 / dim candidates is scored by the matrix kernel.
inline constexpr size_t kBlockNumerator = 2048;

inline size_t BlockSize(size_t dim) { return dim == 0 ? kBlockNumerator : kBlockNumerator / dim; }

// min(top_k, item keys), clamped to 32 bits (never truncated).
inline uint32_t EffectiveTopK(uint64_t top_k, uint64_t keys) {
  return static_cast<uint32_t>(
      std::min<uint64_t>({top_k, keys, std::numeric_limits<uint32_t>::max()}));
}

// What both paths read of one ranking call. Borrowed; lives for the call.
struct RankBatch {
  const char* label;
  const vorlix_encrypted_index::RetrieveNeighborsResult& candidates;
  const std::vector<std::string>& metadata;
  const CoarseSearchResult& coarse;
  uint32_t top_k;  // effective: at least 1
  bool include_metadata;
  bool take_root;
};

// The probe positions of query q with their lists' bounds, checked: calls visit(start, end) for
// every non-empty list in probe order.
template <typename Family, typename Visit>
void ForEachProbedList(const RankBatch& batch, const Family& family, size_t q, Visit&& visit) {
  const std::vector<uint64_t>& offsets = batch.candidates.offsets;
  const Array2D<unsigned int>& probes = batch.coarse.probes;
  const size_t width = probes.cols();
  for (size_t j = 0; j < width; ++j) {
    const uint64_t p = probes.row(q)[j];
    CheckCentroidIndex(p, offsets.size(), batch.label);
    const uint64_t start = offsets[p];
    const uint64_t end = offsets[p + 1];
    family.CheckList(start, end);
    if (start != end) visit(start, end);
  }
}

template <typename Family>
void RankPerQuery(const RankBatch& batch, const Family& family, RankResult& result) {
  const size_t n_queries = batch.coarse.n_queries;
  const std::vector<uint64_t>& keys = batch.candidates.item_id_shas;
  const std::vector<uint8_t>& present = batch.candidates.present;
  ParallelErrors failures;
#pragma omp parallel num_threads(TeamSize(n_queries, 1))
  {
    // Made under the helper too (they allocate); when that fails, every later query is skipped.
    std::optional<RankHeap> heap;
    std::optional<typename Family::Scratch> scratch;
    RunLogged(failures, [&] {
      heap.emplace(batch.top_k);
      scratch.emplace();
    });
    const auto emit = [&](uint32_t row, float distance) {
      if (IsPresent(present, row)) heap->Insert(keys[row], distance, row);
    };
#pragma omp for schedule(dynamic, 1)
    for (size_t q = 0; q < n_queries; ++q) {
      RunLogged(failures, [&] {
        heap->Clear();
        family.PrepareQuery(q, *scratch);
        ForEachProbedList(batch, family, q, [&](uint64_t start, uint64_t end) {
          family.ScoreList(q, static_cast<uint32_t>(start), static_cast<uint32_t>(end), *scratch,
                           emit);
        });
        WriteTopKResult(result, q, *heap, batch.metadata, batch.include_metadata,
                        batch.take_root);
      });
    }
  }
  failures.Rethrow();
}

template <typename Family>
void RankSingleQuery(const RankBatch& batch, Family& family, RankResult& result) {
  const std::vector<uint64_t>& keys = batch.candidates.item_id_shas;
  std::vector<uint32_t> rows;
  try {
    ForEachProbedList(batch, family, 0, [](uint64_t, uint64_t) {});
    rows = GatherCandidateIndices(batch.candidates.offsets, batch.coarse.probes.row(0),
                                  batch.coarse.probes.cols(), keys.size(),
                                  batch.candidates.present);
    family.PrepareSingleQuery();
  } catch (const std::exception& e) {
    GetLogger().error(e.what());
    throw;
  }

  const size_t n_chunks = (rows.size() + kChunkRows - 1) / kChunkRows;
  const int team = TeamSize(n_chunks, 1);
  std::vector<RankHeap> heaps(static_cast<size_t>(team), RankHeap(batch.top_k));
  // Made on a slot's first chunk (they allocate), so under the step's failure handling.
  std::vector<std::optional<typename Family::Scratch>> scratch(static_cast<size_t>(team));
  ShareWork(n_chunks, team, [&](size_t c, int slot) {
    RunLogged([&] {
      RankHeap& heap = heaps[static_cast<size_t>(slot)];
      std::optional<typename Family::Scratch>& own = scratch[static_cast<size_t>(slot)];
      if (!own) own.emplace();
      const size_t first = c * kChunkRows;
      const size_t n = std::min(rows.size(), first + kChunkRows) - first;
      family.ScoreRows(rows.data() + first, n, *own, [&](uint32_t row, float distance) {
        heap.Insert(keys[row], distance, row);
      });
    });
  });
  MergeThreadHeaps(heaps, batch.top_k, batch.metadata, batch.include_metadata, batch.take_root,
                   result);
}

// The choice of path: the single-query path for one query with at least 5000 item keys, the
// per-query path otherwise.
template <typename Family>
void RankWithPaths(const RankBatch& batch, Family& family, RankResult& result) {
  if (batch.coarse.n_queries == 1 &&
      batch.candidates.item_id_shas.size() >= kSingleQueryMinCandidates) {
    RankSingleQuery(batch, family, result);
  } else {
    RankPerQuery(batch, family, result);
  }
}

}  // namespace vorlix::ranking
