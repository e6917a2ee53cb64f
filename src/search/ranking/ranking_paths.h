// The execution paths of the families that score payloads (IVFFlat, IVFSQ, IVFPQ):
//  - the per-query path: one shared step (common/shared_work.h) over the queries, one query at a
//    time; a query's lists are scored in probe order and storage order into one bounded heap,
//    which is then written to the query's result places;
//  - the list-major path, taken instead of the per-query path by a family that declares
//    kListMajor (one whose scoring prepares each list at a cost worth sharing, such as decoding
//    codes, or whose rows are best read once while they are in cache for every query that probes
//    them); a family that also scores per query (ScoresPerQuery below) takes it for batches of
//    two queries or more and the per-query paths for one query. Queries are taken in blocks holding at most kListMajorRows scored rows (at least one
//    query). Within a block, one shared step over the distinct probed lists prepares each list
//    once and scores it for every query of the block that probes it, into a place per (query,
//    probe position); a second step over the block's queries then inserts
//    those scores into the query's heap in probe order and row order, and writes the result.
//    Each score is the value the per-query path computes and enters the heap in the same order,
//    so both paths give identical results;
//  - the single-query path, for one query with at least 5000 item keys: the present rows of its
//    probed lists are gathered, split into chunks of 1024 rows, and one shared step
//    (common/shared_work.h: the calling thread, joined by free helpers, one chunk at a time)
//    scores them into one heap per thread; the heaps are merged on the calling thread afterwards;
//  - one query with fewer item keys takes the per-query path; for a family that allows it
//    (PrecomputesKernelChunks) and enough kernel work, the kernel distances of its lists are
//    first computed in one shared step, and the per-query path then reads them in place of its
//    own kernel calls (same distances, same heap order, same result).
// Every probe position passes CheckCentroidIndex and the family's end check before its rows are
// read (in the single-query and list-major paths before any row of the query, or of the block,
// is read). Absent rows never reach a heap.
// A failure inside a step is logged at ERROR where it is caught and rethrown to the caller after
// the step, unchanged in type and text; the caller then discards the result. Each step's threads
// are StepThreads() of the calling thread, or the calling thread alone when the work is small
// (a list-major block under two shares of kListMajorMinRowsPerThread rows, a single query's
// chunks or kernel work under two shares). No path opens an OpenMP region: a shared step never
// waits for a thread the scheduler has not run, which on a busy machine an OpenMP team does.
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
//                       rows may be skipped or emitted: emit drops them); a row whose distance is
//                       at least emit.Bound() (read before it is scored) may be emitted with any
//                       distance of at least that bound instead, since the heap drops both
//   void PrepareSingleQuery();                               calling thread, before the chunk loop
//   template <typename Emit>
//   void ScoreRows(const uint32_t* rows, size_t n, Scratch&, Emit&& emit) const;
//                       query 0: calls emit(row, distance) for each of the n rows, in order
// and, in place of (or besides) PrepareQuery and ScoreList, a list-major family:
//   static constexpr bool kListMajor = true;
//   template <typename QueryOf, typename Sink>
//   void ScoreListForQueries(uint32_t start, uint32_t end, size_t n, QueryOf&& query_of,
//                            Scratch&, Sink&& sink) const;
//                       for each i < n, calls sink(i, distance) for every present row of start ..
//                       end - 1, in row order, scored against query query_of(i), with the values
//                       ScoreList would emit for that query
#pragma once

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <exception>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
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

// Most distances one block of queries holds in the list-major path (8 MiB).
inline constexpr size_t kListMajorRows = size_t{1} << 21;
// Scored rows a thread should get at the least in the list-major path: a block with fewer than
// two such shares (one query of a few thousand candidates) runs on the calling thread alone.
inline constexpr size_t kListMajorMinRowsPerThread = 4096;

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

// The emit of the per-query path: a present row goes to the query's heap. Bound() is the heap's
// RankHeap::Bound, for families that can skip rows the heap would drop at once.
struct HeapEmit {
  RankHeap* heap;
  const std::vector<uint64_t>& keys;
  const std::vector<uint8_t>& present;
  void operator()(uint32_t row, float distance) const {
    if (heap->MayTake(distance) && IsPresent(present, row)) heap->Insert(keys[row], distance, row);
  }
  float Bound() const { return heap->Bound(); }
};

// A family with the per-query members (PrepareQuery, ScoreList).
template <typename Family>
concept ScoresPerQuery =
    requires(const Family& family, typename Family::Scratch& scratch, size_t q, uint32_t row) {
      family.PrepareQuery(q, scratch);
      family.ScoreList(q, row, row, scratch, std::declval<const HeapEmit&>());
    };

