#include "common/shared_work.h"

#include <gtest/gtest.h>
#include <omp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common/background_task.h"

namespace vorlix {
namespace {

// Runs a step of n items on `threads` slots and checks that every item ran exactly once, on a
// slot in range, and that no two threads held one slot at the same time.
void ExpectEveryItemOnce(size_t n, int threads) {
  SCOPED_TRACE(std::to_string(n) + " items, " + std::to_string(threads) + " threads");
  std::vector<std::atomic<int>> runs(n);
  const int slots = std::max(threads, 1);
  std::vector<std::atomic<int>> holders(static_cast<size_t>(slots));
  std::atomic<bool> slot_out_of_range{false}, slot_shared{false};
  ShareWork(n, threads, [&](size_t item, int slot) {
    if (slot < 0 || slot >= slots) {
      slot_out_of_range = true;
      return;
    }
    if (holders[static_cast<size_t>(slot)].fetch_add(1) != 0) slot_shared = true;
    runs[item].fetch_add(1);
    holders[static_cast<size_t>(slot)].fetch_sub(1);
  });
  EXPECT_FALSE(slot_out_of_range);
  EXPECT_FALSE(slot_shared);
  for (size_t i = 0; i < n; ++i) ASSERT_EQ(runs[i].load(), 1) << "item " << i;
}

TEST(ShareWorkTest, EveryItemRunsOnceOnItsOwnSlot) {
  for (size_t n : {0u, 1u, 2u, 7u, 5000u}) {
    for (int threads : {1, 2, 8, 33}) ExpectEveryItemOnce(n, threads);
  }
  // Steps from several callers at once: one gets the helpers, the others run on their own thread.
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t) callers.emplace_back([] { ExpectEveryItemOnce(3000, 8); });
  for (std::thread& c : callers) c.join();
}

// Waits, about ten seconds at most, until every helper started is asleep; false if they are not.
bool AllHelpersAsleep() {
  for (int tries = 0; tries < 10000; ++tries) {
    const internal::HelperCounts counts = internal::CountHelpers();
    if (counts.started > 0 && counts.sleeping == counts.started) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// Once a step has returned, the helpers go to sleep (blocked, using no CPU) rather than keep
// looking for work; a later step wakes them again.
TEST(ShareWorkTest, IdleHelpersSleepUntilTheNextStep) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::atomic<int> on_helpers{0};
    const std::thread::id caller = std::this_thread::get_id();
    // Items slow enough that the woken helpers join before the caller runs out of them.
    ShareWork(64, 4, [&](size_t, int) {
      if (std::this_thread::get_id() != caller) ++on_helpers;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    });
    EXPECT_GE(internal::CountHelpers().started, 3);
    EXPECT_TRUE(AllHelpersAsleep());
    if (round > 0) {
      EXPECT_GT(on_helpers.load(), 0) << "sleeping helpers were not woken";
    }
  }
}

// A helper that the scheduler pauses after it joined a step, before it took an item, holds the
// step up not at all; when it runs again, in a later step, it takes neither an item nor a slot of
// that step.
TEST(ShareWorkTest, PausedHelperHoldsNothingUp) {
  static std::atomic<int> joins{0};
  static std::atomic<bool> resume{false};
  joins = 0;
  resume = false;
  internal::SetAfterJoinHook([] {
    if (joins.fetch_add(1) == 0) {
      while (!resume) std::this_thread::yield();
    }
  });
  const auto wait_for = [](const std::atomic<int>& count, int at_least) {
    for (int tries = 0; count.load() < at_least && tries < 10000; ++tries) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return count.load() >= at_least;
  };
  // Run on another thread, so that a step that waits for the paused helper shows as a failure
  // rather than a hang.
  std::atomic<int> items_run{0}, steps_done{0};
  std::atomic<bool> slot_shared{false};
  std::thread caller([&] {
    ShareWork(64, 4, [&](size_t item, int) {
      if (item == 0) wait_for(joins, 1);  // a helper has joined and is paused
      ++items_run;
    });
    ++steps_done;
    std::vector<std::atomic<int>> holders(4);
    ShareWork(2000, 4, [&](size_t item, int slot) {
      if (item == 0) resume = true;
      if (holders[static_cast<size_t>(slot)].fetch_add(1) != 0) slot_shared = true;
      std::this_thread::sleep_for(std::chrono::microseconds(5));
      ++items_run;
      holders[static_cast<size_t>(slot)].fetch_sub(1);
    });
    ++steps_done;
  });
  const bool ended = wait_for(steps_done, 2);
  resume = true;
  caller.join();
  internal::SetAfterJoinHook(nullptr);
  EXPECT_TRUE(ended) << "a step waited for a helper that had taken no item";
  EXPECT_GE(joins.load(), 1);
  EXPECT_EQ(items_run.load(), 2064);
  EXPECT_FALSE(slot_shared);
}

// A helper woken for a step that the scheduler does not run yet (on a virtual machine that can
// take milliseconds) holds up no other helper: the others the step can use were woken with it and
// take items beside the caller.
TEST(ShareWorkTest, SlowWakingHelperHoldsUpNoOtherHelper) {
  static std::atomic<int> wakes{0};
  static std::atomic<bool> resume{false};
  wakes = 0;
  resume = false;
  ShareWork(64, 4, [](size_t, int) { std::this_thread::sleep_for(std::chrono::milliseconds(1)); });
  ASSERT_GE(internal::CountHelpers().started, 3);
  ASSERT_TRUE(AllHelpersAsleep());
  internal::SetAfterWakeHook([] {
    if (wakes.fetch_add(1) == 0) {
      while (!resume) std::this_thread::yield();
    }
  });
  std::mutex mutex;
  std::set<std::thread::id> helpers;
  const std::thread::id caller = std::this_thread::get_id();
  ShareWork(64, 4, [&](size_t, int) {
    if (std::this_thread::get_id() != caller) {
      std::lock_guard<std::mutex> lock(mutex);
      helpers.insert(std::this_thread::get_id());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  });
  resume = true;
  internal::SetAfterWakeHook(nullptr);
  EXPECT_GE(wakes.load(), 1);
  EXPECT_GE(helpers.size(), 2u) << "the other helpers waited for the first one's wake-up";
}

TEST(ShareWorkTest, CallingThreadAloneWhereSharingIsNotWanted) {
  const std::thread::id caller = std::this_thread::get_id();
  // One thread, and a step started inside another step's item.
  std::atomic<int> elsewhere{0};
  ShareWork(100, 1, [&](size_t, int slot) {
    if (std::this_thread::get_id() != caller || slot != 0) ++elsewhere;
  });
  ShareWork(4, 4, [&](size_t, int) {
    const std::thread::id outer = std::this_thread::get_id();
    ShareWork(50, 4, [&](size_t, int slot) {
      if (std::this_thread::get_id() != outer || slot != 0) ++elsewhere;
    });
  });
  // Inside an active OpenMP region.
#pragma omp parallel num_threads(2)
  {
    const std::thread::id member = std::this_thread::get_id();
    ShareWork(50, 4, [&](size_t, int slot) {
      if (std::this_thread::get_id() != member || slot != 0) ++elsewhere;
    });
  }
  EXPECT_EQ(elsewhere.load(), 0);
}

// A background task runs OpenMP regions on its thread alone but shares its steps as widely as the
// thread that started it would.
TEST(ShareWorkTest, BackgroundTasksStepWithTheStartersThreadCount) {
  const int before = omp_get_max_threads();
  omp_set_num_threads(5);
  int step_threads = 0, region_threads = 0, max_slot = -1;
  BackgroundTask task([&] {
    step_threads = StepThreads();
    region_threads = omp_get_max_threads();
    std::atomic<int> highest{0};
    ShareWork(64, 0, [&](size_t, int slot) {
      for (int seen = highest.load(); slot > seen && !highest.compare_exchange_weak(seen, slot);) {
      }
    });
    max_slot = highest.load();
  });
  task.Wait();
  EXPECT_EQ(StepThreads(), 5);
  omp_set_num_threads(before);
  EXPECT_EQ(step_threads, 5);
  EXPECT_EQ(region_threads, 1);
  EXPECT_LT(max_slot, 5);
}

// Clocks of a machine that gives the process `g_tenths` tenths of a core: each reading of the wall
// clock moves it on by 1 ms, each reading of the CPU clock moves the process's CPU time on by
// g_tenths tenths of a ms, so a measured step (its wall clock read at its start and end, the CPU
// clock between) received that share of cores; and at each reading the helpers have got a core
// once more, run 1 ms more and waited `g_waited` ms more for it.
std::atomic<int64_t> g_wall{0}, g_cpu{0};
std::atomic<int> g_tenths{10}, g_waited{0};
int64_t FakeWallNs() { return g_wall += 1000000; }
int64_t FakeCpuNs() { return g_cpu += g_tenths * int64_t{100000}; }
// The calling thread waits `g_caller_waited` ms more for a core at each reading of its times.
std::atomic<int> g_caller_waited{0};
bool FakeCallerTimes(int64_t* run, int64_t* wait, int64_t* slices) {
  static int64_t ran = 0, waited = 0, got_core = 0;
  *run += ran += 1000000;
  *wait += waited += g_caller_waited * int64_t{1000000};
  *slices += ++got_core;
  return true;
}
bool FakeHelperTimes(int64_t* run, int64_t* wait, int64_t* slices) {
  static int64_t ran = 0, waited = 0, got_core = 0;
  *run += ran += 1000000;
  *wait += waited += g_waited * int64_t{1000000};
  *slices += ++got_core;
  return true;
}

// The highest slot that ran an item of a step of 64 items on `threads` threads.
int HighestSlot(int threads) {
  std::atomic<int> highest{0};
  ShareWork(64, threads, [&](size_t, int slot) {
    for (int seen = highest.load(); slot > seen && !highest.compare_exchange_weak(seen, slot);) {
    }
  });
  return highest.load();
}

// Where the helpers wait for cores and the process receives fewer than a step asks threads for,
// steps get as many threads as it receives (one: the calling thread alone), and their whole team
// again once it receives enough, or once the helpers get a core soon after they wake (steps too
// short to keep them busy are no sign of a busy machine) while the process receives a core at
// least and the calling thread hardly waits. A process that does not even receive most of one
// core, or whose calling thread waits for a core a good part of the time, is short of cores
// whatever its helpers' waits.
TEST(ShareWorkTest, TeamFollowsTheCoresTheProcessReceives) {
  g_wall += int64_t{1} << 40;  // later than any measurement taken before
  internal::SetStepClocks({&FakeWallNs, &FakeCpuNs, &FakeHelperTimes, &FakeCallerTimes});
  internal::SetTeamGauge(true);
  const auto settle = [](int threads, int limit) {
    for (int step = 0; step < 1000 && internal::StepTeamLimit() != limit; ++step) {
      HighestSlot(threads);
    }
    return internal::StepTeamLimit();
  };
  struct Case {
    int tenths, waited, caller_waited, threads, limit;  // cores received, in tenths
  };
  for (const Case& c :
       {Case{10, 8, 0, 4, 1}, Case{40, 8, 0, 4, 0}, Case{20, 8, 0, 8, 2}, Case{10, 8, 0, 8, 1},
        Case{10, 0, 0, 8, 0}, Case{10, 0, 5, 8, 1}, Case{2, 0, 0, 8, 1}, Case{20, 8, 0, 8, 2},
        Case{5, 0, 0, 4, 1}, Case{20, 0, 5, 8, 2}, Case{60, 8, 5, 8, 0}}) {
    SCOPED_TRACE(std::to_string(c.tenths) + " tenths of a core, helpers waited " +
                 std::to_string(c.waited) + "x, the caller " + std::to_string(c.caller_waited) +
                 " ms, " + std::to_string(c.threads) + " threads");
    g_tenths = c.tenths;
    g_waited = c.waited;
    g_caller_waited = c.caller_waited;
    EXPECT_EQ(settle(c.threads, c.limit), c.limit);
    // Work sized for a step is sized for the threads it would get.
    EXPECT_EQ(StepTeamSize(1000, 1, c.threads), c.limit > 0 ? c.limit : c.threads);
    if (c.limit > 0) {
      // Until the next measurement, no step has more threads than the limit.
      for (int step = 0; step < 10; ++step) EXPECT_LT(HighestSlot(c.threads), c.limit);
    }
  }
  internal::SetTeamGauge(false);
  internal::SetStepClocks({nullptr, nullptr, nullptr});
}

TEST(ShareWorkTest, FirstFailureIsRethrownAndLaterItemsSkipped) {
  for (int threads : {1, 8}) {
    std::atomic<size_t> ran{0};
    try {
      ShareWork(10000, threads, [&](size_t item, int) {
        if (item == 5) throw std::out_of_range("item 5");
        ++ran;
      });
      ADD_FAILURE() << "no failure";
    } catch (const std::out_of_range& e) {
      EXPECT_STREQ(e.what(), "item 5");
    }
    // On one thread the items after the failure are never started; with helpers, those already
    // taken when it happened still run.
    if (threads == 1) {
      EXPECT_EQ(ran.load(), 5u);
    }
    EXPECT_LE(ran.load(), 9999u) << threads << " threads";
  }
}

TEST(ShareWorkTest, ForkedChildRunsItsOwnSteps) {
  // Forks while another thread keeps the helpers busy: the child has none of them, whatever
  // state the step was in, and must still run its own steps.
  std::atomic<bool> stop{false};
  std::thread busy([&] {
    while (!stop) ShareWork(2000, 4, [](size_t, int) {});
  });
  for (int round = 0; round < 20; ++round) {
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
      alarm(10);  // a child waiting for its parent's helpers would hang
      std::atomic<size_t> ran{0};
      ShareWork(1000, 4, [&](size_t, int) { ++ran; });
      ShareWork(1000, 4, [&](size_t, int) { ++ran; });
      _exit(ran.load() == 2000 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "round " << round;
  }
  stop = true;
  busy.join();
}

}  // namespace
}  // namespace vorlix
