// Keystore::CreateKeystore and the RAM cache members of Keystore.
#include <algorithm>
#include <mutex>
#include <stdexcept>

#include "common/logger.h"
#include "storage/backend_identity.h"
#include "storage/keystore.h"
#include "storage/store_unavailable.h"
#include "storage/memory_keystore.h"
#include "storage/ram_cache.h"
#include "storage/thread_safe_memory_keystore.h"

#include "storage/rocksdb/rocksdb_keystore.h"
#include "storage/postgres/postgres_keystore.h"
#include "storage/redis/redis_keystore.h"
#include "storage/s3/s3_keystore.h"

namespace vorlix_encrypted_index::internal::backing_store {

using encrypted_index::GetLogger;

namespace {

constexpr size_t kEagerLoadBatch = 1000;
// Keys per back-end read of CopyIntoCache.
constexpr size_t kCopyBatch = 10000;

std::unique_ptr<Keystore> Build(vorlix::DBConfig& config, const BackingStoreType& role) {
  switch (config.location) {
    case vorlix::Location::MEMORY:
      return std::make_unique<MemoryKeystore>(config, role);
    case vorlix::Location::THREADSAFEMEMORY:
      return std::make_unique<ThreadSafeMemoryKeystore>(config, role);
    case vorlix::Location::ROCKSDB:
      return std::make_unique<RocksDBKeystore>(config, role);
    case vorlix::Location::POSTGRES:
      return std::make_unique<PostgresKeystore>(vorlix::DBConfig(config), role);
    case vorlix::Location::REDIS:
      return std::make_unique<RedisKeystore>(vorlix::DBConfig(config), role);
    case vorlix::Location::S3:
      return std::make_unique<S3Keystore>(config, role);
    default:
      throw std::invalid_argument("Invalid location for backing store");
  }
}

}  // namespace

std::unique_ptr<Keystore> Keystore::CreateKeystore(vorlix::DBConfig& config,
                                                   const BackingStoreType& role) {
  try {
    std::unique_ptr<Keystore> keystore = Build(config, role);
    // After the build: a RocksDB directory exists now, so links in its path resolve.
    keystore->set_cache_identity(BackEndIdentity(config));
    return keystore;
  } catch (const StoreUnavailableError& e) {
    // A location that cannot be had now (a server down, a directory another process holds): one
    // line, the exception carries the rest.
    GetLogger().error(std::string("Failed to create keystore: ") + e.what());
    throw;
  } catch (const std::exception& e) {
    GetLogger().critical(std::string("Failed to create keystore: ") + e.what());
    throw;
  }
}

void Keystore::EnableCache() {
  vorlix::Location location = GetLocation();
  if (location == vorlix::Location::THREADSAFEMEMORY || location == vorlix::Location::MEMORY) return;
  cache_entry_ = RamCache::For(GetBackingStoreType(), cache_identity_);
}

void Keystore::EagerLoadCache(const uint64_t& index, const CopyFinisher& finish) {
  if (cache_entry_ == nullptr) return;
  std::lock_guard<std::mutex> latch(cache_entry_->LoadLatch(index));
  if (IsCacheLoaded(index)) return;
  LoadCopy(index, finish);
}

void Keystore::ReloadCache(const uint64_t& index, const CopyFinisher& finish) {
  if (cache_entry_ == nullptr) return;
  std::lock_guard<std::mutex> latch(cache_entry_->LoadLatch(index));
  LoadCopy(index, finish);
}

void Keystore::LoadCopy(const uint64_t& index, const CopyFinisher& finish) {
  RamCache* entry = cache_entry_;
  // The copy is registered before the back-end is read: a write the back-end takes from now on
  // reaches the copy too, whether or not the reads below see it.
  const RamCache::Load load = entry->BeginLoad(index);
  ThreadSafeMemoryKeystore& copy = *load.copy;
  try {
    copy.SetValueSizeImpl(index, GetValueSizeImpl(index));
    auto* s3 = GetLocation() == vorlix::Location::S3 ? dynamic_cast<S3Keystore*>(this) : nullptr;
    // Each read of the back-end is copied under the write order (HoldCacheWrites): a write that
    // follows the read reaches the copy after it.
    if (s3 != nullptr) {
      std::unique_lock<std::mutex> order = HoldCacheWrites(index);
      s3->EagerLoadAllData(index, &copy);
    } else {
      std::vector<unsigned long long> keys = GetAllKeys(index);
      // Vectors rows all have the value size; every other role (the index role included, which
      // holds the counter map and variable-length list summaries) is copied with exact lengths.
      const bool fixed_rows = GetBackingStoreType() == BackingStoreType::VECTORS;
      for (size_t start = 0; start < keys.size(); start += kEagerLoadBatch) {
        size_t end = std::min(keys.size(), start + kEagerLoadBatch);
        std::vector<uint64_t> batch(keys.begin() + start, keys.begin() + end);
        std::unique_lock<std::mutex> order = HoldCacheWrites(index);
        if (fixed_rows) {
          copy.BatchPushItemsImpl(index, batch, BatchGetItemsImpl(index, batch));
        } else {
          copy.BatchPushVariableImpl(index, batch, BatchGetVariableImpl(index, batch));
        }
      }
    }
    if (finish) finish(copy);
  } catch (...) {
    entry->Abandon(load);
    throw;
  }
  entry->Publish(load);
}

void Keystore::CopyIntoCache(const uint64_t& index, const std::vector<uint64_t>& keys,
                             bool drop_absent) {
  if (cache_entry_ == nullptr) return;
  RamCache* entry = cache_entry_;
  const bool fixed_rows = GetBackingStoreType() == BackingStoreType::VECTORS;
  for (size_t begin = 0; begin < keys.size(); begin += kCopyBatch) {
    const std::vector<uint64_t> batch(keys.begin() + begin,
                                      keys.begin() + std::min(keys.size(), begin + kCopyBatch));
    std::vector<uint64_t> found_keys, absent;
    std::unique_lock<std::mutex> order = HoldCacheWrites(index);
    if (fixed_rows) {
      const vorlix::Array2D<unsigned char> rows = BatchGetItemsImpl(index, batch);
      std::vector<unsigned char> found;
      for (size_t r = 0; r < batch.size(); ++r) {
        // A missing row reads as zeros; a stored one starts with its random IV.
        const bool held = r < rows.rows() &&
                          std::any_of(rows.row(r), rows.row(r) + std::min<size_t>(16, rows.cols()),
                                      [](unsigned char c) { return c != 0; });
        if (!held) {
          absent.push_back(batch[r]);
          continue;
        }
        found_keys.push_back(batch[r]);
        found.insert(found.end(), rows.row(r), rows.row(r) + rows.cols());
      }
      if (!found_keys.empty()) {
        entry->CacheRows(index, found_keys, vorlix::Array2D<unsigned char>(found, rows.cols()));
      }
    } else {
      std::vector<std::vector<unsigned char>> values = BatchGetVariableImpl(index, batch);
      std::vector<std::vector<unsigned char>> found;
      for (size_t i = 0; i < batch.size(); ++i) {
        if (i >= values.size() || values[i].empty()) {
          absent.push_back(batch[i]);
          continue;
        }
        found_keys.push_back(batch[i]);
        found.push_back(std::move(values[i]));
      }
      if (!found_keys.empty()) entry->CacheValues(index, found_keys, found);
    }
    if (drop_absent && !absent.empty()) entry->Drop(index, absent);
  }
}

void Keystore::EagerLoadMapCache(const uint64_t& index, const uint64_t& map_key,
                                 const uint64_t& version_key) {
  if (cache_entry_ == nullptr) return;
  GetMapResult map = GetMapImpl(index, map_key, version_key);
  if (map.data.size() > 0) {
    cache_entry_->PinMapEntry(index, map_key, map.data.data(), map.data.size(), version_key,
                              map.version);
  }
}

}  // namespace vorlix_encrypted_index::internal::backing_store
