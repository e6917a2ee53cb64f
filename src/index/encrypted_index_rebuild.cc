// Rebuilds of other clients: how a call that meets a training's fence waits for it, and how a
// fence whose trainer stopped (died, or lost its store) is taken over: rolled back while the old
// configuration is still the stored one, rolled forward from the stored item rows after it.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <numeric>
#include <stdexcept>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>

#include "common/memory_release.h"
#include "crypto/secret_key.h"
#include "index/encrypted_index.h"
#include "index/operation_errors.h"
#include "index/rebuild_guards.h"
#include "index/training_phase.h"
#include "index/typed_failure.h"
#include "search/scalar_quantizer.h"

namespace vorlix {

namespace crypto = vorlix_encrypted_index::internal::cryptography;
namespace backing_store = vorlix_encrypted_index::internal::backing_store;
using Stage = TrainingRecord::Stage;

namespace {

// The most bytes of vectors one rewrite batch holds; it bounds the rows of a batch.
constexpr size_t kRewriteBatchBytes = size_t{8} << 20;

// Items gathered one by one for a re-ingest, at most `capacity` of them: their vectors (d floats
// each, in one block sized once), ids, metadata and item keys. The vectors are wiped on
// destruction.
class PendingItems {
 public:
  PendingItems(size_t d, size_t capacity)
      : block_(Array2D<float>::Uninitialized(std::max<size_t>(1, capacity), d)) {}
  ~PendingItems() { crypto::WipeBytes(block_.data(), ids.size() * block_.cols() * sizeof(float)); }
  PendingItems(const PendingItems&) = delete;
  PendingItems& operator=(const PendingItems&) = delete;

  // Adds an item (below the capacity); returns where its d floats go.
  float* Add(const std::string& id, const std::string& item_metadata, uint64_t key) {
    ids.push_back(id);
    metadata.push_back(item_metadata);
    keys.push_back(key);
    return block_.row(ids.size() - 1);
  }
  // The vectors added, borrowed from the block.
  Array2D<float> Vectors() { return Array2D<float>::Borrow(block_.data(), ids.size(), block_.cols()); }

  std::vector<std::string> ids, metadata;
  std::vector<uint64_t> keys;

