/*
 * Keeps the process-wide time-outs in relaxed atomics, and per thread the wait fence and the call
 * state that bound server waits. ScopedWaitFence and ScopedWaitCall swap their value into these
 * thread-locals and restore the previous one on destruction, so the scopes nest. WaitEnd picks the
 * earlier of the answer's due time and the fence's end. After a wait that ended early,
 * WaitFenceRanOut decides whether the lease has really run out; if so, it marks the fence lost and
 * makes every later wait of the call end at once.
 */
#include "storage/server_wait.h"

#include <algorithm>
#include <atomic>
#include <optional>
#include <utility>
#include <stdexcept>

namespace vorlix_encrypted_index::internal::backing_store {

namespace {

// Relaxed order is enough: each value is read on its own, and no other data is published through
// it.
std::atomic<int64_t> reply_timeout_ms{kDefaultServerReplyTimeout.count()};
std::atomic<int64_t> redis_connect_timeout_ms{kDefaultRedisConnectTimeout.count()};
thread_local std::shared_ptr<WriteFence> wait_fence;
// 0: no ScopedWaitCall; 1: in one; 2: in one, and a wait in it outlasted a lease.
thread_local int wait_call = 0;

}  // namespace

std::chrono::milliseconds ServerReplyTimeout() {
  return std::chrono::milliseconds(reply_timeout_ms.load(std::memory_order_relaxed));
}

void SetServerReplyTimeout(std::chrono::milliseconds timeout) {
  if (timeout.count() < 1) throw std::invalid_argument("a server reply time-out must be at least 1 ms");
  reply_timeout_ms.store(timeout.count(), std::memory_order_relaxed);
}

std::chrono::milliseconds RedisConnectTimeout() {
  return std::chrono::milliseconds(redis_connect_timeout_ms.load(std::memory_order_relaxed));
}

void SetRedisConnectTimeout(std::chrono::milliseconds timeout) {
  if (timeout.count() < 1) throw std::invalid_argument("a connect time-out must be at least 1 ms");
  redis_connect_timeout_ms.store(timeout.count(), std::memory_order_relaxed);
}

ScopedWaitFence::ScopedWaitFence(std::shared_ptr<WriteFence> fence)
    : previous_(std::exchange(wait_fence, std::move(fence))) {}

ScopedWaitFence::~ScopedWaitFence() { wait_fence = std::move(previous_); }

// A nested call always starts in state 1, even inside a call already in state 2; its destructor
// brings back the outer state.
ScopedWaitCall::ScopedWaitCall() : previous_(std::exchange(wait_call, 1)) {}

ScopedWaitCall::~ScopedWaitCall() { wait_call = previous_; }

namespace {

// When the thread's wait fence ends a wait begun at `started`; none without a bound.
std::optional<WriteFence::Clock::time_point> FenceEnd(WriteFence::Clock::time_point started) {
  // The clock's epoch lies before any due time, so WaitEnd ends the wait at once.
  if (wait_call == 2) return WriteFence::Clock::time_point();  // the clock's epoch: long past
  if (!wait_fence) return std::nullopt;
  const std::optional<WriteFence::Clock::time_point> lease_end = wait_fence->LeaseEnd();
  // A lost fence, or one with no lease end, gives its lease end unchanged, without the grace of
  // one full lease below.
  if (!lease_end || wait_fence->lost()) return lease_end;
  // Example: with a 10 s lease ending at t=12 and a wait begun at t=8, the end is max(12, 18) =
  // 18, so the wait must last a whole lease before it counts as outlasting.
  return std::max(*lease_end, started + wait_fence->lease());
}

}  // namespace

WriteFence::Clock::time_point WaitEnd(WriteFence::Clock::time_point due,
                                      WriteFence::Clock::time_point started) {
  const std::optional<WriteFence::Clock::time_point> end = FenceEnd(started);
  return end && *end < due ? *end : due;
}

bool WaitFenceRanOut(WriteFence::Clock::time_point started) {
  if (wait_call == 2) return true;
  const std::optional<WriteFence::Clock::time_point> end = FenceEnd(started);
  // Before the end, the lease has been renewed or the grace period is not yet over, and the caller
  // waits again.
  if (!end || WriteFence::Clock::now() < *end) return false;
  wait_fence->MarkLost();
  // Only a thread inside a ScopedWaitCall moves to state 2; with no call active, wait_call stays
  // 0.
  if (wait_call == 1) wait_call = 2;
  return true;
}

bool WaitFenceLost() { return wait_call == 2 || (wait_fence && wait_fence->lost()); }

}  // namespace vorlix_encrypted_index::internal::backing_store
