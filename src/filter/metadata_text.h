// Item metadata as it is stored: one JSON text per item (the empty text: no metadata). Upsert
// stores a text only when this parser reads it, and list summaries and item filtering read stored
// texts with the same parser and limit, so whatever was stored can always be read back.
#pragma once

#include <cstddef>
#include <string>

#include <nlohmann/json.hpp>

namespace vorlix {

// Deepest nesting of objects and arrays in a metadata text (a top-level object is level 1).
inline constexpr size_t kMaxMetadataDepth = 1000;

// Parses `text` as strict JSON nested at most kMaxMetadataDepth levels into `document`. Returns
// the empty string on success; otherwise leaves `document` unchanged and returns why the text
// cannot be read, never repeating its content: "syntax error at byte <n>" (this covers strings
// that are not valid UTF-8 or hold a lone surrogate escape, and the empty text), "invalid JSON
// value" (a number beyond the range of a double) or "nesting deeper than 1000 levels".
// Throws only std::bad_alloc. Thread-safe.
std::string ParseMetadataText(const std::string& text, nlohmann::json& document);

}  // namespace vorlix
