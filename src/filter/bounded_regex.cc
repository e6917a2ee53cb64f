/*
 * Wraps PCRE2. The constructor checks the pattern length and compiles it with CRLF-aware line
 * ends. It then creates match data and a match context that holds the match, depth and heap
 * limits, and attaches a growable JIT stack when machine-code compilation succeeds. Search runs
 * one unanchored match that reuses those objects and turns limit and other errors into exceptions.
 * Handles keeps the PCRE2 objects under deleters, so a throw partway through construction frees
 * what exists; RegexCache owns one compiled object per (field, pattern).
 */
#include "filter/bounded_regex.h"

// Selects the 8-bit library, whose code units are the bytes of std::string; it must come before
// the include.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <stdexcept>

#include "common/logger.h"

namespace vorlix {

namespace {

struct CodeDeleter {
  void operator()(pcre2_code* p) const { pcre2_code_free(p); }
};
struct MatchDataDeleter {
  void operator()(pcre2_match_data* p) const { pcre2_match_data_free(p); }
};
struct MatchContextDeleter {
  void operator()(pcre2_match_context* p) const { pcre2_match_context_free(p); }
};
struct CompileContextDeleter {
  void operator()(pcre2_compile_context* p) const { pcre2_compile_context_free(p); }
};
struct JitStackDeleter {
  void operator()(pcre2_jit_stack* p) const { pcre2_jit_stack_free(p); }
};

constexpr size_t kJitStackStart = 32 * 1024;
constexpr size_t kJitStackMax = 8 * 1024 * 1024;  // grown on demand

// Options that bring the engine close to ECMAScript semantics without flags.
constexpr uint32_t kCompileOptions = PCRE2_UTF | PCRE2_DOLLAR_ENDONLY | PCRE2_ALT_BSUX |
                                     PCRE2_MATCH_UNSET_BACKREF | PCRE2_ALLOW_EMPTY_CLASS |
                                     PCRE2_NEVER_BACKSLASH_C;

std::string ErrorText(int code) {
  PCRE2_UCHAR buffer[256];
  int n = pcre2_get_error_message(code, buffer, sizeof(buffer));
  // A negative result, such as for an unknown code, falls back to the bare number; otherwise n is
  // the message length without its terminator.
  if (n < 0) return "error " + std::to_string(code);
  return std::string(reinterpret_cast<const char*>(buffer), static_cast<size_t>(n));
}

[[noreturn]] void Fail(const std::string& message) {
  GetLogger().critical(message);
  throw std::invalid_argument(message);
}

}  // namespace

struct BoundedRegex::Handles {
  std::unique_ptr<pcre2_code, CodeDeleter> code;
  std::unique_ptr<pcre2_match_data, MatchDataDeleter> match_data;
  std::unique_ptr<pcre2_match_context, MatchContextDeleter> match_context;
  std::unique_ptr<pcre2_jit_stack, JitStackDeleter> jit_stack;
};

BoundedRegex::BoundedRegex(const std::string& pattern, const std::string& field)
    : handles_(std::make_unique<Handles>()), field_(field) {
  // Checked before compiling, so an overlong pattern costs no compile work.
  if (pattern.size() > kMaxPatternBytes) {
    Fail("Invalid regex pattern for field: " + field + "\nError: pattern longer than " +
         std::to_string(kMaxPatternBytes) + " bytes");
  }
  std::unique_ptr<pcre2_compile_context, CompileContextDeleter> compile_context(
      pcre2_compile_context_create(nullptr));
  if (!compile_context) throw std::bad_alloc();
  // "." and "$" treat both carriage return and line feed as line ends.
  pcre2_set_newline(compile_context.get(), PCRE2_NEWLINE_ANYCRLF);

  int error_code = 0;
  PCRE2_SIZE error_offset = 0;
  // The explicit length makes any NUL byte part of the pattern.
  handles_->code.reset(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                     kCompileOptions, &error_code, &error_offset,
                                     compile_context.get()));
  if (!handles_->code) {
    // The pattern may hold a query term: the text names the field, the cause and where.
    Fail("Invalid regex pattern for field: " + field + "\nError: " + ErrorText(error_code) +
         " at offset " + std::to_string(error_offset));
  }

  // Sized from the compiled pattern, allocated once and reused by every Search.
  handles_->match_data.reset(pcre2_match_data_create_from_pattern(handles_->code.get(), nullptr));
  handles_->match_context.reset(pcre2_match_context_create(nullptr));
  if (!handles_->match_data || !handles_->match_context) throw std::bad_alloc();
  pcre2_match_context* context = handles_->match_context.get();
  pcre2_set_match_limit(context, kMatchLimit);
  pcre2_set_depth_limit(context, kDepthLimit);
  // 32 * 1024 KiB, that is 32 MiB.
  pcre2_set_heap_limit(context, static_cast<uint32_t>(kHeapLimitKiB));

  // Machine-code matching when the platform offers it; its stack is bounded as well. Without it
  // the interpreter runs under the same limits.
  if (pcre2_jit_compile(handles_->code.get(), PCRE2_JIT_COMPLETE) == 0) {
    handles_->jit_stack.reset(pcre2_jit_stack_create(kJitStackStart, kJitStackMax, nullptr));
    // When the stack cannot be created, none is assigned and the JIT code runs with PCRE2's
    // default stack.
    if (handles_->jit_stack) {
      pcre2_jit_stack_assign(context, nullptr, handles_->jit_stack.get());
    }
  }
}

BoundedRegex::~BoundedRegex() = default;

bool BoundedRegex::Search(const std::string& subject) {
  // With start offset 0 and no options, the pattern may match anywhere in the subject.
  int rc = pcre2_match(handles_->code.get(), reinterpret_cast<PCRE2_SPTR>(subject.data()),
                       subject.size(), 0, 0, handles_->match_data.get(),
                       handles_->match_context.get());
  // Zero also means a match, only with more captures than the match data holds.
  if (rc >= 0) return true;
  switch (rc) {
    case PCRE2_ERROR_NOMATCH:
      return false;
    case PCRE2_ERROR_MATCHLIMIT:
    case PCRE2_ERROR_DEPTHLIMIT:
    case PCRE2_ERROR_HEAPLIMIT:
    case PCRE2_ERROR_JIT_STACKLIMIT:
      Fail("Regex match limit exceeded for field: " + field_ + "\nError: " + ErrorText(rc));
    default:
      // Any other negative code, such as invalid UTF-8 in the subject, lands here; Fail never
      // returns, so no case falls through.
      Fail("Regex match failed for field: " + field_ + "\nError: " + ErrorText(rc));
  }
}

BoundedRegex& RegexCache::Get(const std::string& pattern, const std::string& field) {
  auto key = std::make_pair(field, pattern);
  auto it = compiled_.find(key);
  if (it != compiled_.end()) return *it->second;
  // Built before insertion, so a pattern that throws leaves the map unchanged; returned references
  // stay valid because map nodes do not move.
  auto regex = std::make_unique<BoundedRegex>(pattern, field);
  return *compiled_.emplace(std::move(key), std::move(regex)).first->second;
}

}  // namespace vorlix
