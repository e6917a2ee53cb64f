// The guard every public operation of the client and the index runs inside. A failure leaving
// the body is reported and then rethrown unchanged (same exception object, same type); a stop the
// caller asked for (vorlix::Interrupted, common/interruption.h) passes unreported:
//
//  - to telemetry, once per failure and thread, by the innermost guard that sees it:
//    "Exception in <label>: <what()>" for a std::exception, "Unknown exception in <label>" for
//    anything else (only when that guard has an aggregator);
//  - to standard error, by every guard it passes through: the same text after "[ERROR] ",
//    followed by a newline, flushed at once.
//
// The per-thread state (nesting depth, whether the propagating failure was already sent) is
// cleared when the outermost guarded operation of the thread ends, so a later failure on the
// same thread is reported again. Guards on different threads never affect each other.
//
//   return RunPublicOperation("Query", telemetry_.get(), [&] { return QueryImpl(...); });
#pragma once

#include <exception>
#include <utility>

namespace vorlix {
namespace internal {
class TelemetryAggregator;

// Depth bookkeeping of one guarded operation on the calling thread.
class OperationScope {
 public:
  OperationScope();
  ~OperationScope();
  OperationScope(const OperationScope&) = delete;
  OperationScope& operator=(const OperationScope&) = delete;

 private:
  int outer_depth_;
};

// Reports the failure now being handled (call only inside a catch block). Never throws.
void ReportOperationFailure(const char* label, TelemetryAggregator* telemetry,
                            const std::exception* failure) noexcept;

}  // namespace internal

// Runs `body` inside the guard labelled `label` and returns what it returns. `telemetry` may be
// null (the failure then reaches standard error only, and an outer guard may still send it).
template <typename Body>
decltype(auto) RunPublicOperation(const char* label, internal::TelemetryAggregator* telemetry,
                                  Body&& body) {
  internal::OperationScope scope;
  try {
    return std::forward<Body>(body)();
  } catch (const std::exception& e) {
    internal::ReportOperationFailure(label, telemetry, &e);
    throw;
  } catch (...) {
    internal::ReportOperationFailure(label, telemetry, nullptr);
    throw;
  }
}

}  // namespace vorlix
