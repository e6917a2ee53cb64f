/*
 * Uses a per-thread depth and flag so that a failure passing through nested guards reaches
 * telemetry once but standard error at every guard. Each OperationScope raises the depth for its
 * lifetime, and the outermost one clears the flag when it ends.
 */
#include "index/operation_guard.h"

#include <cstdio>
#include <string>

#include "common/interruption.h"
#include "telemetry/telemetry_aggregator.h"

namespace vorlix::internal {
namespace {

thread_local int t_operation_depth = 0;
thread_local bool t_error_reported = false;

}  // namespace

// outer_depth_ is the depth before this scope, so 0 marks the thread's outermost guarded
// operation.
OperationScope::OperationScope() : outer_depth_(t_operation_depth++) {}

OperationScope::~OperationScope() {
  --t_operation_depth;
  // Only the outermost scope clears the flag, so inner guards a failure unwinds through do not
  // send it to telemetry again.
  if (outer_depth_ == 0) t_error_reported = false;
}

void ReportOperationFailure(const char* label, TelemetryAggregator* telemetry,
                            const std::exception* failure) noexcept {
  // A stop the caller asked for (Ctrl-C) is no failure: nothing to report.
  if (dynamic_cast<const Interrupted*>(failure) != nullptr) return;
  // Building the strings may throw; the try keeps this noexcept function from terminating the
  // process.
  try {
    const std::string text = failure != nullptr
                                 ? std::string("Exception in ") + label + ": " + failure->what()
                                 : std::string("Unknown exception in ") + label;
    if (telemetry != nullptr && !t_error_reported) {
      t_error_reported = true;
      telemetry->RecordError(text);
    }
    const std::string line = "[ERROR] " + text + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  } catch (...) {
    // Reporting must never replace the failure being reported.
  }
}

}  // namespace vorlix::internal