 private:
  Array2D<float> block_;
};

}  // namespace

// ---- The owner of a rebuild ------------------------------------------------------------------

namespace {

TrainingRecord WithNewOwner(TrainingRecord record) {
  record.owner = NewTrainingOwner();
  return record;
}

// The stores' anchors name `owner`: each holds its id, or the store keeps no anchors (empty).
bool AnchorsName(const std::vector<std::vector<uint8_t>>& anchors,
                 const std::array<uint8_t, 16>& owner) {
  return std::all_of(anchors.begin(), anchors.end(), [&](const std::vector<uint8_t>& anchor) {
    return anchor.empty() || std::equal(anchor.begin(), anchor.end(), owner.begin(), owner.end());
  });
}

}  // namespace

EncryptedIndex::RebuildOwner::RebuildOwner(EncryptedIndex& index, TrainingRecord record)
    : index_(index),
      name_(TrainingRecordName(index.index_name_)),
      record_(WithNewOwner(std::move(record))),
      // The owner's id is its token in the stores' anchors too, so that the anchors tell whether
      // a record's owner still holds the fence.
      // In a store this process alone holds, no other client takes the rebuild from a live
      // owner (AwaitOrTakeOverRebuild): its fence does not run out by its clock, however slow
      // the training.
      fence_(std::make_shared<backing_store::WriteFence>(
          std::vector<uint8_t>(record_.owner.begin(), record_.owner.end()), TrainingLease(),
          backing_store::WriteFence::Holder::kOwner, backing_store::WriteFence::Renewal(),
          !index.client_->OneProcessAtATime())) {
  record_.renewals = 0;
  record_.released = false;
  record_.lease_ms = static_cast<uint32_t>(fence_->lease().count());
  AddLiveTraining(record_.owner);
}

void EncryptedIndex::RebuildOwner::BoundWaits() {
  if (!waits_) waits_.emplace(fence_);
}

EncryptedIndex::RebuildOwner::~RebuildOwner() {
  waits_.reset();
  StopRenewing();
  // An owner that lost its fence writes nothing more, later included: the counters its engine
  // client holds (read at a commit the fence refused, padded to its lists) would otherwise be
  // stored unfenced when the client ends, over the map of the client that took the rebuild.
  if (lost()) index_.client_->DiscardHeldCounters();
  if (claimed_) index_.client_->DropWriteFence();
  RemoveLiveTraining(record_.owner);
}

bool EncryptedIndex::RebuildOwner::ClaimFence(const std::vector<std::vector<uint8_t>>& expected) {
  claimed_ = index_.client_->ClaimWriteFence(expected, fence_);
  if (claimed_) BoundWaits();
  if (claimed_) index_.EnterTrainingPhase(training_phase::kFenceClaimed);
  // The lease still counts from this owner's start (before it raised or met the fence), not from
  // the claim's reply: a client that saw the fence raised waits one lease from then, and an owner
  // held up between the claim and here must not count a fresh lease after the pause.
  return claimed_;
}

void EncryptedIndex::RebuildOwner::ThrowIfLost() const {
  if (!lost()) return;
  const std::string message = errors::TrainingLostFence(fence_->SecondsOutOfTouch());
  index_.log().error(message);
  throw std::runtime_error(message);
}

void EncryptedIndex::RebuildOwner::FindOutIfLost() {
  if (!claimed_ || lost()) return;
  try {
    if (stored_ && index_.client_->KeepsConfigItems() && !StillOwned()) fence_->MarkLost();
  } catch (const std::exception&) {
    // Not known: the failure stands as it is.
  }
}

void EncryptedIndex::RebuildOwner::StoreLocked() {
  const auto sent = backing_store::WriteFence::Clock::now();
  index_.client_->StoreConfig(name_, SerializeTrainingRecord(record_));
  fence_->Confirm(sent);
  stored_ = true;
}

void EncryptedIndex::RebuildOwner::Store() {
  std::lock_guard<std::mutex> lock(mutex_);
  StoreLocked();
  if (!renewal_.joinable() && !stop_) renewal_ = std::thread([this] { Renew(); });
}

void EncryptedIndex::RebuildOwner::Store(TrainingRecord::Stage stage) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    record_.stage = stage;
  }
  Store();
}

void EncryptedIndex::RebuildOwner::Store(TrainingRecord record) {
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

void EncryptedIndex::RebuildOwner::Renew() {
  const backing_store::ScopedWaitFence waits(fence_);
  const auto interval = std::max(lease() / 3, std::chrono::milliseconds(1));
  std::unique_lock<std::mutex> lock(mutex_);
  while (!wake_.wait_for(lock, interval, [this] { return stop_; })) {
    const auto sent = backing_store::WriteFence::Clock::now();
    try {
      // Compare-and-set on the owner: renewed only while the stored record names this owner,
      // and written behind the fence, which the store refuses once another client claimed it.
      if (index_.client_->KeepsConfigItems()) {
        const std::optional<TrainingRecord> stored =
            ParseTrainingRecord(index_.client_->LoadConfigIfPresent(name_));
        if (!stored || stored->owner != record_.owner) fence_->MarkLost();
      }
      if (lost()) throw backing_store::FenceLost(backing_store::kFenceLost);
      ++record_.renewals;
      StoreLocked();
      fence_->Confirm(sent);
    } catch (const backing_store::FenceLost&) {
      index_.log().error("The lease of the training could not be renewed: another client holds "
                         "the rebuild");
      return;
    } catch (const std::exception& e) {
      index_.log().warning(std::string("Could not renew the lease of the training: ") + e.what());
    }
  }
}

void EncryptedIndex::RebuildOwner::StopRenewing() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  if (renewal_.joinable()) renewal_.join();
}

bool EncryptedIndex::RebuildOwner::StillOwned() {
  if (lost()) return false;
  const std::optional<TrainingRecord> stored =
      ParseTrainingRecord(index_.client_->LoadConfigIfPresent(name_));
  return stored && stored->owner == record_.owner;
}

void EncryptedIndex::RebuildOwner::Release() {
  StopRenewing();
  if (lost()) return;
  std::lock_guard<std::mutex> lock(mutex_);
  record_.released = true;
  StoreLocked();
}

