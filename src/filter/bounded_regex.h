// Regular-expression search with bounded work, for the "$regex" filter operator.
//
// Patterns come from query filters and subjects from decrypted metadata, so neither is trusted: a
// pattern is compiled once per query, is limited in length, and every search runs under match,
// depth and memory limits. A pattern that backtracks without end fails with a clear error instead
// of hanging the query or exhausting the stack. Patterns use the common ECMAScript-style syntax
// (UTF-8, case-sensitive, "$" only at the very end, "\uXXXX" escapes).
//
// Errors are std::invalid_argument naming the field, logged at CRITICAL (GetLogger) before they are
// thrown; they never contain the subject text nor the pattern (which may hold a query term).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>

namespace vorlix {

class BoundedRegex {
 public:
  // Longest pattern accepted, in bytes.
  static constexpr size_t kMaxPatternBytes = 4096;
  // Backtracking steps of one search attempt, its nesting depth, and its backtracking memory.
  static constexpr uint32_t kMatchLimit = 1'000'000;
  static constexpr uint32_t kDepthLimit = 100'000;
  static constexpr size_t kHeapLimitKiB = 32 * 1024;

  // Compiles `pattern`; `field` is the filtered field path, used in error messages. Throws
  // std::invalid_argument "Invalid regex pattern for field: <field>\nError: " and the cause: for a
  // pattern that does not compile the compiler's message and " at offset <byte offset>", for one
  // that is too long "pattern longer than 4096 bytes".
  BoundedRegex(const std::string& pattern, const std::string& field);
  ~BoundedRegex();
  BoundedRegex(const BoundedRegex&) = delete;
  BoundedRegex& operator=(const BoundedRegex&) = delete;

  // True when the pattern matches somewhere in `subject`. Throws std::invalid_argument when a
  // limit is hit ("Regex match limit exceeded for field: " + field) or the subject is not valid
  // UTF-8. Not thread-safe: one object serves one thread (it reuses its match buffers).
  bool Search(const std::string& subject);

 private:
  struct Handles;
  std::unique_ptr<Handles> handles_;
  std::string field_;
};

// The compiled patterns of one query, keyed by (field, pattern). Not thread-safe.
class RegexCache {
 public:
  // The compiled pattern, compiling it on first use (errors as BoundedRegex's constructor; a
  // failed compilation is not cached, so it fails again).
  BoundedRegex& Get(const std::string& pattern, const std::string& field);

 private:
  std::map<std::pair<std::string, std::string>, std::unique_ptr<BoundedRegex>> compiled_;
};

}  // namespace vorlix
