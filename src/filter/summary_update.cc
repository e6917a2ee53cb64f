/*
 * Folds a batch's metadata texts into the stored per-field list summaries. Each text that is not
 * blank and parses is flattened under its list id into one accumulator. The touched paths are then
 * read from the store, merged, and written back in one call.
 */
#include "filter/summary_update.h"

#include <set>
#include <stdexcept>

#include "filter/list_summary.h"

namespace vorlix {

namespace {

// Empty or whitespace-only texts mean "no metadata" and are skipped without a warning.
bool IsBlank(const std::string& text) {
  return text.find_first_not_of(" \t\n\r") == std::string::npos;
}

}  // namespace

void UpdateListSummaries(const std::vector<std::string>& texts,
                         const std::vector<uint32_t>& list_ids, ListSummaryStore& store,
                         Logger& logger) {
  logger.info("UpdateMetadata");
  // texts[i] pairs with list_ids[i]; extra list ids are ignored.
  if (list_ids.size() < texts.size()) {
    throw std::invalid_argument("UpdateMetadata: " + std::to_string(texts.size()) +
                                " metadata texts but " + std::to_string(list_ids.size()) +
                                " list ids");
  }
  std::set<std::string> seen;
  CentroidAccumulator acc;
  for (size_t i = 0; i < texts.size(); ++i) {
    if (IsBlank(texts[i])) continue;
    nlohmann::json document;
    const std::string problem = ParseMetadataText(texts[i], document);
    if (!problem.empty()) {
      logger.warning("Skipping invalid JSON metadata at index " + std::to_string(i) + ": " +
                     problem);
      continue;
    }
    ExtractMetadataCentroidEntries(document, seen, list_ids[i], acc, "");
  }
  if (seen.empty()) {
    logger.info("No valid metadata found to update, skipping metadata update");
    return;
  }
  // The set yields the paths sorted, and the stored and merged buffers stay parallel to this
  // order.
  const std::vector<std::string> paths(seen.begin(), seen.end());
  const std::vector<std::vector<uint8_t>> stored = store.RetrieveCentroidMetadata(paths);
  // This check reports a store that breaks the one-buffer-per-path contract before the merge uses
  // the buffers.
  if (stored.size() != paths.size()) {
    throw std::runtime_error("UpdateMetadata: summary store returned " +
                             std::to_string(stored.size()) + " buffers for " +
                             std::to_string(paths.size()) + " fields");
  }
  store.AddCentroidMetadata(paths, MergeMetadataCentroidMaps(paths, stored, acc));
}

}  // namespace vorlix
