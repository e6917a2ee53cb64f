#include "common/shared_work.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <omp.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "common/per_process.h"

namespace vorlix::internal {
namespace {

// Helpers a pool starts at most; a larger thread count runs with this many helpers.
constexpr int kMaxHelpers = 255;
// How long an idle helper that ran items of the last step keeps looking for the next step before
// it sleeps: the steps of one call follow each other within this time (the calling thread's work
// between two steps of an upsert takes up to about 150 µs), and so do the calls of a loop. After
// it the helper sleeps until a step wakes it, so once calls stop a helper costs no CPU, and on a
// busy machine never keeps a working thread off a core for longer than this. A woken helper runs
// tens of microseconds later, on a virtual machine often a hundred or more: with 50 µs the
// helpers slept between most steps of an upsert, which then waited for their wake-ups.
constexpr auto kIdleSpin = std::chrono::microseconds(250);
// How long a step runs before its caller wakes every sleeping helper it can use, where the first
// woken helper has not done so yet (HelperPool::TryRun).
constexpr std::chrono::nanoseconds kWakeTheRestAfter = std::chrono::microseconds(100);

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

std::atomic<void (*)()> g_after_join{nullptr};
std::atomic<void (*)()> g_after_wake{nullptr};

int64_t SteadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// CPU time of the whole process, every thread counted.
int64_t ProcessCpuNs() {
  timespec ts{};
  if (clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts) != 0) return 0;
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

std::atomic<bool> g_gauge_on{true};
std::atomic<int64_t (*)()> g_wall_ns{&SteadyNs};
std::atomic<int64_t (*)()> g_cpu_ns{&ProcessCpuNs};
std::atomic<HelperTimesFn> g_helper_times{nullptr};  // nullptr: the scheduler's statistics
std::atomic<HelperTimesFn> g_caller_times{nullptr};  // the same, of the calling thread
// The gauge's last finding, for callers that size work outside a step: steps get at most
// `g_team_limit` threads (0: no limit) until the wall clock reaches `g_limit_until`, when the
// gauge measures again.
std::atomic<int> g_team_limit{0};
std::atomic<int64_t> g_limit_until{0};

// Time the helper threads have run, and waited to run (ready, but no core free for them), and
// the times they were put on a core.
struct SchedTimes {
  int64_t run = 0;
  int64_t wait = 0;
  int64_t slices = 0;
};

pid_t ThisThreadId() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// The scheduler's statistics of one thread of this process; false where the system keeps none.
bool ReadSchedTimes(pid_t tid, SchedTimes& times) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/task/%d/schedstat", static_cast<int>(tid));
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char text[128];
  const ssize_t got = read(fd, text, sizeof text - 1);
  close(fd);
  if (got <= 0) return false;
  text[got] = '\0';
  long long run = 0, wait = 0, slices = 0;
  if (std::sscanf(text, "%lld %lld %lld", &run, &wait, &slices) != 3) return false;
  times.run += run;
  times.wait += wait;
  times.slices += slices;
  return true;
}

// How many threads a step gets where other work keeps the cores busy.
//
// Where other processes keep the cores busy, the scheduler gives this process its share, often
// about one core whatever its thread count: helpers then only split that core with the caller,
// and each one the scheduler leaves waiting holds up the step that waits for its item. The gauge
// finds that out while steps run: from time to time it lets a few milliseconds of steps run with
// all their threads, and measures how long the helpers waited for a core each time before they got
// one and how long the calling thread waited for one (the scheduler's statistics), and the CPU
// time the process used during those steps against their wall time. Where a helper got a core
// within about half a millisecond (an idle machine wakes a thread in tens of microseconds, a busy
// one makes it wait for another's time slice), the calling thread hardly waited and the process
// received most of a core, steps keep their whole team; otherwise they get as many threads as the
// process received cores (one: the calling thread alone, the helpers left asleep) until the next
// measurement, and keep that limit until two measurements in a row find the cores free.
// Measurements come 100 ms apart while the figure changes, up to a second apart while it holds,
// and at once when steps come again after a quiet spell. The team only changes which threads run
// the items, never what an item computes, so results are the same whatever it decides.
//
// Used by the caller of the open step only (under HelperPool::busy_).
class TeamGauge {
 public:
  // The threads a step that asks for `threads` gets now, and whether it is to be measured.
  // `helper_times(times)` adds the helpers' scheduler times to `times` (false: none kept).
  // `caller_times(times)` adds the calling thread's; it answers false when the system keeps none.
  template <typename HelperTimes, typename CallerTimes>
  int Team(size_t n, int threads, int64_t now, bool& measure, HelperTimes&& helper_times,
           CallerTimes&& caller_times) {
    measure = false;
    if (!g_gauge_on.load(std::memory_order_relaxed)) return threads;
    if (!probing_ && now >= next_probe_) {
      probing_ = true;
      probe_start_ = now;
      cpu_ = wall_ = 0;
      probed_threads_ = 0;
      helpers_at_start_ = SchedTimes{};
      helpers_known_ = helper_times(helpers_at_start_);
      caller_at_start_ = SchedTimes{};
      caller_ = ThisThreadId();
      caller_known_ = caller_times(caller_at_start_);
    }
    if (probing_ && now - probe_start_ >= kProbeLength &&
        (wall_ >= kEnoughMeasured || now - probe_start_ >= kLongestProbe)) {
      SchedTimes helpers, caller;
      const bool known = helpers_known_ && helper_times(helpers);
      // Only the thread that began the measurement is compared with itself.
      const bool caller_known = caller_known_ && caller_ == ThisThreadId() && caller_times(caller);
      Conclude(now, known, helpers, caller_known, caller);
    }
    if (probing_) {
      measure = n >= static_cast<size_t>(threads);
      return threads;
    }
    return cores_ > 0 ? std::min(threads, cores_) : threads;
  }

