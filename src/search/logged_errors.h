// The search mathematics reports a failure inside a parallel loop (a matrix-library error,
// exhausted memory) at ERROR where it happens, then carries it out of the loop unchanged through
// ParallelErrors (or the failure handling of a shared step). A stop at the caller's request
// (vorlix::Interrupted, common/interruption.h) is no failure and is passed on without a log line.
#pragma once

#include <exception>

#include "common/interruption.h"
#include "common/logger.h"
#include "common/parallel.h"

namespace vorlix {

// Runs body; a std::exception it throws is logged at ERROR (Interrupted is not) and rethrown
// unchanged.
template <typename F>
void RunLogged(F&& body) {
  try {
    body();
  } catch (const Interrupted&) {
    throw;
  } catch (const std::exception& e) {
    GetLogger().error(e.what());
    throw;
  }
}

template <typename F>
void RunLogged(ParallelErrors& errors, F&& body) {
  errors.Run([&] { RunLogged(body); });
}

}  // namespace vorlix
