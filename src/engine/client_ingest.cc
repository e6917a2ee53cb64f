// The write path of the Client: batch checks, duplicate removal, index rebuilds, item removal and
// list summaries, and the forwarders to the ingest pipeline.
#include <functional>
#include <stdexcept>

#include "crypto/aes_gcm.h"
#include "crypto/keyed_hash.h"
#include "engine/client.h"
#include "engine/engine_errors.h"

namespace vorlix_encrypted_index {

namespace crypto = internal::cryptography;
namespace engine = internal::encrypted_index;
namespace errors = internal::encrypted_index::errors;

namespace {

bool HasFlag(uint8_t bits, vorlix::GPUConfig flag) { return (bits & static_cast<uint8_t>(flag)) != 0; }

}  // namespace

// ---- Checks ----------------------------------------------------------------------------------------

void Client::ValidateInputSizes(const ItemBatch& batch, const std::vector<uint32_t>& list_ids) {
  const size_t n = batch.ids.size();
  if (list_ids.size() != n) {
    logger_.error("Mismatch between size of centroid IDs (" + std::to_string(list_ids.size()) +
                  ") and item IDs (" + std::to_string(n) + ")");
    throw std::invalid_argument(errors::kCentroidIdsMismatch);
  }
  if (payload_size_ == 0) return;
  if (batch.payload_rows() != n) {
    logger_.error("Mismatch between size of payload tokens (" + std::to_string(batch.payload_rows()) +
                  ") and item IDs (" + std::to_string(n) + ")");
    throw std::invalid_argument(errors::kPayloadRowsMismatch);
  }
}

void Client::CheckBatch(const ItemBatch& batch, const std::vector<uint32_t>& list_ids) {
  if (HasFlag(gpu_config_, vorlix::GPUConfig::UPSERT)) throw std::runtime_error(errors::kCudaRequired);
  // Posting generation refuses a depth of 0; an index of that depth can never ingest.
  if (tree_depth() == 0) {
    logger_.error(errors::kRoundsAtLeastOne);
    throw std::invalid_argument(errors::kRoundsAtLeastOne);
  }
  ValidateInputSizes(batch, list_ids);
  const size_t n = batch.ids.size();
  // A row of another width would be stored but never read back (fixed-row reads drop it).
  if (n > 0 && (payload_size_ != 0 || !batch.payload_empty())) {
    const size_t width = batch.payload_view().cols;
    if (width != payload_size_) {
      logger_.error("Mismatch between payload row width (" + std::to_string(width) +
                    ") and payload size (" + std::to_string(payload_size_) + ")");
      throw std::invalid_argument(errors::kPayloadWidthMismatch);
    }
  }
  if (!batch.metadata.empty() && batch.metadata.size() != n) {
    logger_.error("Mismatch between size of metadata (" + std::to_string(batch.metadata.size()) +
                  ") and item IDs (" + std::to_string(n) + ")");
    throw std::invalid_argument(errors::kMetadataMismatch);
  }
  if (!batch.contents.empty() && batch.contents.size() != n) {
    logger_.error("Mismatch between size of contents (" + std::to_string(batch.contents.size()) +
                  ") and item IDs (" + std::to_string(n) + ")");
    throw std::invalid_argument(errors::kContentsMismatch);
  }
  for (uint32_t id : list_ids) {
    if (id >= vocab_size_) {
      const std::string message = errors::CentroidIdOutOfRange(id, vocab_size_);
      logger_.error(message);
      throw std::invalid_argument(message);
    }
  }
}

std::vector<uint64_t> Client::ItemKeys(const std::vector<std::string>& ids) const {
  return crypto::ComputeSHA3256String(ids, vectors_key_, threads());
}

// ---- Ingest --------------------------------------------------------------------------------------

void Client::AddItems(ItemBatch& batch, const std::vector<uint32_t>& list_ids) {
  logger_.info("Adding " + std::to_string(batch.ids.size()) + " Items");
  last_batch_changed_rows_ = false;
  CheckBatch(batch, list_ids);
  GetSaltsAndSeeds();
  std::vector<uint32_t> counters = UpdateMap(list_ids);
  std::vector<uint64_t> item_keys = ItemKeys(batch.ids);
  std::vector<std::vector<uint64_t>> store_keys = crypto::DeriveKeystoreKeys(
      item_keys, {&metadata_key_.bytes(), &id_key_.bytes(), &contents_key_.bytes()}, threads());
  std::vector<uint64_t>& metadata_keys = store_keys[0];
  std::vector<uint64_t>& id_keys = store_keys[1];
  std::vector<uint64_t>& contents_keys = store_keys[2];
  last_batch_changed_rows_ = true;
  CheckAndRemoveDuplicates(batch.ids, item_keys, metadata_keys, id_keys, contents_keys);
  HandleContents(std::move(contents_keys), batch);
  UpdateIndexes(item_keys, metadata_keys, id_keys, batch,
                [&](int team) { return DispatchIngestCentroids(item_keys, list_ids, counters, team); });
}

void Client::CheckAndRemoveDuplicates(const std::vector<std::string>& ids,
                                      const std::vector<uint64_t>& item_keys,
                                      const std::vector<uint64_t>& metadata_keys,
                                      const std::vector<uint64_t>& id_keys,
                                      const std::vector<uint64_t>& contents_keys) {
  if (ids.empty()) return;
  const std::vector<uint8_t> present = vectors_store_->BatchContainsItems(index_id_, item_keys);
  std::vector<uint64_t> dup_items, dup_metadata, dup_ids, dup_contents;
  for (size_t i = 0; i < item_keys.size() && i < present.size(); ++i) {
    if (present[i] != 0) {
      dup_items.push_back(item_keys[i]);
      dup_metadata.push_back(metadata_keys[i]);
      dup_ids.push_back(id_keys[i]);
      dup_contents.push_back(contents_keys[i]);
    }
  }
  if (dup_items.empty()) return;
  vectors_store_->BatchDeleteItems(index_id_, dup_items);
  metadata_store_->BatchDeleteItems(index_id_, dup_metadata);
  id_store_->BatchDeleteItems(index_id_, dup_ids);
  contents_store_->BatchDeleteItems(index_id_, dup_contents);
}

engine::EncryptedTokens Client::DispatchIngestCentroids(const std::vector<uint64_t>& item_keys,
                                                        std::vector<uint32_t> list_ids,
                                                        const std::vector<uint32_t>& counters,
                                                        int team) {
  if (HasFlag(gpu_config_, vorlix::GPUConfig::UPSERT)) throw std::runtime_error(errors::kCudaRequired);
  GetSaltsAndSeeds();
  return engine::cpu::IngestCentroids(list_ids, item_keys, salts_.For(vocab_size_), tree_depth(), counters,
                                      team == 0 ? threads() : team);
}

void Client::HandleContents(std::vector<uint64_t> contents_keys, ItemBatch& batch) {
  ingest_->WriteContents(contents_keys, batch);
}

Client::ChunkRows Client::EncryptChunk(const std::vector<uint64_t>& item_keys,
                                       const std::vector<uint64_t>& metadata_keys,
                                       const std::vector<uint64_t>& id_keys,
                                       const ItemBatch& batch, size_t begin, size_t end,
                                       int team) {
  return ingest_->EncryptChunk(item_keys, metadata_keys, id_keys, batch, begin, end, team);
}

void Client::WriteChunkRows(const ChunkRows& chunk) { ingest_->WriteChunkRows(chunk); }

void Client::UpdateIndexes(const std::vector<uint64_t>& item_keys,
                           const std::vector<uint64_t>& metadata_keys,
                           const std::vector<uint64_t>& id_keys, ItemBatch& batch,
                           const std::function<engine::EncryptedTokens(int team)>& make_postings) {
  ingest_->Write(item_keys, metadata_keys, id_keys, batch, make_postings);
}

void Client::UpdateIndexBackingStore(const engine::EncryptedTokens& postings) {
  ingest_->WritePostings(postings);
}

void Client::RebuildIndex(ItemBatch& batch, const std::vector<uint32_t>& list_ids) {
  logger_.info("Rebuilding index with " + std::to_string(batch.ids.size()) + " items");
  CheckBatch(batch, list_ids);
  index_store_->DeleteIndex(index_id_);
  // The index cache restarts from the (now empty) back-end; the row caches stay valid.
  caches_->RestartIndexCache();
  token_cache_->clear();
  GetSaltsAndSeeds();
  std::vector<uint32_t> counters = UpdateMap(list_ids);
  std::vector<uint64_t> item_keys = ItemKeys(batch.ids);
  engine::EncryptedTokens postings = DispatchIngestCentroids(item_keys, list_ids, counters);
  UpdateIndexBackingStore(postings);
  logger_.info("Index rebuild completed");
}

void Client::RemoveItems(const std::vector<std::string>& ids) {
  if (ids.empty()) return;
  std::vector<uint64_t> item_keys = ItemKeys(ids);
  const std::vector<std::vector<uint64_t>> store_keys = crypto::DeriveKeystoreKeys(
      item_keys, {&metadata_key_.bytes(), &id_key_.bytes(), &contents_key_.bytes()}, threads());
  vectors_store_->BatchDeleteItems(index_id_, item_keys);
  metadata_store_->BatchDeleteItems(index_id_, store_keys[0]);
  id_store_->BatchDeleteItems(index_id_, store_keys[1]);
  contents_store_->BatchDeleteItems(index_id_, store_keys[2]);
  caches_->AnnounceRemoval(CurrentShape());
}

void Client::AddCentroidMetadata(const std::vector<std::string>& fields,
                                 const std::vector<std::vector<uint8_t>>& buffers) {
  if (fields.size() != buffers.size()) throw std::invalid_argument(errors::kFieldBuffersMismatch);
  if (fields.empty()) return;
  std::vector<uint64_t> keys = crypto::ComputeSHA3256String(fields, centroid_metadata_key_);
  std::vector<std::vector<uint8_t>> encrypted =
      crypto::EncryptItemsVariable(buffers, centroid_metadata_key_, threads());
  index_store_->BatchPushVariable(index_id_, keys, encrypted);
}

}  // namespace vorlix_encrypted_index
