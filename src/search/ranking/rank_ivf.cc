/*
 * Ranks IVF candidates without scoring them: each query walks its probed lists in probe order, and
 * every present candidate whose item key is new to that query takes its list's centroid distance,
 * until k are taken. Queries are shared out over a team of threads; each slot reuses one key set,
 * cleared per query, and each query writes only its own vectors of the result, so no locking is
 * needed.
 */
#include "search/ranking/rank_ivf.h"

#include <absl/container/flat_hash_set.h>

#include <stdexcept>

#include "common/parallel.h"
#include "search/logged_errors.h"
#include "search/ranking/candidate_rows.h"
#include "search/ranking/ranking_errors.h"
#include "search/ranking/ranking_paths.h"

namespace vorlix {
namespace {

namespace errors = ranking_errors;

constexpr char kLabel[] = "RankIVF";

}  // namespace

RankResult RankIVF(const vorlix_encrypted_index::RetrieveNeighborsResult& candidates,
                   const CoarseSearchResult& coarse, uint64_t top_k) {
  const uint64_t n_queries = coarse.n_queries;
  const std::vector<uint64_t>& keys = candidates.item_id_shas;
  if (keys.empty() || n_queries == 0 || top_k == 0) return RankResult(n_queries, 0);

  CheckCandidateBatch(kLabel, candidates, coarse, n_queries);
  const Array2D<unsigned int>& probes = coarse.probes;
  const Array2D<float>& centroid_distances = coarse.centroid_distances;
  if (centroid_distances.rows() != probes.rows() || centroid_distances.cols() != probes.cols()) {
    const std::string message =
        errors::IvfDistanceShape(centroid_distances.rows(), centroid_distances.cols(),
                                 probes.rows(), probes.cols());
    errors::LogAndThrow<std::invalid_argument>(message, message);
  }

  const uint32_t k = ranking::EffectiveTopK(top_k, keys.size());
  RankResult result(n_queries, k);
  const std::vector<uint64_t>& offsets = candidates.offsets;
  const std::vector<uint8_t>& present = candidates.present;
  const size_t width = probes.cols();
  const int team = StepTeamSize(n_queries, 1);
  // One set per thread slot rather than per query: a slot runs one query at a time, so clearing it
  // at the start of each query is enough and its table memory is reused.
  std::vector<absl::flat_hash_set<uint64_t>> taken_per_slot(static_cast<size_t>(team));
  ShareWork(n_queries, team, [&](size_t q, int slot) {
    RunLogged([&] {
      absl::flat_hash_set<uint64_t>& taken_keys = taken_per_slot[static_cast<size_t>(slot)];
      taken_keys.clear();
      std::vector<uint64_t>& ids = result.ids[q];
      std::vector<float>& distances = result.distances[q];
      uint32_t taken = 0;
      // A probe with an empty list still counts toward width but adds nothing; the loop ends early
      // once taken reaches k, so later probes are never checked.
      for (size_t j = 0; j < width && taken < k; ++j) {
        const uint64_t p = probes.row(q)[j];
        const float d = centroid_distances.row(q)[j];
        CheckCentroidIndex(p, offsets.size(), kLabel);
        // List p spans keys[offsets[p]] .. keys[offsets[p + 1] - 1]; CheckCentroidIndex throws,
        // per the header's message, when p + 1 is not below offsets.size(), so this read stays in
        // range.
        const uint64_t end = offsets[p + 1];
        if (end > keys.size()) throw std::out_of_range(errors::IvfEnd(end, keys.size()));
        for (uint64_t r = offsets[p]; r < end && taken < k; ++r) {
          // Absent rows and keys this query already took are skipped without counting toward k, so
          // a duplicated key in a later list does not shorten the result.
          if (!IsPresent(present, r) || !taken_keys.insert(keys[r]).second) continue;
          ids.push_back(keys[r]);
          distances.push_back(d);
          ++taken;
        }
      }
      result.counts[q] = taken;
    });
  });
  return result;
}

}  // namespace vorlix
