// Work shared between the calling thread and pooled helper threads, for parallel steps whose
// latency matters (the candidate rows of one query, a store read of a few thousand keys):
//
//   ShareWork(n, threads, [&](size_t item, int slot) { ... });
//
// The calling thread starts on the items at once; helper threads that are awake join in and take
// items as they come free. The caller never waits for a helper that has not taken an item, so on a
// busy machine (where an OpenMP team waits at its closing barrier for its slowest thread to be
// scheduled) a step costs about what it costs on the calling thread alone, and with idle cores it
// spreads over up to `threads` threads. Where the process receives fewer cores than it asks threads
// for, steps get no more threads than it receives (the team gauge in shared_work.cc measures it),
// so helpers do not split one core with the caller.
//
// Contract:
//  - body(item, slot) runs exactly once for every item in [0, n), unless an earlier item threw.
//    Items are handed out one at a time in increasing order. `slot` lies in [0, threads) and is 0
//    on the calling thread; no two threads of one step share a slot, so a body may keep per-thread
//    scratch indexed by slot.
//  - An exception thrown by body is caught; items not started yet are then skipped, and ShareWork
//    rethrows the first exception, unchanged, once every started item has finished.
//  - threads <= 0 means StepThreads() of the calling thread. Every item runs on the calling
//    thread (slot 0) when threads or n is at most 1, when the process receives about one core,
//    when the call comes from inside a ShareWork item or an active OpenMP region, or when the
//    helpers are busy with another caller's step.
//  - Thread-safe and reentrant. Helpers are started on first use and kept for the life of the
//    process (a forked child starts its own); an idle helper spins for a quarter of a millisecond
//    (the next step of the same call, or the next call of a loop, usually comes within it), then
//    sleeps until a step wakes it, so once calls stop the helpers use no CPU. Helpers run with an
//    OpenMP setting of one thread, so a body's own OpenMP regions stay on its thread.
// common/parallel.h says how steps fit with the other ways of running work in parallel.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "common/parallel.h"

namespace vorlix {

// Starts the helper threads a step of `threads` threads (0 or less: StepThreads()) would use, if
// they are not running yet, and waits (at most a second) until each has set up its per-thread
// state. A thread's per-thread state of this library is allocated when the thread first uses it,
// and a failed allocation there ends the process with no way to report it; started here, while
// memory is to be had (a client is being made), the helpers never need it later, under an
// address-space cap or in a low-memory moment. A helper that cannot be started is left out, as a
// step leaves it out. Thread-safe.
void StartHelpers(int threads);

// The threads a shared step of the calling thread gets when asked for 0 or fewer: its OpenMP
// setting (omp_get_max_threads()), or in a BackgroundTask the StepThreads() of the thread that
// started the task (whose own OpenMP setting is one thread); no more than the cores the process
// receives where the team gauge found it short of them.
int StepThreads();

namespace internal {
// `threads`, or fewer where the team gauge last found the process short of cores (see
// SetTeamGauge below): no more than the cores it received, until the gauge measures again.
int WithinTeamLimit(int threads);
}  // namespace internal

// TeamSize (common/parallel.h) for a shared step: `threads` 0 or less means StepThreads(). On a
// machine that gives the process fewer cores than that, no more than it receives, so that work
// split for a team of threads is not split for one that would not run.
inline int StepTeamSize(size_t items, size_t min_items_per_thread, int threads = 0) {
  return TeamSize(items, min_items_per_thread,
                  threads > 0 ? internal::WithinTeamLimit(threads) : StepThreads());
}

namespace internal {
// Makes `threads` the calling thread's StepThreads() (0: its OpenMP setting again).
void SetStepThreads(int threads);

// The helper pool's threads: how many were started, and how many are asleep (waiting for a
// step without using the CPU) at the moment of the call.
struct HelperCounts {
  int started;
  int sleeping;
};
HelperCounts CountHelpers();

// Tests: `hook` runs on a helper each time it has joined a step and before it takes an item
// (nullptr: nothing). It stands for the scheduler pausing the helper at that point.
void SetAfterJoinHook(void (*hook)());

// Tests: `hook` runs on a helper each time it wakes from sleep, before it looks for the step that
// woke it (nullptr: nothing). It stands for a woken helper the scheduler does not run yet.
void SetAfterWakeHook(void (*hook)());

// Whether steps size their team by the CPU the process receives (on by default); off, every step
// gets the threads it asks for. The test programs turn it off so that they run the helpers
// whatever the load of the machine they run on.
void SetTeamGauge(bool on);

// The clocks the team gauge reads, in nanoseconds: wall time; the CPU time of the whole process;
// and, added to *run, *wait and *slices, how long the helper threads have run and waited for a
// core, and how often they got one (false: not known); the same for the calling thread alone.
// Tests set their own to stand for a machine that gives the process so many cores; null clocks
// put the system's back.
using HelperTimesFn = bool (*)(int64_t* run, int64_t* wait, int64_t* slices);
struct StepClocks {
  int64_t (*wall_ns)();
  int64_t (*cpu_ns)();
  HelperTimesFn helper_times;
  HelperTimesFn caller_times = nullptr;
};
void SetStepClocks(StepClocks clocks);

// The threads a step gets at most under the gauge's last measurement (0: all it asks for).
int StepTeamLimit();

using SharedItemFn = void (*)(void* context, size_t item, int slot);
void ShareWorkErased(size_t n, int threads, SharedItemFn fn, void* context);
}  // namespace internal

template <typename Body>
void ShareWork(size_t n, int threads, Body&& body) {
  ParallelErrors errors;
  auto run = [&](size_t item, int slot) { errors.Run([&] { body(item, slot); }); };
  using Run = decltype(run);
  internal::ShareWorkErased(
      n, threads,
      [](void* context, size_t item, int slot) { (*static_cast<Run*>(context))(item, slot); },
      &run);
  errors.Rethrow();
}

// A loop over [0, n) as a shared step of small items: body(begin, end, slot) runs once for each
// range [k * block, min(n, (k + 1) * block)), the ranges handed out one at a time as ShareWork's
// items (block 0 counts as 1). The step gets `threads` threads (0 or less: StepThreads()) when n
// fills at least two ranges, otherwise every range runs on the calling thread. Exceptions, slots
// and thread-safety as for ShareWork.
template <typename Body>
void ShareRanges(size_t n, size_t block, int threads, Body&& body) {
  block = block > 0 ? block : 1;
  const size_t ranges = n / block + (n % block != 0 ? 1 : 0);
  ShareWork(ranges, StepTeamSize(n, block, threads), [&](size_t k, int slot) {
    const size_t begin = k * block;
    body(begin, std::min(n, begin + block), slot);
  });
}

}  // namespace vorlix
