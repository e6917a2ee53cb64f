/*
 * Compacts a candidate record to the entries whose metadata matches the filter. FilterItems
 * returns the matching positions, which are sorted and deduplicated. Every per-candidate array is
 * then gathered at those positions into new containers, and the per-list offsets are recounted.
 */
#include "filter/post_filter.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "filter/filter_language.h"
#include "filter/item_filter.h"

namespace vorlix {

namespace {

// Logs at CRITICAL and then throws; [[noreturn]] lets callers skip a return after it.
[[noreturn]] void Inconsistent(Logger& logger, const std::string& message) {
  logger.critical(message);
  throw std::runtime_error(message);
}

}  // namespace

void PostFilterCandidates(vorlix_encrypted_index::RetrieveNeighborsResult& candidates,
                          std::vector<std::string>& metadata, const nlohmann::json& filter,
                          Logger& logger) {
  const size_t n = candidates.item_id_shas.size();
  if (metadata.size() != n) {
    logger.error("PostFiltering: metadata.size() (" + std::to_string(metadata.size()) +
                 ") != item_ids.size() (" + std::to_string(n) + ")");
    throw std::runtime_error("PostFiltering: metadata and item_ids size mismatch. metadata=" +
                             std::to_string(metadata.size()) + ", item_ids=" + std::to_string(n));
  }
  if (IsNoFilter(filter)) return;
  logger.info("PostFiltering");

  std::vector<uint32_t> matches = FilterItems(BuildItemMetadataTable(metadata), filter, false);
  // No match resets the record to a default-constructed one and clears the texts.
  if (matches.empty()) {
    candidates = vorlix_encrypted_index::RetrieveNeighborsResult();
    metadata.clear();
    return;
  }
  // Sorting keeps the candidates' original order and lets the offset recount binary-search.
  // Afterwards, back() is the largest position.
  std::sort(matches.begin(), matches.end());
  if (std::adjacent_find(matches.begin(), matches.end()) != matches.end()) {
    logger.warning("Duplicate indices detected in valid_indices, removing duplicates");
    matches.erase(std::unique(matches.begin(), matches.end()), matches.end());
  }

  // Everything is built aside and moved in at the end, so a failure changes nothing.
  const size_t last = matches.back();  // below n: FilterItems counts the texts
  const vorlix::Array2D<unsigned char>& rows = candidates.vectors;
  if (last >= rows.rows()) {
    logger.critical("Exception occurred during payload filtering");
    throw std::out_of_range("Index out of bounds while filtering payloads");
  }
  const bool has_flags = !candidates.present.empty();
  if (has_flags && candidates.present.size() != n) {
    Inconsistent(logger, "PostFiltering: presence flags do not match the candidates");
  }

  std::vector<uint64_t> keys;
  std::vector<std::string> texts;
  std::vector<uint8_t> present;
  std::vector<float> summaries;
  // Row summaries and IVs are carried only when there is one per candidate; otherwise their new
  // vectors stay empty.
  const bool has_summaries = candidates.row_summaries.size() == n;
  // The IVs of the entries' rows (12 bytes each), when given for every entry.
  constexpr size_t kIv = 12;
  const bool has_vector_ivs = candidates.vector_ivs.size() == n * kIv;
  const bool has_metadata_ivs = candidates.metadata_ivs.size() == n * kIv;
  std::vector<uint8_t> vector_ivs, metadata_ivs;
  // Copies the 12 bytes of entry p; for example, p = 2 copies bytes 24 to 35.
  auto carry_iv = [&](const std::vector<uint8_t>& from, size_t p, std::vector<uint8_t>& to) {
    to.insert(to.end(), from.begin() + static_cast<ptrdiff_t>(p * kIv),
              from.begin() + static_cast<ptrdiff_t>((p + 1) * kIv));
  };
  keys.reserve(matches.size());
  texts.reserve(matches.size());
  if (has_flags) present.reserve(matches.size());
  const size_t width = rows.cols();
  vorlix::Array2D<unsigned char> payload(matches.size(), width);
  for (size_t i = 0; i < matches.size(); ++i) {
    const uint32_t p = matches[i];
    keys.push_back(candidates.item_id_shas[p]);
    texts.push_back(metadata[p]);
    if (has_flags) present.push_back(candidates.present[p]);
    if (has_summaries) summaries.push_back(candidates.row_summaries[p]);
    if (has_vector_ivs) carry_iv(candidates.vector_ivs, p, vector_ivs);
    if (has_metadata_ivs) carry_iv(candidates.metadata_ivs, p, metadata_ivs);
    if (width != 0) std::memcpy(payload.row(i), rows.row(p), width);
  }

  std::vector<uint64_t> offsets;
  // offsets[i] is where list i starts among the candidates, so each new count is the number of
  // matches in [offsets[i], offsets[i+1]). For example, offsets {0,3,5} and matches {1,4} give
  // {0,1,2}. The max with 0 yields 0 when a later offset is smaller.
  if (!candidates.offsets.empty()) {
    offsets.resize(candidates.offsets.size());
    offsets[0] = 0;
    for (size_t i = 0; i + 1 < candidates.offsets.size(); ++i) {
      auto begin = std::lower_bound(matches.begin(), matches.end(), candidates.offsets[i]);
      auto end = std::lower_bound(matches.begin(), matches.end(), candidates.offsets[i + 1]);
      offsets[i + 1] = offsets[i] + static_cast<uint64_t>(std::max<ptrdiff_t>(end - begin, 0));
    }
  }

  candidates.item_id_shas = std::move(keys);
  candidates.offsets = std::move(offsets);
  candidates.vectors = std::move(payload);
  candidates.present = std::move(present);
  candidates.row_summaries = std::move(summaries);
  candidates.vector_ivs = std::move(vector_ivs);
  candidates.metadata_ivs = std::move(metadata_ivs);
  metadata = std::move(texts);
}

}  // namespace vorlix
