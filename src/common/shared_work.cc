#include "common/shared_work.h"

#include <omp.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "common/per_process.h"

namespace vorlix::internal {
namespace {

// Helpers a pool starts at most; a larger thread count runs with this many helpers.
constexpr int kMaxHelpers = 255;
// How long an idle helper keeps looking for the next step before it sleeps: the steps of one call
// follow each other within this time. After it the helper sleeps until a step wakes it, so a
// helper costs no CPU between calls, and on a busy machine never keeps a working thread off a
// core for longer than this.
constexpr auto kIdleSpin = std::chrono::microseconds(50);

void Pause() {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#else
  std::this_thread::yield();
#endif
}

// How a step started on this thread runs.
enum class StepMode : uint8_t {
  kHelpers,  // shared with the helper pool (the default)
  kInline,   // while the thread runs items of a step, and on helper threads: on the thread alone
};

// The one piece of per-thread state the shared steps keep (OpenMP keeps its own thread count).
struct StepState {
  StepMode mode = StepMode::kHelpers;
  int threads = 0;  // StepThreads() when above 0
};
thread_local StepState t_steps;

// One step at a time. `epoch_` is odd while a step is open. A helper joins a step by counting
// itself in `active_` and then seeing the same open epoch; the caller closes the step by moving
// the epoch on and then waits until `active_` is 0, so no helper touches a step's fields after
// ShareWork returns (both sides use sequentially consistent operations, so one of them sees the
// other).
class HelperPool {
 public:
  // Runs the step with `threads` slots; false (nothing run) when another caller's step is open.
  bool TryRun(size_t n, int threads, SharedItemFn fn, void* context) {
    std::unique_lock<std::mutex> lock(busy_, std::try_to_lock);
    if (!lock.owns_lock()) return false;
    const int helpers = std::min(threads - 1, kMaxHelpers);
    while (started_ < helpers) {
      try {
        std::thread([this] { HelperLoop(); }).detach();
      } catch (const std::system_error&) {
        break;  // no thread to be had now: the step runs with the helpers there are
      }
      ++started_;
    }
    n_ = n;
    slots_ = threads;
    fn_ = fn;
    context_ = context;
    next_.store(0);
    joined_.store(0);
    const uint32_t open = epoch_.load() + 1;
    epoch_.store(open);
    // Waking a thread is a system call (and on a virtual machine an interrupt to another core):
    // the caller wakes one sleeper, and each helper that wakes into an open step wakes the next.
    if (sleepers_.load() > 0) epoch_.notify_one();
    const StepMode outer = std::exchange(t_steps.mode, StepMode::kInline);
    for (size_t item = next_.fetch_add(1); item < n; item = next_.fetch_add(1)) fn(context, item, 0);
    t_steps.mode = outer;
    epoch_.store(open + 1);
    for (int spins = 0; active_.load() != 0; ++spins) {
      if (spins < 4096) {
        Pause();
      } else {
        std::this_thread::yield();
      }
    }
    return true;
  }

 // Helpers started, and those asleep now.
  HelperCounts Counts() {
    std::lock_guard<std::mutex> lock(busy_);
    return {started_, sleepers_.load()};
  }

 private:
  // The next open epoch other than `seen`: spins for kIdleSpin, then sleeps until it changes.
  uint32_t NextOpenStep(uint32_t seen) {
    auto start = std::chrono::steady_clock::now();
    for (int spins = 1;; ++spins) {
      const uint32_t epoch = epoch_.load();
      if (epoch != seen && (epoch & 1) != 0) return epoch;
      if (epoch != seen) seen = epoch;  // a step closed before this helper saw it open
      if (spins % 64 != 0 || std::chrono::steady_clock::now() - start < kIdleSpin) {
        Pause();
        continue;
      }
      sleepers_.fetch_add(1);
      const uint32_t now = epoch_.load();
      if (now == seen) epoch_.wait(now);
      sleepers_.fetch_sub(1);
      const uint32_t woken = epoch_.load();
      if ((woken & 1) != 0 && sleepers_.load() > 0) epoch_.notify_one();
      start = std::chrono::steady_clock::now();
    }
  }

  void HelperLoop() {
    omp_set_num_threads(1);
    t_steps.mode = StepMode::kInline;  // a helper only ever runs items
    uint32_t seen = epoch_.load();
    for (;;) {
      const uint32_t epoch = NextOpenStep(seen);
      seen = epoch;
      active_.fetch_add(1);
      if (epoch_.load() == epoch) {
        const int slot = joined_.fetch_add(1) + 1;
        if (slot < slots_) {
          for (size_t item = next_.fetch_add(1); item < n_; item = next_.fetch_add(1)) {
            fn_(context_, item, slot);
          }
        }
      }
      active_.fetch_sub(1);
    }
  }

  std::mutex busy_;    // held by the caller of the open step
  int started_ = 0;  // helpers started (under busy_)
  // The open step: written by its caller before the epoch opens it.
  size_t n_ = 0;
  int slots_ = 0;
  SharedItemFn fn_ = nullptr;
  void* context_ = nullptr;
  std::atomic<size_t> next_{0};
  std::atomic<int> joined_{0};
  std::atomic<uint32_t> epoch_{0};
  std::atomic<int> active_{0};
  std::atomic<int> sleepers_{0};
};

}  // namespace

void SetStepThreads(int threads) { t_steps.threads = threads; }

HelperCounts CountHelpers() { return PerProcess<HelperPool>().Counts(); }

void ShareWorkErased(size_t n, int threads, SharedItemFn fn, void* context) {
  if (threads <= 0) threads = StepThreads();
  const bool shared =
      n > 1 && threads > 1 && t_steps.mode != StepMode::kInline && !omp_in_parallel();
  if (shared && PerProcess<HelperPool>().TryRun(n, threads, fn, context)) return;
  const StepMode outer = std::exchange(t_steps.mode, StepMode::kInline);
  for (size_t item = 0; item < n; ++item) fn(context, item, 0);
  t_steps.mode = outer;
}

}  // namespace vorlix::internal

namespace vorlix {

int StepThreads() {
  return internal::t_steps.threads > 0 ? internal::t_steps.threads : omp_get_max_threads();
}

}  // namespace vorlix