  // A measured step ran from `start` to `end` (wall) while the process used `cpu` of CPU time.
  void Record(int64_t start, int64_t end, int64_t cpu, int threads) {
    if (end - start < kShortestMeasured) return;  // mostly waking the helpers
    wall_ += end - start;
    cpu_ += cpu;
    probed_threads_ = std::max(probed_threads_, threads);
  }

  int cores() const { return cores_; }

 private:
  static constexpr int64_t kMs = 1000000;
  static constexpr int64_t kProbeLength = 5 * kMs;
  static constexpr int64_t kLongestProbe = 50 * kMs;
  static constexpr int64_t kEnoughMeasured = 2 * kMs;
  static constexpr int64_t kShortestMeasured = kMs / 10;
  static constexpr int64_t kLongestWakeUp = kMs / 2;  // wait for a core, on average, of a helper
                                                      // that had one free
  static constexpr double kStarved = 0.8;  // cores received below which the process is short
  static constexpr int64_t kCallerWaitShare = 10;  // the caller waited over a tenth of the time
  static constexpr int kCalmFindings = 2;  // in a row, to lift a limit
  static constexpr int64_t kFirstInterval = 100 * kMs;
  static constexpr int64_t kLongestInterval = 1000 * kMs;

  void Conclude(int64_t now, bool helpers_known, const SchedTimes& helpers, bool caller_known,
                const SchedTimes& caller) {
    probing_ = false;
    int cores = cores_;
    if (wall_ >= kEnoughMeasured / 4) {
      const double received = static_cast<double>(cpu_) / static_cast<double>(wall_);
      // Helpers that got a core soon after each wake-up had cores to run on; where they did not
      // take more items, the steps were too short to need them, not short of cores. But a helper
      // woken after a sleep may get a core at once on credit for the time it slept, so the
      // calling thread, which stays ready throughout, speaks too: on an idle machine it waits
      // for a core hardly at all, on a busy one for a good part of the measurement.
      const int64_t slices = std::max<int64_t>(1, helpers.slices - helpers_at_start_.slices);
      const bool caller_waited =
          caller_known && (caller.wait - caller_at_start_.wait) * kCallerWaitShare >
                              now - probe_start_;
      const bool waited = !helpers_known || caller_waited ||
                          helpers.wait - helpers_at_start_.wait > kLongestWakeUp * slices;
      // A process that received less than most of one core while its steps ran is short of cores
      // whatever its helpers' waits: the scheduler kept even the calling thread waiting (a woken
      // helper may still get a core at once, on credit for the time it slept).
      const bool starved = received < kStarved;
      if ((waited || starved) && received < 0.6 * probed_threads_) {
        calm_ = 0;
        cores = std::max(1, static_cast<int>(received + 0.5));
      } else if (cores_ == 0 || ++calm_ >= kCalmFindings) {
        cores = 0;
      }
      // Otherwise the limit holds until a second calm finding in a row: a process that has not
      // run for a while gets cores at once for a few milliseconds (the scheduler's credit for the
      // time it did not use), which a short measurement mistakes for an idle machine.
    }
    const bool confirming = cores_ > 0 && calm_ == 1;
    interval_ = cores == cores_ && !confirming ? std::min(interval_ * 2, kLongestInterval)
                                               : kFirstInterval;
    cores_ = cores;
    next_probe_ = now + interval_;
    g_limit_until.store(next_probe_, std::memory_order_relaxed);
    g_team_limit.store(cores_, std::memory_order_relaxed);
  }

