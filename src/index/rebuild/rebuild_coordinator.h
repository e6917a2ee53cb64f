// The rebuild of an index, coordinated across every process that uses it.
//
// STATES of one rebuild, as the stores show them (L = lists in use, n = lists of the training):
//   none         map has L lists; no training record "<name>.vtr" of this fence.
//   fenced       a trainer raised the map to F = max(L, n) + 1 lists by compare-and-set, claimed
//                every store's anchor with its token (owner id + lease), then stored its record
//                (stage kFenced). No writer commits (each writer's commit check wants L lists).
//   settled      writers that committed before the fence have landed or are refused
//                (SettleEarlierWriters); the trainer read the stored items (again if needed).
//   configured   the new "<name>.vvs" is stored (quantizer version + 1).
//   re-ingesting old postings deleted, fenced counters zeroed (record stage kOldPostingsDeleted),
//                parameter item stored; items written again under the new lists.
//   lifted       map cut to n lists, record and rewrite batch deleted; anchors stay (never reused).
//   lapsed       the record (or, before it, the anchor) shows no change for one owner's lease, or
//                the record is released: any client takes the rebuild over (TakeOverRebuild): it
//                claims the anchors it watched, then rolls back (configuration not stored) or
//                forward. In a store one process holds: at once when no training of it runs.
//
// INVARIANTS (for every process, in every state):
//   1. At most one owner holds a fence: the anchors' compare-and-set from the value read before
//      the claim decides; an owner whose claim failed, or whose anchor names another token, has
//      lost and writes nothing more (its clock, its store or the map refuses it, see below).
//   2. Every owner's map edit (trainer or taker) is a compare-and-set that requires the map to be
//      fenced with this rebuild's F lists (RebuildOwner::EditFencedMap); a map with other lists
//      marks the owner lost.
//   3. No write of a writer that committed before the claim lands after the rebuild read the
//      items: stores that check anchors refuse it in the write's own transaction or script;
//      elsewhere the writer's clock stops it within its lease, and a write whose reply came later
//      counts as refused (engine/upsert_fence.h), and the trainer waits up to one lease for
//      missing postings. A refused writer writes its whole batch again after the rebuild, in the
//      stored form.
//   4. Before the configuration is stored a failed rebuild is undone (map back to L); after it,
//      the rebuild is only ever finished (by the trainer or a taker), never undone.
//   5. A lapse is measured with the owner's lease (record, else anchor token), two reads of the
//      same sight a lease apart on the watcher's own clock; no clock is compared across processes.
//      A live training of this process is never taken over by this process.
//   6. A taker reads the items it re-ingests (ids, rows, metadata) from the back-ends, never
//      through its process's RAM caches, and reloads those caches whole once it finished: with
//      the old postings deleted, no freshness check can find the items that another process wrote
//      again before the fence, and the caches may still hold their earlier rows.
//
// WHO CHECKS WHAT:
//   owner's writes (record, configuration, postings, rows) - the keystore's fence gate, one place
//     that every store write passes (storage/keystore.h, "Write fence of a rebuild"): it checks
//     the fence once per write call and hands the back-end a FencePass (storage/fence_pass.h)
//     that only the gate makes. PostgreSQL and Redis check the anchor from the pass in the same
//     transaction/script; S3 by the owner's monotonic clock, the gate's check before the write
//     and the pass's Check() before each further request (lease less a sixth, counted from its
//     last acknowledged renewal); RocksDB and in-process stores never expire (one process) but
//     stay lost once marked. Index deletion, row widths and row layout are not fenced (the list
//     and the reasons are in keystore.h).
//   owner's map edits - EditFencedMap against the stored map's lists and version (every store).
//   writers' writes - the same gate with the writer's token (the anchor it read) or its clock,
//     renewed by a read that shows no training (engine/upsert_fence.h).
//   writers' commits - the index's commit check (lists = L) and, during a re-ingest, the
//     rebuild's (RebuildCommitCheck: lists = F).
//   lapses - LapseWatch, on the watcher's steady clock, with the owner's lease.
//   trainings of one process against its own writers - WriterTurns (rebuild/writer_turns.h).
//
// Thread-safety: one rebuild is driven by one thread; RebuildOwner's renewal runs on a thread of
// its own (see there); LapseWatch is process-wide and thread-safe.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/logger.h"
#include "index/quantizer_cache.h"
#include "index/rebuild/training_record.h"
#include "storage/server_wait.h"
#include "storage/write_fence.h"

namespace vorlix_encrypted_index {
class Client;
}

namespace vorlix {

// What the coordination needs of an index: its engine client, its name, its log and the test seam
// of the training phases (training_phase.h; may be empty). The referents outlive every object
// built from it.
struct RebuildSite {
  vorlix_encrypted_index::Client* client = nullptr;
  std::string index_name;
  Logger* log = nullptr;
  std::function<void(std::string_view phase)> enter_phase;

