// The two execution paths of the families that score payloads (IVFFlat, IVFSQ, IVFPQ):
//  - the per-query path: one OpenMP loop over the queries (dynamic schedule, one query at a
//    time); a query's lists are scored in probe order and storage order into one bounded heap,
//    which is then written to the query's result places;
//  - the single-query path, for one query with at least 5000 item keys: the present rows of its
//    probed lists are gathered, split into chunks of 1024 rows, and one shared step
//    (common/shared_work.h: the calling thread, joined by free helpers, one chunk at a time)
//    scores them into one heap per thread; the heaps are merged on the calling thread afterwards;
//  - one query with fewer item keys takes the per-query path; for a family that allows it
//    (PrecomputesKernelChunks) and enough kernel work, the kernel distances of its lists are
//    first computed in one shared step, and the per-query path then reads them in place of its
//    own kernel calls (same distances, same heap order, same result).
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
#include <concepts>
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

// The probe positions of query q with their lists' bounds, checked: calls visit(j, start, end)
// for every non-empty list in probe order (j: the probe position).
template <typename Family, typename Visit>
void ForEachProbedListAt(const RankBatch& batch, const Family& family, size_t q, Visit&& visit) {
  const std::vector<uint64_t>& offsets = batch.candidates.offsets;
  const Array2D<unsigned int>& probes = batch.coarse.probes;
  const size_t width = probes.cols();
  for (size_t j = 0; j < width; ++j) {
    const uint64_t p = probes.row(q)[j];
    CheckCentroidIndex(p, offsets.size(), batch.label);
    const uint64_t start = offsets[p];
    const uint64_t end = offsets[p + 1];
    family.CheckList(start, end);
    if (start != end) visit(j, start, end);
  }
}

// As ForEachProbedListAt, calling visit(start, end).
template <typename Family, typename Visit>
void ForEachProbedList(const RankBatch& batch, const Family& family, size_t q, Visit&& visit) {
  ForEachProbedListAt(batch, family, q,
                      [&](size_t, uint64_t start, uint64_t end) { visit(start, end); });
}

// A family whose ScoreList scores some lists with the matrix kernel, chunk by chunk, can have
// those distances computed ahead of the heap:
//   bool ScoresByKernel(uint32_t start, uint32_t end) const;
//                       true when ScoreList scores this list with the kernel, in chunks of
//                       kChunkRows rows from `start`
//   void ChunkDistances(size_t q, uint32_t first, uint32_t n, float* out) const;
//                       the distances ScoreList computes for rows first .. first + n - 1
//   ScoreList(q, start, end, scratch, emit, const PrecomputedList* precomputed)
//                       uses precomputed->distances (one per row of the list) in place of its
//                       own kernel calls, and rethrows precomputed->failures[k] where it would
//                       compute chunk k
template <typename Family>
concept PrecomputesKernelChunks =
    requires(const Family& family, size_t q, uint32_t row, float* out) {
      { family.ScoresByKernel(row, row) } -> std::convertible_to<bool>;
      family.ChunkDistances(q, row, row, out);
    };

struct PrecomputedList {
  const float* distances;
  const std::exception_ptr* failures;  // one per chunk of kChunkRows rows
};

// Floats of kernel work a thread should get at the least when a single query's kernel distances
// are computed beforehand; with less than two such shares the lists are scored on the calling
// thread alone (the per-query path as it stands).
inline constexpr size_t kPrecomputeMinFloats = size_t{1} << 16;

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

// The per-query path for one query, with the kernel distances of its lists computed beforehand
// in one shared step (common/shared_work.h), one item per chunk that ScoreList would compute.
// The heap then sees the same distances in the same order as on the per-query path, so the
// result is the same, and so is the failure raised first: the lists are checked again in probe
// order while they are scored, and a chunk whose computation failed rethrows when scoring
// reaches it. Returns false, having done nothing, when the step would run on one thread (kernel
// work, `dim` floats per row, under two shares of kPrecomputeMinFloats, or one thread set).
template <typename Family>
  requires PrecomputesKernelChunks<Family>
