// Exceptions must never escape an OpenMP region (that ends the process). Every parallel loop
// catches inside with a ParallelErrors and rethrows the first failure, unchanged, after the loop:
//
//   ParallelErrors errors;
//   #pragma omp parallel for
//   for (...) { errors.Run([&] { body(i); }); }
//   errors.Rethrow();
//
// Once a failure is recorded, later Run calls skip their body (the partial result is discarded).
//
// Forking a team costs far more than a small loop body: a region that splits a few rows across
// every thread spends its time starting, waking and joining threads, and on a busy machine waits
// for the slowest of them to be scheduled. Each region sizes its team with TeamSize, so small work
// runs on the calling thread alone.
#pragma once

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <mutex>

namespace vorlix {

// The team for a parallel loop over `items` items of which a thread should get at least
// `min_items_per_thread` (below that, starting and joining threads costs more than they save):
// the calling thread alone when the items fill at most one thread's share, otherwise all
// `threads` (0 or less: the calling thread's OpenMP setting). Never a team in between: the OpenMP
// runtime ends the pooled threads a smaller team leaves out and starts new ones when a later
// region asks for them again, so alternating team sizes would create threads on every call.
inline int TeamSize(size_t items, size_t min_items_per_thread, int threads = 0) {
  const int wanted = threads > 0 ? threads : omp_get_max_threads();
  const size_t fit = items / std::max<size_t>(min_items_per_thread, 1);
  return fit >= 2 ? std::max(wanted, 1) : 1;
}

class ParallelErrors {
 public:
  template <typename F>
  void Run(F&& body) noexcept {
    if (failed_.load(std::memory_order_relaxed)) return;
    try {
      body();
    } catch (...) {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!first_) first_ = std::current_exception();
      failed_.store(true, std::memory_order_relaxed);
    }
  }

  bool failed() const { return failed_.load(std::memory_order_relaxed); }

  // Rethrows the first recorded exception, if any. Call after the parallel region.
  void Rethrow() {
    if (first_) std::rethrow_exception(first_);
  }

 private:
  std::atomic<bool> failed_{false};
  std::mutex mutex_;
  std::exception_ptr first_;
};

}  // namespace vorlix
