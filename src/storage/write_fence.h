// The write fence of a rebuild: the writes of the one client that owns the rebuild of an index,
// made conditional on that client still owning it, checked by the store and by the owner's clock.
//
// The anchor. Each store keeps, per index (and per table, hash or prefix of the keystore), one
// anchor: the token of the current owner, opaque random bytes. An owner takes the anchor by
// compare-and-set from the value it read before it took the rebuild (Keystore::ClaimWriteFence);
// anchors are never removed and tokens never reused, so an owner held up since that read finds
// the anchor changed. It then registers its WriteFence on its keystores
// (Keystore::SetWriteFence). From then on each write of those keystores to that index, and each
// config item write, is refused with FenceLost once the anchor names another token:
//   - by the store itself where it can tie the check to the write (a server that checks the
//     anchor under a lock in the same transaction, or in the same atomic script);
//   - elsewhere by the owner's own monotonic clock before each request: the owner
//     stops once its last acknowledged renewal is older than its lease minus a margin
//     (kLeaseMargin), so that it has stopped before any other client, waiting a whole lease on
//     its own clock, can take the rebuild over; and again once each request's reply is in,
//     since a request may land later than it went: a write whose reply came after that is
//     refused, though the store may keep it (as it keeps the requests before a refusal);
//   - not at all by the clock where no other client can take the rebuild over while its owner
//     lives (a store that one process alone holds, whose other clients wait for a training of
//     their process however slow it is): such a fence expires never, and is lost only when marked.
// Once refused, a fence stays lost: every later check throws.
//
// A writer (an upsert, engine/upsert_fence.h) holds a fence of the same kind whose token is the
// anchor it read before its counter commit: its writes are refused once a trainer claimed the
// anchor since, so that no write of it lands after the rebuild read the stored items. Where the
// writer's clock decides, its fence renews itself: a check that finds a third of the lease used
// first asks the fence's renewal whether it still holds (one thread at a time; the others wait).
//
// Thread-safe: every member may be called from several threads at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace vorlix_encrypted_index::internal::backing_store {

// A write refused because its owner no longer holds the fence (the store's anchor names another
// owner, or the owner's lease ran out by its own clock). Nothing of a request refused before it
// went is stored; one refused once its reply was in (see above) may be.
class FenceLost : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class WriteFence {
 public:
  using Clock = std::chrono::steady_clock;

  // The part of the lease, counted back from its end, in which an owner no longer writes.
  static constexpr int kLeaseMarginDivisor = 6;

  // Who holds a fence: the owner of a rebuild, or a writer (whose token may be empty: no anchor).
  enum class Holder { kOwner, kWriter };

  // Whether the fence still holds, asked by a check once a third of the lease is used: true
  // counts the lease from when it was asked, false marks the fence lost; an exception leaves the
  // fence as it was. Called from the checking thread, inside a keystore's write.
  using Renewal = std::function<bool()>;

  // `token`: the anchor bytes of this owner; `lease`: its lease. The lease counts from now.
  // Without `expires`, Check never finds the lease over by the clock (see above).
  WriteFence(std::vector<uint8_t> token, std::chrono::milliseconds lease,
             Holder holder = Holder::kOwner, Renewal renewal = {}, bool expires = true);

  const std::vector<uint8_t>& token() const { return token_; }
  std::chrono::milliseconds lease() const { return lease_; }
  Holder holder() const { return holder_; }

  // The owner's renewal sent at `sent` was acknowledged by the store: the lease counts from then.
  void Confirm(Clock::time_point sent);
  // Throws FenceLost once the fence is lost, or (for a fence that expires) marks it lost and
  // throws when the time left on the lease, by this process's clock, is within the margin (after
  // asking the renewal, when the fence has one and a third of the lease is used).
  void Check();
  // Marks the fence lost (a store found another owner at the anchor); later checks throw.
  void MarkLost();
  bool lost() const { return lost_.load(); }
  // When, by this process's clock, Check() finds the lease over (its last acknowledged contact
  // plus the lease less its margin): the past once the fence is lost, none for a fence that does
  // not expire by the clock.
  std::optional<Clock::time_point> LeaseEnd() const;
  // How long the owner was out of touch with the store when the loss was found: from its last
  // acknowledged contact to the loss, in seconds (0 while not lost).
  double SecondsOutOfTouch() const;

 private:
  const std::vector<uint8_t> token_;
  const std::chrono::milliseconds lease_;
  const Holder holder_;
  const Renewal renewal_;
  std::mutex renewing_;
  const bool expires_;
  std::atomic<int64_t> confirmed_ns_;  // Clock time of the last acknowledged contact
  std::atomic<int64_t> lost_ns_{0};
  std::atomic<bool> lost_{false};
};

// The text of FenceLost.
inline constexpr char kFenceLost[] = "The write was refused: its rebuild's fence is held by another client";

}  // namespace vorlix_encrypted_index::internal::backing_store
