// Validation of UTF-8 text: names and item ids cross into Python, which decodes them strictly.
#pragma once

#include <string_view>

namespace vorlix {

// True when `text` is well-formed UTF-8 as Python's strict decoder reads it: no overlong forms,
// no encoded surrogates (U+D800..U+DFFF), nothing above U+10FFFF, no truncated sequence. The
// empty text and embedded NUL bytes are valid. Thread-safe.
bool IsValidUtf8(std::string_view text);

}  // namespace vorlix
