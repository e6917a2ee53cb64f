#include "storage/server_wait.h"

#include <atomic>
#include <stdexcept>

namespace vorlix_encrypted_index::internal::backing_store {

namespace {

std::atomic<int64_t> reply_timeout_ms{kDefaultServerReplyTimeout.count()};
std::atomic<int64_t> redis_connect_timeout_ms{kDefaultRedisConnectTimeout.count()};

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

}  // namespace vorlix_encrypted_index::internal::backing_store