template <typename Family>
void RankPerQuery(const RankBatch& batch, const Family& family, RankResult& result) {
  const size_t n_queries = batch.coarse.n_queries;
  const std::vector<uint64_t>& keys = batch.candidates.item_id_shas;
  const std::vector<uint8_t>& present = batch.candidates.present;
  const int team = StepTeamSize(n_queries, 1);
  // Made on a slot's first query (they allocate), so under the step's failure handling.
  std::vector<std::optional<RankHeap>> heaps(static_cast<size_t>(team));
  std::vector<std::optional<typename Family::Scratch>> scratch(static_cast<size_t>(team));
  ShareWork(n_queries, team, [&](size_t q, int slot) {
    RunLogged([&] {
      std::optional<RankHeap>& heap = heaps[static_cast<size_t>(slot)];
      std::optional<typename Family::Scratch>& own = scratch[static_cast<size_t>(slot)];
      if (!heap) heap.emplace(batch.top_k);
      if (!own) own.emplace();
      heap->Clear();
      const HeapEmit emit{&*heap, keys, present};
      family.PrepareQuery(q, *own);
      ForEachProbedList(batch, family, q, [&](uint64_t start, uint64_t end) {
        family.ScoreList(q, static_cast<uint32_t>(start), static_cast<uint32_t>(end), *own, emit);
      });
      WriteTopKResult(result, q, *heap, batch.metadata, batch.include_metadata, batch.take_root);
    });
  });
}

