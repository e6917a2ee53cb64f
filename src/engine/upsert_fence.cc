#include "engine/upsert_fence.h"

#include <algorithm>
#include <utility>

namespace vorlix_encrypted_index {

namespace backing_store = internal::backing_store;

UpsertFence::UpsertFence(const std::array<backing_store::Keystore*, 6>& stores, uint64_t index,
                         std::chrono::milliseconds lease, StillUnfenced still_unfenced)
    : lease_(lease), still_unfenced_(std::move(still_unfenced)) {
  try {
    for (backing_store::Keystore* store : stores) {
      std::shared_ptr<Fence> fence;
      if (store->ChecksWriteFence()) {
        fence = std::make_shared<Fence>(store->ReadWriteFence(index), lease_,
                                        Fence::Holder::kWriter);
      } else {
        // The lease counts from before the read below that shows no training.
        if (!clock_fence_) {
          clock_fence_ =
              std::make_shared<Fence>(std::vector<uint8_t>(), lease_, Fence::Holder::kWriter);
        }
        fence = clock_fence_;
      }
      if (store->AddWriteFenceIfNone(index, fence)) registered_.emplace_back(store, fence);
    }
    if (clock_fence_) {
      if (!still_unfenced_()) throw backing_store::FenceLost(backing_store::kFenceLost);
      renewal_ = std::thread([this] { Renew(); });
    }
  } catch (...) {
    Remove();
    throw;
  }
}

UpsertFence::~UpsertFence() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  if (renewal_.joinable()) renewal_.join();
  Remove();
}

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

void UpsertFence::Renew() {
  const auto interval = std::max(lease_ / 3, std::chrono::milliseconds(1));
  std::unique_lock<std::mutex> lock(mutex_);
  while (!wake_.wait_for(lock, interval, [this] { return stop_; })) {
    const auto sent = Fence::Clock::now();
    try {
      if (!still_unfenced_()) {
        clock_fence_->MarkLost();
        return;
      }
      clock_fence_->Confirm(sent);
    } catch (const std::exception&) {
      // Not confirmed: the writer's clock stops it once the lease runs out.
    }
  }
}

}  // namespace vorlix_encrypted_index
