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

// What the back-end holds of a batch of keys: the keys it holds with their values (fixed rows of
// the value size, or variable values), and the keys it lacks. By the read contracts, a missing key
// reads as a zero row or an empty value; a stored row is never all zero (it starts with a random
// IV). A cache copy never takes a missing key as a value: it would list and count it.
struct Held {
  std::vector<uint64_t> keys;
  vorlix::Array2D<unsigned char> rows;
  std::vector<std::vector<unsigned char>> values;
  std::vector<uint64_t> absent;
};

// Vectors rows all have the value size; every other role (the index role included, which holds
// the counter map and variable-length list summaries) is copied with exact lengths.
bool CopiesFixedRows(Keystore& store) {
  return store.GetBackingStoreType() == BackingStoreType::VECTORS;
}

Held ReadHeld(Keystore& store, uint64_t index, const std::vector<uint64_t>& batch) {
  Held held;
  if (CopiesFixedRows(store)) {
    vorlix::Array2D<unsigned char> rows = store.BatchGetItemsImpl(index, batch);
    std::vector<uint8_t> stored(batch.size(), 0);
    for (size_t r = 0; r < batch.size() && r < rows.rows(); ++r) {
      stored[r] = std::any_of(rows.row(r), rows.row(r) + rows.cols(),
                              [](unsigned char c) { return c != 0; });
    }
    for (size_t r = 0; r < batch.size(); ++r) (stored[r] ? held.keys : held.absent).push_back(batch[r]);
    if (held.absent.empty()) {
      held.rows = std::move(rows);  // every key held: the rows as read
    } else if (!held.keys.empty()) {
      std::vector<unsigned char> found;
      found.reserve(held.keys.size() * rows.cols());
      for (size_t r = 0; r < batch.size(); ++r) {
        if (stored[r]) found.insert(found.end(), rows.row(r), rows.row(r) + rows.cols());
      }
      held.rows = vorlix::Array2D<unsigned char>(found, rows.cols());
    }
    return held;
  }
  std::vector<std::vector<unsigned char>> values = store.BatchGetVariableImpl(index, batch);
  for (size_t i = 0; i < batch.size(); ++i) {
    if (i >= values.size() || values[i].empty()) {
      held.absent.push_back(batch[i]);
      continue;
    }
    held.keys.push_back(batch[i]);
    held.values.push_back(std::move(values[i]));
  }
  return held;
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
      // A key deleted after the listing reads as missing and is not copied; a write or delete
      // after a batch's read reaches the copy after it (the read and copy are under the order).
      std::vector<unsigned long long> keys = GetAllKeys(index);
      for (size_t start = 0; start < keys.size(); start += kEagerLoadBatch) {
        size_t end = std::min(keys.size(), start + kEagerLoadBatch);
        std::vector<uint64_t> batch(keys.begin() + start, keys.begin() + end);
        std::unique_lock<std::mutex> order = HoldCacheWrites(index);
        const Held held = ReadHeld(*this, index, batch);
        if (held.keys.empty()) continue;
        if (CopiesFixedRows(*this)) {
          copy.BatchPushItemsImpl(FencePass::CacheCopy(), index, held.keys, held.rows);
        } else {
          copy.BatchPushVariableImpl(FencePass::CacheCopy(), index, held.keys, held.values);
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
  for (size_t begin = 0; begin < keys.size(); begin += kCopyBatch) {
    const std::vector<uint64_t> batch(keys.begin() + begin,
                                      keys.begin() + std::min(keys.size(), begin + kCopyBatch));
    std::unique_lock<std::mutex> order = HoldCacheWrites(index);
    CopyBatchIntoCache(index, batch, drop_absent);
  }
}

void Keystore::CopyBatchIntoCache(const uint64_t& index, const std::vector<uint64_t>& keys,
                                  bool drop_absent) {
  const Held held = ReadHeld(*this, index, keys);
  if (!held.keys.empty()) {
    if (CopiesFixedRows(*this)) {
      cache_entry_->CacheRows(index, held.keys, held.rows);
    } else {
      cache_entry_->CacheValues(index, held.keys, held.values);
    }
  }
  if (drop_absent && !held.absent.empty()) cache_entry_->Drop(index, held.absent);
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
