// The import-time check that the running interpreter is the one the module was built for.
#pragma once

#include <cstring>

namespace vorlix::python {

// True when `running` (the interpreter's version text) starts with `compiled` (for example
// "3.11") and the next character is not a decimal digit: "3.11.9 (main, ...)" matches "3.11",
// "3.110", "3.12.1" and "3.1 ..." do not.
inline bool InterpreterVersionMatches(const char* compiled, const char* running) {
  const size_t n = std::strlen(compiled);
  if (std::strncmp(running, compiled, n) != 0) return false;
  return !(running[n] >= '0' && running[n] <= '9');
}

}  // namespace vorlix::python