// The list-major path of the header comment.
template <typename Family>
void RankListMajor(const RankBatch& batch, const Family& family, RankResult& result) {
  struct Probed {
    size_t query;
    uint32_t list;
    uint64_t start;
    uint64_t end;
    size_t offset;  // of its place in `scored`: the distances of the list's present rows
  };
  const size_t n_queries = batch.coarse.n_queries;
  const std::vector<uint64_t>& keys = batch.candidates.item_id_shas;
  const std::vector<uint8_t>& present = batch.candidates.present;
  std::vector<Probed> probed;        // the block's probes, in query order and probe order
  std::vector<size_t> query_first;   // per query of the block: its first probe; then the end
  std::vector<size_t> by_list;       // probe indices grouped by list, in list order
  std::vector<size_t> list_first;    // per distinct list: its first entry in by_list; then the end
  std::vector<size_t> list_place;    // per list: where its next probe goes in by_list
  // Every place of a block is written by its list before its query reads it: the buffer is not
  // cleared, so its pages are first touched by the threads that score.
  std::unique_ptr<float[]> scored;
  size_t scored_capacity = 0;
  // Per slot: the family's scratch (made on the slot's first list: it allocates), kept from block
  // to block and let go of (wiping what it held) at the end, on the threads of a step: a batch of
  // a few blocks once wiped several megabytes of scratch per block on the calling thread alone.
  std::vector<std::unique_ptr<typename Family::Scratch>> scratch;
  for (size_t first = 0; first < n_queries;) {
    size_t last = first;
    size_t rows_in_block = 0;
    try {
      probed.clear();
      query_first.clear();
      size_t rows = 0;
      for (; last < n_queries && (last == first || rows < kListMajorRows); ++last) {
        query_first.push_back(probed.size());
        const unsigned int* probe_row = batch.coarse.probes.row(last);
        ForEachProbedListAt(batch, family, last, [&](size_t j, uint64_t start, uint64_t end) {
          probed.push_back({last, probe_row[j], start, end, rows});
          rows += end - start;
        });
      }
      query_first.push_back(probed.size());
      // Grouped by list with a counting sort, which keeps the probes of a list in query order
      // (the order of lists is that of their rows: a list's rows follow those of every list
      // before it).
      list_place.assign(batch.candidates.offsets.size(), 0);
      for (const Probed& p : probed) ++list_place[p.list];
      size_t place = 0;
      for (size_t& l : list_place) place += std::exchange(l, place);
      by_list.resize(probed.size());
      for (size_t p = 0; p < probed.size(); ++p) by_list[list_place[probed[p].list]++] = p;
      list_first.clear();
      for (size_t i = 0; i < by_list.size(); ++i) {
        if (i == 0 || probed[by_list[i]].list != probed[by_list[i - 1]].list) {
          list_first.push_back(i);
        }
      }
      list_first.push_back(by_list.size());
      if (rows > scored_capacity) {
        scored.reset();
        scored = std::make_unique_for_overwrite<float[]>(rows);
        scored_capacity = rows;
      }
      rows_in_block = rows;
    } catch (const std::exception& e) {
      GetLogger().error(e.what());
      throw;
    }

    // Small blocks (one query of a few hundred rows) run on the calling thread alone.
    const int team = StepTeamSize(rows_in_block, kListMajorMinRowsPerThread);
    const size_t n_lists = list_first.size() - 1;
    if (scratch.size() < static_cast<size_t>(team)) scratch.resize(static_cast<size_t>(team));
    // Per slot: where the next score of each query of the list goes.
    std::vector<std::vector<size_t>> next(static_cast<size_t>(team));
    ShareWork(n_lists, team, [&](size_t l, int slot) {
      RunLogged([&] {
        std::unique_ptr<typename Family::Scratch>& own = scratch[static_cast<size_t>(slot)];
        std::vector<size_t>& places = next[static_cast<size_t>(slot)];
        if (!own) own = std::make_unique<typename Family::Scratch>();
        const size_t* members = by_list.data() + list_first[l];
        const size_t n_members = list_first[l + 1] - list_first[l];
        places.resize(n_members);
        for (size_t i = 0; i < n_members; ++i) places[i] = probed[members[i]].offset;
        const Probed& list = probed[members[0]];
        family.ScoreListForQueries(
            static_cast<uint32_t>(list.start), static_cast<uint32_t>(list.end), n_members,
            [&](size_t i) { return probed[members[i]].query; }, *own,
            [&](size_t i, float distance) { scored[places[i]++] = distance; });
      });
    });

    std::vector<std::optional<RankHeap>> heaps(static_cast<size_t>(team));
    ShareWork(last - first, team, [&](size_t i, int slot) {
      RunLogged([&] {
        std::optional<RankHeap>& heap = heaps[static_cast<size_t>(slot)];
        if (!heap) heap.emplace(batch.top_k);
        heap->Clear();
        // The heap's bound, read again only after an insertion: a distance below it, or any
        // distance while the bound is +infinity (room left), goes to Insert, which decides as
        // on the per-query path; every other distance Insert would drop at once.
        float bound = heap->Bound();
        const bool all_present = present.empty();
        for (size_t p = query_first[i]; p < query_first[i + 1]; ++p) {
          const float* distance = scored.get() + probed[p].offset;
          const uint32_t end = static_cast<uint32_t>(probed[p].end);
          for (uint32_t row = static_cast<uint32_t>(probed[p].start); row < end; ++row) {
            if (!all_present && present[row] == 0) continue;
            const float d = *distance++;
            if (d < bound || bound == std::numeric_limits<float>::infinity()) {
              heap->Insert(keys[row], d, row);
              bound = heap->Bound();
            }
          }
        }
        WriteTopKResult(result, first + i, *heap, batch.metadata, batch.include_metadata,
                        batch.take_root);
      });
    });
    first = last;
  }
  ShareWork(scratch.size(), static_cast<int>(scratch.size()),
            [&](size_t s, int) { scratch[s].reset(); });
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
  const int team = StepTeamSize(n_chunks, 1);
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
  const int team = StepTeamSize(total * std::max<size_t>(dim, 1), kPrecomputeMinFloats);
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

// The choice of path: the single-query path for one query with at least 5000 item keys; the
// list-major path for a list-major family otherwise, except for one query when the family also
// scores per query; for one query with fewer keys, the per-query path with its kernel distances
// computed beforehand where the family allows it and the work is worth sharing; the per-query
// path otherwise.
template <typename Family>
void RankWithPaths(const RankBatch& batch, Family& family, RankResult& result, size_t dim = 0) {
  if (batch.coarse.n_queries == 1 &&
      batch.candidates.item_id_shas.size() >= kSingleQueryMinCandidates) {
    RankSingleQuery(batch, family, result);
    return;
  }
  if constexpr (requires { requires Family::kListMajor; }) {
    if (batch.coarse.n_queries > 1 || !ScoresPerQuery<Family>) {
      RankListMajor(batch, family, result);
      return;
    }
  }
  if constexpr (ScoresPerQuery<Family>) {
    if constexpr (PrecomputesKernelChunks<Family>) {
      if (batch.coarse.n_queries == 1 && RankOneQueryPrecomputed(batch, family, dim, result)) {
        return;
      }
    }
    RankPerQuery(batch, family, result);
  }
}

}  // namespace vorlix::ranking
