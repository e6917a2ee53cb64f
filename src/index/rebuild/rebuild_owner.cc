#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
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

// What a renewal's own read of the stored record found, when it did not name this owner.
enum class RecordSeen { kOwn, kGone, kOtherOwner };

std::string Seconds(double seconds) {
  char shown[32];
  std::snprintf(shown, sizeof(shown), "%.1f", seconds < 0 ? 0.0 : seconds);
  return shown;
}

// The log text of a renewal that found the fence lost, saying why as far as this process can
// tell: the stored record (read by the renewal) names another owner or none; a wait on the server
// outlasted the lease (`refusal` is the text of such a FenceLost); the lease ran out by this
// process's clock, the pause measured from the store's last confirmation; else the store refused
// the write because its fence names another owner.
std::string LostRenewalText(RecordSeen seen, const std::string& refusal,
                            const backing_store::WriteFence& fence) {
  std::string why;
  const double out_of_touch = fence.SecondsOutOfTouch();
  const auto usable = fence.lease() - fence.lease() / backing_store::WriteFence::kLeaseMarginDivisor;
  const std::string lease = Seconds(std::chrono::duration<double>(fence.lease()).count());
  if (seen == RecordSeen::kOtherOwner) {
    why = "another client holds the rebuild (the stored training record names another owner)";
  } else if (seen == RecordSeen::kGone) {
    why = "the training record is gone from the store (another client finished or rolled back "
          "the rebuild, or the index was deleted)";
  } else if (refusal == backing_store::kWaitOutlastedLease) {
    why = "the lease (" + lease + " s) ran out while waiting on the server: no answer for " +
          Seconds(out_of_touch) + " s since the store last confirmed it";
  } else if (out_of_touch >= std::chrono::duration<double>(usable).count()) {
    why = "the lease (" + lease + " s) ran out by this process's clock: " + Seconds(out_of_touch) +
          " s passed since the store last confirmed it (the process was paused or starved)";
  } else {
    why = "another client holds the rebuild (the store's fence names another owner)";
  }
  return "The lease of the training could not be renewed: " + why;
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
    RecordSeen seen = RecordSeen::kOwn;
    try {
      // Compare-and-set on the owner: renewed only while the stored record names this owner,
      // and written behind the fence, which the store refuses once another client claimed it.
      if (site_.client->KeepsConfigItems()) {
        const std::vector<uint8_t> bytes = site_.client->LoadConfigIfPresent(name_);
        const std::optional<TrainingRecord> stored = ParseTrainingRecord(bytes);
        if (bytes.empty()) {
          seen = RecordSeen::kGone;
        } else if (!stored || stored->owner != record_.owner) {
          seen = RecordSeen::kOtherOwner;
        }
        if (seen != RecordSeen::kOwn) fence_->MarkLost();
      }
      if (lost()) throw backing_store::FenceLost(backing_store::kFenceLost);
      ++record_.renewals;
      StoreLocked();
      fence_->Confirm(sent);
    } catch (const backing_store::FenceLost& e) {
      site_.log->error(LostRenewalText(seen, e.what(), *fence_));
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