  int cores_ = 0;  // threads a step gets at most; 0: all it asks for
  bool probing_ = false;
  int64_t probe_start_ = 0;
  int64_t next_probe_ = 0;
  int64_t interval_ = kFirstInterval;
  int64_t cpu_ = 0;   // CPU time the process used during the measured steps of a probe
  int64_t wall_ = 0;  // their wall time
  int probed_threads_ = 0;
  SchedTimes helpers_at_start_;
  bool helpers_known_ = false;
  SchedTimes caller_at_start_;
  pid_t caller_ = 0;
  bool caller_known_ = false;
  int calm_ = 0;  // findings in a row of a process that received the cores its steps asked for
};

// One step at a time, opened by its caller and closed once all its items have finished.
//
// `epoch_` is odd while a step is open. The claim counters (`claimed_`, `joined_`) carry the
// epoch of their step in their upper half, and a thread takes an item or a slot only by moving a
// counter of the step it joined (compare-and-swap), so a helper that falls behind can never take
// anything from a later step. The caller waits only for `finished_` to count every item taken by
// another thread: a helper that woke, or joined, but took no item before the items ran out is not
// waited for, and a helper the scheduler pauses in an item holds the step up by that item alone.
// The step's description (`n_`, `slots_`, `fn_`, `context_`) is read by a helper like a sequence
// lock: read after it sees the epoch open, then kept only if the epoch has not moved since.
class HelperPool {
 public:
  // Runs the step with `threads` slots; false (nothing run) when another caller's step is open
  // or the step has too many items for the counters (the caller then runs it alone).
  bool TryRun(size_t n, int threads, SharedItemFn fn, void* context) {
    if (n > kCountMask) return false;
    std::unique_lock<std::mutex> lock(busy_, std::try_to_lock);
    if (!lock.owns_lock()) return false;
    int64_t (*const wall_ns)() = g_wall_ns.load(std::memory_order_relaxed);
    int64_t (*const cpu_ns)() = g_cpu_ns.load(std::memory_order_relaxed);
    const int64_t start = wall_ns();
    bool measure = false;
    threads = gauge_.Team(n, threads, start, measure, [this](SchedTimes& times) {
      if (HelperTimesFn fake = g_helper_times.load(std::memory_order_relaxed)) {
        return fake(&times.run, &times.wait, &times.slices);
      }
      std::lock_guard<std::mutex> lock(tids_mutex_);
      for (const pid_t tid : tids_) {
        if (!ReadSchedTimes(tid, times)) return false;
      }
      return true;
    }, [](SchedTimes& times) {
      if (HelperTimesFn fake = g_caller_times.load(std::memory_order_relaxed)) {
        return fake(&times.run, &times.wait, &times.slices);
      }
      return ReadSchedTimes(ThisThreadId(), times);
    });
    if (threads <= 1) return false;
    const int64_t cpu_start = measure ? cpu_ns() : 0;
    const int helpers = std::min(threads - 1, kMaxHelpers);
    while (started_ < helpers) {
      try {
        std::thread([this] { HelperLoop(); }).detach();
      } catch (const std::system_error&) {
        break;  // no thread to be had now: the step runs with the helpers there are
      }
      ++started_;
    }
    const int64_t start_ns = SteadyNs();
    const uint32_t open = epoch_.load() + 1;
    const uint64_t tag = Tag(open);
    // The closed epoch was published before these writes (sequence-lock writer side).
    std::atomic_thread_fence(std::memory_order_release);
    n_.store(n, std::memory_order_relaxed);
    slots_.store(threads, std::memory_order_relaxed);
    fn_.store(fn, std::memory_order_relaxed);
    context_.store(context, std::memory_order_relaxed);
    finished_.store(0);
    claimed_.store(tag);
    joined_.store(tag);
    epoch_.store(open);
    // Waking a thread is a system call (on a virtual machine an interrupt to another core), and a
    // woken helper runs tens of microseconds later, on a virtual machine sometimes milliseconds.
    // The caller wakes one sleeper; the first helper that wakes into the step wakes, with one
    // call, the others the step can still use (WakeTheRest), and so does the caller between its
    // own items once the step has run for kWakeTheRestAfter: a short step costs the caller one
    // wake-up, and in a long one no helper waits for another's wake-up, nor for one the host is
    // slow to run. A helper that goes to sleep from now on sees the open epoch first and stays
    // awake (sleepers_ and epoch_ are sequentially consistent).
    if (sleepers_.load() > 0) WakeSleepers(1);
    const StepMode outer = std::exchange(t_steps.mode, StepMode::kInline);
    size_t own = 0;
    bool rest_woken = false;
    for (size_t item; Claim(tag, n, item); ++own) {
      fn(context, item, 0);
      if (!rest_woken && SteadyNs() - start_ns >= kWakeTheRestAfter.count()) {
        rest_woken = true;
        WakeTheRest(open);
      }
    }
    t_steps.mode = outer;
    // Every item is taken: wait for those on other threads to finish.
    for (int spins = 0; finished_.load() != n - own; ++spins) {
      if (spins < 4096) {
        Pause();
      } else {
        std::this_thread::yield();
      }
    }
    epoch_.store(open + 1);
    if (measure) gauge_.Record(start, wall_ns(), cpu_ns() - cpu_start, threads);
    return true;
  }

