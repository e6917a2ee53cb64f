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
// for the slowest of them to be scheduled. Each region sizes its team with TeamFor, so small work
// runs on the calling thread alone.
#pragma once

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <mutex>

namespace vorlix {

// The team for `work` units of which one thread should take at least `grain` (grain 0 counts as
// 1): work / grain threads, at least 1 and at most `threads` (omp_get_max_threads() of the
// calling thread when `threads` is not positive).
inline int TeamFor(size_t work, size_t grain, int threads = 0) {
  const size_t limit = static_cast<size_t>(threads > 0 ? threads : omp_get_max_threads());
  const size_t wanted = work / std::max<size_t>(grain, 1);
  return static_cast<int>(std::clamp<size_t>(wanted, 1, std::max<size_t>(limit, 1)));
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
