/*
 * Tracks whether a write lease is still held. The last confirmed time starts at construction and
 * only moves forward through Confirm. Check renews through the renewal callback once a third of
 * the lease has passed, and marks an expiring fence lost when its usable lease runs out. Once
 * lost, the fence stays lost and Check throws FenceLost.
 */
#include "storage/write_fence.h"

#include <utility>

namespace vorlix_encrypted_index::internal::backing_store {

namespace {

int64_t Nanoseconds(WriteFence::Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

WriteFence::WriteFence(std::vector<uint8_t> token, std::chrono::milliseconds lease, Holder holder,
                       Renewal renewal, bool expires)
    : token_(std::move(token)),
      lease_(lease),
      holder_(holder),
      renewal_(std::move(renewal)),
      expires_(expires),
      confirmed_ns_(Nanoseconds(Clock::now())) {}

// Raises the confirmed time to `sent` but never lowers it, so a late confirmation of an older
// renewal cannot shorten the lease; the loop retries when another thread changed the value first.
void WriteFence::Confirm(Clock::time_point sent) {
  const int64_t t = Nanoseconds(sent);
  int64_t seen = confirmed_ns_.load();
  while (seen < t && !confirmed_ns_.compare_exchange_weak(seen, t)) {
  }
}

void WriteFence::Check() {
  if (lost_.load()) throw FenceLost(kFenceLost);
  if (renewal_) {
    // With a lease of 30 s, renewal is tried once 10 s have passed since the last confirmation.
    const int64_t due = std::chrono::duration_cast<std::chrono::nanoseconds>(lease_ / 3).count();
    if (Nanoseconds(Clock::now()) - confirmed_ns_.load() >= due) {
      std::lock_guard<std::mutex> lock(renewing_);
      // Taken before the call, so the lease counts from when the renewal was sent, not from when
      // it answered.
      const Clock::time_point sent = Clock::now();
      // Another thread may have renewed it while this one waited.
      if (Nanoseconds(sent) - confirmed_ns_.load() >= due && !lost_.load()) {
        try {
          if (renewal_()) {
            Confirm(sent);
          } else {
            MarkLost();
          }
        } catch (const std::exception&) {
          // Not renewed: the lease runs on.
        }
      }
    }
    if (lost_.load()) throw FenceLost(kFenceLost);
  }
  if (!expires_) return;
  const int64_t usable =
      std::chrono::duration_cast<std::chrono::nanoseconds>(lease_ - lease_ / kLeaseMarginDivisor)
          .count();
  if (Nanoseconds(Clock::now()) - confirmed_ns_.load() >= usable) {
    MarkLost();
    throw FenceLost(kFenceLost);
  }
}

std::optional<WriteFence::Clock::time_point> WriteFence::LeaseEnd() const {
  if (lost_.load()) return Clock::time_point();  // the clock's epoch: long past
  if (!expires_) return std::nullopt;
  const Clock::time_point confirmed(std::chrono::duration_cast<Clock::duration>(
      std::chrono::nanoseconds(confirmed_ns_.load())));
  return confirmed + lease_ - lease_ / kLeaseMarginDivisor;
}

void WriteFence::MarkLost() {
  int64_t none = 0;
  // Only the first loss sets the time; later calls keep it.
  lost_ns_.compare_exchange_strong(none, Nanoseconds(Clock::now()));
  lost_.store(true);
}

double WriteFence::SecondsOutOfTouch() const {
  if (!lost_.load()) return 0;
  return static_cast<double>(lost_ns_.load() - confirmed_ns_.load()) / 1e9;
}

}  // namespace vorlix_encrypted_index::internal::backing_store
