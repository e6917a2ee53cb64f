/*
 * Parses JSON under a nesting limit enforced by a parse callback, and describes parse errors by
 * byte offset alone.
 */
#include "filter/bounded_json.h"

namespace vorlix {

JsonDepthError::JsonDepthError(size_t max_depth)
    : std::runtime_error("nesting deeper than " + std::to_string(max_depth) + " levels") {}

nlohmann::json ParseJsonBounded(const std::string& text, size_t max_depth) {
  // The callback sees the number of enclosing containers when a container starts.
  auto limit = [max_depth](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
    // With max_depth 2, in {"a":{"b":[1]}} the array starts at depth 2, which makes level 3, so
    // the parse stops here.
    if ((event == nlohmann::json::parse_event_t::object_start ||
         event == nlohmann::json::parse_event_t::array_start) &&
        static_cast<size_t>(depth) + 1 > max_depth) {
      throw JsonDepthError(max_depth);
    }
    // Returning true keeps every parsed value.
    return true;
  };
  return nlohmann::json::parse(text, limit, /*allow_exceptions=*/true, /*ignore_comments=*/false);
}

std::string DescribeJsonErrorWithoutContent(const nlohmann::json::exception& error) {
  if (const auto* syntax = dynamic_cast<const nlohmann::json::parse_error*>(&error)) {
    return "syntax error at byte " + std::to_string(syntax->byte);
  }
  return "invalid JSON value";
}

}  // namespace vorlix
