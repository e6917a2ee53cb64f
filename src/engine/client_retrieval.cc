// The read path of the Client: candidates of probed lists, item reads by key or id, list summaries
// and the read of every stored item.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <exception>
#include <memory>
#include <stdexcept>
#include <thread>

#include "common/parallel.h"
#include "common/shared_work.h"
#include "crypto/aes_gcm.h"
#include "crypto/crypto_errors.h"
#include "crypto/keyed_hash.h"
#include "engine/client.h"
#include "engine/conversions.h"
#include "engine/engine_errors.h"
#include "engine/item_id_shas.h"
#include "engine/query_tokens.h"

namespace vorlix_encrypted_index {

namespace crypto = internal::cryptography;
namespace engine = internal::encrypted_index;
namespace errors = internal::encrypted_index::errors;

namespace {

// Rows read from the store in one call of ReadRowsInWindows, and read batches decrypted together.
constexpr size_t kVectorBatch = 4096;
constexpr size_t kWindowBatches = 4;
// Rows of a piece of ReadRowsInPieces: at most what leaves the piece's ciphertext in a core's
// cache until it is decrypted; at least what keeps a piece's store read worth its set-up. Both
// divide kVectorBatch, so no piece straddles two batches of ReadRowsInWindows.
constexpr size_t kMaxPieceRows = 1024;
constexpr size_t kMinPieceRows = 128;
// Bytes of encrypted rows a thread should get at the least.
constexpr size_t kMinPieceBytesPerThread = size_t{256} << 10;

bool IsAbsentRow(const unsigned char* row, size_t width) {
  const size_t n = std::min<size_t>(16, width);
  return std::all_of(row, row + n, [](unsigned char c) { return c == 0; });
}

// Marks rows [begin, begin + count) present or absent from their stored bytes (`rows`, `row_len`
// bytes each), and zeroes the output rows of absent items.
void MarkAbsentRows(const unsigned char* rows, size_t count, size_t row_len, size_t begin,
                    vorlix::Array2D<unsigned char>& vectors, std::vector<uint8_t>& present) {
  const size_t width = vectors.cols();
  for (size_t r = 0; r < count; ++r) {
    present[begin + r] = IsAbsentRow(rows + r * row_len, row_len) ? 0 : 1;
    if (present[begin + r] == 0 && width > 0) std::memset(vectors.row(begin + r), 0, width);
  }
}

void MarkAbsentRows(const vorlix::Array2D<unsigned char>& rows, size_t begin,
                    vorlix::Array2D<unsigned char>& vectors, std::vector<uint8_t>& present) {
  MarkAbsentRows(rows.data(), rows.rows(), rows.cols(), begin, vectors, present);
}

// Copies the IV of each of `count` rows of `row_len` bytes at `rows` to `to` (12 bytes a row; a
// row too short for one leaves its IV zero).
void CopyIvs(const unsigned char* rows, size_t count, size_t row_len, uint8_t* to) {
  if (row_len < crypto::kIvSize) return;
  for (size_t r = 0; r < count; ++r) {
    std::memcpy(to + r * crypto::kIvSize, rows + r * row_len, crypto::kIvSize);
  }
}

// Reads the rows of `item_keys` from `store` and decrypts them into `vectors` (one row per key,
// zeroed for an absent item), setting `present`: batch by batch, a window of batches decrypted in
// one parallel pass, with at most a window of ciphertext held. A failed decryption raises the
// error of DecryptItemsFixedBlocksInto for its window; store errors and kRowCountMismatch pass
// through.
void ReadRowsInWindows(internal::backing_store::Keystore& store, uint64_t index,
                       const std::vector<uint64_t>& item_keys, const crypto::Key& key, int threads,
                       vorlix::Array2D<unsigned char>& vectors, std::vector<uint8_t>& present,
                       std::vector<uint8_t>& ivs) {
  const size_t n = item_keys.size();
  const size_t width = vectors.cols();
  uint8_t no_bytes = 0;
  std::vector<vorlix::Array2D<unsigned char>> read;
  std::vector<crypto::FixedRowBlock> blocks;
  size_t row_len = 0;
  const auto decrypt_window = [&] {
    if (!blocks.empty()) crypto::DecryptItemsFixedBlocksInto(blocks, row_len, key, width, threads);
    blocks.clear();
    read.clear();
  };
  for (size_t begin = 0; begin < n; begin += kVectorBatch) {
    const size_t end = std::min(n, begin + kVectorBatch);
    const std::vector<uint64_t> keys(item_keys.begin() + begin, item_keys.begin() + end);
    vorlix::Array2D<unsigned char> rows = store.BatchGetItems(index, keys);
    if (rows.rows() != keys.size()) throw std::runtime_error(errors::kRowCountMismatch);
    MarkAbsentRows(rows, begin, vectors, present);
    CopyIvs(rows.data(), rows.rows(), rows.cols(), ivs.data() + begin * crypto::kIvSize);
    if (!blocks.empty() && rows.cols() != row_len) decrypt_window();  // one row length per pass
    row_len = rows.cols();
    blocks.push_back({rows.data(), rows.rows(), width == 0 ? &no_bytes : vectors.row(begin)});
    read.push_back(std::move(rows));
    if (read.size() == kWindowBatches) decrypt_window();
  }
  decrypt_window();
}

// As ReadRowsInWindows, in one shared step over pieces of the keys: each piece is read from the
// store and decrypted by the thread that takes it, span by span as the store hands them over
// (Keystore::VisitRows: rows the store holds side by side are decrypted where they lie, without a
// copy), so a batch of many queries costs one step rather than a read step per batch and a
// decryption step per window. A store error (or kRowCountMismatch) of the first piece that has
// one is rethrown, unchanged. Returns false, having wiped `vectors`, when some row does not
// decrypt: the caller then reads again with ReadRowsInWindows, whose error counts the failed rows
// as it always has. With a `summary`, `summaries` (one per key) gets its value of each span's rows
// right after they are decrypted and marked.
bool ReadRowsInPieces(internal::backing_store::Keystore& store, uint64_t index,
                      const std::vector<uint64_t>& item_keys, const crypto::Key& key, int threads,
                      vorlix::Array2D<unsigned char>& vectors, std::vector<uint8_t>& present,
                      std::vector<uint8_t>& ivs, const RowSummary& summary,
                      std::vector<float>& summaries) {
  const size_t n = item_keys.size();
  const size_t width = vectors.cols();
  const int team = vorlix::StepTeamSize(n * (width + crypto::kEncryptionOverhead),
                                        kMinPieceBytesPerThread, threads);
  // Four pieces per thread or more, so that a thread the scheduler runs late holds up little.
  const size_t piece = std::clamp(n / (4 * static_cast<size_t>(team)), kMinPieceRows, kMaxPieceRows);
  const size_t pieces = (n + piece - 1) / piece;
  std::vector<std::exception_ptr> store_failures(pieces);
  std::atomic<bool> undecrypted{false};
  // Each thread of the step expands the key once for all the spans it decrypts.
  std::vector<std::unique_ptr<crypto::FixedRowsDecryptor>> decryptors(static_cast<size_t>(team));
  vorlix::ShareWork(pieces, team, [&](size_t p, int slot) {
    const size_t begin = p * piece;
    const size_t end = std::min(n, begin + piece);
    uint8_t no_bytes = 0;
    std::unique_ptr<crypto::FixedRowsDecryptor>& decryptor = decryptors[static_cast<size_t>(slot)];
    // Marked after the decryption, which leaves absent rows untouched: the rows are then in
    // the core's cache, not read from memory twice.
    const auto decrypt = [&](size_t at, size_t count, const unsigned char* rows, size_t row_len) {
      try {
        if (!decryptor) decryptor = std::make_unique<crypto::FixedRowsDecryptor>(key);
        decryptor->DecryptInto(rows, count, row_len, width == 0 ? &no_bytes : vectors.row(at),
                               width);
      } catch (const std::runtime_error&) {
        undecrypted.store(true, std::memory_order_relaxed);
      }
      MarkAbsentRows(rows, count, row_len, at, vectors, present);
      CopyIvs(rows, count, row_len, ivs.data() + at * crypto::kIvSize);
      if (summary && width > 0) summary(vectors.row(at), count, width, summaries.data() + at);
    };
    try {
      const std::vector<uint64_t> keys(item_keys.begin() + begin, item_keys.begin() + end);
      size_t next = 0;  // spans come in key order, each following the last
      store.VisitRows(index, keys,
                      [&](size_t at, size_t count, const unsigned char* rows, size_t row_len) {
                        if (at != next || at + count > keys.size()) {
                          throw std::runtime_error(errors::kRowCountMismatch);
                        }
                        decrypt(begin + at, count, rows, row_len);
                        next = at + count;
                      });
      if (next != keys.size()) throw std::runtime_error(errors::kRowCountMismatch);
    } catch (...) {
      store_failures[p] = std::current_exception();
    }
  });
  const auto failed = std::find_if(store_failures.begin(), store_failures.end(),
                                   [](const std::exception_ptr& e) { return e != nullptr; });
  if (failed != store_failures.end() || undecrypted.load()) {
    crypto::WipeBytes(vectors.data(), vectors.size());
    if (failed != store_failures.end()) std::rethrow_exception(*failed);
    return false;
  }
  return true;
}

// Rows per store read of ReadAllRows: some megabytes of encrypted rows at a time. A read of a
// chunk lands in a fresh buffer; below the C library's largest mapping threshold (32 MiB) the
// buffer of one chunk is reused for the next instead of being mapped anew, and fresh pages
// cost the kernel a clearing each.
constexpr size_t kAllRowsChunk = size_t{1} << 14;

// The rows of `keys` in `store`, decrypted, as DecryptItemsFixed over one read of all of them
// returns them. They are read and decrypted chunk by chunk straight into the result, so that
// the encrypted copy of a large read never lies in memory whole and every row is read from
// memory once. A chunk whose rows do not decrypt (or whose width differs from the first chunk's)
// sends the read back to one call over all keys, whose error counts every failed row; the rows
// decrypted until then are wiped first. Read through the RAM cache, or (`from_back_end`) from the
// back-end. Store errors and kRowCountMismatch pass through.
vorlix::Array2D<unsigned char> ReadAllRows(internal::backing_store::Keystore& store, uint64_t index,
                                           const std::vector<uint64_t>& keys,
                                           const crypto::Key& key, int threads,
                                           bool from_back_end) {
  auto read = [&](const std::vector<uint64_t>& some) {
    return from_back_end ? store.BatchGetItemsImpl(index, some) : store.BatchGetItems(index, some);
  };
  auto read_whole = [&] {
    vorlix::Array2D<unsigned char> rows = read(keys);
    if (rows.rows() != keys.size()) throw std::runtime_error(errors::kRowCountMismatch);
    return crypto::DecryptItemsFixed(rows.data(), rows.rows(), rows.cols(), key, threads);
  };
  const size_t n = keys.size();
  if (n <= kAllRowsChunk) return read_whole();
  vorlix::Array2D<unsigned char> out;
  size_t width = 0;
  for (size_t begin = 0; begin < n; begin += kAllRowsChunk) {
    const std::vector<uint64_t> chunk(keys.begin() + begin,
                                      keys.begin() + std::min(n, begin + kAllRowsChunk));
    vorlix::Array2D<unsigned char> rows;
    try {
      rows = read(chunk);
    } catch (...) {
      crypto::WipeBytes(out.data(), out.size());
      throw;
    }
    if (rows.rows() != chunk.size()) {
      crypto::WipeBytes(out.data(), out.size());
      throw std::runtime_error(errors::kRowCountMismatch);
    }
    if (begin == 0) {
      width = rows.cols();
      if (width < crypto::kEncryptionOverhead) return read_whole();
      // Every row is written: decrypted chunk by chunk, or the whole read starts again.
      out = vorlix::Array2D<unsigned char>::Uninitialized(n, width - crypto::kEncryptionOverhead);
    }
    bool decrypted = rows.cols() == width;
    if (decrypted) {
      try {
        crypto::DecryptItemsFixedInto(rows.data(), rows.rows(), width, key, out.row(begin),
                                      out.cols(), threads);
      } catch (const std::runtime_error&) {
        decrypted = false;
      }
    }
    if (!decrypted) {
      crypto::WipeBytes(out.data(), out.size());
      return read_whole();
    }
  }
  return out;
}

// Items per range of the shared steps that only copy decrypted texts into place.
constexpr size_t kItemsPerRange = 512;

std::string AsString(const std::vector<uint8_t>& bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

void WipeAll(std::vector<std::vector<uint8_t>>& values) {
  for (auto& v : values) crypto::WipeBytes(v);
}

}  // namespace

void Client::RetrieveNeighbors(const std::vector<uint32_t>& list_ids,
                               RetrieveNeighborsResult& result, const RowSummary& summary) {
  LoadMap();
  GetSaltsAndSeeds();
  logger_.info("Generating query tokens for " + std::to_string(list_ids.size()) + " query tokens");
  result.item_id_shas.clear();
  result.vectors = vorlix::Array2D<unsigned char>();
  result.offsets.assign(list_ids.size() + 1, 0);
  result.present.clear();
  result.vector_ivs.clear();
  result.metadata_ivs.clear();
  result.row_summaries.clear();
  if ((gpu_config_ & static_cast<uint8_t>(vorlix::GPUConfig::QUERY)) != 0) {
    throw std::runtime_error(errors::kCudaRequired);
  }
  engine::cpu::QueryTokens tokens = engine::cpu::GenerateQueryTokens(
      list_ids, salts_.For(vocab_size_), counters_->counters(), tree_depth(), token_cache_.get(), threads());
  if (tokens.keys.empty()) {
    logger_.info("No valid encrypted tokens - tokens were never ingested");
    return;
  }
  logger_.info("Retrieving encrypted hash IDs");
  vorlix::Array2D<unsigned char> entries = index_store_->BatchGetItems(index_id_, tokens.keys);
  logger_.info("Decrypting hash IDs");
  std::vector<uint64_t> item_keys = engine::DecryptItemIdSHAs(entries, tokens.masks);
  if (item_keys.empty()) {
    logger_.info("No items found for the given query tokens");
    result.offsets = std::move(tokens.offsets);
    return;
  }
  const size_t n = item_keys.size();
  logger_.info("Retrieving vectors for " + std::to_string(n) + " items");
  const size_t value_size = vectors_store_->GetValueSize(index_id_);
  if (value_size < crypto::kEncryptionOverhead) {
    throw std::runtime_error(crypto::errors::kPayloadTooSmall);
  }
  const size_t width = value_size - crypto::kEncryptionOverhead;
  // Every row is written below: decrypted, or zeroed when its item is absent.
  auto vectors = vorlix::Array2D<unsigned char>::Uninitialized(n, width);
  std::vector<uint8_t> present(n, 0);
  std::vector<uint8_t> ivs(n * crypto::kIvSize, 0);
  logger_.info("Retrieving and decrypting vectors");
  // Several threads read at once only from a store that allows it (and no cache in between).
  const bool pieces = vectors_store_->ReadsConcurrently() && !vectors_store_->IsCacheEnabled();
  std::vector<float> summaries(summary && width > 0 && pieces ? n : 0);
  if (!pieces || !ReadRowsInPieces(*vectors_store_, index_id_, item_keys, vectors_key_,
                                   threads(), vectors, present, ivs, summary, summaries)) {
    summaries.clear();
    ReadRowsInWindows(*vectors_store_, index_id_, item_keys, vectors_key_, threads(), vectors,
                      present, ivs);
  }
  result.item_id_shas = std::move(item_keys);
  result.offsets = std::move(tokens.offsets);
  result.vectors = std::move(vectors);
  result.present = std::move(present);
  result.vector_ivs = std::move(ivs);
  result.row_summaries = std::move(summaries);
  logger_.info("Retrieved " + std::to_string(n) + " items with vectors and item_ids");
}

void Client::RetrieveTextsByItemKeys(Keystore* store, const crypto::Key& key,
                                     const std::vector<uint64_t>& item_keys,
                                     std::vector<std::string>& out, std::vector<uint8_t>* ivs) {
  std::vector<uint64_t> keys = crypto::DeriveKeystoreKeys(item_keys, key, threads());
  const vorlix::VariableRows rows = store->BatchGetVariableRows(index_id_, keys);
  if (ivs != nullptr) {
    ivs->assign(item_keys.size() * crypto::kIvSize, 0);
    for (size_t r = 0; r < rows.size() && r < item_keys.size(); ++r) {
      const std::span<const unsigned char> row = rows[r];
      if (row.size() >= crypto::kIvSize) {
        std::memcpy(ivs->data() + r * crypto::kIvSize, row.data(), crypto::kIvSize);
      }
    }
  }
  // Decrypted straight into the texts: no plaintext copy to wipe, and no buffer per short text.
  crypto::DecryptTextsInto(rows, key, threads(), out);
  out.resize(item_keys.size());
}

void Client::RetrieveItemMetadata(const std::vector<uint64_t>& item_keys,
                                  std::vector<std::string>& out, std::vector<uint8_t>* ivs) {
  if (item_keys.empty()) {
    logger_.info("No item_ids provided for metadata retrieval");
    if (ivs != nullptr) ivs->clear();
    return;
  }
  logger_.info("Retrieving metadata for " + std::to_string(item_keys.size()) + " items");
  RetrieveTextsByItemKeys(metadata_store_, metadata_key_, item_keys, out, ivs);
}

size_t Client::NameQueryResults(const std::vector<uint64_t>& keys,
                                const std::vector<uint8_t>& vector_ivs,
                                const std::vector<uint8_t>* metadata_ivs,
                                std::vector<std::string>* metadata,
                                std::vector<std::string>& names) {
  const size_t n = keys.size();
  names.clear();
  if (n == 0) return 0;
  if (vector_ivs.size() != n * crypto::kIvSize ||
      (metadata_ivs != nullptr && metadata_ivs->size() != n * crypto::kIvSize)) {
    throw std::invalid_argument(errors::kBatchPartsMismatch);
  }
  std::vector<uint8_t> read_ivs;
  if (metadata_ivs == nullptr && metadata != nullptr) {
    RetrieveItemMetadata(keys, *metadata, &read_ivs);
    metadata_ivs = &read_ivs;
  }
  // The id rows last, as RetrieveItemIDs reads them, kept to judge the items by.
  const vorlix::VariableRows rows =
      id_store_->BatchGetVariableRows(index_id_, crypto::DeriveKeystoreKeys(keys, id_key_, threads()));
  std::vector<size_t> mixed;
  for (size_t i = 0; i < n; ++i) {
    ItemRows item;
    item.vectors = vector_ivs.data() + i * crypto::kIvSize;
    item.vectors_length = crypto::kIvSize;
    item.metadata_read = metadata_ivs != nullptr;
    if (item.metadata_read) {
      item.metadata = metadata_ivs->data() + i * crypto::kIvSize;
      item.metadata_length = crypto::kIvSize;
    }
    if (i < rows.size()) {
      item.ids = rows[i].data();
      item.ids_length = rows[i].size();
    }
    item.contents_read = false;
    if (ClassifyItemRows(item) == ItemReading::kMixed) mixed.push_back(i);
  }
  crypto::DecryptTextsInto(rows, id_key_, threads(), names);
  names.resize(n);
  for (size_t i : mixed) {
    names[i].clear();
    if (metadata != nullptr && i < metadata->size()) {
      std::string& text = (*metadata)[i];
      crypto::WipeBytes(text.data(), text.size());
      text.clear();
    }
  }
  return mixed.size();
}

void Client::RetrieveItemIDs(const std::vector<uint64_t>& item_keys, std::vector<std::string>& out) {
  if (item_keys.empty()) {
    logger_.info("No item_ids provided for item ID retrieval");
    return;
  }
  logger_.info("Retrieving item IDs for " + std::to_string(item_keys.size()) + " items");
  RetrieveTextsByItemKeys(id_store_, id_key_, item_keys, out);
}

namespace {

// Re-reads of items a read found mixed, and the pause before the first (doubled before each
// next one): about a quarter of a second in all, for the later of two writers to settle them.
constexpr int kMixedItemRereads = 8;
constexpr std::chrono::milliseconds kFirstRereadPause{1};

}  // namespace

bool Client::AwaitMixedItems(int round) {
  if (round >= kMixedItemRereads) return false;
  if (mixed_item_reread_hook_) {
    mixed_item_reread_hook_();
  } else {
    std::this_thread::sleep_for(kFirstRereadPause * (int64_t{1} << round));
  }
  return true;
}

Client::StoredItemRows Client::ReadItemRows(const std::vector<uint64_t>& item_keys,
                                            bool from_back_ends) {
  StoredItemRows rows;
  const size_t n = item_keys.size();
  auto variable = [&](Keystore* store, const crypto::Key& key) {
    const std::vector<uint64_t> keys = crypto::DeriveKeystoreKeys(item_keys, key);
    std::vector<std::vector<unsigned char>> read = from_back_ends
                                                       ? store->BatchGetVariableImpl(index_id_, keys)
                                                       : store->BatchGetVariable(index_id_, keys);
    read.resize(n);
    return read;
  };
  rows.vectors = from_back_ends ? vectors_store_->BatchGetItemsImpl(index_id_, item_keys)
                                : vectors_store_->BatchGetItems(index_id_, item_keys);
  if (rows.vectors.rows() != n) throw std::runtime_error(errors::kRowCountMismatch);
  rows.metadata = variable(metadata_store_, metadata_key_);
  rows.contents = variable(contents_store_, contents_key_);
  // Read after the other rows: an item is stored only while its id row is (AddItems writes it
  // last and RemoveItems deletes it first), so rows without it are left out.
  rows.ids = variable(id_store_, id_key_);
  return rows;
}

ItemReading Client::StoredItemRows::Reading(size_t i) const {
  ItemRows item;
  item.vectors = vectors.cols() > 0 ? vectors.row(i) : nullptr;
  item.vectors_length = vectors.cols();
  item.metadata = metadata[i].data();
  item.metadata_length = metadata[i].size();
  item.ids = ids[i].data();
  item.ids_length = ids[i].size();
  item.contents = contents[i].data();
  item.contents_length = contents[i].size();
  return ClassifyItemRows(item);
}

void Client::StoredItemRows::Drop(size_t i) {
  if (vectors.cols() > 0) std::memset(vectors.row(i), 0, vectors.cols());
  metadata[i].clear();
  contents[i].clear();
  ids[i].clear();
}

Client::StoredItemRows Client::ReadWholeItemRows(const std::vector<uint64_t>& item_keys) {
  StoredItemRows rows = ReadItemRows(item_keys, false);
  std::vector<size_t> mixed;
  for (size_t i = 0; i < item_keys.size(); ++i) {
    if (rows.Reading(i) == ItemReading::kMixed) mixed.push_back(i);
  }
  for (int round = 0; !mixed.empty() && AwaitMixedItems(round); ++round) {
    std::vector<uint64_t> keys;
    keys.reserve(mixed.size());
    for (size_t i : mixed) keys.push_back(item_keys[i]);
    // Straight from the back-ends: the other writer's rows are what settles the item.
    StoredItemRows again = ReadItemRows(keys, true);
    std::vector<size_t> still;
    for (size_t k = 0; k < mixed.size(); ++k) {
      const size_t i = mixed[k];
      if (again.vectors.cols() != rows.vectors.cols()) {
        still.push_back(i);  // another row width: a training went by; left out below
        continue;
      }
      if (rows.vectors.cols() > 0) {
        std::memcpy(rows.vectors.row(i), again.vectors.row(k), rows.vectors.cols());
      }
      rows.metadata[i] = std::move(again.metadata[k]);
      rows.contents[i] = std::move(again.contents[k]);
      rows.ids[i] = std::move(again.ids[k]);
      if (rows.Reading(i) == ItemReading::kMixed) still.push_back(i);
    }
    mixed = std::move(still);
  }
  if (!mixed.empty()) {
    logger_.warning(std::to_string(mixed.size()) + " items hold rows of more than one write of "
                    "their ids after " + std::to_string(kMixedItemRereads) +
                    " reads; they are left out as absent");
    for (size_t i : mixed) rows.Drop(i);
  }
  return rows;
}

std::vector<RetrievedItem> Client::RetrieveItems(const std::vector<std::string>& ids,
                                                 const std::vector<vorlix::ItemFields>& fields) {
  logger_.info("Retrieving " + std::to_string(ids.size()) + " items");
  if (ids.empty()) return {};
  EnsureCachesCurrent();
  const uint32_t mask = engine::EnumArrayToItemField(fields);
  const bool want_vector = (mask & 8) != 0, want_metadata = (mask & 2) != 0,
             want_contents = (mask & 4) != 0;
  const std::vector<uint64_t> item_keys = ItemKeys(ids);
  const size_t n = ids.size();

  // Every row of each item, whatever the fields asked: an item is returned only as one write
  // stored it (engine/item_write_tag.h).
  StoredItemRows rows = ReadWholeItemRows(item_keys);
  vorlix::Array2D<unsigned char> vectors;
  if (want_vector) {
    vectors = crypto::DecryptItemsFixed(rows.vectors.data(), rows.vectors.rows(),
                                        rows.vectors.cols(), vectors_key_, threads());
  }
  std::vector<std::vector<uint8_t>> metadata, contents;
  if (want_metadata) metadata = crypto::DecryptItemsVariable(rows.metadata, metadata_key_, threads());
  if (want_contents) contents = crypto::DecryptItemsVariable(rows.contents, contents_key_, threads());
  const std::vector<std::vector<unsigned char>>& listed = rows.ids;

  std::vector<RetrievedItem> items(n);
  auto fill = [&](size_t i) {
    RetrievedItem& item = items[i];
    item.id = ids[i];
    if (i >= listed.size() || listed[i].empty()) return;
    if (want_vector && vectors.cols() > 0) {
      const unsigned char* row = vectors.row(i);
      if (std::any_of(row, row + vectors.cols(), [](unsigned char c) { return c != 0; })) {
        item.vector.assign(row, row + vectors.cols());
      }
    }
    if (want_metadata && i < metadata.size()) item.metadata = AsString(metadata[i]);
    if (want_contents && i < contents.size()) item.contents = contents[i];
  };
  try {
    vorlix::ShareRanges(n, kItemsPerRange, threads(), [&](size_t begin, size_t end, int) {
      for (size_t i = begin; i < end; ++i) fill(i);
    });
  } catch (...) {
    WipeAll(metadata);
    WipeAll(contents);
    throw;
  }
  WipeAll(metadata);
  WipeAll(contents);
  items.erase(std::remove_if(items.begin(), items.end(),
                             [](const RetrievedItem& item) {
                               return item.vector.empty() && item.metadata.empty() &&
                                      item.contents.empty();
                             }),
              items.end());
  return items;
}

std::vector<std::vector<uint8_t>> Client::RetrieveCentroidMetadata(
    const std::vector<std::string>& fields) {
  if (fields.empty()) return {};
  std::vector<uint64_t> keys = crypto::ComputeSHA3256String(fields, centroid_metadata_key_);
  // Straight from the back-end: other processes rewrite summaries without any version to compare.
  return crypto::DecryptItemsVariable(index_store_->BatchGetVariableImpl(index_id_, keys),
                                      centroid_metadata_key_, threads());
}

ItemBatch& Client::RetrieveAllEmbeddings(bool rows_wanted, bool past_caches) {
  thread_local ItemBatch batch;
  logger_.info("Retrieving all embeddings");
  EnsureCachesCurrent();
  const std::vector<unsigned long long> listed = id_store_->GetAllKeys(index_id_);
  batch.contents.clear();
  batch.item_keys.clear();
  if (listed.empty()) {
    logger_.warning("No embeddings found in id keystore");
    batch.ids.clear();
    batch.metadata.clear();
    batch.payload = vorlix::Array2D<unsigned char>();
    return batch;
  }
  const size_t n = listed.size();
  logger_.info("Found " + std::to_string(n) + " embeddings");
  std::vector<uint64_t> id_keys(listed.begin(), listed.end());
  std::vector<std::vector<unsigned char>> stored_ids =
      past_caches ? id_store_->BatchGetVariableImpl(index_id_, id_keys)
                  : id_store_->BatchGetVariable(index_id_, id_keys);
  stored_ids.resize(id_keys.size());
  // The keys are the back-end's and the values the caches': an item of another process that the
  // caches have not caught up with (its postings not written yet, or written since the freshness
  // check) has none there, and its rows are read from the back-ends, as in a process without
  // caches. A key that has no id row even there was deleted after the listing: no item.
  auto no_value = [](const std::vector<unsigned char>& v) { return v.empty(); };
  std::vector<size_t> uncached;
  if (!past_caches && id_store_->IsCacheLoaded(index_id_)) {
    for (size_t i = 0; i < stored_ids.size(); ++i) {
      if (no_value(stored_ids[i])) uncached.push_back(i);
    }
  }
  if (!uncached.empty()) {
    std::vector<uint64_t> keys;
    for (size_t i : uncached) keys.push_back(id_keys[i]);
    std::vector<std::vector<unsigned char>> read = id_store_->BatchGetVariableImpl(index_id_, keys);
    for (size_t k = 0; k < uncached.size() && k < read.size(); ++k) {
      stored_ids[uncached[k]] = std::move(read[k]);
    }
  }
  std::vector<bool> from_back_ends(id_keys.size(), past_caches);
  for (size_t i : uncached) from_back_ends[i] = true;
  size_t kept = 0;
  for (size_t i = 0; i < id_keys.size(); ++i) {
    if (no_value(stored_ids[i])) continue;
    if (kept != i) {
      id_keys[kept] = id_keys[i];
      stored_ids[kept] = std::move(stored_ids[i]);
      from_back_ends[kept] = from_back_ends[i];
    }
    ++kept;
  }
  id_keys.resize(kept);
  stored_ids.resize(kept);
  from_back_ends.resize(kept);
  std::vector<std::vector<uint8_t>> ids = crypto::DecryptItemsVariable(stored_ids, id_key_, threads());
  batch.ids.assign(kept, std::string());
  for (size_t i = 0; i < kept && i < ids.size(); ++i) batch.ids[i] = AsString(ids[i]);
  WipeAll(ids);

  batch.item_keys = ItemKeys(batch.ids);
  // The positions of the items read through the caches and of those read from the back-ends.
  std::array<std::vector<size_t>, 2> at;
  for (size_t i = 0; i < kept; ++i) at[from_back_ends[i] ? 1 : 0].push_back(i);
  auto keys_at = [&](const std::vector<size_t>& positions, const std::vector<uint64_t>& keys) {
    std::vector<uint64_t> some;
    some.reserve(positions.size());
    for (size_t i : positions) some.push_back(keys[i]);
    return some;
  };
  if (rows_wanted && at[1].empty()) {
    batch.payload = ReadAllRows(*vectors_store_, index_id_, batch.item_keys, vectors_key_, threads(),
                                /*from_back_end=*/false);
  } else if (rows_wanted) {
    vorlix::Array2D<unsigned char> out;
    for (int source = 0; source < 2; ++source) {
      if (at[source].empty()) continue;
      vorlix::Array2D<unsigned char> rows =
          ReadAllRows(*vectors_store_, index_id_, keys_at(at[source], batch.item_keys), vectors_key_,
                      threads(), /*from_back_end=*/source == 1);
      if (out.rows() == 0) out = vorlix::Array2D<unsigned char>(kept, rows.cols());
      if (rows.cols() != out.cols()) {
        crypto::WipeBytes(rows.data(), rows.size());
        crypto::WipeBytes(out.data(), out.size());
        throw std::runtime_error("Stored vector rows of the index have more than one width");
      }
      for (size_t k = 0; k < at[source].size(); ++k) {
        if (out.cols() > 0) std::memcpy(out.row(at[source][k]), rows.row(k), out.cols());
      }
      crypto::WipeBytes(rows.data(), rows.size());
    }
    batch.payload = std::move(out);
  } else {
    batch.payload = vorlix::Array2D<unsigned char>();
  }

  const std::vector<uint64_t> metadata_keys = crypto::DeriveKeystoreKeys(batch.item_keys, metadata_key_);
  std::vector<std::vector<unsigned char>> stored_metadata(kept);
  for (int source = 0; source < 2; ++source) {
    if (at[source].empty()) continue;
    const std::vector<uint64_t> keys = keys_at(at[source], metadata_keys);
    std::vector<std::vector<unsigned char>> read =
        source == 1 ? metadata_store_->BatchGetVariableImpl(index_id_, keys)
                    : metadata_store_->BatchGetVariable(index_id_, keys);
    for (size_t k = 0; k < at[source].size() && k < read.size(); ++k) {
      stored_metadata[at[source][k]] = std::move(read[k]);
    }
  }
  std::vector<std::vector<uint8_t>> metadata =
      crypto::DecryptItemsVariable(stored_metadata, metadata_key_, threads());
  batch.metadata.assign(kept, std::string());
  for (size_t i = 0; i < kept && i < metadata.size(); ++i) batch.metadata[i] = AsString(metadata[i]);
  WipeAll(metadata);
  logger_.info("Retrieved " + std::to_string(batch.ids.size()) + " embeddings");
  return batch;
}

std::vector<std::vector<uint8_t>> Client::RetrieveRawPayloadRows(
    const std::vector<uint64_t>& item_keys) {
  if (item_keys.empty()) return {};
  return crypto::DecryptItemsVariable(vectors_store_->BatchGetVariableImpl(index_id_, item_keys),
                                      vectors_key_, threads());
}

}  // namespace vorlix_encrypted_index
