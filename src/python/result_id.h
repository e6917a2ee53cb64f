// The integer form of a result id, as query_numpy returns it.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace vorlix::python {

// `text` read as a base-10 signed 64-bit integer the way strtoll reads it (leading white space
// and a sign accepted). -1 when the text is empty, is not consumed whole (trailing characters,
// an embedded NUL) or is out of range. Thread-safe; needs no interpreter lock.
inline int64_t ParseResultId(const std::string& text) {
  if (text.empty()) return -1;
  errno = 0;
  char* end = nullptr;
  const long long value = std::strtoll(text.c_str(), &end, 10);
  if (errno == ERANGE || end != text.c_str() + text.size()) return -1;
  return static_cast<int64_t>(value);
}

}  // namespace vorlix::python