  void EnterPhase(std::string_view phase) const {
    if (enter_phase) enter_phase(phase);
  }
};

// The owner of one rebuild of an index (the trainer that raised the fence, or the client that
// took a lapsed fence over).
// On construction it takes a fresh owner id and a fresh write-fence token (OwnerFenceToken: the
// id and this process's lease), puts the id into `record` and registers it as a live training of
// this process. ClaimFence takes the stores' write-fence anchors of the index by compare-and-set
// and registers the fence on the client's keystores: from then on every write of the client is
// refused by the store, or by the owner's own clock before its lease can lapse, once another
// client holds the rebuild. Store writes the record ("<name>.vtr") and, the first time, starts the
// renewal thread, which renews the lease every third of it by compare-and-set on the owner: it
// reads the stored record, and rewrites it with one more renewal (a fenced write) only while it
// names this owner. A renewal that finds another owner or no record, or whose write the fence
// refuses, marks the fence lost and stops, logging at ERROR the cause as far as it can tell: the
// record names another owner or is gone, the store's fence names another owner, a wait on the
// server outlasted the lease, or the lease ran out by this process's clock (with the time since
// the store last confirmed it); another failed renewal is logged at WARNING and tried again at
// the next. Once lost, every write of the client is refused and the owner writes nothing
// more (Release and Remove do nothing); ThrowIfLost raises the error that the training reports.
// The record is written under one mutex by both threads; the engine's config-item write is safe
// beside the other work of the driving thread (it touches no other state of the client).
// Destruction stops the thread, unregisters the fence and the owner, and after a lost fence
// drops the counters the client holds (Client::DiscardHeldCounters); it never throws.
// Once other clients can see its fence (CountLeaseFrom, or a successful ClaimFence) and while the
// owner lives, its lease bounds the server waits of the thread that made it and of the renewal
// thread (storage/server_wait.h, ScopedWaitFence): a store call still waiting when the lease has
// ended marks the fence lost and throws FenceLost, so that a training stuck on a silent server
// ends with errors::TrainingLostFence about its lease's end, not at the reply bound's.
// Construct, use and destroy it on one thread (the renewal thread aside).
class RebuildOwner {
 public:
  RebuildOwner(const RebuildSite& site, TrainingRecord record);
  ~RebuildOwner();
  RebuildOwner(const RebuildOwner&) = delete;
  RebuildOwner& operator=(const RebuildOwner&) = delete;

  const TrainingRecord& record() const { return record_; }
  // Claims the write fence from `expected` (Client::ReadWriteFences, read before this owner took
  // the rebuild) and registers it on the client's keystores. False when another client claimed
  // it first (nothing registered). Store errors pass on.
  bool ClaimFence(const std::vector<std::vector<uint8_t>>& expected);
  // The one rule of every map edit of an owner, trainer or taker: a compare-and-set of the
  // counter map (Client::CommitCounters) that applies `edit` only while the stored map is still
  // fenced with `fence_lists` lists. A map with another number of lists was lifted (or fenced
  // anew) by another client that took the rebuild over: the fence is marked lost and FenceLost
  // thrown, nothing written. Store errors and the edit's own exceptions pass on.
  void EditFencedMap(size_t fence_lists,
                     const std::function<void(std::vector<uint32_t>&)>& edit);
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
  const RebuildSite& site() const { return site_; }

 private:
  void StoreLocked();
  void Renew();
  // From now on the lease bounds this thread's server waits (see above).
  void BoundWaits();

  const RebuildSite site_;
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

// A trainer's fence. Raised on construction by a compare-and-set of the counter map: the map gets
// a number of lists no writer holds (more than the old and the new), so that every writer's commit
// check refuses until the rebuild is done. Throws vorlix_encrypted_index::CommitRefused
// (kStoredConfigChanged), raising nothing, when the stored map has another number of lists than
// the client holds or the stored configuration changed (another client trained or is training).
// Right after the fence its owner claims the anchors and writes the training record (`old_state`:
// old_version, old_trained and old_sq as the index holds them) and renews its lease until the fence
// is lifted; a record that cannot be written lifts the fence again and passes the error on.
// Lifted by Lift, which also deletes the record. Otherwise, on destruction: before the new
// configuration is stored (LiftOnFailureTo not called) the map is cut back to the old number of
// lists, tried again until the store takes it for up to one lease while the record still names
// this owner; after it, the rebuild is left to the next client, which finishes it: the record is
// marked released. What cannot be written is logged at ERROR and left to lapse with the lease.
class TrainingFence {
 public:
  TrainingFence(const RebuildSite& site, uint64_t n_lists, TrainingRecord old_state);
  ~TrainingFence();
  TrainingFence(const TrainingFence&) = delete;
  TrainingFence& operator=(const TrainingFence&) = delete;

