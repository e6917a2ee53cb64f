// How this library runs work in parallel: which mechanism runs what, how they nest, and who owns
// which thread. Pick the first that fits:
//
//  mechanism                    for                                    threads, owned by
//  shared step                  computing work made of many items      the helper pool, one per
//  (common/shared_work.h)       that the calling thread starts on at   process (up to 255 helpers)
//                               once: k-means, coarse search and
//                               ranking of queries (one or a batch),
//                               the candidate rows of one query, store
//                               reads, decryption, code conversions;
//                               ShareRanges for a plain loop
//  background task              one function beside the caller's own   the writer pool, one per
//  (common/background_task.h)   work: a store write while the next     process (up to
//                               chunk is encrypted                     kMaxWriterThreads writers)
//  blocking calls               requests that wait on the network      threads started for the
//  (common/blocking_calls.h)    (the object store's slab uploads)      call, joined before it ends
//
// The library opens no OpenMP region of its own: OpenMP only holds the thread count (below).
//
// Busy machines. Where other processes keep the cores busy, a thread may wait milliseconds before
// the scheduler runs it, and the process as a whole may get no more than about one core whatever
// its thread count. An OpenMP region ends at a barrier that waits for every member of its team,
// and the runtime's idle team threads spin before they sleep (an application may set
// OMP_WAIT_POLICY, the library cannot), taking that core from the threads doing the work. A shared
// step instead never waits for a helper that has not taken an item, its items are small, so a
// helper the scheduler pauses holds the step up by one item at most, and its idle helpers sleep.
// Small work (below two shares of a step's minimum) runs on the calling thread alone. And since a
// process that receives about one core gains nothing from helpers that only split that core with
// the caller, steps measure from time to time the CPU the process receives and then get no more
// threads than the cores it received (shared_work.cc, TeamGauge): on the calling thread alone
// when that is one.
//
// Besides these, the telemetry aggregator keeps one flusher thread of its own (its failures are
// reported on stderr, never to a caller), and BLAS is pinned to one thread (search/blas_threads.h):
// a matrix product runs on the thread that calls it, inside whichever mechanism that is.
//
// Thread counts. The calling thread's OpenMP setting (omp_get_max_threads()) is what
// StepThreads() returns, unless the thread is a writer (below). The clients apply
// `cpu_threads` to it for the length of each public call through a ThreadCountScope (below), so
// the application's own setting is the same after the call as before it. Helper and writer
// threads set their own OpenMP setting to one thread, so a region opened by code they run stays
// on them.
//
// Per-thread state. Apart from OpenMP's own setting, the mechanisms keep one record per thread
// (in shared_work.cc): how a step started there runs (shared with helpers; on the thread alone
// inside a step's item and on helpers) and, on a writer, the StepThreads() of the thread that
// started its task.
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
// ---- Failures and team sizes ----
//
// Exceptions must never escape an OpenMP region (that ends the process) or a helper thread. Work
// run on other threads catches inside with a ParallelErrors and rethrows the first failure,
// unchanged, once all of it has ended (ShareWork does this for its items):
//
//   ParallelErrors errors;
//   #pragma omp parallel for
//   for (...) { errors.Run([&] { body(i); }); }
//   errors.Rethrow();
//
// Once a failure is recorded, later Run calls skip their body (the partial result is discarded).
//
// Starting threads costs far more than a small loop body: work that splits a few rows across
// every thread spends its time waking threads, and on a busy machine waits for the slowest of
// them to be scheduled. Each step sizes its team with TeamSize (StepTeamSize), so small work runs
// on the calling thread alone.
#pragma once

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <mutex>
#include <utility>

namespace vorlix {

// The team for parallel work over `items` items of which a thread should get at least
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

// Sets the calling thread's OpenMP thread count (omp_set_num_threads) to `threads` while it lives
// and puts the count it found back when it ends (`threads` 0 or less: leaves it as it is). Every
// public call of the library that applies its own `cpu_threads` does so through one of these, so
// the application's own setting is the same after the call as before it. Movable; a moved-from
// scope restores nothing.
class ThreadCountScope {
 public:
  explicit ThreadCountScope(int threads)
      : previous_(omp_get_max_threads()), set_(threads > 0) {
    if (set_) omp_set_num_threads(threads);
  }
  ThreadCountScope(ThreadCountScope&& other) noexcept
      : previous_(other.previous_), set_(std::exchange(other.set_, false)) {}
  ThreadCountScope& operator=(ThreadCountScope&&) = delete;
  ~ThreadCountScope() {
    if (set_) omp_set_num_threads(previous_);
  }

 private:
  int previous_;
  bool set_;
};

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
