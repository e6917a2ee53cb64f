/*
 * Parses a stored metadata text under the depth limit, returning a description of the failure or
 * an empty string.
 */
#include "filter/metadata_text.h"

#include "filter/bounded_json.h"

namespace vorlix {

std::string ParseMetadataText(const std::string& text, nlohmann::json& document) {
  try {
    document = ParseJsonBounded(text, kMaxMetadataDepth);
  } catch (const nlohmann::json::exception& e) {
    return DescribeJsonErrorWithoutContent(e);
  } catch (const JsonDepthError& e) {
    return e.what();
  }
  return {};
}

}  // namespace vorlix
