// Parsing of untrusted JSON texts with a nesting limit, and parse-error descriptions that do not
// repeat the text. Filters and item metadata are walked recursively after parsing; the limit keeps
// those walks far from the end of the stack.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

namespace vorlix {

// Raised by ParseJsonBounded when the text nests objects and arrays deeper than allowed.
class JsonDepthError : public std::runtime_error {
 public:
  explicit JsonDepthError(size_t max_depth);
};

// Parses `text` as one strict JSON value (exceptions on, comments not allowed). A top-level object
// or array is level 1; a text nesting more than `max_depth` levels throws JsonDepthError without
// finishing the parse. Syntax errors throw nlohmann::json::parse_error. Thread-safe.
nlohmann::json ParseJsonBounded(const std::string& text, size_t max_depth);

// A description of a failed parse that does not repeat the text: "syntax error at byte <n>" for
// syntax errors, "invalid JSON value" for any other parser failure (a number too large for a
// double). Used for metadata texts, whose content must not reach logs or error messages.
std::string DescribeJsonErrorWithoutContent(const nlohmann::json::exception& error);

}  // namespace vorlix
