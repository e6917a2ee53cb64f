// The bound a rebuild owner's lease sets on its thread's server waits, without a server.
#include "storage/server_wait.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "storage/write_fence.h"

namespace vorlix_encrypted_index::internal::backing_store {
namespace {

using Clock = WriteFence::Clock;
using std::chrono::hours;
using std::chrono::milliseconds;

std::shared_ptr<WriteFence> Owner(milliseconds lease, bool expires = true) {
  return std::make_shared<WriteFence>(std::vector<uint8_t>{1}, lease, WriteFence::Holder::kOwner,
                                      WriteFence::Renewal(), expires);
}

TEST(ServerWaitTest, TheThreadsFenceEndsItsWaitsAtItsLeaseEnd) {
  const Clock::time_point started = Clock::now();
  const Clock::time_point due = started + hours(1);
  EXPECT_EQ(WaitEnd(due, started), due);  // no fence
  EXPECT_FALSE(WaitFenceRanOut(started));

  auto fence = Owner(std::chrono::minutes(30));
  {
    const ScopedWaitFence waits(fence);
    // The lease's end, or a whole lease after the wait began when that is later.
    EXPECT_EQ(WaitEnd(due, started), started + fence->lease());
    EXPECT_EQ(WaitEnd(due, started - hours(1)), *fence->LeaseEnd());
    EXPECT_LT(*fence->LeaseEnd(), started + fence->lease());
    EXPECT_FALSE(WaitFenceRanOut(started));  // the lease is not over
    EXPECT_FALSE(fence->lost());
    {
      // One that does not expire by the clock (a one-process store) sets no bound.
      const ScopedWaitFence inner(Owner(milliseconds(1), false));
      std::this_thread::sleep_for(milliseconds(3));
      EXPECT_EQ(WaitEnd(due, started), due);
      EXPECT_FALSE(WaitFenceRanOut(started));
    }
    EXPECT_EQ(WaitEnd(due, started), started + fence->lease());  // the outer fence is back
  }
  EXPECT_EQ(WaitEnd(due, started), due);
  // Other threads are not bound by this thread's fence.
  const ScopedWaitFence waits(fence);
  Clock::time_point other;
  std::thread([&] { other = WaitEnd(due, started); }).join();
  EXPECT_EQ(other, due);
}

TEST(ServerWaitTest, AWaitPastTheLeaseMarksTheFenceLostAndTheCallWaitsNoMore) {
  const Clock::time_point started = Clock::now();
  const Clock::time_point due = started + hours(1);
  auto fence = Owner(milliseconds(6));
  {
    const ScopedWaitCall call;
    {
      const ScopedWaitFence waits(fence);
      std::this_thread::sleep_for(milliseconds(10));
      // A wait begun just now has not lasted a lease: it goes on.
      EXPECT_GT(WaitEnd(due, Clock::now()), Clock::now() - milliseconds(1));
      EXPECT_FALSE(WaitFenceRanOut(Clock::now()));
      EXPECT_LE(WaitEnd(due, started), Clock::now());
      EXPECT_TRUE(WaitFenceRanOut(started));
      EXPECT_TRUE(fence->lost());
      EXPECT_TRUE(WaitFenceLost());
    }
    // The owner is gone; the rest of the call waits on no server.
    EXPECT_LE(WaitEnd(due, Clock::now()), Clock::now());
    EXPECT_TRUE(WaitFenceRanOut(Clock::now()));
    EXPECT_TRUE(WaitFenceLost());
  }
  EXPECT_EQ(WaitEnd(due, started), due);
  EXPECT_FALSE(WaitFenceLost());

  // A fence lost otherwise (another client took the rebuild) ends its thread's waits at once.
  auto taken = Owner(hours(1));
  taken->MarkLost();
  const ScopedWaitFence waits(taken);
  EXPECT_LE(WaitEnd(due, Clock::now()), Clock::now());
  EXPECT_TRUE(WaitFenceLost());
}

}  // namespace
}  // namespace vorlix_encrypted_index::internal::backing_store