  // The threads a step gets at most now (0: all it asks for).
  int TeamLimit() {
    std::lock_guard<std::mutex> lock(busy_);
    return gauge_.cores();
  }

 // Helpers started, and those asleep now.
  HelperCounts Counts() {
    std::lock_guard<std::mutex> lock(busy_);
    return {started_, sleepers_.load()};
  }

  void Start(int threads) {
    std::unique_lock<std::mutex> lock(busy_);
    const int helpers = std::min(threads - 1, kMaxHelpers);
    while (started_ < helpers) {
      try {
        std::thread([this] { HelperLoop(); }).detach();
      } catch (const std::system_error&) {
        break;
      }
      ++started_;
    }
    const int wanted = started_;
    lock.unlock();
    // Each helper registers its thread id once its per-thread state is set up.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (std::chrono::steady_clock::now() < give_up) {
      {
        std::lock_guard<std::mutex> tids(tids_mutex_);
        if (static_cast<int>(tids_.size()) >= wanted) return;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }

 private:
  // Items and slots of one step are counted in the lower half of a counter.
  static constexpr uint64_t kCountMask = 0xFFFFFFFFu;
  static uint64_t Tag(uint32_t epoch) { return static_cast<uint64_t>(epoch) << 32; }

  // Moves `counter` from (tag, c) to (tag, c + 1) if c < limit; false when the counter belongs to
  // another step or has reached `limit`.
  static bool TakeNext(std::atomic<uint64_t>& counter, uint64_t tag, uint64_t limit,
                       uint64_t& taken) {
    uint64_t seen = counter.load();
    do {
      if ((seen & ~kCountMask) != tag || (seen & kCountMask) >= limit) return false;
    } while (!counter.compare_exchange_weak(seen, seen + 1));
    taken = seen & kCountMask;
    return true;
  }

  bool Claim(uint64_t tag, size_t n, size_t& item) {
    uint64_t taken;
    if (!TakeNext(claimed_, tag, n, taken)) return false;
    item = static_cast<size_t>(taken);
    return true;
  }

  // The next open epoch other than `seen`: spins for `spin`, then sleeps until it changes.
  uint32_t NextOpenStep(uint32_t seen, std::chrono::microseconds spin) {
    auto start = std::chrono::steady_clock::now();
    for (int spins = 1;; ++spins) {
      const uint32_t epoch = epoch_.load();
      if (epoch != seen && (epoch & 1) != 0) return epoch;
      if (epoch != seen) seen = epoch;  // a step closed before this helper saw it open
      if (spins % 64 != 0 || std::chrono::steady_clock::now() - start < spin) {
        Pause();
        continue;
      }
      sleepers_.fetch_add(1);
      const uint32_t now = epoch_.load();
      if (now == seen) SleepWhile(now);
      sleepers_.fetch_sub(1);
      if (auto hook = g_after_wake.load(std::memory_order_relaxed)) hook();
      const uint32_t woken = epoch_.load();
      if ((woken & 1) != 0) WakeTheRest(woken);
      start = std::chrono::steady_clock::now();
    }
  }

  // The epoch as the kernel's wait queue sees it.
  uint32_t* EpochWord() { return reinterpret_cast<uint32_t*>(&epoch_); }

  // Sleeps until the epoch is woken, or returns at once when it is no longer `value`.
  void SleepWhile(uint32_t value) {
    syscall(SYS_futex, EpochWord(), FUTEX_WAIT_PRIVATE, value, nullptr, nullptr, 0);
  }

  // Wakes up to `count` helpers sleeping on the epoch.
  void WakeSleepers(int count) {
    syscall(SYS_futex, EpochWord(), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
  }

  // The first call for the open step of `epoch` that finds helpers asleep wakes, with one call,
  // as many of them as that step can still use (no more than its items not yet taken, nor its
  // slots not yet joined); later calls for the step do nothing.
  void WakeTheRest(uint32_t epoch) {
    const int sleeping = sleepers_.load();
    if (sleeping == 0 || rest_woken_.exchange(epoch) == epoch) return;
    const size_t n = n_.load(std::memory_order_relaxed);
    const int slots = slots_.load(std::memory_order_relaxed);
    const uint64_t claimed = claimed_.load();
    const uint64_t joined = joined_.load();
    const uint64_t tag = Tag(epoch);
    if ((claimed & ~kCountMask) != tag || (joined & ~kCountMask) != tag) return;  // closed
    const uint64_t items_left = n - std::min<uint64_t>(n, claimed & kCountMask);
    const uint64_t slots_left =
        static_cast<uint64_t>(slots - 1) - std::min<uint64_t>(slots - 1, joined & kCountMask);
    const uint64_t wanted =
        std::min<uint64_t>({static_cast<uint64_t>(sleeping), items_left, slots_left});
    if (wanted > 0) WakeSleepers(static_cast<int>(wanted));
  }

  // Joins the step of `epoch` if it is still open and has a slot left, and runs items of it
  // until none are left; true if it ran any.
  bool Help(uint32_t epoch) {
    const size_t n = n_.load(std::memory_order_relaxed);
    const int slots = slots_.load(std::memory_order_relaxed);
    const SharedItemFn fn = fn_.load(std::memory_order_relaxed);
    void* const context = context_.load(std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_acquire);
    if (epoch_.load(std::memory_order_relaxed) != epoch) return false;  // a later step's fields
    const uint64_t tag = Tag(epoch);
    uint64_t joined;
    if (!TakeNext(joined_, tag, static_cast<uint64_t>(slots - 1), joined)) return false;
    const int slot = static_cast<int>(joined) + 1;
    if (auto hook = g_after_join.load(std::memory_order_relaxed)) hook();
    bool ran = false;
    for (size_t item; Claim(tag, n, item); ran = true) {
      fn(context, item, slot);
      finished_.fetch_add(1);
    }
    return ran;
  }

  void HelperLoop() {
    omp_set_num_threads(1);
    t_steps.mode = StepMode::kInline;  // a helper only ever runs items
    {
      // Registered once its per-thread state is set up (Start waits for this).
      std::lock_guard<std::mutex> lock(tids_mutex_);
      tids_.push_back(ThisThreadId());
    }
    // A helper started by a step joins that step: it counts an open epoch as not yet seen.
    uint32_t seen = epoch_.load() & ~uint32_t{1};
    bool ran = false;
    for (;;) {
      // A helper that took part in the last step looks out for the next one for a while; one that
      // came too late to take an item (a busy machine, or steps too short to share) sleeps at
      // once rather than take CPU time from the threads doing the work.
      seen = NextOpenStep(seen, ran ? kIdleSpin : std::chrono::microseconds(0));
      ran = Help(seen);
    }
  }

  std::mutex busy_;    // held by the caller of the open step
  int started_ = 0;  // helpers started (under busy_)
  TeamGauge gauge_;  // under busy_
  std::mutex tids_mutex_;
  std::vector<pid_t> tids_;  // the helpers' thread ids (under tids_mutex_)
  // The open step: written by its caller before the epoch opens it.
  std::atomic<size_t> n_{0};
  std::atomic<int> slots_{0};
  std::atomic<SharedItemFn> fn_{nullptr};
  std::atomic<void*> context_{nullptr};
  std::atomic<uint64_t> claimed_{0};  // (epoch, items taken)
  std::atomic<uint64_t> joined_{0};   // (epoch, helpers that took a slot)
  std::atomic<size_t> finished_{0};   // items finished on helpers
  std::atomic<uint32_t> epoch_{0};  // a 32-bit word the helpers sleep on (futex)
  static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) &&
                std::atomic<uint32_t>::is_always_lock_free);
  std::atomic<int> sleepers_{0};
  std::atomic<uint32_t> rest_woken_{0};  // the last epoch WakeTheRest woke helpers for
};

}  // namespace

