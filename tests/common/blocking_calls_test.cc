/*
 * Checks RunBlockingCalls with 0, 1, 5 and 300 calls and a limit of 8 threads: each call runs
 * exactly once despite failures, on at most min(n, 8) threads, none of them the caller.
 */
#include "common/blocking_calls.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vorlix {
namespace {

TEST(BlockingCallsTest, EveryCallRunsOnceEvenAfterAFailure) {
  for (size_t n : {0u, 1u, 5u, 300u}) {
    SCOPED_TRACE(std::to_string(n) + " calls");
    std::vector<std::atomic<int>> runs(n);
    std::mutex mutex;
    std::set<std::thread::id> threads;
    auto call = [&](size_t i) {
      runs[i].fetch_add(1);
      {
        std::lock_guard<std::mutex> lock(mutex);
        threads.insert(std::this_thread::get_id());
      }
      // Indexes 3, 103 and 203 throw, so only the counts 5 and 300 fail; with 300 any of three
      // texts may arrive, so only the "call " prefix is checked.
      if (i % 100 == 3) throw std::out_of_range("call " + std::to_string(i));
    };
    if (n > 3) {
      try {
        RunBlockingCalls(n, 8, call);
        ADD_FAILURE() << "no failure";
      } catch (const std::out_of_range& e) {
        EXPECT_EQ(std::string(e.what()).rfind("call ", 0), 0u);
      }
    } else {
      RunBlockingCalls(n, 8, call);
    }
    for (size_t i = 0; i < n; ++i) EXPECT_EQ(runs[i].load(), 1) << "call " << i;
    EXPECT_LE(threads.size(), std::min<size_t>(n, 8));
    EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
  }
}

}  // namespace
}  // namespace vorlix
