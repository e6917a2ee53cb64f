// The guard objects of a rebuild, internal to the index layer.
//
// EncryptedIndex::RebuildOwner: the owner of one rebuild of an index (the trainer that raised the
// fence, or the client that took a lapsed fence over).
// On construction it takes a fresh owner id and a fresh write-fence token, puts the id into
// `record` and registers it as a live training of this process. ClaimFence takes the stores'
// write-fence anchors of the index (storage/write_fence.h) by compare-and-set and registers the
// fence on the client's keystores: from then on every write of the client is refused by the
// store, or by the owner's own clock before its lease can lapse, once another client holds the
// rebuild. Store writes the record ("<name>.vtr") and, the first time, starts the renewal thread,
// which renews the lease every third of it by compare-and-set on the owner: it reads the stored
// record, and rewrites it with one more renewal (a fenced write) only while it names this owner.
// A renewal that finds another owner or no record, or whose write the fence refuses, marks the
// fence lost and stops; another failed renewal is logged at WARNING and tried again at the next.
// Once lost, every write of the client is refused and the owner writes nothing more (Release and
// Remove do nothing); ThrowIfLost raises the error that the training reports.
// The record is written under one mutex by both threads; the engine's config-item write is safe
// beside the other work of the training thread (it touches no other state of the client).
// Destruction stops the thread, unregisters the fence and the owner, and after a lost fence
// drops the counters the client holds (Client::DiscardHeldCounters); it never throws.
// Once other clients can see its fence (CountLeaseFrom, or a successful ClaimFence) and while the
// owner lives, its lease bounds the server waits of the thread that made it and of the renewal
// thread (storage/server_wait.h, ScopedWaitFence): a store call still waiting when the lease has
// ended marks the fence lost and throws FenceLost, so that a training stuck on a silent server
// ends with errors::TrainingLostFence about its lease's end, not at the reply bound's.
// Construct, use and destroy it on one thread (the renewal thread aside).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "index/encrypted_index.h"
#include "index/operation_errors.h"
#include "index/training_phase.h"
#include "index/training_record.h"
#include "storage/server_wait.h"

namespace vorlix {

class EncryptedIndex::RebuildOwner {
 public:
  RebuildOwner(EncryptedIndex& index, TrainingRecord record);
  ~RebuildOwner();
  RebuildOwner(const RebuildOwner&) = delete;
  RebuildOwner& operator=(const RebuildOwner&) = delete;

  const TrainingRecord& record() const { return record_; }
  // Claims the write fence from `expected` (Client::ReadWriteFences, read before this owner took
  // the rebuild) and registers it on the client's keystores. False when another client claimed
  // it first (nothing registered). Store errors pass on.
  bool ClaimFence(const std::vector<std::vector<uint8_t>>& expected);
  // Whether this owner lost its fence (found by a refused write, a renewal or its clock).
  bool lost() const { return fence_->lost(); }
  // Marks the fence lost (another client holds the rebuild).
  void MarkLost() { fence_->MarkLost(); }
  // The lease counts from `t` (when no other client can have seen this owner's fence before
  // `t`), unless it already counts from later.
  void CountLeaseFrom(std::chrono::steady_clock::time_point t) {
    fence_->Confirm(t);
    BoundWaits();
  }
  // When lost: logs and throws std::runtime_error errors::TrainingLostFence.
  void ThrowIfLost() const;
  // After a failure that may come from another client holding the rebuild (a commit refused by
  // the map's number of lists): marks the fence lost when the stored record (written by this
  // owner before) names another owner or none. A failed read changes nothing.
  void FindOutIfLost();
  // Writes the record now (with `stage`, or replaced by `record` but for its owner and lease,
  // when given) and starts renewing it. Store errors pass on.
  void Store();
  void Store(TrainingRecord::Stage stage);
  void Store(TrainingRecord record);
  // Whether the stored record still names this owner. Store errors pass on.
  bool StillOwned();
  // Marks the record released (another client may take the rebuild over at once) and stores it;
  // stops renewing. Nothing once lost. Store errors pass on.
  void Release();
  // Deletes the stored record and rewrite batch, stops renewing and unregisters the fence (the
  // anchors stay). Nothing once lost. Store errors pass on.
  void Remove();
  // Stops renewing (the lease then lapses).
  void StopRenewing();
  // The lease as a duration.
  std::chrono::milliseconds lease() const { return std::chrono::milliseconds(record_.lease_ms); }

 private:
  void StoreLocked();
  void Renew();
  // From now on the lease bounds this thread's server waits (see above).
  void BoundWaits();

  EncryptedIndex& index_;
  const std::string name_;
  TrainingRecord record_;
  const std::shared_ptr<vorlix_encrypted_index::internal::backing_store::WriteFence> fence_;
  // The owner thread's waits end with the lease (see above); reset first on destruction.
  std::optional<vorlix_encrypted_index::internal::backing_store::ScopedWaitFence> waits_;
  bool claimed_ = false;
  std::atomic<bool> stored_{false};  // the record was written once
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread renewal_;
};

// The engine's commit check refuses every commit except into the fenced map of `fence_lists`
// lists (the rebuild's own) while this lives; on destruction the object's own check
// (CheckCommit) is back.
class EncryptedIndex::RebuildCommitCheck {
 public:
  RebuildCommitCheck(EncryptedIndex& index, size_t fence_lists) : index_(index) {
    index_.client_->set_commit_check([fence_lists](size_t stored_lists) {
      if (stored_lists != fence_lists) {
        throw vorlix_encrypted_index::CommitRefused(errors::kIndexBeingRebuilt);
      }
    });
  }
  ~RebuildCommitCheck() {
    EncryptedIndex* index = &index_;
    index_.client_->set_commit_check(
        [index](size_t stored_lists) { index->CheckCommit(stored_lists); });
  }
  RebuildCommitCheck(const RebuildCommitCheck&) = delete;
  RebuildCommitCheck& operator=(const RebuildCommitCheck&) = delete;

 private:
  EncryptedIndex& index_;
};

// While a training phase hook is set, this makes the engine run it with
// training_phase::kReingestRowsWritten after each chunk of rows it writes, until destruction.
class EncryptedIndex::RowsWrittenPhase {
 public:
  explicit RowsWrittenPhase(EncryptedIndex& index) : index_(index) {
    if (!index_.training_phase_hook_) return;
    index_.client_->set_rows_stored_hook_for_testing(
        [&index] { index.EnterTrainingPhase(training_phase::kReingestRowsWritten); });
  }
  ~RowsWrittenPhase() { index_.client_->set_rows_stored_hook_for_testing(nullptr); }
  RowsWrittenPhase(const RowsWrittenPhase&) = delete;
  RowsWrittenPhase& operator=(const RowsWrittenPhase&) = delete;

 private:
  EncryptedIndex& index_;
};

}  // namespace vorlix
