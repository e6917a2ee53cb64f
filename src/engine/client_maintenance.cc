// Whole-index operations of the Client (deletion, payload size, number of lists) and the refresh of
// RAM caches that fell behind the back-end.
#include <algorithm>
#include <stdexcept>

#include "common/byte_order.h"
#include "crypto/aes_gcm.h"
#include "crypto/keyed_hash.h"
#include "engine/client.h"
#include "engine/engine_errors.h"
#include "engine/query_tokens.h"
#include "storage/thread_safe_memory_keystore.h"

namespace vorlix_encrypted_index {

namespace crypto = internal::cryptography;
namespace engine = internal::encrypted_index;
namespace errors = internal::encrypted_index::errors;
using internal::backing_store::GetMapResult;
using internal::backing_store::ThreadSafeMemoryKeystore;

namespace {

constexpr size_t kFetchBatch = 10000;

bool AllZero(const unsigned char* p, size_t n) {
  return std::all_of(p, p + n, [](unsigned char c) { return c == 0; });
}

// Copies the values of `keys` from the back-end of `store` into its cache; absent ones are skipped.
void CopyVariableIntoCache(Keystore* store, uint64_t index, const std::vector<uint64_t>& keys) {
  ThreadSafeMemoryKeystore* cache = store->GetCache();
  for (size_t begin = 0; begin < keys.size(); begin += kFetchBatch) {
    const std::vector<uint64_t> batch(keys.begin() + begin,
                                      keys.begin() + std::min(keys.size(), begin + kFetchBatch));
    std::vector<std::vector<unsigned char>> values = store->BatchGetVariableImpl(index, batch);
    std::vector<uint64_t> found_keys;
    std::vector<std::vector<unsigned char>> found;
    for (size_t i = 0; i < batch.size() && i < values.size(); ++i) {
      if (values[i].empty()) continue;
      found_keys.push_back(batch[i]);
      found.push_back(std::move(values[i]));
    }
    if (!found_keys.empty()) cache->BatchPushVariableImpl(index, found_keys, found);
  }
}

}  // namespace

// ---- Deletion and parameters -----------------------------------------------------------------

void Client::DeleteIndex(bool full) {
  logger_.info("Deleting index " + index_name_);
  if (full) deleted_in_full_ = true;
  for (Keystore* store : {index_store_, vectors_store_, metadata_store_, id_store_}) {
    store->DeleteIndex(index_id_);
  }
  token_cache_->clear();
  counter_map_.assign(vocab_size_, 0);
  counters_wiped_ = true;
  index_value_size_ = 8;
  if (!full) {
    StoreConfig(ParameterItemName(), SerializeIndexConfig());
    return;
  }
  config_store_->DeleteIndex(index_id_);
  contents_store_->DeleteIndex(index_id_);
  config_store_->DeleteConfigItem(ParameterItemName());
  config_store_->DeleteConfigItem(ConfigItemName());
  if (config_store_->ConfigItemExists(ParameterItemName())) {
    const std::string message = errors::ParameterItemSurvived(index_name_);
    logger_.error(message);
    throw std::runtime_error(message);
  }
  if (config_store_->ConfigItemExists(ConfigItemName())) {
    const std::string message = errors::ConfigItemSurvived(index_name_);
    logger_.error(message);
    throw std::runtime_error(message);
  }
}

void Client::payload_size(size_t n) {
  if (n == payload_size_) return;
  payload_size_ = n;
  // Cached rows of the old width would read as absent under the new value size.
  vectors_store_->ClearCacheForIndex(index_id_);
  vectors_store_->SetValueSize(index_id_, n + crypto::kEncryptionOverhead);
  StoreConfig(ParameterItemName(), SerializeIndexConfig());
}

void Client::ResizeVocabulary(size_t n) {
  logger_.info("Resizing vocabulary from " + std::to_string(vocab_size_) + " to " + std::to_string(n));
  vocab_size_ = n;
  CommitMap([&](size_t stored_lists) {
    if (stored_lists == n) {
      logger_.info("Loaded existing counter map with correct size (" + std::to_string(n) + ")");
    } else {
      logger_.info("Counter map size mismatch (has " + std::to_string(stored_lists) + ", needs " +
                   std::to_string(n) + "), creating new empty counter map");
      counter_map_.assign(n, 0);
    }
  });
  salts_and_seeds_.clear();
  GetSaltsAndSeeds();
  logger_.info("Vocabulary resized and salts/seeds regenerated");
}

void Client::StoreIndexValueSizeToConfig(const size_t&) {
  index_value_size_ = 8;
  StoreConfig(ParameterItemName(), SerializeIndexConfig());
}

void Client::ClearVectorsCache() {
  vectors_store_->ClearCacheForIndex(index_id_);
  logger_.info("Cleared vectors cache");
}

// ---- Cache refresh -------------------------------------------------------------------------------

bool Client::RefreshCaches() {
  logger_.info("Checking if cache refresh is needed...");
  if (!index_store_->IsCacheEnabled()) {
    logger_.warning("Cache not enabled - cannot refresh");
    return false;
  }
  GetMapResult back = ReadBackEndMap();
  bool refreshed = true;
  if (!index_store_->IsCacheLoaded(index_id_)) {
    EagerLoadCaches();
  } else {
    refreshed = SyncCaches(back);
  }
  if (!refreshed) {
    logger_.info("Cache is up-to-date - no refresh needed");
    return false;
  }
  AdoptMap(back);
  return true;
}

std::vector<uint64_t> Client::RefreshIndexCacheIncremental(const std::vector<uint32_t>& old_counters,
                                                           const std::vector<uint32_t>& new_counters) {
  CacheRefresh refresh = FetchNewPostings(old_counters, new_counters);
  ApplyRefresh(refresh);
  return refresh.item_keys;
}

Client::CacheRefresh Client::FetchNewPostings(const std::vector<uint32_t>& old_counters,
                                              const std::vector<uint32_t>& new_counters) {
  CacheRefresh refresh;
  refresh.settled = new_counters;
  GetSaltsAndSeeds();
  std::vector<uint32_t> changed;
  for (size_t l = 0; l < new_counters.size(); ++l) {
    const uint32_t old_count = l < old_counters.size() ? old_counters[l] : 0;
    if (new_counters[l] > old_count) changed.push_back(static_cast<uint32_t>(l));
  }
  if (changed.empty()) {
    logger_.info("No new items to fetch for index cache");
    return refresh;
  }
  logger_.info("Found " + std::to_string(changed.size()) + " centroids with new items");
  engine::cpu::QueryTokens tokens = engine::cpu::GenerateQueryTokens(
      changed, salts_and_seeds_, new_counters, tree_depth(), token_cache_.get(), threads());

  // The labels and masks of the counters beyond the cached ones, with their list and counter.
  std::vector<uint64_t> labels, masks;
  std::vector<std::pair<uint32_t, uint32_t>> owners;
  for (size_t j = 0; j < changed.size(); ++j) {
    const uint32_t list = changed[j];
    const uint64_t got = tokens.offsets[j + 1] - tokens.offsets[j];
    if (got != new_counters[list]) {
      logger_.error("Token generation mismatch: expected " + std::to_string(new_counters[list]) +
                    " tokens, got " + std::to_string(got) + " for centroid " + std::to_string(list));
      throw std::runtime_error(errors::kTokenCountMismatch);
    }
    const uint32_t first = list < old_counters.size() ? old_counters[list] : 0;
    for (uint32_t c = first; c < new_counters[list]; ++c) {
      labels.push_back(tokens.keys[tokens.offsets[j] + c]);
      masks.push_back(tokens.masks[tokens.offsets[j] + c]);
      owners.emplace_back(list, c);
    }
  }
  if (labels.empty()) {
    logger_.info("No new tokens generated");
    return refresh;
  }

  // Postings the cache already holds (written through by this process) need no back-end read.
  std::vector<size_t> missing;
  ThreadSafeMemoryKeystore* cache = index_store_->GetCache();
  if (cache != nullptr) {
    vorlix::Array2D<unsigned char> cached = cache->BatchGetItemsImpl(index_id_, labels);
    for (size_t p = 0; p < labels.size(); ++p) {
      if (p >= cached.rows() || AllZero(cached.row(p), cached.cols())) missing.push_back(p);
    }
  } else {
    for (size_t p = 0; p < labels.size(); ++p) missing.push_back(p);
  }
  logger_.info("Fetching " + std::to_string(missing.size()) + " new index entries from persistent store");

  std::vector<uint64_t> found_labels;
  std::vector<unsigned char> found_entries;
  for (size_t begin = 0; begin < missing.size(); begin += kFetchBatch) {
    const size_t end = std::min(missing.size(), begin + kFetchBatch);
    std::vector<uint64_t> batch;
    batch.reserve(end - begin);
    for (size_t i = begin; i < end; ++i) batch.push_back(labels[missing[i]]);
    vorlix::Array2D<unsigned char> entries = index_store_->BatchGetItemsImpl(index_id_, batch);
    if (entries.rows() != batch.size() || entries.cols() != 8) {
      throw std::runtime_error(errors::kInvalidItemIdSize);
    }
    for (size_t i = begin; i < end; ++i) {
      const unsigned char* entry = entries.row(i - begin);
      const size_t p = missing[i];
      if (AllZero(entry, 8)) {
        // Committed but not (yet) written: the list is complete only up to here.
        auto& settled = refresh.settled[owners[p].first];
        settled = std::min(settled, owners[p].second);
        refresh.complete = false;
        continue;
      }
      found_labels.push_back(labels[p]);
      found_entries.insert(found_entries.end(), entry, entry + 8);
      refresh.item_keys.push_back(vorlix::LoadLittleEndian64(entry) ^ masks[p]);
    }
  }
  refresh.labels = std::move(found_labels);
  if (!refresh.labels.empty()) refresh.entries = vorlix::Array2D<unsigned char>(found_entries, 8);
  return refresh;
}

void Client::ApplyRefresh(const CacheRefresh& refresh) {
  FetchRowsIntoCaches(refresh.item_keys);
  ThreadSafeMemoryKeystore* cache = index_store_->GetCache();
  if (cache != nullptr && !refresh.labels.empty()) {
    cache->BatchPushItemsImpl(index_id_, refresh.labels, refresh.entries);
  }
  logger_.info("Added " + std::to_string(refresh.labels.size()) + " new items to index cache");
}

void Client::FetchRowsIntoCaches(const std::vector<uint64_t>& item_keys) {
  if (item_keys.empty()) {
    logger_.info("No new items to refresh in vectors/id/metadata caches");
    return;
  }
  if (ThreadSafeMemoryKeystore* cache = vectors_store_->GetCache()) {
    logger_.info("Refreshing vectors cache with " + std::to_string(item_keys.size()) + " new items...");
    for (size_t begin = 0; begin < item_keys.size(); begin += kFetchBatch) {
      const std::vector<uint64_t> batch(
          item_keys.begin() + begin, item_keys.begin() + std::min(item_keys.size(), begin + kFetchBatch));
      vorlix::Array2D<unsigned char> rows = vectors_store_->BatchGetItemsImpl(index_id_, batch);
      std::vector<uint64_t> found_keys;
      std::vector<unsigned char> found;
      for (size_t r = 0; r < rows.rows() && r < batch.size(); ++r) {
        if (AllZero(rows.row(r), std::min<size_t>(16, rows.cols()))) continue;
        found_keys.push_back(batch[r]);
        found.insert(found.end(), rows.row(r), rows.row(r) + rows.cols());
      }
      if (!found_keys.empty()) {
        cache->BatchPushItemsImpl(index_id_, found_keys,
                                  vorlix::Array2D<unsigned char>(found, rows.cols()));
      }
    }
  }
  if (id_store_->GetCache() != nullptr) {
    logger_.info("Refreshing id cache...");
    CopyVariableIntoCache(id_store_, index_id_, crypto::DeriveKeystoreKeys(item_keys, id_key_));
  }
  if (metadata_store_->GetCache() != nullptr) {
    logger_.info("Refreshing metadata cache...");
    CopyVariableIntoCache(metadata_store_, index_id_,
                          crypto::DeriveKeystoreKeys(item_keys, metadata_key_));
  }
}

}  // namespace vorlix_encrypted_index