void EncryptedIndex::RebuildOwner::Remove() {
  StopRenewing();
  if (lost()) return;
  index_.client_->DeleteConfig(name_);
  // A batch left behind is of an older configuration than any later rebuild's: ignored.
  index_.client_->DeleteConfig(RewriteBatchName(index_.index_name_));
  // The anchors stay as they are (naming an owner that writes no more): an anchor that went back
  // to an earlier value would let an owner held up since then claim it again.
  if (claimed_) {
    index_.client_->DropWriteFence();
    claimed_ = false;
  }
}

// ---- Meeting a fence ---------------------------------------------------------------------------

bool EncryptedIndex::RebuildUnderway() const {
  return client_->get_counter_map().size() > client_->vocab_size();
}

void EncryptedIndex::RefuseWhileRebuilding() const {
  if (RebuildUnderway()) {
    throw vorlix_encrypted_index::CommitRefused(errors::kIndexBeingRebuilt);
  }
}

void EncryptedIndex::RequireNoRebuild(bool quantizers) {
  if (!RebuildUnderway()) return;
  AwaitOrTakeOverRebuild();
  SyncWithStoredState(quantizers);
  if (!RebuildUnderway()) return;
  log().error(errors::kIndexRebuilding);
  throw std::runtime_error(errors::kIndexRebuilding);
}

namespace {

// What a call saw of a fence, enough to tell whether anything changed since: the record's
// owner, stage and renewal count (never its plaintext quantizer), the map's version and the
// stores' anchors.
struct FenceSight {
  bool record_stored = false;
  bool record_parsed = false;
  std::array<uint8_t, 16> owner{};
  uint64_t renewals = 0;
  TrainingRecord::Stage stage = TrainingRecord::Stage::kFenced;
  bool released = false;
  uint64_t fence_lists = 0;
  size_t record_size = 0;
  uint64_t map_version = 0;
  std::vector<std::vector<uint8_t>> anchors;

  bool operator==(const FenceSight&) const = default;
};

// The sighting of a fence of one index in this process: what was seen, and the earliest time by
// which a read that saw it had ended. The owner wrote nothing between that time and the start
// of a later read that sees the same.
struct Sighting {
  FenceSight seen;
  std::chrono::steady_clock::time_point since;
};

// The sightings of every index of this process, by QuantizerCacheKey (store and index id).
class Sightings {
 public:
  static Sightings& Instance() {
    static auto* sightings = new Sightings();
    return *sightings;
  }
  // Records `seen` (read between `read_start` and `read_end`) and returns how long the same has
  // been seen, from the end of the earliest read that saw it to `read_start` (zero when it is
  // new, or the read overlaps it).
  std::chrono::steady_clock::duration Add(const QuantizerCacheKey& key, const FenceSight& seen,
                                          std::chrono::steady_clock::time_point read_start,
                                          std::chrono::steady_clock::time_point read_end) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto [it, added] = by_index_.try_emplace(Name(key), Sighting{seen, read_end});
    if (!added && !(it->second.seen == seen)) it->second = Sighting{seen, read_end};
    const auto held = read_start - it->second.since;
    return held > std::chrono::steady_clock::duration::zero() ? held
                                                              : std::chrono::steady_clock::duration::zero();
  }
  // Forgets the sighting of `key` (the fence was lifted, or is being taken over).
  void Forget(const QuantizerCacheKey& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    by_index_.erase(Name(key));
  }

 private:
  static std::string Name(const QuantizerCacheKey& key) {
    return key.store + '\0' + std::to_string(key.index_id);
  }
  std::mutex mutex_;
  std::unordered_map<std::string, Sighting> by_index_;
};

}  // namespace

