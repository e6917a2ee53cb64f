// How this library runs work in parallel: which mechanism runs what, how they nest, and who owns
// which thread. Pick the first that fits:
//
//  mechanism                    for                                    threads, owned by
//  OpenMP region (this file)    large batches of computing work: k-    the OpenMP runtime's team of
//                               means, quantizer training, batch       the calling thread
//                               queries (coarse search and ranking)
//  shared step                  one latency-bound step: the candidate  the helper pool, one per
//  (common/shared_work.h)       rows of one query, a store read of a   process (up to 255 helpers)
//                               few thousand keys
//  background task              one function beside the caller's own   the writer pool, one per
//  (common/background_task.h)   work: a store write while the next     process (up to
//                               chunk is encrypted                     kMaxWriterThreads writers)
//  blocking calls               requests that wait on the network      threads started for the
//  (common/blocking_calls.h)    (the object store's slab uploads)      call, joined before it ends
//
// Besides these, the telemetry aggregator keeps one flusher thread of its own (its failures are
// reported on stderr, never to a caller), and BLAS is pinned to one thread (search/blas_threads.h):
// a matrix product runs on the thread that calls it, inside whichever mechanism that is.
//
// Thread counts. The calling thread's OpenMP setting (omp_get_max_threads(), which the clients
// set from `cpu_threads` with omp_set_num_threads) sizes its regions, and is what StepThreads()
// returns, unless the thread is a writer (below). Helper and writer threads set their own
// OpenMP setting to one thread, so a region opened by code they run stays on them.
//
// Per-thread state. Apart from OpenMP's own setting, the mechanisms keep one record per thread
// (in shared_work.cc): how a step started there runs (shared with helpers; as an OpenMP loop
// inside a TeamStepsScope; on the thread alone inside a step's item and on helpers) and, on a
// writer, the StepThreads() of the thread that started its task.
//
// Nesting. Nothing waits for a thread that another waiter holds, so no nesting can starve:
//  - in an OpenMP region: shared steps run on the calling thread; inner regions get the runtime's
//    nesting rules (by default one active level, so they run on their thread alone);
//  - in a shared step's item: shared steps run on that thread; a helper's regions stay on it;
//  - in a background task on a writer: regions on the writer alone, shared steps with the
//    starter's StepThreads(); a nested task goes to an idle writer or runs at once on the writer
//    that starts it, and waiting for it is safe;
//  - a step while the helpers serve another caller, a task while every writer is busy, and any
//    work whose thread cannot be started, run on the calling thread.
// A forked child starts its own helpers and writers; the parent's are not copied.
//
// Failures keep their type. Each mechanism catches what its work throws and rethrows the first
// failure to its caller, the same exception object, type and text: ParallelErrors (below),
// ShareWork, BackgroundTask::Wait and RunBlockingCalls. Nothing turns an exception into text on
// the way, so a caller can tell, for instance, an unreachable store (StoreUnavailableError) from
// a bad argument.
//
// ---- OpenMP regions ----
//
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
