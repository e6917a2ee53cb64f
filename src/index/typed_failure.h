// Failures that callers tell apart by type keep that type when a layer rewords them: an
// unreachable store stays StoreUnavailableError and exhausted memory stays std::bad_alloc, so
// the Python module can raise StoreUnavailableError and MemoryError whatever text was added.
#pragma once

#include <new>
#include <string>
#include <utility>

namespace vorlix {

// std::bad_alloc with a text of its own (which step ran out of memory, what it left behind).
class OutOfMemoryError : public std::bad_alloc {
 public:
  explicit OutOfMemoryError(std::string text) : text_(std::move(text)) {}
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::string text_;
};

// Rethrows the exception being handled (call it only inside a catch block) with the text `text`:
// as StoreUnavailableError when it is one, as OutOfMemoryError when it is a std::bad_alloc, and
// as std::runtime_error otherwise.
[[noreturn]] void RethrowWithText(const std::string& text);

}  // namespace vorlix