void EncryptedIndex::AwaitOrTakeOverRebuild() {
  const auto read_start = std::chrono::steady_clock::now();
  // The anchors first: a client that takes the rebuild over claims them before it writes its
  // record, so anchors read before the record never name an owner newer than the record's.
  const std::vector<std::vector<uint8_t>> anchors = client_->ReadWriteFences();
  std::vector<uint8_t> bytes = client_->LoadConfigIfPresent(TrainingRecordName(index_name_));
  client_->LoadMap();
  const auto read_end = std::chrono::steady_clock::now();
  if (!RebuildUnderway()) {
    crypto::WipeBytes(bytes);
    Sightings::Instance().Forget(cache_key_);
    return;
  }
  const uint64_t version = client_->counter_map_version();
  std::optional<TrainingRecord> record = ParseTrainingRecord(bytes);
  FenceSight seen;
  seen.record_stored = !bytes.empty();
  seen.record_size = bytes.size();
  crypto::WipeBytes(bytes);
  if (record) {
    seen.record_parsed = true;
    seen.owner = record->owner;
    seen.renewals = record->renewals;
    seen.stage = record->stage;
    seen.released = record->released;
    seen.fence_lists = record->fence_lists;
  }
  seen.map_version = version;
  seen.anchors = anchors;
  // A record of another fence (left by an earlier rebuild) says nothing about this one.
  if (record && record->fence_lists != client_->get_counter_map().size()) record.reset();
  // A released record is taken over at once while the stores' anchors still name its owner: a
  // client that took it over first has claimed them (and then rewrites the record). In a store
  // this process alone holds, no other client can be rebuilding it: a fence is taken over at
  // once when no training of this process runs (however slow one is, it is never taken from
  // it). Elsewhere, after a lease without change.
  const bool one_process = client_->OneProcessAtATime();
  const bool released = record && record->released && AnchorsName(anchors, record->owner);
  if ((record && IsLiveTraining(record->owner)) ||
      (!released && one_process && AnyLiveTraining())) {
    Sightings::Instance().Forget(cache_key_);
    return;
  }
  const auto lease = record ? std::chrono::milliseconds(record->lease_ms) : TrainingLease();
  const bool lapsed =
      released || one_process ||
      Sightings::Instance().Add(cache_key_, seen, read_start, read_end) >= lease;
  if (!lapsed) return;
  log().warning("A training stopped during its rebuild and left the index fenced (" +
                std::string(released ? "released by its trainer" : "its lease lapsed") +
                "); taking the rebuild over");
  Sightings::Instance().Forget(cache_key_);
  try {
    TakeOverRebuild(record ? &*record : nullptr, version, anchors);
  } catch (const vorlix_encrypted_index::CommitRefused&) {
    // Another client took it over first, or the map moved: the caller looks again.
  } catch (const std::exception& e) {
    const std::string message = errors::RebuildTakeOverFailed(e.what());
    log().error(message);
    RethrowWithText(message);
  }
}

