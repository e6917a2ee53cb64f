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

Client::ItemRowKeys Client::RowKeysOf(const std::vector<std::string>& ids,
                                      bool with_contents) const {
  ItemRowKeys keys;
  keys.items = ItemKeys(ids);
  std::vector<const crypto::Key*> store_keys_of = {&metadata_key_.bytes(), &id_key_.bytes()};
  if (with_contents) store_keys_of.push_back(&contents_key_.bytes());
  std::vector<std::vector<uint64_t>> store_keys =
      crypto::DeriveKeystoreKeys(keys.items, store_keys_of, threads());
  keys.metadata = std::move(store_keys[0]);
  keys.ids = std::move(store_keys[1]);
  if (with_contents) keys.contents = std::move(store_keys[2]);
  return keys;
}

std::vector<uint64_t> Client::ContentsKeys(const std::vector<uint64_t>& item_keys) const {
  return crypto::DeriveKeystoreKeys(item_keys, contents_key_, threads());
}

// ---- Ingest --------------------------------------------------------------------------------------

void Client::AddItems(ItemBatch& batch, const std::vector<uint32_t>& list_ids) {
  logger_.info("Adding " + std::to_string(batch.ids.size()) + " Items");
  last_batch_changed_rows_ = false;
  CheckBatch(batch, list_ids);
  GetSaltsAndSeeds();
  // Read before the first write: a removal that runs while this batch is written changes it.
  const std::vector<unsigned char> stamp = caches_->ReadBackEndStamp();
  std::vector<uint32_t> counters = UpdateMap(list_ids);
  if (counters_committed_hook_) counters_committed_hook_();
  // The contents keys of a batch without contents are derived only for the items that need them
  // (replaced or torn ones).
  const bool with_contents = !batch.contents.empty();
  const ItemRowKeys keys = RowKeysOf(batch.ids, with_contents);
  last_batch_changed_rows_ = true;
  CheckAndRemoveDuplicates(batch.ids, keys.items, keys.metadata, keys.ids, keys.contents);
  HandleContents(keys.contents, batch);
  UpdateIndexes(keys.items, keys.metadata, keys.ids, batch, [&](int team) {
    return DispatchIngestCentroids(keys.items, list_ids, counters, team);
  });
  if (!batch.ids.empty() && caches_->ReadBackEndStamp() != stamp) {
    RemoveTornItems(keys, with_contents);
  }
}

void Client::RemoveTornItems(const ItemRowKeys& keys, bool with_contents) {
  const size_t n = keys.items.size();
  const std::vector<uint8_t> vectors = vectors_store_->BatchContainsItemsImpl(index_id_, keys.items);
  const std::vector<std::vector<unsigned char>> metadata =
      metadata_store_->BatchGetVariableImpl(index_id_, keys.metadata);
  std::vector<std::vector<unsigned char>> contents;
  if (with_contents) contents = contents_store_->BatchGetVariableImpl(index_id_, keys.contents);
  ItemRowKeys torn;
  for (size_t i = 0; i < n; ++i) {
    const bool whole = i < vectors.size() && vectors[i] != 0 && i < metadata.size() &&
                       !metadata[i].empty() &&
                       (!with_contents || (i < contents.size() && !contents[i].empty()));
    if (whole) continue;
    torn.items.push_back(keys.items[i]);
    torn.metadata.push_back(keys.metadata[i]);
    torn.ids.push_back(keys.ids[i]);
    if (with_contents) torn.contents.push_back(keys.contents[i]);
  }
  if (torn.items.empty()) return;
  if (!with_contents) torn.contents = ContentsKeys(torn.items);
  logger_.warning(std::to_string(torn.items.size()) +
                  " items lost rows to a removal while they were written; they are removed");
  DeleteItemRows(torn);
  caches_->AnnounceRemoval(CurrentShape());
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
      if (!contents_keys.empty()) dup_contents.push_back(contents_keys[i]);
    }
  }
  if (dup_items.empty()) return;
  if (contents_keys.empty()) dup_contents = ContentsKeys(dup_items);
  // The id row first: the old item reads as absent before any of its rows goes.
  id_store_->BatchDeleteItems(index_id_, dup_ids);
  vectors_store_->BatchDeleteItems(index_id_, dup_items);
  metadata_store_->BatchDeleteItems(index_id_, dup_metadata);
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

void Client::WriteChunkRows(ChunkRows& chunk) { ingest_->WriteChunkRows(chunk); }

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
  DeleteItemRows(RowKeysOf(ids));
  // A commit of no items: the version advances, so that every process's caches notice the
  // removal, and the commit check runs, so that a rebuild under way, which may write the rows
  // back, refuses it.
  UpdateMap({});
}

void Client::DeleteItemRows(const ItemRowKeys& keys) {
  // The id row first: the item reads as absent before any of its rows goes.
  id_store_->BatchDeleteItems(index_id_, keys.ids);
  vectors_store_->BatchDeleteItems(index_id_, keys.items);
  metadata_store_->BatchDeleteItems(index_id_, keys.metadata);
  contents_store_->BatchDeleteItems(index_id_, keys.contents);
  caches_->StampRemoval();
  // An upsert of one of these ids may have written its id row since the first delete, over rows
  // the deletes above took. Its id row goes again here; one it writes from now on comes after
  // the stamp just written, which it then finds changed and checks its rows (AddItems). Rows it
  // wrote after the deletes above stay behind without an id row: unlisted, absent to reads, passed
  // over by queries (they rank on to top_k named items), and deleted by the next upsert of the id
  // (which finds its vectors row) or removal of it.
  id_store_->BatchDeleteItems(index_id_, keys.ids);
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
