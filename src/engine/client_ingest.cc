// The write path of the Client: batch checks, duplicate removal, index rebuilds, item removal and
// list summaries, and the forwarders to the ingest pipeline.
#include <algorithm>
#include <cstring>
#include <functional>
#include <stdexcept>

#include "common/background_task.h"
#include "common/step_failures.h"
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
  last_rewrites_.clear();
  CheckBatch(batch, list_ids);
  // The contents keys of a batch without contents are derived only for the items that need them
  // (replaced, torn or overtaken ones).
  const bool with_contents = !batch.contents.empty();
  last_keys_ = RowKeysOf(batch.ids, with_contents);
  WriteItems(batch, list_ids, last_keys_, last_ivs_);
  SettleOvertakenItems(batch, list_ids, with_contents);
  // Kept only for the clean-up of a failed batch.
  last_keys_ = ItemRowKeys();
  last_ivs_.Reset(0);
  last_rewrites_.clear();
}

void Client::WriteItems(ItemBatch& batch, const std::vector<uint32_t>& list_ids,
                        const ItemRowKeys& keys, WrittenIvs& ivs) {
  GetSaltsAndSeeds();
  // Read before the first write: a removal that runs while this batch is written changes it.
  const std::vector<unsigned char> stamp = caches_->ReadBackEndStamp();
  ivs.Reset(0);
  std::vector<uint32_t> counters = UpdateMap(list_ids);
  if (counters_committed_hook_) counters_committed_hook_();
  ivs.Reset(batch.ids.size());
  last_batch_changed_rows_ = true;
  // One write tag per item for all its rows: a reader tells the rows of this write from those of
  // another write of the id (engine/item_write_tag.h).
  BatchWriteTags tags;
  tags.tags = DrawWriteTags(batch.ids.size());
  tags.with_contents = !batch.contents.empty();
  CheckAndRemoveDuplicates(batch.ids, keys.items, keys.metadata, keys.ids, keys.contents);
  ingest_->WriteContents(keys.contents, batch, &ivs, &tags);
  ingest_->Write(
      keys.items, keys.metadata, keys.ids, batch,
      [&](int team) { return DispatchIngestCentroids(keys.items, list_ids, counters, team); },
      &ivs, &tags);
  if (!batch.ids.empty() && caches_->ReadBackEndStamp() != stamp) {
    RemoveTornItems(keys, !batch.contents.empty());
  }
}

namespace {

// The items at positions `at` of `batch`, their payload rows as bytes.
ItemBatch SelectItems(const ItemBatch& batch, const std::vector<size_t>& at) {
  ItemBatch out;
  const vorlix::Array2DView<unsigned char> payload = batch.payload_view();
  vorlix::Array2D<unsigned char> rows(at.size(), payload.cols);
  for (size_t k = 0; k < at.size(); ++k) {
    out.ids.push_back(batch.ids[at[k]]);
    if (payload.cols > 0) std::memcpy(rows.row(k), payload.row(at[k]), payload.cols);
    if (!batch.contents.empty()) out.contents.push_back(batch.contents[at[k]]);
    if (!batch.metadata.empty()) out.metadata.push_back(batch.metadata[at[k]]);
  }
  out.payload = std::move(rows);
  return out;
}

template <typename T>
std::vector<T> SelectEntries(const std::vector<T>& values, const std::vector<size_t>& at) {
  std::vector<T> out;
  if (values.empty()) return out;
  out.reserve(at.size());
  for (size_t i : at) out.push_back(values[i]);
  return out;
}

// How often an upsert writes again the items that other writes of their ids overtook.
constexpr int kMaxRewrites = 16;

}  // namespace

void Client::SettleOvertakenItems(const ItemBatch& batch, const std::vector<uint32_t>& list_ids,
                                  bool with_contents) {
  std::vector<size_t> positions;  // of the items last written, in `batch`
  positions.reserve(batch.ids.size());
  for (size_t i = 0; i < batch.ids.size(); ++i) positions.push_back(i);
  const ItemRowKeys* keys = &last_keys_;
  const WrittenIvs* ivs = &last_ivs_;
  for (int round = 0;; ++round) {
    const std::vector<size_t> overtaken = ItemsOvertaken(*keys, *ivs, with_contents);
    if (overtaken.empty()) return;
    std::vector<size_t> at;
    at.reserve(overtaken.size());
    for (size_t k : overtaken) at.push_back(positions[k]);
    if (round == kMaxRewrites) {
      logger_.warning(std::to_string(at.size()) + " items were overtaken by other writes of their "
                      "ids " + std::to_string(kMaxRewrites) + " times; they are left as stored");
      return;
    }
    logger_.info("Writing again " + std::to_string(at.size()) +
                 " items whose rows other writes of their ids replaced meanwhile");
    Rewrite& rewrite = last_rewrites_.emplace_back();
    rewrite.positions = at;
    rewrite.keys.items = SelectEntries(last_keys_.items, at);
    rewrite.keys.metadata = SelectEntries(last_keys_.metadata, at);
    rewrite.keys.ids = SelectEntries(last_keys_.ids, at);
    rewrite.keys.contents = SelectEntries(last_keys_.contents, at);
    ItemBatch again = SelectItems(batch, at);
    WriteItems(again, SelectEntries(list_ids, at), rewrite.keys, rewrite.ivs);
    positions = std::move(at);
    keys = &rewrite.keys;
    ivs = &rewrite.ivs;
  }
}

