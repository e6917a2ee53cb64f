/*
 * Runs n independent blocking calls on threads started for them, which take indices from a shared
 * counter; the first exception caught is kept and rethrown only after every thread is joined.
 */
#include "common/blocking_calls.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace vorlix {

void RunBlockingCalls(size_t n, size_t max_threads, const std::function<void(size_t)>& call) {
  if (n == 0) return;
  std::atomic<size_t> next{0};
  std::mutex failure_mutex;
  std::exception_ptr failure;
  auto worker = [&] {
    // Each fetch_add hands out one index, so every i in [0, n) runs exactly once, whichever thread
    // takes it.
    for (size_t i = next.fetch_add(1); i < n; i = next.fetch_add(1)) {
      try {
        call(i);
      } catch (...) {
        std::lock_guard<std::mutex> lock(failure_mutex);
        if (!failure) failure = std::current_exception();
      }
    }
  };
  // For example, n = 3 and max_threads = 8 start 3 threads, and max_threads = 0 starts 1.
  const size_t thread_count = std::min(n, std::max<size_t>(max_threads, 1));
  std::vector<std::thread> threads;
  threads.reserve(thread_count);
  try {
    for (size_t t = 0; t < thread_count; ++t) threads.emplace_back(worker);
  } catch (...) {
    next.store(n);  // no thread could be started: stop the others early
    for (auto& thread : threads) thread.join();
    throw;
  }
  for (auto& thread : threads) thread.join();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace vorlix
