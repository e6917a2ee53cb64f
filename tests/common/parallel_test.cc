#include "common/parallel.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <typeinfo>

#include "common/background_task.h"
#include "common/blocking_calls.h"
#include "common/shared_work.h"

namespace vorlix {
namespace {

TEST(TeamForTest, CallingThreadAloneOrTheWholeTeam) {
  struct Case {
    size_t work, grain;
    int threads;
    int team;
  };
  const Case cases[] = {
      {0, 128, 8, 1},       // nothing to do still runs on the calling thread
      {127, 128, 8, 1},     // less than a grain
      {255, 128, 8, 1},     // one thread's share
      {256, 128, 8, 8},     // two shares already take the whole team
      {100000, 128, 8, 8},  // capped by the thread count
      {1000, 0, 4, 4},      // grain 0 counts as 1
      {5, 1, 8, 8},         // more threads than units: some stay idle
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TeamSize(c.work, c.grain, c.threads), c.team) << c.work << " / " << c.grain;
  }
  // No thread count: the calling thread's OpenMP maximum.
  EXPECT_EQ(TeamSize(size_t{1} << 30, 1), omp_get_max_threads());
}

// The kernel thread ids of the threads that ran one region of `team` threads.
std::set<long> RegionThreads(int team) {
  std::set<long> ids;
#pragma omp parallel num_threads(team)
  {
    const long id = syscall(SYS_gettid);
#pragma omp critical
    ids.insert(id);
  }
  return ids;
}

TEST(TeamForTest, RegionsOfEveryWorkSizeReuseThePooledThreads) {
  constexpr int kThreads = 4;
  const std::set<long> before = RegionThreads(TeamSize(size_t{1} << 20, 1, kThreads));
  ASSERT_EQ(before.size(), static_cast<size_t>(kThreads));
  for (size_t work : {0, 300, 1000, 200, 500, 100000}) RegionThreads(TeamSize(work, 128, kThreads));
  EXPECT_EQ(RegionThreads(TeamSize(size_t{1} << 20, 1, kThreads)), before);
}

// A failure type of its own, as a store's "unreachable" error is: callers tell it apart by type.
class Unreachable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Work thrown from inside every mechanism reaches the caller as the same type with the same text.
TEST(ParallelFailureTest, EveryMechanismPassesTheFailureItself) {
  const auto fail_at = [](size_t item, size_t bad) {
    if (item == bad) throw Unreachable("store down at " + std::to_string(item));
  };
  const struct {
    const char* name;
    std::function<void()> run;
  } cases[] = {
      {"OpenMP region",
       [&] {
         ParallelErrors errors;
#pragma omp parallel for num_threads(4)
         for (int i = 0; i < 64; ++i) errors.Run([&] { fail_at(static_cast<size_t>(i), 7); });
         errors.Rethrow();
       }},
      {"shared step", [&] { ShareWork(64, 4, [&](size_t item, int) { fail_at(item, 7); }); }},
      {"background task",
       [&] {
         BackgroundTask task([&] { fail_at(7, 7); });
         task.Wait();
       }},
      {"background task inside a background task",
       [&] {
         BackgroundTask outer([&] {
           BackgroundTask inner([&] { fail_at(7, 7); });
           inner.Wait();
         });
         outer.Wait();
       }},
      {"blocking calls", [&] { RunBlockingCalls(64, 8, [&](size_t item) { fail_at(item, 7); }); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.run();
      ADD_FAILURE() << "no failure";
    } catch (const std::exception& e) {
      EXPECT_EQ(typeid(e), typeid(Unreachable));
      EXPECT_STREQ(e.what(), "store down at 7");
    }
  }
}

}  // namespace
}  // namespace vorlix
