// A forked child and the mutexes it inherits: free ones work, one held by a thread the child does
// not have refuses at once instead of hanging, the forking thread's own hold carries over.
#include "common/inheritable_mutex.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/child_process.h"

namespace vorlix {
namespace {

using vorlix_test::InForkedChild;

TEST(InheritableMutexTest, AChildRefusesOnlyAMutexAnotherThreadHeldAtTheFork) {
  InheritableMutex held_elsewhere, free_at_fork, held_here;
  std::promise<void> locked, release;
  std::thread holder([&] {
    std::lock_guard<InheritableMutex> hold(held_elsewhere);
    locked.set_value();
    release.get_future().wait();
  });
  locked.get_future().wait();
  held_here.lock();

  const int code = InForkedChild([&] {
    std::string refused;
    try {
      held_elsewhere.lock();
    } catch (const std::runtime_error& e) {
      refused = e.what();
    }
    if (refused != kHeldAtFork || !held_elsewhere.lost() || held_elsewhere.try_lock()) return 1;
    // Refused in the child's own children too.
    if (InForkedChild([&] { return held_elsewhere.try_lock() || !held_elsewhere.lost() ? 1 : 0; }) != 0) {
      return 2;
    }
    { std::lock_guard<InheritableMutex> hold(free_at_fork); }
    if (free_at_fork.lost()) return 3;
    held_here.unlock();
    { std::lock_guard<InheritableMutex> hold(held_here); }
    return held_here.lost() ? 4 : 0;
  });
  EXPECT_EQ(code, 0);

  // The parent's mutexes are untouched.
  held_here.unlock();
  release.set_value();
  holder.join();
  EXPECT_FALSE(held_elsewhere.lost());
  { std::lock_guard<InheritableMutex> hold(held_elsewhere); }
}

}  // namespace
}  // namespace vorlix
