// The write fence of an upsert: what keeps a write that committed its counters before a training
// raised its fence from landing after the rebuild read the stored items.
//
// The rule a writer and a trainer follow:
//   - A writer takes an UpsertFence after it read the stored state and before it commits its
//     counters, and holds it until its last write. From then on each of its writes is refused with
//     FenceLost (storage/write_fence.h) once a training began since that read:
//       * by a store that checks the fence itself (Keystore::ChecksWriteFence): the writer's token
//         is that store's anchor as read here, and the store refuses the write, in the write's own
//         transaction or script, once a trainer's claim changed the anchor; a claim waits for the
//         writes under way. Once a trainer's claim returned, no write of an earlier writer lands;
//       * elsewhere by the writer's clock: it writes for a lease (less a margin) after a read
//         that showed no training (no fenced counter map, the parameter item as the writer read
//         it); a write that finds a third of the lease used repeats that read first
//         (WriteFence's renewal), and a write whose reply comes after that time is refused once
//         the reply is in (it may have landed after the rebuild read the items). A trainer waits one lease after its fence is raised (less once
//         every committed posting is stored) before it reads the stored items. Every process of
//         an index uses the same lease.
//   - A trainer reads the stored items again after its claim (and wait) whenever a commit or an
//     unwritten posting may have kept rows from its first read.
//   - A refused writer's upsert waits for the rebuild and writes its whole batch again, in the
//     form then stored, or raises. What it wrote before the refusal was read by the rebuild, or is
//     replaced (its id's earlier rows deleted first) when the batch is written again.
//
// A keystore carries one fence: where another index object sharing the keystores of this one is
// fenced already (a training of the same vorlix::Client), the writer's fence is not registered on
// that keystore and its writes there are not checked.
//
// Thread-safety: built and destroyed by one thread; the fences it registers are checked (and
// renewed) from any thread that writes through the keystores.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "storage/keystore.h"

namespace vorlix_encrypted_index {

class UpsertFence {
 public:
  // Whether the stored state still shows no training begun since the writer read it. Called from
  // any thread that writes (as the renewal of the clock's fence); it reads only stores that do not
  // check the fence themselves, which may be read from several threads at once. Store errors
  // pass (the fence is then not renewed).
  using StillUnfenced = std::function<bool()>;

  // Registers the writer's fences on `stores` for `index`: reads the anchor of each store that
  // checks the fence itself; for the others one fence of the writer's clock, renewed by
  // `still_unfenced`, which is asked once here. Throws FenceLost when it answers false (nothing
  // stays registered); store errors pass on likewise.
  UpsertFence(const std::array<internal::backing_store::Keystore*, 6>& stores, uint64_t index,
              std::chrono::milliseconds lease, StillUnfenced still_unfenced);
  // Takes the fences off the keystores. Never throws.
  ~UpsertFence();
  UpsertFence(const UpsertFence&) = delete;
  UpsertFence& operator=(const UpsertFence&) = delete;

 private:
  void Remove() noexcept;

  using Fence = internal::backing_store::WriteFence;
  // The keystores with the fence registered on them.
  std::vector<std::pair<internal::backing_store::Keystore*, std::shared_ptr<Fence>>> registered_;
};

}  // namespace vorlix_encrypted_index