void EncryptedIndex::TakeOverRebuild(const TrainingRecord* seen, uint64_t seen_version,
                                     const std::vector<std::vector<uint8_t>>& seen_anchors) {
  // The fence first: once it is claimed, the stopped owner writes nothing more (its stores refuse
  // it, or its own clock stopped it), so what is read from here on is what stays. The claim is
  // made from the anchors that were watched lapse: of several clients that found the same owner
  // lapsed, one takes the rebuild, and none takes it from a client that took it over meanwhile.
  RebuildOwner owner(*this, seen != nullptr ? *seen : TrainingRecord{});
  if (!owner.ClaimFence(seen_anchors)) {
    throw vorlix_encrypted_index::CommitRefused(errors::kStoredConfigChanged);
  }
  // The record as the former owner left it (it may have moved on since it was seen), then this
  // owner's at once, so that no other client takes the rebuild for released or lapsed meanwhile.
  std::optional<TrainingRecord> latest =
      ParseTrainingRecord(client_->LoadConfigIfPresent(TrainingRecordName(index_name_)));
  if (latest && latest->fence_lists != client_->get_counter_map().size()) latest.reset();
  const TrainingRecord* record = latest ? &*latest : seen;
  owner.Store(record != nullptr ? *record : TrainingRecord{});
  SyncWithStoredState(true);
  // The stored configuration decides, read here whatever the parameter item says: a trainer that
  // stopped between storing the configuration and the parameter item left that signal unchanged,
  // and an object that held the index open since then would take the old configuration for the
  // stored one.
  {
    std::vector<uint8_t> bytes = client_->LoadIndexConfig();
    try {
      AdoptStoredConfig(bytes);
    } catch (...) {
      crypto::WipeBytes(bytes);
      throw;
    }
    crypto::WipeBytes(bytes);
    CacheQuantizers();
  }
  // Every change of the takeover starts with a compare-and-set at the version seen: of several
  // clients that found the fence lapsed, one goes on.
  auto claim = [&](const std::function<void(std::vector<uint32_t>&)>& edit) {
    client_->CommitCounters([&](std::vector<uint32_t>& counters, size_t) {
      if (client_->counter_map_version() != seen_version) {
        throw vorlix_encrypted_index::CommitRefused(errors::kStoredConfigChanged);
      }
      edit(counters);
    });
  };
  const bool stored_new = record != nullptr && (quantizer_version_ != record->old_version ||
                                                trained_ != record->old_trained);
  if (!stored_new) {
    // The stored configuration is the old one and the old postings are intact: lift the fence.
    const size_t old_lists = record != nullptr ? record->old_lists : client_->vocab_size();
    claim([&](std::vector<uint32_t>& counters) { counters.resize(old_lists); });
    log().warning("Rolled back the rebuild of a training that stopped before storing its "
                  "configuration");
    owner.Remove();
    return;
  }
  claim([](std::vector<uint32_t>&) {});
  try {
    owner.Store(*record);
    FinishRebuild(owner);
  } catch (...) {
    owner.FindOutIfLost();
    try {
      owner.Release();
    } catch (...) {
      // Left to lapse.
    }
    owner.ThrowIfLost();
    throw;
  }
  try {
    owner.Remove();
  } catch (const std::exception& e) {
    log().warning(std::string("Could not delete the training record: ") + e.what());
  }
  log().warning("Finished the rebuild of a training that stopped after storing its "
                "configuration");
  client_->EagerLoadCaches();
  ReleaseFreedMemory();
}

void EncryptedIndex::SetTrainedPayloadSize() {
  const IndexConfig& config = *index_config_;
  if (config.index_type == IndexType::IVFSQ) {
    client_->payload_size(config.sq_bits() / 8 * config.dimension);
  } else if (config.index_type == IndexType::IVFPQ) {
    client_->payload_size(4 * config.pq_dim());
  } else if (config.index_type == IndexType::IVF) {
    client_->payload_size(0);
  }
}