std::vector<size_t> Client::ItemsOvertaken(const ItemRowKeys& keys, const WrittenIvs& ivs,
                                           bool with_contents) {
  const size_t n = keys.items.size();
  std::vector<size_t> overtaken;
  if (n == 0) return overtaken;
  const std::vector<uint64_t> contents_keys = with_contents ? keys.contents : ContentsKeys(keys.items);
  for (size_t begin = 0; begin < n; begin += kIngestChunkItems) {
    const size_t end = std::min(n, begin + kIngestChunkItems);
    auto slice = [&](const std::vector<uint64_t>& of) {
      return std::vector<uint64_t>(of.begin() + begin, of.begin() + end);
    };
    // Straight from the back-ends (the caches hold this client's own writes), the four stores
    // side by side.
    std::vector<std::vector<unsigned char>> id_rows, metadata, contents;
    vorlix::Array2D<unsigned char> vectors;
    enum : size_t { kIds, kVectors, kMetadata, kContents, kSteps };
    vorlix::StepFailures<kSteps> reads;
    {
      vorlix::BackgroundTask read_vectors([&] {
        vectors = vectors_store_->BatchGetItemsImpl(index_id_, slice(keys.items));
      });
      vorlix::BackgroundTask read_metadata([&] {
        metadata = metadata_store_->BatchGetVariableImpl(index_id_, slice(keys.metadata));
      });
      vorlix::BackgroundTask read_contents([&] {
        contents = contents_store_->BatchGetVariableImpl(index_id_, slice(contents_keys));
      });
      reads.Run(kIds, [&] { id_rows = id_store_->BatchGetVariableImpl(index_id_, slice(keys.ids)); });
      reads.Run(kVectors, [&] { read_vectors.Wait(); });
      reads.Run(kMetadata, [&] { read_metadata.Wait(); });
      reads.Run(kContents, [&] { read_contents.Wait(); });
    }
    reads.Raise();
    for (size_t i = begin; i < end; ++i) {
      const size_t k = i - begin;
      // Only items whose id row is this write's: the write of an id row that came later checks
      // its item itself once that row is stored.
      if (k >= id_rows.size() ||
          !WrittenIvs::Wrote(ivs.ids, i, id_rows[k].data(), id_rows[k].size())) {
        continue;
      }
      const bool vector_mine = k < vectors.rows() &&
                               WrittenIvs::Wrote(ivs.vectors, i, vectors.row(k), vectors.cols());
      const bool metadata_mine =
          k < metadata.size() &&
          WrittenIvs::Wrote(ivs.metadata, i, metadata[k].data(), metadata[k].size());
      // Without contents in the batch, the item has none: a row there is another write's.
      const bool contents_mine =
          with_contents ? k < contents.size() &&
                              WrittenIvs::Wrote(ivs.contents, i, contents[k].data(), contents[k].size())
                        : k >= contents.size() || contents[k].empty();
      if (!vector_mine || !metadata_mine || !contents_mine) overtaken.push_back(i);
    }
  }
  return overtaken;
}

bool Client::WroteIdRow(size_t i, const std::vector<unsigned char>& row) const {
  if (WrittenIvs::Wrote(last_ivs_.ids, i, row.data(), row.size())) return true;
  for (const Rewrite& rewrite : last_rewrites_) {
    const auto at = std::lower_bound(rewrite.positions.begin(), rewrite.positions.end(), i);
    if (at != rewrite.positions.end() && *at == i &&
        WrittenIvs::Wrote(rewrite.ivs.ids, static_cast<size_t>(at - rewrite.positions.begin()),
                          row.data(), row.size())) {
      return true;
    }
  }
  return false;
}

void Client::RemoveLastBatch() {
  const ItemRowKeys& keys = last_keys_;
  const size_t n = keys.items.size();
  if (n == 0) return;
  // Items whose id row another write stored are that write's: left as they are. The others (id
  // row absent, or this batch's) are removed in full.
  std::vector<size_t> gone;
  for (size_t begin = 0; begin < n; begin += kIngestChunkItems) {
    const size_t end = std::min(n, begin + kIngestChunkItems);
    const std::vector<std::vector<unsigned char>> id_rows = id_store_->BatchGetVariableImpl(
        index_id_, std::vector<uint64_t>(keys.ids.begin() + begin, keys.ids.begin() + end));
    for (size_t i = begin; i < end; ++i) {
      const size_t k = i - begin;
      if (k >= id_rows.size() || id_rows[k].empty() || WroteIdRow(i, id_rows[k])) gone.push_back(i);
    }
  }
  if (gone.size() < n) {
    logger_.warning(std::to_string(n - gone.size()) +
                    " items of the failed batch were written again by another write of their ids "
                    "meanwhile; they are kept");
  }
  if (gone.empty()) return;
  ItemRowKeys removed;
  removed.items = SelectEntries(keys.items, gone);
  removed.metadata = SelectEntries(keys.metadata, gone);
  removed.ids = SelectEntries(keys.ids, gone);
  removed.contents = keys.contents.empty() ? ContentsKeys(removed.items)
                                           : SelectEntries(keys.contents, gone);
  DeleteItemRows(removed);
  UpdateMap({});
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