void SetStepThreads(int threads) { t_steps.threads = threads; }

void SetAfterJoinHook(void (*hook)()) { g_after_join.store(hook); }

void SetAfterWakeHook(void (*hook)()) { g_after_wake.store(hook); }

HelperCounts CountHelpers() { return PerProcess<HelperPool>().Counts(); }

}  // namespace vorlix::internal

namespace vorlix {

void StartHelpers(int threads) {
  if (threads <= 0) threads = StepThreads();
  if (threads > 1) internal::PerProcess<internal::HelperPool>().Start(threads);
}

}  // namespace vorlix

namespace vorlix::internal {

void SetTeamGauge(bool on) { g_gauge_on.store(on); }

int WithinTeamLimit(int threads) {
  const int limit = g_team_limit.load(std::memory_order_relaxed);
  if (limit <= 0 || limit >= threads || !g_gauge_on.load(std::memory_order_relaxed)) {
    return threads;
  }
  // Past the time of the next measurement the whole team again, so that the steps reach the gauge.
  const int64_t now = g_wall_ns.load(std::memory_order_relaxed)();
  return now < g_limit_until.load(std::memory_order_relaxed) ? limit : threads;
}

void SetStepClocks(StepClocks clocks) {
  const bool system = clocks.wall_ns == nullptr || clocks.cpu_ns == nullptr;
  g_wall_ns.store(system ? &SteadyNs : clocks.wall_ns);
  g_cpu_ns.store(system ? &ProcessCpuNs : clocks.cpu_ns);
  g_helper_times.store(system ? nullptr : clocks.helper_times);
  g_caller_times.store(system ? nullptr : clocks.caller_times);
}

int StepTeamLimit() { return PerProcess<HelperPool>().TeamLimit(); }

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
  return internal::WithinTeamLimit(internal::t_steps.threads > 0 ? internal::t_steps.threads
                                                                 : omp_get_max_threads());
}

}  // namespace vorlix
