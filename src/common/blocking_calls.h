// Calls that block on a network round trip (an object upload, for instance), run on threads
// started for them: such a call holds its thread while it waits, so it must not take one of the
// helpers or writers that run the library's computing work (see common/parallel.h).
#pragma once

#include <cstddef>
#include <functional>

namespace vorlix {

// Runs call(i) once for every i in [0, n) on min(n, max_threads) threads started for this call
// and joined before it returns; items are taken in increasing order. Every item runs even when
// an earlier one failed (each is an independent request that should be tried); the first
// exception to be caught is then rethrown, unchanged, once every thread has ended. When a thread
// cannot be started, the items not taken yet are skipped, the threads already started are joined
// and the std::system_error is thrown (failures of the calls that ran are then dropped).
// max_threads must be at least 1. Thread-safe; call must be safe to run on several threads.
void RunBlockingCalls(size_t n, size_t max_threads, const std::function<void(size_t)>& call);

}  // namespace vorlix