void EncryptedIndex::FinishRebuild(RebuildOwner& owner) {
  const TrainingRecord& r = owner.record();
  const IndexConfig& config = *index_config_;
  const uint64_t n_lists = config.n_lists();
  if (r.stage == Stage::kFenced) {
    client_->DeletePostings(client_->PostingLabels(r.old_counters));
    client_->CommitCounters([&](std::vector<uint32_t>& counters, size_t) {
      counters.assign(r.fence_lists, 0);
    });
    owner.Store(Stage::kOldPostingsDeleted);
  }
  SetTrainedPayloadSize();
  client_->set_vocab_size(n_lists);
  client_->StoreParameters();
  CacheQuantizers();

  // The items the rebuild re-ingested already: those with a posting under the fence.
  std::vector<uint32_t> lists(n_lists);
  std::iota(lists.begin(), lists.end(), 0u);
  std::unordered_set<uint64_t> done;
  {
    vorlix_encrypted_index::RetrieveNeighborsResult found;
    client_->RetrieveNeighbors(lists, found);
    done.insert(found.item_id_shas.begin(), found.item_id_shas.end());
    crypto::WipeBytes(found.vectors.data(), found.vectors.size());
  }
  vorlix_encrypted_index::ItemBatch& all = client_->RetrieveAllEmbeddings(false);
  std::vector<std::string> ids, metadata;
  std::vector<uint64_t> keys;
  for (size_t i = 0; i < all.ids.size(); ++i) {
    if (done.count(all.item_keys[i])) continue;
    ids.push_back(all.ids[i]);
    metadata.push_back(i < all.metadata.size() ? all.metadata[i] : std::string());
    keys.push_back(all.item_keys[i]);
  }
  log().info("Finishing a rebuild: " + std::to_string(done.size()) + " items re-ingested, " +
             std::to_string(ids.size()) + " to go");

  // Every listed item not re-ingested yet is re-ingested from what is stored for it, in whichever
  // form that is. A row of the rewrite batch may be in either form: its item takes the batch's
  // vector, and is re-ingested first, before a batch of this takeover replaces it. Any other row
  // is told by its width: the old form (floats, or codes of the old scalar quantizer), or the new
  // form of a chunk whose rows were written before the trainer stopped and whose postings were
  // not (codes of the new quantizers, decoded with them). Where the two forms are equally wide
  // (or the new one has no width), every row outside the batch is in the old form.
  const size_t d = config.dimension;
  const bool batched = RowFormUnknownByWidth(r);
  std::optional<RewriteBatch> batch = batched ? LoadRewriteBatch() : std::nullopt;
  std::unordered_map<uint64_t, size_t> batch_rows;
  if (batch) {
    for (size_t i = 0; i < batch->item_keys.size(); ++i) batch_rows.emplace(batch->item_keys[i], i);
  }
  std::vector<std::vector<uint8_t>> rows = client_->RetrieveRawPayloadRows(keys);
  const size_t old_width = OldRowWidth(r);
  const size_t new_width = client_->payload_size();
  PendingItems from_batch(d, std::min(batch_rows.size(), ids.size())), from_rows(d, ids.size());
  std::vector<size_t> new_form;  // positions of rows in the new form
  size_t unknown = 0;
  for (size_t i = 0; i < ids.size(); ++i) {
    const std::vector<uint8_t>& row = rows[i];
    if (const auto hit = batch_rows.find(keys[i]); hit != batch_rows.end()) {
      std::memcpy(from_batch.Add(ids[i], metadata[i], keys[i]),
                  batch->vectors.data() + hit->second * d, d * sizeof(float));
      continue;
    }
    if (row.empty()) continue;  // removed meanwhile: no row
    if (row.size() == old_width) {
      float* out = from_rows.Add(ids[i], metadata[i], keys[i]);
      if (r.old_sq) {
        Array2D<unsigned char> one(std::vector<unsigned char>(row.begin(), row.end()), row.size());
        Array2D<float> decoded = r.old_sq->bits == 8
                                     ? DequantizeSQ<uint8_t>(one.ViewAs<uint8_t>(), *r.old_sq)
                                     : DequantizeSQ<uint16_t>(one.ViewAs<uint16_t>(), *r.old_sq);
        std::memcpy(out, decoded.row(0), d * sizeof(float));
        crypto::WipeBytes(one.data(), one.size());
        crypto::WipeBytes(decoded.data(), decoded.size() * sizeof(float));
      } else {
        std::memcpy(out, row.data(), d * sizeof(float));
      }
    } else if (!batched && row.size() == new_width) {
      new_form.push_back(i);
    } else {
      ++unknown;
    }
  }
  if (!new_form.empty()) {
    Array2D<unsigned char> codes(new_form.size(), new_width);
    for (size_t k = 0; k < new_form.size(); ++k) {
      std::memcpy(codes.row(k), rows[new_form[k]].data(), new_width);
    }
    Array2D<float> decoded;
    try {
      decoded = DecodePayload(codes);
    } catch (...) {
      crypto::WipeBytes(codes.data(), codes.size());
      throw;
    }
    crypto::WipeBytes(codes.data(), codes.size());
    for (size_t k = 0; k < new_form.size(); ++k) {
      const size_t i = new_form[k];
      std::memcpy(from_rows.Add(ids[i], metadata[i], keys[i]), decoded.row(k), d * sizeof(float));
    }
    crypto::WipeBytes(decoded.data(), decoded.size() * sizeof(float));
    log().info("Finishing a rebuild: " + std::to_string(new_form.size()) +
               " rows already rewritten in the new form are re-ingested from their codes");
  }
  if (unknown > 0) {
    log().error(std::to_string(unknown) +
                " stored rows are in no form this rebuild knows; their items were not re-ingested");
  }
  for (std::vector<uint8_t>& row : rows) crypto::WipeBytes(row);
  if (batch) crypto::WipeBytes(batch->vectors.data(), batch->vectors.size() * sizeof(float));
  for (PendingItems* items : {&from_batch, &from_rows}) {
    Array2D<float> vectors = items->Vectors();
    ReingestUnderFence(vectors, items->ids, items->metadata, items->keys, 0, items->ids.size(), r);
  }
  client_->CommitCounters(
      [&](std::vector<uint32_t>& counters, size_t) { counters.resize(n_lists); });
}