bool RankOneQueryPrecomputed(const RankBatch& batch, const Family& family, size_t dim,
                             RankResult& result) {
  struct Chunk {
    uint32_t first;
    uint32_t n;
    size_t at;  // of its first distance in `distances`
  };
  const std::vector<uint64_t>& offsets = batch.candidates.offsets;
  const size_t width = batch.coarse.probes.cols();
  constexpr size_t kNone = std::numeric_limits<size_t>::max();
  std::vector<size_t> list_at(width, kNone);  // per probe position: its first distance, or none
  std::vector<size_t> list_chunk(width, 0);   // per probe position: its first chunk
  std::vector<Chunk> chunks;
  size_t total = 0;
  for (size_t j = 0; j < width; ++j) {
    const uint64_t p = batch.coarse.probes.row(0)[j];
    uint64_t start = 0, end = 0;
    try {
      CheckCentroidIndex(p, offsets.size(), batch.label);
      start = offsets[p];
      end = offsets[p + 1];
      family.CheckList(start, end);
    } catch (const std::exception&) {
      break;  // scoring stops at this list with this failure: nothing after it is read
    }
    if (start == end || !family.ScoresByKernel(static_cast<uint32_t>(start),
                                               static_cast<uint32_t>(end))) {
      continue;
    }
    list_at[j] = total;
    list_chunk[j] = chunks.size();
    for (uint64_t first = start; first < end; first += kChunkRows) {
      const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(kChunkRows, end - first));
      chunks.push_back({static_cast<uint32_t>(first), n, total + (first - start)});
    }
    total += end - start;
  }
  const int team = TeamSize(total * std::max<size_t>(dim, 1), kPrecomputeMinFloats);
  if (team == 1) return false;

  std::vector<float> distances(total);
  std::vector<std::exception_ptr> failures(chunks.size());
  ShareWork(chunks.size(), team, [&](size_t c, int) {
    try {
      family.ChunkDistances(0, chunks[c].first, chunks[c].n, distances.data() + chunks[c].at);
    } catch (...) {
      failures[c] = std::current_exception();
    }
  });
  RunLogged([&] {
    RankHeap heap(batch.top_k);
    typename Family::Scratch scratch;
    const std::vector<uint64_t>& keys = batch.candidates.item_id_shas;
    const std::vector<uint8_t>& present = batch.candidates.present;
    const auto emit = [&](uint32_t row, float distance) {
      if (IsPresent(present, row)) heap.Insert(keys[row], distance, row);
    };
    family.PrepareQuery(0, scratch);
    ForEachProbedListAt(batch, family, 0, [&](size_t j, uint64_t start, uint64_t end) {
      std::optional<PrecomputedList> precomputed;
      if (list_at[j] != kNone) {
        precomputed = PrecomputedList{distances.data() + list_at[j], failures.data() + list_chunk[j]};
      }
      family.ScoreList(0, static_cast<uint32_t>(start), static_cast<uint32_t>(end), scratch, emit,
                       precomputed ? &*precomputed : nullptr);
    });
    WriteTopKResult(result, 0, heap, batch.metadata, batch.include_metadata, batch.take_root);
  });
  return true;
}

// The choice of path: the single-query path for one query with at least 5000 item keys; for one
// query with fewer, the per-query path with its kernel distances computed beforehand where the
// family allows it and the work is worth sharing; the per-query path otherwise.
template <typename Family>
void RankWithPaths(const RankBatch& batch, Family& family, RankResult& result, size_t dim = 0) {
  if (batch.coarse.n_queries == 1 &&
      batch.candidates.item_id_shas.size() >= kSingleQueryMinCandidates) {
    RankSingleQuery(batch, family, result);
    return;
  }
  if constexpr (PrecomputesKernelChunks<Family>) {
    if (batch.coarse.n_queries == 1 && RankOneQueryPrecomputed(batch, family, dim, result)) return;
  }
  RankPerQuery(batch, family, result);
}

}  // namespace vorlix::ranking
