#include "index/item_input.h"

#include <stdexcept>

#include "common/utf8.h"
#include "filter/metadata_text.h"
#include "index/operation_errors.h"

namespace vorlix {

namespace {

[[noreturn]] void Refuse(const std::string& message, Logger& log) {
  log.error(message);
  throw std::invalid_argument(message);
}

}  // namespace

void CheckItemIds(const std::vector<std::string>& ids, Logger& log) {
  for (size_t i = 0; i < ids.size(); ++i) {
    if (!IsValidUtf8(ids[i])) Refuse(errors::ItemIdNotUtf8(i), log);
  }
}

void CheckItemMetadata(const std::vector<std::string>& metadata, Logger& log) {
  nlohmann::json document;
  for (size_t i = 0; i < metadata.size(); ++i) {
    if (metadata[i].empty()) continue;
    const std::string problem = ParseMetadataText(metadata[i], document);
    if (!problem.empty()) Refuse(errors::MetadataNotStorable(i, problem), log);
  }
}

}  // namespace vorlix
