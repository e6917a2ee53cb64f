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
#include <optional>
#include <stdexcept>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>

#include "common/memory_release.h"
#include "crypto/secret_key.h"
#include "index/encrypted_index.h"
#include "index/operation_errors.h"
#include "index/rebuild/rebuild_coordinator.h"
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

void EncryptedIndex::AwaitOrTakeOverRebuild() {
  const LapseWatch::Look look =
      LapseWatch::LookAt(RebuildSiteOf(), cache_key_, [this] { return RebuildUnderway(); });
  if (look.verdict != LapseWatch::Verdict::kTakeOver) return;
  log().warning("A training stopped during its rebuild and left the index fenced (" +
                std::string(look.released ? "released by its trainer" : "its lease lapsed") +
                "); taking the rebuild over");
  LapseWatch::Forget(cache_key_);
  TakeoverSteps steps;
  steps.adopt_stored = [this](const TrainingRecord* record) {
    SyncWithStoredState(true);
    std::vector<uint8_t> bytes = client_->LoadIndexConfig();
    try {
      AdoptStoredConfig(bytes);
    } catch (...) {
      crypto::WipeBytes(bytes);
      throw;
    }
    crypto::WipeBytes(bytes);
    CacheQuantizers();
    return record != nullptr &&
           (quantizer_version_ != record->old_version || trained_ != record->old_trained);
  };
  steps.finish = [this](RebuildOwner& owner) { FinishRebuild(owner); };
  steps.finished = [this] {
    client_->ReloadCaches();
    ReleaseFreedMemory();
  };
  try {
    TakeOverRebuild(RebuildSiteOf(), look, steps);
  } catch (const vorlix_encrypted_index::CommitRefused&) {
    // Another client took it over first, or the map moved: the caller looks again.
  } catch (const std::exception& e) {
    const std::string message = errors::RebuildTakeOverFailed(e.what());
    log().error(message);
    RethrowWithText(message);
  }
}

RebuildSite EncryptedIndex::RebuildSiteOf() {
  RebuildSite site;
  site.client = client_.get();
  site.index_name = index_name_;
  site.log = &log();
  if (training_phase_hook_) site.enter_phase = [this](std::string_view phase) { EnterTrainingPhase(phase); };
  return site;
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
    owner.EditFencedMap(r.fence_lists,
                        [&](std::vector<uint32_t>& counters) { counters.assign(r.fence_lists, 0); });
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
  // Ids and metadata as stored: this process's caches may hold older rows of items written again
  // by another process before the fence, whose postings the rebuild deleted.
  vorlix_encrypted_index::ItemBatch& all = client_->RetrieveAllEmbeddings(false, /*past_caches=*/true);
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
  owner.EditFencedMap(r.fence_lists,
                      [&](std::vector<uint32_t>& counters) { counters.resize(n_lists); });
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
  EncryptedIndex* self = this;
  RebuildCommitCheck check(*client_, record.fence_lists,
                           [self](size_t stored_lists) { self->CheckCommit(stored_lists); });
  // While a training phase hook is set, the engine runs it after each chunk of rows it writes.
  struct RowsWrittenPhase {
    EncryptedIndex& index;
    explicit RowsWrittenPhase(EncryptedIndex& i) : index(i) {
      if (!index.training_phase_hook_) return;
      index.client_->set_rows_stored_hook_for_testing(
          [&i] { i.EnterTrainingPhase(training_phase::kReingestRowsWritten); });
    }
    ~RowsWrittenPhase() { index.client_->set_rows_stored_hook_for_testing(nullptr); }
  } rows_written(*this);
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
