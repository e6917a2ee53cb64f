// Rebuilds of other clients: how a call that meets a training's fence waits for it, and how a
// fence whose trainer stopped (died, or lost its store) is taken over: rolled back while the old
// configuration is still the stored one, rolled forward from the stored item rows after it.
#include <algorithm>
#include <cstring>
#include <numeric>
#include <stdexcept>
#include <string_view>
#include <unordered_set>

#include "crypto/secret_key.h"
#include "index/encrypted_index.h"
#include "index/operation_errors.h"
#include "index/rebuild_guards.h"
#include "index/typed_failure.h"
#include "search/scalar_quantizer.h"

namespace vorlix {

namespace crypto = vorlix_encrypted_index::internal::cryptography;
using Stage = TrainingRecord::Stage;

// ---- The owner of a rebuild ------------------------------------------------------------------

EncryptedIndex::RebuildOwner::RebuildOwner(EncryptedIndex& index, TrainingRecord record)
    : index_(index), name_(TrainingRecordName(index.index_name_)), record_(std::move(record)) {
  record_.owner = NewTrainingOwner();
  record_.renewals = 0;
  record_.released = false;
  record_.lease_ms = static_cast<uint32_t>(TrainingLease().count());
  AddLiveTraining(record_.owner);
}

EncryptedIndex::RebuildOwner::~RebuildOwner() {
  StopRenewing();
  RemoveLiveTraining(record_.owner);
}

void EncryptedIndex::RebuildOwner::StoreLocked() {
  index_.client_->StoreConfig(name_, SerializeTrainingRecord(record_));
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
  const auto interval = std::max(lease() / 3, std::chrono::milliseconds(1));
  std::unique_lock<std::mutex> lock(mutex_);
  while (!wake_.wait_for(lock, interval, [this] { return stop_; })) {
    ++record_.renewals;
    try {
      StoreLocked();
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
  const std::optional<TrainingRecord> stored =
      ParseTrainingRecord(index_.client_->LoadConfigIfPresent(name_));
  return stored && stored->owner == record_.owner;
}

void EncryptedIndex::RebuildOwner::Release() {
  StopRenewing();
  std::lock_guard<std::mutex> lock(mutex_);
  record_.released = true;
  StoreLocked();
}

void EncryptedIndex::RebuildOwner::Remove() {
  StopRenewing();
  index_.client_->DeleteConfig(name_);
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

void EncryptedIndex::RequireNoRebuild() const {
  if (!RebuildUnderway()) return;
  log().error(errors::kIndexRebuilding);
  throw std::runtime_error(errors::kIndexRebuilding);
}

void EncryptedIndex::AwaitOrTakeOverRebuild(RebuildWatch& watch) {
  const std::vector<uint8_t> bytes =
      client_->LoadConfigIfPresent(TrainingRecordName(index_name_));
  client_->LoadMap();
  if (!RebuildUnderway()) {
    watch = RebuildWatch{};
    return;
  }
  const uint64_t version = client_->counter_map_version();
  std::optional<TrainingRecord> record = ParseTrainingRecord(bytes);
  // A record of another fence (left by an earlier rebuild) says nothing about this one.
  if (record && record->fence_lists != client_->get_counter_map().size()) record.reset();
  if (record && IsLiveTraining(record->owner)) {
    watch = RebuildWatch{};
    return;
  }
  const auto now = std::chrono::steady_clock::now();
  const bool unchanged = watch.seen && watch.record == bytes && watch.map_version == version;
  const auto lease =
      record ? std::chrono::milliseconds(record->lease_ms) : TrainingLease();
  const bool lapsed = (record && record->released) ||
                      (client_->OneProcessAtATime() && !AnyLiveTraining()) ||
                      (unchanged && now - watch.since >= lease);
  if (!lapsed) {
    if (!unchanged) watch = RebuildWatch{true, bytes, version, now};
    return;
  }
  log().warning("A training stopped during its rebuild and left the index fenced (" +
                std::string(record && record->released ? "released by its trainer"
                                                       : "its lease lapsed") +
                "); taking the rebuild over");
  watch = RebuildWatch{};
  try {
    TakeOverRebuild(record ? &*record : nullptr, version);
  } catch (const vorlix_encrypted_index::CommitRefused&) {
    // Another client took it over first, or the map moved: the caller looks again.
  } catch (const std::exception& e) {
    const std::string message = errors::RebuildTakeOverFailed(e.what());
    log().error(message);
    RethrowWithText(message);
  }
}

void EncryptedIndex::TakeOverRebuild(const TrainingRecord* record, uint64_t seen_version) {
  SyncWithStoredState(true);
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
    client_->DeleteConfig(TrainingRecordName(index_name_));
    return;
  }
  RebuildOwner owner(*this, *record);
  claim([](std::vector<uint32_t>&) {});
  try {
    owner.Store();
    FinishRebuild(owner);
  } catch (...) {
    try {
      owner.Release();
    } catch (...) {
      // Left to lapse.
    }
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

  // Their rows are in the old form: floats, or codes of the old scalar quantizer.
  const size_t d = config.dimension;
  std::vector<std::vector<uint8_t>> rows = client_->RetrieveRawPayloadRows(keys);
  const size_t sq_width = r.old_sq ? static_cast<size_t>(r.old_sq->bits / 8) * d : 0;
  Array2D<float> vectors(ids.size(), d);
  std::vector<std::string> kept_ids, kept_metadata;
  std::vector<uint64_t> kept_keys;
  for (size_t i = 0; i < ids.size(); ++i) {
    const std::vector<uint8_t>& row = rows[i];
    float* out = vectors.row(kept_ids.size());
    if (r.old_sq && row.size() == sq_width) {
      Array2D<unsigned char> one(std::vector<unsigned char>(row.begin(), row.end()), row.size());
      Array2D<float> decoded = r.old_sq->bits == 8
                                   ? DequantizeSQ<uint8_t>(one.ViewAs<uint8_t>(), *r.old_sq)
                                   : DequantizeSQ<uint16_t>(one.ViewAs<uint16_t>(), *r.old_sq);
      std::memcpy(out, decoded.row(0), d * sizeof(float));
    } else if (!r.old_sq && row.size() == 4 * d) {
      std::memcpy(out, row.data(), 4 * d);
    } else {
      // Removed meanwhile (no row), or a row that is in no form this rebuild knows.
      if (!row.empty()) log().warning("A stored row of an unexpected width was not re-ingested");
      continue;
    }
    kept_ids.push_back(std::move(ids[i]));
    kept_metadata.push_back(std::move(metadata[i]));
    kept_keys.push_back(keys[i]);
  }
  for (std::vector<uint8_t>& row : rows) crypto::WipeBytes(row);
  if (!kept_ids.empty()) {
    Array2D<float> input =
        kept_ids.size() == ids.size()
            ? std::move(vectors)
            : Array2D<float>(std::vector<float>(vectors.data(),
                                                vectors.data() + kept_ids.size() * d),
                             d);
    RebuildCommitCheck check(*this, r.fence_lists);
    std::vector<std::vector<uint8_t>> no_contents;
    IngestTrained(input, kept_ids, no_contents, kept_metadata, true, std::move(kept_keys));
  }
  client_->CommitCounters(
      [&](std::vector<uint32_t>& counters, size_t) { counters.resize(n_lists); });
}

}  // namespace vorlix
