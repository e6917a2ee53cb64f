// The search mathematics reports a failure inside a parallel loop (a matrix-library error,
// exhausted memory) at ERROR where it happens, then carries it out of the loop unchanged through
// ParallelErrors.
#pragma once

#include <exception>

#include "common/logger.h"
#include "common/parallel.h"

namespace vorlix {

template <typename F>
void RunLogged(ParallelErrors& errors, F&& body) {
  errors.Run([&] {
    try {
      body();
    } catch (const std::exception& e) {
      GetLogger().error(e.what());
      throw;
    }
  });
}

}  // namespace vorlix