size_t EncryptedIndex::OldRowWidth(const TrainingRecord& record) const {
  const size_t d = index_config_->dimension;
  return record.old_sq ? static_cast<size_t>(record.old_sq->bits / 8) * d : 4 * d;
}

bool EncryptedIndex::RowFormUnknownByWidth(const TrainingRecord& record) const {
  if (index_config_->index_type == IndexType::IVFFLAT) return false;
  const size_t width = client_->payload_size();
  return width == 0 || width == OldRowWidth(record);
}

void EncryptedIndex::ReingestUnderFence(Array2D<float>& vectors, std::vector<std::string>& ids,
                                        std::vector<std::string>& metadata,
                                        std::vector<uint64_t>& item_keys, size_t begin,
                                        size_t end, const TrainingRecord& record) {
  if (begin >= end) return;
  RebuildCommitCheck check(*this, record.fence_lists);
  RowsWrittenPhase rows_written(*this);
  std::vector<std::vector<uint8_t>> no_contents;
  const size_t n = ids.size();
  const bool batched = RowFormUnknownByWidth(record);
  if (!batched && begin == 0 && end == n) {
    IngestTrained(vectors, ids, no_contents, metadata, true, std::move(item_keys));
    return;
  }
  if (batched && item_keys.size() != n) {
    throw std::logic_error("A rebuild's rewrite batch needs the item key of every item");
  }
  const size_t d = vectors.cols();
  const size_t per_batch =
      batched ? std::max<size_t>(1, kRewriteBatchBytes / (sizeof(float) * std::max<size_t>(1, d)))
              : end - begin;
  // Metadata and item keys are sliced when they hold one entry per item (else they are empty).
  auto slice = [n](const auto& all, size_t from, size_t to) {
    using Vector = std::decay_t<decltype(all)>;
    return all.size() == n ? Vector(all.begin() + from, all.begin() + to) : Vector();
  };
  for (size_t from = begin; from < end; from += per_batch) {
    const size_t to = std::min(end, from + per_batch);
    Array2D<float> rows = Array2D<float>::Borrow(vectors.row(from), to - from, d);
    std::vector<std::string> batch_ids = slice(ids, from, to);
    std::vector<std::string> batch_metadata = slice(metadata, from, to);
    std::vector<uint64_t> keys = slice(item_keys, from, to);
    if (batched) StoreRewriteBatch(keys, rows);
    IngestTrained(rows, batch_ids, no_contents, batch_metadata, true, std::move(keys));
  }
}

void EncryptedIndex::StoreRewriteBatch(const std::vector<uint64_t>& item_keys,
                                       const Array2D<float>& rows) {
  RewriteBatch batch;
  batch.version = quantizer_version_;
  batch.dimension = rows.cols();
  batch.item_keys = item_keys;
  batch.vectors.assign(rows.data(), rows.data() + rows.size());
  std::vector<uint8_t> bytes = SerializeRewriteBatch(batch);
  crypto::WipeBytes(batch.vectors.data(), batch.vectors.size() * sizeof(float));
  try {
    client_->StoreConfig(RewriteBatchName(index_name_), bytes);
  } catch (...) {
    crypto::WipeBytes(bytes);
    throw;
  }
  crypto::WipeBytes(bytes);
}

std::optional<RewriteBatch> EncryptedIndex::LoadRewriteBatch() {
  std::vector<uint8_t> bytes = client_->LoadConfigIfPresent(RewriteBatchName(index_name_));
  std::optional<RewriteBatch> batch = ParseRewriteBatch(bytes);
  crypto::WipeBytes(bytes);
  if (batch && (batch->version != quantizer_version_ ||
                batch->dimension != index_config_->dimension)) {
    crypto::WipeBytes(batch->vectors.data(), batch->vectors.size() * sizeof(float));
    batch.reset();
  }
  return batch;
}

}  // namespace vorlix
