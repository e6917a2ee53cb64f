#include "engine/upsert_fence.h"

#include <utility>

namespace vorlix_encrypted_index {

namespace backing_store = internal::backing_store;

UpsertFence::UpsertFence(const std::array<backing_store::Keystore*, 6>& stores, uint64_t index,
                         std::chrono::milliseconds lease, StillUnfenced still_unfenced) {
  try {
    // The clock's lease counts from before the first read of `still_unfenced`.
    std::shared_ptr<Fence> clock;
    for (backing_store::Keystore* store : stores) {
      std::shared_ptr<Fence> fence;
      if (store->ChecksWriteFence()) {
        fence = std::make_shared<Fence>(store->ReadWriteFence(index), lease,
                                        Fence::Holder::kWriter);
      } else {
        if (!clock) {
          clock = std::make_shared<Fence>(std::vector<uint8_t>(), lease, Fence::Holder::kWriter,
                                          still_unfenced);
        }
        fence = clock;
      }
      if (store->AddWriteFenceIfNone(index, fence)) registered_.emplace_back(store, fence);
    }
    if (clock && !still_unfenced()) throw backing_store::FenceLost(backing_store::kFenceLost);
  } catch (...) {
    Remove();
    throw;
  }
}

UpsertFence::~UpsertFence() { Remove(); }

void UpsertFence::Remove() noexcept {
  for (auto& [store, fence] : registered_) {
    try {
      store->RemoveWriteFence(fence.get());
    } catch (...) {
      // A store session that could not be reset keeps its time-outs; the fence is off.
    }
  }
  registered_.clear();
}

}  // namespace vorlix_encrypted_index