  // The counters of the old lists when the fence went up, and the version of the map it replaced.
  const std::vector<uint32_t>& fenced() const { return fenced_; }
  uint64_t replaced_version() const { return replaced_version_; }
  // The number of lists of the fenced map.
  size_t lists() const { return lists_; }
  // The training record of the rebuild (its owner and lease aside, as stored).
  const TrainingRecord& record() const { return owner_.record(); }
  // The settle of earlier writers' rule: the old postings (the labels of the fenced counters),
  // and those of them still missing once no write of a writer that committed before the fence can
  // land any more: at once where every store checks the fence itself, else after waiting up to one
  // lease for them to appear (shorter once all are stored). Store errors pass on.
  struct Settled {
    std::vector<uint64_t> old_postings;
    std::vector<uint64_t> missing;
  };
  Settled SettleEarlierWriters();
  // When the fence was lost to another client: logs and throws std::runtime_error
  // errors::TrainingLostFence (the training ends without writing anything more).
  void ThrowIfLost();
  // From now on the fence is lifted to `lists` lists (the new configuration is stored).
  void LiftOnFailureTo(size_t lists) { lift_to_ = lists; }
  // Zeroes every counter of the fenced map, then records that the old postings are gone.
  void ClearCounters();
  // Lifts the fence now and deletes the record. A failure passes on and leaves the fence up (the
  // destructor acts as on any failure).
  void Lift();

 private:
  void LiftBack();
  bool RetryForOneLease(const std::function<void()>& attempt, std::string& failure);
  void Resize(size_t lists);

  const RebuildSite site_;
  const size_t old_lists_;
  const size_t lists_;
  size_t lift_to_;
  RebuildOwner owner_;
  std::vector<uint32_t> fenced_;
  uint64_t replaced_version_ = 0;
  bool raised_ = false;
};

// The engine's commit check refuses every commit except into the fenced map of `fence_lists`
// lists (the rebuild's own) while this lives; on destruction `restore` puts the index's own
// check back.
class RebuildCommitCheck {
 public:
  RebuildCommitCheck(vorlix_encrypted_index::Client& client, size_t fence_lists,
                     std::function<void(size_t stored_lists)> restore);
  ~RebuildCommitCheck();
  RebuildCommitCheck(const RebuildCommitCheck&) = delete;
  RebuildCommitCheck& operator=(const RebuildCommitCheck&) = delete;

 private:
  vorlix_encrypted_index::Client& client_;
  std::function<void(size_t)> restore_;
};

// The postings of `labels` still missing at `deadline`, read again every 20 ms until then (at
// once when none is missing): committed postings whose writers are still writing. Store errors
// pass on.
std::vector<uint64_t> WaitForPostings(vorlix_encrypted_index::Client& client,
                                      const std::vector<uint64_t>& labels,
                                      std::chrono::steady_clock::time_point deadline);

// How a client that meets a fence decides whether it lapsed (invariant 5). Process-wide: one
// sighting per index (by QuantizerCacheKey), so that a lapse already measured by one call is not
// waited for again by the next.
class LapseWatch {
 public:
  enum class Verdict {
    kNoFence,   // the map is not fenced (any sighting is forgotten)
    kWait,      // fenced, not lapsed yet (or a live training of this process owns it)
    kTakeOver,  // lapsed or released: take the rebuild over from `record`, `version`, `anchors`
  };
  struct Look {
    Verdict verdict = Verdict::kNoFence;
    bool released = false;
    std::optional<TrainingRecord> record;  // the record of this fence, when one is stored
    uint64_t map_version = 0;
    std::vector<std::vector<uint8_t>> anchors;
  };
  // Reads the anchors, the record and the map (in that order: a taker claims the anchors before
  // it writes its record) and decides. `fenced` tells, after the map was loaded into the client,
  // whether it carries a fence. Store errors pass on.
  static Look LookAt(const RebuildSite& site, const QuantizerCacheKey& key,
                     const std::function<bool()>& fenced);
  // Forgets the sighting of `key` (the fence is being taken over).
  static void Forget(const QuantizerCacheKey& key);
};

// What a takeover needs of the index it rebuilds:
//   adopt_stored(record): syncs the index with the stored state and adopts the stored
//     configuration, read whatever the parameter item says (a trainer that stopped between the
//     two left that signal unchanged); returns whether it is the rebuild's new one (it differs
//     from the record's old version or trained flag; false without a record);
//   finish(owner): rolls the rebuild forward from the record's stage under `owner` and lifts the
//     fence to the new lists (every map edit through owner.EditFencedMap);
//   finished (may be empty): runs after a rebuild finished and its record was deleted.
struct TakeoverSteps {
  std::function<bool(const TrainingRecord* record)> adopt_stored;
  std::function<void(RebuildOwner& owner)> finish;
  std::function<void()> finished;
};

// Takes over the rebuild of a fence that `look` found lapsed: claims the anchors it watched
// (CommitRefused kStoredConfigChanged when another client claimed them first), stores its own
// record, then rolls back (the stored configuration is the old one: the map is cut to the old
// lists) or forward (steps.finish). Every map edit is a compare-and-set at the version seen that
// requires the map still fenced (invariant 2). A failure after the roll-forward began releases
// the record (the next client goes on) and passes on; a lost fence throws
// errors::TrainingLostFence. Store errors pass on.
void TakeOverRebuild(const RebuildSite& site, const LapseWatch::Look& look,
                     const TakeoverSteps& steps);

}  // namespace vorlix
