// Exceptions must never escape an OpenMP region (that ends the process). Every parallel loop
// catches inside with a ParallelErrors and rethrows the first failure, unchanged, after the loop:
//
//   ParallelErrors errors;
//   #pragma omp parallel for
//   for (...) { errors.Run([&] { body(i); }); }
//   errors.Rethrow();
//
// Once a failure is recorded, later Run calls skip their body (the partial result is discarded).
#pragma once

#include <atomic>
#include <exception>
#include <mutex>

namespace vorlix {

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
