// The write path of the Client: batch checks, the counter commit, duplicate removal, chunked
// encryption and writing, index rebuilds, item removal and list summaries.
#include <algorithm>

#include <omp.h>
#include <exception>
#include <functional>
#include <memory>
#include <stdexcept>

#include "common/background_task.h"
#include "common/byte_order.h"
#include "common/parallel.h"
#include "crypto/aes_gcm.h"
#include "crypto/keyed_hash.h"
#include "engine/client.h"
#include "engine/conversions.h"
#include "engine/engine_errors.h"
#include "storage/store_unavailable.h"

namespace vorlix_encrypted_index {

namespace crypto = internal::cryptography;
namespace engine = internal::encrypted_index;
namespace errors = internal::encrypted_index::errors;

namespace {

constexpr size_t kChunkItems = 10000;
// Threads that write a chunk's rows at once: one per store.
constexpr int kWritingThreads = 3;

bool HasFlag(uint8_t bits, vorlix::GPUConfig flag) { return (bits & static_cast<uint8_t>(flag)) != 0; }

// Postings [begin, end) as index-store rows: labels and 8-byte little-endian values.
vorlix::Array2D<unsigned char> PostingRows(const engine::EncryptedTokens& postings, size_t begin,
                                           size_t end) {
  vorlix::Array2D<unsigned char> rows(end - begin, 8);
  for (size_t i = begin; i < end; ++i) vorlix::StoreLittleEndian64(postings.values[i], rows.row(i - begin));
  return rows;
}

// Whether the store spreads a batch write over the threads of a shared step (the thread-safe
// in-process store): its writes are work for the processor alone.
bool SpreadsWrites(internal::backing_store::Keystore& store) {
  return store.GetLocation() == vorlix::Location::THREADSAFEMEMORY;
}

// Runs `step` and keeps what it throws in `failure` (left as it is when the step succeeds).
template <typename Step>
void Attempt(std::exception_ptr& failure, const Step& step) {
  try {
    step();
  } catch (...) {
    failure = std::current_exception();
  }
}

void WipeAll(std::vector<std::vector<uint8_t>>& values) {
  for (auto& v : values) crypto::WipeBytes(v);
}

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

// ---- Counter commit ------------------------------------------------------------------------------

void Client::RefreshAfterConflict() {
  if (!index_store_->IsCacheEnabled() || !index_store_->IsCacheLoaded(index_id_)) return;
  try {
    SyncCaches(ReadBackEndMap());
  } catch (const std::exception& e) {
    logger_.warning(std::string("Could not refresh the RAM caches after a map conflict: ") + e.what());
  }
}

void Client::CommitMap(const std::function<void(size_t)>& prepare) {
  std::string last_cause;
  // Runs one store step of an attempt; false when it failed in a way another attempt may mend
  // (logged, after the back-off). Bad arguments and an unreachable store end the loop at once.
  auto store_step = [&](const auto& step) {
    try {
      step();
      return true;
    } catch (const internal::backing_store::StoreUnavailableError&) {
      throw;
    } catch (const std::invalid_argument&) {
      throw;
    } catch (const std::exception& e) {
      last_cause = e.what();
      const int ms = BackOff();
      logger_.warning(std::string("Map update failed: ") + e.what() + ". Retrying after " +
                      std::to_string(ms) + "ms...");
      return false;
    }
  };
  for (int attempt = 0; attempt < errors::kMapAttempts; ++attempt) {
    logger_.info("Updating Map. Num retries: " + std::to_string(attempt));
    internal::backing_store::GetMapResult stored;
    if (!store_step([&] { stored = ReadBackEndMap(); })) continue;
    // Outside the retried steps: a stored map that cannot be decrypted or is corrupt reads the
    // same on every attempt.
    prepare(AdoptMap(stored));
    bool committed = false;
    if (!store_step([&] { committed = StoreMap(); })) continue;
    if (committed) {
      logger_.info("Map update succeeded.");
      return;
    }
    last_cause = "the stored version changed (another writer committed first)";
    BackOff();
    logger_.warning("Map update failed. Retrying...");
    RefreshAfterConflict();
  }
  logger_.error("Map update gave up after " + std::to_string(errors::kMapAttempts) +
                " attempts; last failure: " + last_cause);
  throw std::runtime_error(errors::MapUpdateFailed(errors::kMapAttempts));
}

std::vector<uint32_t> Client::UpdateMap(std::vector<uint32_t> list_ids) {
  std::vector<uint32_t> values;
  CommitMap([&](size_t stored_lists) {
    if (commit_check_) commit_check_(StoredListCount(stored_lists));
    values = engine::CountCentroids(list_ids, counter_map_);
  });
  return values;
}

// ---- Ingest --------------------------------------------------------------------------------------

void Client::AddItems(ItemBatch& batch, const std::vector<uint32_t>& list_ids) {
  logger_.info("Adding " + std::to_string(batch.ids.size()) + " Items");
  CheckBatch(batch, list_ids);
  GetSaltsAndSeeds();
  std::vector<uint32_t> counters = UpdateMap(list_ids);
  std::vector<uint64_t> item_keys = ItemKeys(batch.ids);
  std::vector<std::vector<uint64_t>> store_keys = crypto::DeriveKeystoreKeys(
      item_keys, {&metadata_key_.bytes(), &id_key_.bytes(), &contents_key_.bytes()}, threads());
  std::vector<uint64_t>& metadata_keys = store_keys[0];
  std::vector<uint64_t>& id_keys = store_keys[1];
  std::vector<uint64_t>& contents_keys = store_keys[2];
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
  return engine::cpu::IngestCentroids(list_ids, item_keys, salts_and_seeds_, tree_depth(), counters,
                                      team == 0 ? threads() : team);
}

void Client::HandleContents(std::vector<uint64_t> contents_keys, ItemBatch& batch) {
  if (batch.contents.empty()) return;
  std::vector<std::vector<uint8_t>> encrypted =
      crypto::EncryptItemsVariable(batch.contents, contents_key_, threads());
  contents_store_->BatchPushVariable(index_id_, contents_keys, encrypted);
}

// The rows of one chunk of a batch, encrypted for their stores.
struct Client::ChunkRows {
  size_t begin = 0;
  size_t end = 0;
  std::vector<uint64_t> vector_keys, metadata_keys, id_keys;
  vorlix::Array2D<unsigned char> vectors;
  std::vector<std::vector<uint8_t>> metadata, ids;
};

Client::ChunkRows Client::EncryptChunk(const std::vector<uint64_t>& item_keys,
                                       const std::vector<uint64_t>& metadata_keys,
                                       const std::vector<uint64_t>& id_keys,
                                       const ItemBatch& batch, size_t begin, size_t end,
                                       int team) {
  static const uint8_t kNoBytes = 0;
  ChunkRows chunk;
  chunk.begin = begin;
  chunk.end = end;
  const size_t m = end - begin;
  chunk.vector_keys.assign(item_keys.begin() + begin, item_keys.begin() + end);
  chunk.metadata_keys.assign(metadata_keys.begin() + begin, metadata_keys.begin() + end);
  chunk.id_keys.assign(id_keys.begin() + begin, id_keys.begin() + end);

  std::vector<std::vector<uint8_t>> metadata_plain;
  if (batch.metadata.empty()) {
    metadata_plain.assign(m, {});
  } else {
    metadata_plain = engine::ConvertMetadataToByteVectors(std::vector<std::string>(
        batch.metadata.begin() + begin, batch.metadata.begin() + end));
  }
  std::vector<std::vector<uint8_t>> id_plain;
  id_plain.reserve(m);
  for (size_t i = begin; i < end; ++i) id_plain.emplace_back(batch.ids[i].begin(), batch.ids[i].end());

  const vorlix::Array2DView<unsigned char> payload = batch.payload_view();
  const uint8_t* rows = payload.cols == 0 ? &kNoBytes : payload.row(begin);
  chunk.vectors = crypto::EncryptItemsFixed(rows, m, payload.cols, vectors_key_, team);
  chunk.metadata = crypto::EncryptItemsVariable(metadata_plain, metadata_key_, team);
  chunk.ids = crypto::EncryptItemsVariable(id_plain, id_key_, team);
  WipeAll(metadata_plain);
  WipeAll(id_plain);
  return chunk;
}

void Client::WriteChunkRows(const ChunkRows& chunk) {
  auto write_vectors = [&] {
    vectors_store_->BatchPushItems(index_id_, chunk.vector_keys, chunk.vectors);
  };
  auto write_metadata = [&] {
    metadata_store_->BatchPushVariable(index_id_, chunk.metadata_keys, chunk.metadata);
  };
  auto write_ids = [&] { id_store_->BatchPushVariable(index_id_, chunk.id_keys, chunk.ids); };
  // Every write is attempted; the first failure is raised once all have ended.
  std::exception_ptr failures[3];
  if (SpreadsWrites(*vectors_store_) && SpreadsWrites(*metadata_store_) &&
      SpreadsWrites(*id_store_)) {
    // Writes that use every thread themselves: one after another.
    Attempt(failures[0], write_vectors);
    Attempt(failures[1], write_metadata);
    Attempt(failures[2], write_ids);
  } else {
    // The metadata and id rows from threads of their own beside the vectors rows.
    vorlix::BackgroundTask metadata(write_metadata);
    vorlix::BackgroundTask ids(write_ids);
    Attempt(failures[0], write_vectors);
    Attempt(failures[1], [&] { metadata.Wait(); });
    Attempt(failures[2], [&] { ids.Wait(); });
  }
  for (const auto& failure : failures) {
    if (failure) std::rethrow_exception(failure);
  }
}

void Client::UpdateIndexes(const std::vector<uint64_t>& item_keys,
                           const std::vector<uint64_t>& metadata_keys,
                           const std::vector<uint64_t>& id_keys, ItemBatch& batch,
                           const std::function<engine::EncryptedTokens(int team)>& make_postings) {
  const size_t n = item_keys.size();
  if (batch.payload_empty()) {
    logger_.warning("No token payload provided, using empty payload");
    batch.payload = vorlix::Array2D<unsigned char>(n, 0);
  }
  if (batch.payload_view().rows < n) throw std::invalid_argument(errors::kPayloadRowsMismatch);
  if (metadata_keys.size() != n || id_keys.size() != n ||
      (!batch.metadata.empty() && batch.metadata.size() != n) || batch.ids.size() != n) {
    throw std::invalid_argument(errors::kBatchPartsMismatch);
  }
  if (n == 0) return;

  // A pipeline. The calling thread encrypts the first chunk, then computes the postings of the
  // whole batch and encrypts chunk k + 1 while background threads write the rows of chunk k (its
  // vectors, metadata and id rows) beside the postings of chunk k - 1. A chunk's postings are
  // written only once all its rows are stored, so that whoever finds a posting finds the rows
  // behind it; each store takes its batches in the order of the chunks. A failure (a write, the
  // postings or an encryption) is raised once every write started beside it has ended, and no
  // later write is started: rows already stored without their postings stay unreachable, as the
  // rows of a chunk whose postings write fails.
  //
  // Stores whose writes use every thread themselves (the thread-safe in-process store) gain
  // nothing from running beside other work, only contention: with them the postings are computed
  // first, on the whole team, and a chunk's postings are written right after its rows.
  //
  // While the row writers run, the calling thread's team leaves them their cores: a writer
  // sharing one runs slower while its write is what the next step waits for.
  const int team = threads() > 0 ? threads() : omp_get_max_threads();
  const int overlap_team = std::max(1, team - kWritingThreads);
  const bool side_by_side = !(SpreadsWrites(*vectors_store_) && SpreadsWrites(*metadata_store_) &&
                              SpreadsWrites(*id_store_) && SpreadsWrites(*index_store_));
  engine::EncryptedTokens postings;
  auto compute_postings = [&](int threads) {
    postings = make_postings(threads);
    if (postings.keys.size() != n || postings.values.size() != n) {
      throw std::invalid_argument(errors::kBatchPartsMismatch);
    }
  };
  auto write_postings = [this, &postings](size_t begin, size_t end) {
    const std::vector<uint64_t> labels(postings.keys.begin() + begin, postings.keys.begin() + end);
    index_store_->BatchPushItems(index_id_, labels, PostingRows(postings, begin, end));
  };
  if (!side_by_side) compute_postings(team);
  ChunkRows next =
      EncryptChunk(item_keys, metadata_keys, id_keys, batch, 0, std::min(n, kChunkItems), team);
  std::unique_ptr<vorlix::BackgroundTask> postings_write;  // the chunk before's
  for (;;) {
    const ChunkRows chunk = std::move(next);
    vorlix::BackgroundTask rows_write([&] {
      WriteChunkRows(chunk);
      if (!side_by_side) write_postings(chunk.begin, chunk.end);
    });
    std::exception_ptr preparation_failure, postings_failure, rows_failure;
    Attempt(preparation_failure, [&] {
      if (side_by_side && chunk.begin == 0) compute_postings(overlap_team);
      if (chunk.end < n) {
        next = EncryptChunk(item_keys, metadata_keys, id_keys, batch, chunk.end,
                            std::min(n, chunk.end + kChunkItems), overlap_team);
      }
    });
    if (postings_write) Attempt(postings_failure, [&] { postings_write->Wait(); });
    Attempt(rows_failure, [&] { rows_write.Wait(); });
    for (const std::exception_ptr& failure :
         {postings_failure, rows_failure, preparation_failure}) {
      if (failure) std::rethrow_exception(failure);
    }
    if (side_by_side) {
      postings_write = std::make_unique<vorlix::BackgroundTask>(
          [&write_postings, begin = chunk.begin, end = chunk.end] { write_postings(begin, end); });
    }
    if (chunk.end == n) {
      if (postings_write) postings_write->Wait();
      return;
    }
  }
}

void Client::UpdateIndexBackingStore(const engine::EncryptedTokens& postings) {
  const size_t n = postings.keys.size();
  for (size_t begin = 0; begin < n; begin += kChunkItems) {
    const size_t end = std::min(n, begin + kChunkItems);
    const std::vector<uint64_t> labels(postings.keys.begin() + begin, postings.keys.begin() + end);
    index_store_->BatchPushItems(index_id_, labels, PostingRows(postings, begin, end));
  }
}

void Client::RebuildIndex(ItemBatch& batch, const std::vector<uint32_t>& list_ids) {
  logger_.info("Rebuilding index with " + std::to_string(batch.ids.size()) + " items");
  CheckBatch(batch, list_ids);
  index_store_->DeleteIndex(index_id_);
  if (index_store_->IsCacheEnabled()) {
    // The index cache restarts from the (now empty) back-end; the row caches stay valid.
    internal::backing_store::GetMapResult before = ReadBackEndMap();
    index_store_->EagerLoadCache(index_id_);
    PinCachedMap(before);
  }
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
  AnnounceRemoval();
}

void Client::AnnounceRemoval() {
  if (!index_store_->IsCacheEnabled()) return;
  // Only the stamp's uniqueness matters: the random IV of the encryption makes every row new.
  const uint8_t plain[8] = {};
  vorlix::Array2D<unsigned char> row =
      crypto::EncryptItemsFixed(plain, 1, sizeof plain, index_key_, threads());
  // A single value, written to the back-end only: this process's cache keeps the stamp it has
  // applied, so that removals made elsewhere before this one are still noticed here.
  index_store_->PushItem(index_id_, kRemovalStampKey, row.data(), row.size());
  CommitMap([](size_t) {});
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
