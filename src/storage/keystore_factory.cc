// Keystore::CreateKeystore and the RAM cache members of Keystore.
#include <stdexcept>

#include "common/logger.h"
#include "storage/backend_identity.h"
#include "storage/keystore.h"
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
  } catch (const std::exception& e) {
    GetLogger().critical(std::string("Failed to create keystore: ") + e.what());
    throw;
  }
}

void Keystore::EnableCache() {
  vorlix::Location location = GetLocation();
  if (location == vorlix::Location::THREADSAFEMEMORY || location == vorlix::Location::MEMORY) return;
  cache_entry_ = RamCache::For(GetBackingStoreType(), cache_identity_);
  cache_ = cache_entry_->store();
}

void Keystore::EagerLoadCache(const uint64_t& index) {
  if (cache_ == nullptr || cache_entry_ == nullptr) return;
  RamCache* entry = cache_entry_;
  ThreadSafeMemoryKeystore* cache = cache_;
  std::lock_guard<std::mutex> latch(entry->LoadLatch(index));
  if (entry->IsLoaded(index)) return;
  try {
    // Writes made while the index was not loaded left a partial copy; start from nothing.
    cache->DeleteIndexImpl(index);
    if (GetLocation() == vorlix::Location::S3) {
      if (auto* s3 = dynamic_cast<S3Keystore*>(this)) {
        s3->EagerLoadAllData(index, cache);
        entry->SetLoaded(index, true);
        return;
      }
    }
    std::vector<unsigned long long> keys = GetAllKeys(index);
    if (!keys.empty()) {
      cache->SetValueSizeImpl(index, GetValueSizeImpl(index));
      // Vectors rows all have the value size; every other role (the index role included, which
      // holds the counter map and variable-length list summaries) is copied with exact lengths.
      const bool fixed_rows = GetBackingStoreType() == BackingStoreType::VECTORS;
      for (size_t start = 0; start < keys.size(); start += kEagerLoadBatch) {
        size_t end = std::min(keys.size(), start + kEagerLoadBatch);
        std::vector<uint64_t> batch(keys.begin() + start, keys.begin() + end);
        if (fixed_rows) {
          cache->BatchPushItemsImpl(index, batch, BatchGetItemsImpl(index, batch));
        } else {
          cache->BatchPushVariableImpl(index, batch, BatchGetVariableImpl(index, batch));
        }
      }
    }
    entry->SetLoaded(index, true);
  } catch (...) {
    cache->DeleteIndexImpl(index);
    throw;
  }
}

void Keystore::EagerLoadMapCache(const uint64_t& index, const uint64_t& map_key,
                                 const uint64_t& version_key) {
  if (cache_ == nullptr) return;
  GetMapResult map = GetMapImpl(index, map_key, version_key);
  if (map.data.size() > 0) {
    cache_->SetMapImpl(index, map_key, map.data.data(), map.data.size(), version_key, map.version);
  }
}

}  // namespace vorlix_encrypted_index::internal::backing_store
