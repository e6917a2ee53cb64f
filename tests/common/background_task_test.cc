#include "common/background_task.h"

#include <gtest/gtest.h>
#include <omp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <latch>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common/shared_work.h"

namespace vorlix {
namespace {

thread_local int tasks_on_this_thread = 0;

// Writers outlive their tasks, and a task never sees what an earlier one on its writer changed.
TEST(BackgroundTaskTest, WritersAreKeptAndEveryTaskStartsAfresh) {
  const int before = omp_get_max_threads();
  omp_set_num_threads(3);
  int first_count = 0, second_count = 0, second_region = 0, second_steps = 0;
  std::thread::id first_thread, second_thread;
  BackgroundTask first([&] {
    first_thread = std::this_thread::get_id();
    first_count = ++tasks_on_this_thread;
    omp_set_num_threads(7);
  });
  first.Wait();
  BackgroundTask second([&] {
    second_thread = std::this_thread::get_id();
    second_count = ++tasks_on_this_thread;
    second_region = omp_get_max_threads();
    second_steps = StepThreads();
  });
  second.Wait();
  omp_set_num_threads(before);
  EXPECT_NE(first_thread, std::this_thread::get_id());
  EXPECT_EQ(second_thread, first_thread);  // the writer that just became idle
  EXPECT_EQ(second_count, first_count + 1);
  EXPECT_EQ(second_region, 1);
  EXPECT_EQ(second_steps, 3);
}

// With every writer held, a further task runs at once on the thread that starts it.
TEST(BackgroundTaskTest, RunsOnTheCallerWhenEveryWriterIsBusy) {
  std::latch release(1);
  std::vector<std::unique_ptr<BackgroundTask>> holders;
  std::atomic<int> on_caller{0};
  const std::thread::id caller = std::this_thread::get_id();
  for (int i = 0; i < kMaxWriterThreads; ++i) {
    holders.push_back(std::make_unique<BackgroundTask>([&] {
      if (std::this_thread::get_id() == caller) ++on_caller;
      release.wait();
    }));
  }
  std::thread::id ran_on;
  BackgroundTask extra([&] { ran_on = std::this_thread::get_id(); });
  EXPECT_EQ(ran_on, caller);  // already done inside the constructor
  release.count_down();
  for (auto& holder : holders) holder->Wait();
  EXPECT_EQ(on_caller.load(), 0);
}

// Each task starts three and waits for them, four levels deep: far more waiting tasks than
// writers. Every one runs, and a failure deep down reaches the top unchanged.
int Tree(int depth, std::atomic<int>& leaves) {
  if (depth == 0) {
    if (leaves.fetch_add(1) == 40) throw std::out_of_range("leaf 40");
    return 1;
  }
  int counts[3] = {};
  std::vector<std::unique_ptr<BackgroundTask>> children;
  for (int& count : counts) {
    children.push_back(std::make_unique<BackgroundTask>([&] { count = Tree(depth - 1, leaves); }));
  }
  std::exception_ptr failure;
  for (auto& child : children) {
    try {
      child->Wait();
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
  }
  if (failure) std::rethrow_exception(failure);
  return counts[0] + counts[1] + counts[2];
}

TEST(BackgroundTaskTest, NestedTasksBeyondThePoolCannotStarve) {
  std::atomic<int> leaves{0};
  BackgroundTask root([&] { Tree(4, leaves); });
  EXPECT_THROW(
      {
        try {
          root.Wait();
        } catch (const std::out_of_range& e) {
          EXPECT_STREQ(e.what(), "leaf 40");
          throw;
        }
      },
      std::out_of_range);
  EXPECT_EQ(leaves.load(), 81);
  root.Wait();  // rethrown once only
}

TEST(BackgroundTaskTest, ForkedChildStartsItsOwnWriters) {
  BackgroundTask warm([] {});  // the parent's pool has a writer, idle by now
  warm.Wait();
  const pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    alarm(10);  // a task handed to a writer the fork did not copy would never end
    std::thread::id ran_on;
    BackgroundTask task([&] { ran_on = std::this_thread::get_id(); });
    task.Wait();
    _exit(ran_on != std::thread::id() && ran_on != std::this_thread::get_id() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace vorlix
