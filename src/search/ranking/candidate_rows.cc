/*
 * Gathers a query's present candidate rows from its probed lists. It also checks probe positions
 * and the batch shape, which must pass before gathering indexes offsets or present.
 */
#include "search/ranking/candidate_rows.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "search/ranking/ranking_errors.h"

namespace vorlix {
namespace {

namespace errors = ranking_errors;

// Every batch-shape failure goes through errors::LogAndThrow and is raised as
// std::invalid_argument.
[[noreturn]] void Invalid(const std::string& message) {
  errors::LogAndThrow<std::invalid_argument>(message, message);
}

}  // namespace

bool IncludesMetadata(const std::vector<ItemFields>& include) {
  return std::find(include.begin(), include.end(), ItemFields::METADATA) != include.end();
}

std::vector<uint32_t> GatherCandidateIndices(const std::vector<uint64_t>& offsets,
                                             const unsigned int* probe_row, size_t n_probes,
                                             size_t reserve, const std::vector<uint8_t>& present) {
  std::vector<uint32_t> rows;
  rows.reserve(reserve);
  for (size_t j = 0; j < n_probes; ++j) {
    const uint64_t p = probe_row[j];
    // Example: offsets {0, 3, 3, 7}, probes {2, 0} and an empty present give rows 3, 4, 5, 6, 0,
    // 1, 2; position 1 would add nothing.
    for (uint64_t r = offsets[p]; r < offsets[p + 1]; ++r) {
      if (IsPresent(present, r)) rows.push_back(static_cast<uint32_t>(r));
    }
  }
  return rows;
}

void CheckCentroidIndex(uint64_t position, uint64_t offsets_size, const char* label) {
  // The first test keeps position + 1 from wrapping to 0 at the largest value. With 4 offsets (3
  // lists), positions 0 to 2 pass and 3 throws.
  if (position < std::numeric_limits<uint64_t>::max() && position + 1 < offsets_size) return;
  throw std::out_of_range(errors::CentroidIndex(label, position, offsets_size));
}

void CheckCandidateBatch(const char* label,
                         const vorlix_encrypted_index::RetrieveNeighborsResult& candidates,
                         const CoarseSearchResult& coarse, uint64_t query_rows) {
  const uint64_t keys = candidates.item_id_shas.size();
  if (!candidates.present.empty() && candidates.present.size() != keys) {
    Invalid(errors::PresenceSize(label, candidates.present.size(), keys));
  }
  if (keys > std::numeric_limits<uint32_t>::max()) Invalid(errors::TooManyCandidates(label, keys));
  const std::vector<uint64_t>& offsets = candidates.offsets;
  // Only adjacent pairs are compared, so offsets of size 0 or 1 pass; {0, 5, 4} fails at i = 1.
  for (size_t i = 0; i + 1 < offsets.size(); ++i) {
    if (offsets[i] > offsets[i + 1]) Invalid(errors::DecreasingOffsets(label, i));
  }
  if (coarse.probes.rows() != coarse.n_queries) {
    Invalid(errors::ProbeRows(label, coarse.probes.rows(), coarse.n_queries));
  }
  if (query_rows < coarse.n_queries) {
    Invalid(errors::QueryRows(label, query_rows, coarse.n_queries));
  }
}

}  // namespace vorlix
