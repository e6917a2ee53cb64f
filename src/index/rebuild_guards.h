// The guard objects of a rebuild, internal to the index layer.
//
// EncryptedIndex::RebuildOwner: the owner of one rebuild of an index (the trainer that raised the
// fence, or the client that took a lapsed fence over).
// On construction it takes a fresh owner id, puts it into `record` and registers it as a live
// training of this process. Store writes the record ("<name>.vtr") and, the first time, starts
// the renewal thread, which rewrites it with one more renewal every third of the lease until the
// owner is destroyed (a failed renewal is logged at WARNING and tried again at the next one).
// The record is written under one mutex by both threads; the engine's config-item write is safe
// beside the other work of the training thread (it touches no other state of the client).
// Destruction stops the thread and unregisters the owner; it never throws.
#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>

#include "index/encrypted_index.h"
#include "index/operation_errors.h"
#include "index/training_phase.h"
#include "index/training_record.h"

namespace vorlix {

class EncryptedIndex::RebuildOwner {
 public:
  RebuildOwner(EncryptedIndex& index, TrainingRecord record);
  ~RebuildOwner();
  RebuildOwner(const RebuildOwner&) = delete;
  RebuildOwner& operator=(const RebuildOwner&) = delete;

  const TrainingRecord& record() const { return record_; }
  // Writes the record now (with `stage`, or replaced by `record` but for its owner and lease,
  // when given) and starts renewing it. Store errors pass on.
  void Store();
  void Store(TrainingRecord::Stage stage);
  void Store(TrainingRecord record);
  // Whether the stored record still names this owner. Store errors pass on.
  bool StillOwned();
  // Marks the record released (another client may take the rebuild over at once) and stores it;
  // stops renewing. Store errors pass on.
  void Release();
  // Deletes the stored record and rewrite batch and stops renewing. Store errors pass on.
  void Remove();
  // Stops renewing (the lease then lapses).
  void StopRenewing();
  // The lease as a duration.
  std::chrono::milliseconds lease() const { return std::chrono::milliseconds(record_.lease_ms); }

 private:
  void StoreLocked();
  void Renew();

  EncryptedIndex& index_;
  const std::string name_;
  TrainingRecord record_;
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
