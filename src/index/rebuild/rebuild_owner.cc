#include <algorithm>
#include <optional>
#include <utility>

#include "engine/client.h"
#include "index/operation_errors.h"
#include "index/rebuild/rebuild_coordinator.h"
#include "index/training_phase.h"

namespace vorlix {

namespace backing_store = vorlix_encrypted_index::internal::backing_store;

namespace {

TrainingRecord WithNewOwner(TrainingRecord record) {
  record.owner = NewTrainingOwner();
  return record;
}

}  // namespace

RebuildOwner::RebuildOwner(const RebuildSite& site, TrainingRecord record)
    : site_(site),
      name_(TrainingRecordName(site.index_name)),
      record_(WithNewOwner(std::move(record))),
      // The owner's id is its token in the stores' anchors too, so that the anchors tell whether
      // a record's owner still holds the fence.
      // In a store this process alone holds, no other client takes the rebuild from a live
      // owner (AwaitOrTakeOverRebuild): its fence does not run out by its clock, however slow
      // the training.
      fence_(std::make_shared<backing_store::WriteFence>(
          OwnerFenceToken(record_.owner, TrainingLease()), TrainingLease(),
          backing_store::WriteFence::Holder::kOwner, backing_store::WriteFence::Renewal(),
          !site.client->OneProcessAtATime())) {
  record_.renewals = 0;
  record_.released = false;
  record_.lease_ms = static_cast<uint32_t>(fence_->lease().count());
  AddLiveTraining(record_.owner);
}

void RebuildOwner::BoundWaits() {
  if (!waits_) waits_.emplace(fence_);
}

RebuildOwner::~RebuildOwner() {
  waits_.reset();
  StopRenewing();
  // An owner that lost its fence writes nothing more, later included: the counters its engine
  // client holds (read at a commit the fence refused, padded to its lists) would otherwise be
  // stored unfenced when the client ends, over the map of the client that took the rebuild.
  if (lost()) site_.client->DiscardHeldCounters();
  if (claimed_) site_.client->DropWriteFence();
  RemoveLiveTraining(record_.owner);
}

void RebuildOwner::EditFencedMap(
    size_t fence_lists, const std::function<void(std::vector<uint32_t>&)>& edit) {
  site_.client->CommitCounters([&](std::vector<uint32_t>& counters, size_t stored_lists) {
    if (stored_lists != fence_lists) {
      fence_->MarkLost();
      throw backing_store::FenceLost(backing_store::kFenceLost);
    }
    edit(counters);
  });
}

bool RebuildOwner::ClaimFence(const std::vector<std::vector<uint8_t>>& expected) {
  claimed_ = site_.client->ClaimWriteFence(expected, fence_);
  if (claimed_) BoundWaits();
  if (claimed_) site_.EnterPhase(training_phase::kFenceClaimed);
  // The lease still counts from this owner's start (before it raised or met the fence), not from
  // the claim's reply: a client that saw the fence raised waits one lease from then, and an owner
  // held up between the claim and here must not count a fresh lease after the pause.
  return claimed_;
}

void RebuildOwner::ThrowIfLost() const {
  if (!lost()) return;
  const std::string message = errors::TrainingLostFence(fence_->SecondsOutOfTouch());
  site_.log->error(message);
  throw std::runtime_error(message);
}

void RebuildOwner::FindOutIfLost() {
  if (!claimed_ || lost()) return;
  try {
    if (stored_ && site_.client->KeepsConfigItems() && !StillOwned()) fence_->MarkLost();
  } catch (const std::exception&) {
    // Not known: the failure stands as it is.
  }
}

void RebuildOwner::StoreLocked() {
  const auto sent = backing_store::WriteFence::Clock::now();
  site_.client->StoreConfig(name_, SerializeTrainingRecord(record_));
  fence_->Confirm(sent);
  stored_ = true;
}

void RebuildOwner::Store() {
  std::lock_guard<std::mutex> lock(mutex_);
  StoreLocked();
  if (!renewal_.joinable() && !stop_) renewal_ = std::thread([this] { Renew(); });
}

void RebuildOwner::Store(TrainingRecord::Stage stage) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    record_.stage = stage;
  }
  Store();
}

void RebuildOwner::Store(TrainingRecord record) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    record.owner = record_.owner;
    record.lease_ms = record_.lease_ms;
    record.renewals = record_.renewals;
    record.released = false;
    record_ = std::move(record);
  }
  Store();
}

void RebuildOwner::Renew() {
  const backing_store::ScopedWaitFence waits(fence_);
  const auto interval = std::max(lease() / 3, std::chrono::milliseconds(1));
  std::unique_lock<std::mutex> lock(mutex_);
  while (!wake_.wait_for(lock, interval, [this] { return stop_; })) {
    const auto sent = backing_store::WriteFence::Clock::now();
    try {
      // Compare-and-set on the owner: renewed only while the stored record names this owner,
      // and written behind the fence, which the store refuses once another client claimed it.
      if (site_.client->KeepsConfigItems()) {
        const std::optional<TrainingRecord> stored =
            ParseTrainingRecord(site_.client->LoadConfigIfPresent(name_));
        if (!stored || stored->owner != record_.owner) fence_->MarkLost();
      }
      if (lost()) throw backing_store::FenceLost(backing_store::kFenceLost);
      ++record_.renewals;
      StoreLocked();
      fence_->Confirm(sent);
    } catch (const backing_store::FenceLost&) {
      site_.log->error("The lease of the training could not be renewed: another client holds "
                         "the rebuild");
      return;
    } catch (const std::exception& e) {
      site_.log->warning(std::string("Could not renew the lease of the training: ") + e.what());
    }
  }
}

void RebuildOwner::StopRenewing() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  if (renewal_.joinable()) renewal_.join();
}

bool RebuildOwner::StillOwned() {
  if (lost()) return false;
  const std::optional<TrainingRecord> stored =
      ParseTrainingRecord(site_.client->LoadConfigIfPresent(name_));
  return stored && stored->owner == record_.owner;
}

void RebuildOwner::Release() {
  StopRenewing();
  if (lost()) return;
  std::lock_guard<std::mutex> lock(mutex_);
  record_.released = true;
  StoreLocked();
}

void RebuildOwner::Remove() {
  StopRenewing();
  if (lost()) return;
  site_.client->DeleteConfig(name_);
  // A batch left behind is of an older configuration than any later rebuild's: ignored.
  site_.client->DeleteConfig(RewriteBatchName(site_.index_name));
  // The anchors stay as they are (naming an owner that writes no more): an anchor that went back
  // to an earlier value would let an owner held up since then claim it again.
  if (claimed_) {
    site_.client->DropWriteFence();
    claimed_ = false;
  }
}

RebuildCommitCheck::RebuildCommitCheck(vorlix_encrypted_index::Client& client, size_t fence_lists,
                                       std::function<void(size_t)> restore)
    : client_(client), restore_(std::move(restore)) {
  client_.set_commit_check([fence_lists](size_t stored_lists) {
    if (stored_lists != fence_lists) {
      throw vorlix_encrypted_index::CommitRefused(errors::kIndexBeingRebuilt);
    }
  });
}

RebuildCommitCheck::~RebuildCommitCheck() { client_.set_commit_check(restore_); }

}  // namespace vorlix
