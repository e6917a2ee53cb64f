#include "storage/thread_safe_memory_keystore.h"

#include <array>
#include <cstring>
#include <stdexcept>

#include <omp.h>

#include "common/logger.h"
#include "common/byte_order.h"

namespace vorlix_encrypted_index::internal::backing_store {

using encrypted_index::GetLogger;

absl::node_hash_map<uint64_t, ThreadSafeMemoryKeystore::ItemMap>
    ThreadSafeMemoryKeystore::index_registry_;
std::shared_mutex ThreadSafeMemoryKeystore::index_registry_mutex_;
absl::flat_hash_map<std::string, std::vector<unsigned char>> ThreadSafeMemoryKeystore::config_store_;
std::shared_mutex ThreadSafeMemoryKeystore::config_mutex_;
absl::flat_hash_map<uint64_t, std::shared_ptr<std::mutex>>
    ThreadSafeMemoryKeystore::map_operation_mutexes_;
std::mutex ThreadSafeMemoryKeystore::map_mutex_registry_;
std::atomic<std::shared_ptr<const ThreadSafeMemoryKeystore::ValueSizeMap>>
    ThreadSafeMemoryKeystore::value_sizes_{std::make_shared<const ValueSizeMap>()};
std::mutex ThreadSafeMemoryKeystore::value_sizes_write_mutex_;

namespace {

// Reads a stored version: the first 8 bytes, little-endian, or 0 when shorter.
uint64_t ReadVersion(const std::vector<unsigned char>& value) {
  return value.size() >= 8 ? vorlix::LoadLittleEndian64(value.data()) : 0;
}

}  // namespace

ThreadSafeMemoryKeystore::ThreadSafeMemoryKeystore(vorlix::DBConfig&, BackingStoreType role)
    : role_(role) {
  GetLogger().info("ThreadSafeMemoryKeystore constructor called");
}

ThreadSafeMemoryKeystore::ItemMap& ThreadSafeMemoryKeystore::GetIndexData(uint64_t ns) {
  {
    std::shared_lock lock(index_registry_mutex_);
    auto it = index_registry_.find(ns);
    if (it != index_registry_.end()) return it->second;
  }
  std::unique_lock lock(index_registry_mutex_);
  return index_registry_.try_emplace(ns).first->second;
}

void ThreadSafeMemoryKeystore::BatchPushItemsImpl(const uint64_t& index,
                                                  const std::vector<uint64_t>& keys,
                                                  const vorlix::Array2D<unsigned char>& rows) {
  if (keys.empty()) {
    GetLogger().error("No keys provided for batch insertion");
    throw std::invalid_argument("No keys provided for batch insertion");
  }
  if (rows.rows() != keys.size()) {
    GetLogger().error("Keys and values sizes do not match in BatchPushItems");
    throw std::invalid_argument("Keys and values sizes do not match");
  }
  ItemMap& items = GetIndexData(Namespace(index));
  const size_t width = rows.cols();
  for (size_t i = 0; i < keys.size(); ++i) {
    const unsigned char* row = rows.data() + i * width;
    items.Set(keys[i], std::vector<unsigned char>(row, row + width));
  }
}

void ThreadSafeMemoryKeystore::BatchPushVariableImpl(
    const uint64_t& index, const std::vector<uint64_t>& keys,
    const std::vector<std::vector<unsigned char>>& values) {
  if (keys.empty()) {
    GetLogger().error("No keys provided for batch insertion");
    throw std::invalid_argument("No keys provided for batch insertion");
  }
  if (values.size() != keys.size()) {
    GetLogger().error("Keys and values sizes do not match in BatchPushVariable");
    throw std::invalid_argument("Keys and values sizes do not match");
  }
  ItemMap& items = GetIndexData(Namespace(index));
  for (size_t i = 0; i < keys.size(); ++i) items.Set(keys[i], values[i]);
}

void ThreadSafeMemoryKeystore::PushItem(const uint64_t& index, const uint64_t& key,
                                        const unsigned char* data, size_t length) {
  ItemMap& items = GetIndexData(Namespace(index));
  items.Set(key, length == 0 ? std::vector<unsigned char>() : std::vector<unsigned char>(data, data + length));
}

bool ThreadSafeMemoryKeystore::PushMapImpl(const uint64_t& index, const uint64_t& map_key,
                                           const unsigned char* data, size_t length,
                                           const uint64_t& version_key, uint64_t expected) {
  const uint64_t ns = Namespace(index);
  std::shared_ptr<std::mutex> map_mutex;
  {
    std::lock_guard<std::mutex> lock(map_mutex_registry_);
    auto& slot = map_operation_mutexes_[ns];
    if (!slot) slot = std::make_shared<std::mutex>();
    map_mutex = slot;
  }
  std::lock_guard<std::mutex> cas_lock(*map_mutex);
  ItemMap& items = GetIndexData(ns);
  uint64_t current = 0;
  items.Read(version_key, [&](const std::vector<unsigned char>& v) { current = ReadVersion(v); });
  if (current != expected) return false;
  items.Set(map_key, length == 0 ? std::vector<unsigned char>() : std::vector<unsigned char>(data, data + length));
  std::vector<unsigned char> version(8);
  vorlix::StoreLittleEndian64(current + 1, version.data());
  items.Set(version_key, std::move(version));
  return true;
}

void ThreadSafeMemoryKeystore::BatchDeleteItemsImpl(const uint64_t& index,
                                                    const std::vector<uint64_t>& keys) {
  std::shared_lock lock(index_registry_mutex_);
  auto it = index_registry_.find(Namespace(index));
  if (it == index_registry_.end()) return;
  for (uint64_t key : keys) it->second.Erase(key);
}

void ThreadSafeMemoryKeystore::DeleteItem(const uint64_t& index, const uint64_t& key) {
  BatchDeleteItemsImpl(index, {key});
}

vorlix::Array2D<unsigned char> ThreadSafeMemoryKeystore::GetItem(const uint64_t& index,
                                                                 const uint64_t& key) {
  std::shared_lock lock(index_registry_mutex_);
  auto it = index_registry_.find(Namespace(index));
  if (it == index_registry_.end()) return {};
  vorlix::Array2D<unsigned char> out;
  it->second.Read(key, [&](const std::vector<unsigned char>& v) {
    if (!v.empty()) out = vorlix::Array2D<unsigned char>(v, v.size());
  });
  return out;
}

GetMapResult ThreadSafeMemoryKeystore::GetMapImpl(const uint64_t& index, const uint64_t& map_key,
                                                  const uint64_t& version_key) {
  GetMapResult result;
  std::shared_lock lock(index_registry_mutex_);
  auto it = index_registry_.find(Namespace(index));
  if (it == index_registry_.end()) return result;
  it->second.Read(map_key, [&](const std::vector<unsigned char>& v) {
    if (!v.empty()) result.data = vorlix::Array2D<unsigned char>(v, v.size());
  });
  it->second.Read(version_key,
                  [&](const std::vector<unsigned char>& v) { result.version = ReadVersion(v); });
  return result;
}

vorlix::Array2D<unsigned char> ThreadSafeMemoryKeystore::BatchGetItemsImpl(
    const uint64_t& index, const std::vector<uint64_t>& keys) {
  if (keys.empty()) return {};
  const size_t size = GetValueSizeImpl(index);
  if (size == 0) {
    GetLogger().error("Value size not set in BatchGetItems");
    throw std::runtime_error("Value size not set");
  }
  vorlix::Array2D<unsigned char> out(keys.size(), size);

  std::shared_lock lock(index_registry_mutex_);
  auto it = index_registry_.find(Namespace(index));
  if (it == index_registry_.end()) return out;
  ItemMap& items = it->second;

  std::array<std::vector<std::pair<size_t, uint64_t>>, ItemMap::kShards> by_shard;
  const size_t per_shard = (keys.size() + ItemMap::kShards - 1) / ItemMap::kShards;
  for (auto& list : by_shard) list.reserve(per_shard);
  for (size_t i = 0; i < keys.size(); ++i) by_shard[ItemMap::ShardOf(keys[i])].emplace_back(i, keys[i]);

#pragma omp parallel for schedule(dynamic, 1)
  for (size_t s = 0; s < ItemMap::kShards; ++s) {
    if (by_shard[s].empty()) continue;
    const auto& shard = items.shard(s);
    std::shared_lock shard_lock(shard.mutex);
    for (const auto& [pos, key] : by_shard[s]) {
      auto found = shard.map.find(key);
      if (found != shard.map.end() && found->second.size() == size) {
        std::memcpy(out.row(pos), found->second.data(), size);
      }
    }
  }
  return out;
}

std::vector<std::vector<unsigned char>> ThreadSafeMemoryKeystore::BatchGetVariableImpl(
    const uint64_t& index, const std::vector<uint64_t>& keys) {
  std::vector<std::vector<unsigned char>> out(keys.size());
  std::shared_lock lock(index_registry_mutex_);
  auto it = index_registry_.find(Namespace(index));
  if (it == index_registry_.end()) return out;
  ItemMap& items = it->second;
  const long n = static_cast<long>(keys.size());
#pragma omp parallel for schedule(static) if (n > 100)
  for (long i = 0; i < n; ++i) {
    items.Read(keys[i], [&](const std::vector<unsigned char>& v) { out[i] = v; });
  }
  return out;
}

void ThreadSafeMemoryKeystore::PushConfigItem(const std::string& name, const unsigned char* data,
                                              size_t length) {
  std::unique_lock lock(config_mutex_);
  config_store_[name] = length == 0 ? std::vector<unsigned char>() : std::vector<unsigned char>(data, data + length);
}

vorlix::Array2D<unsigned char> ThreadSafeMemoryKeystore::LoadConfigItem(const std::string& name) {
  std::shared_lock lock(config_mutex_);
  auto it = config_store_.find(name);
  if (it == config_store_.end() || it->second.empty()) return {};
  return vorlix::Array2D<unsigned char>(it->second, it->second.size());
}

bool ThreadSafeMemoryKeystore::ConfigItemExists(const std::string& name) {
  std::shared_lock lock(config_mutex_);
  return config_store_.contains(name);
}

void ThreadSafeMemoryKeystore::DeleteConfigItem(const std::string& name) {
  std::unique_lock lock(config_mutex_);
  config_store_.erase(name);
}

void ThreadSafeMemoryKeystore::DeleteIndexImpl(const uint64_t& index) {
  std::shared_lock lock(index_registry_mutex_);
  auto it = index_registry_.find(Namespace(index));
  if (it != index_registry_.end()) it->second.Clear();
}

uint64_t ThreadSafeMemoryKeystore::GetTotalSize(const uint64_t& index) {
  std::shared_lock lock(index_registry_mutex_);
  auto it = index_registry_.find(Namespace(index));
  return it == index_registry_.end() ? 0 : it->second.Size();
}

std::vector<unsigned long long> ThreadSafeMemoryKeystore::GetAllKeys(const uint64_t& index) {
  std::shared_lock lock(index_registry_mutex_);
  auto it = index_registry_.find(Namespace(index));
  if (it == index_registry_.end()) return {};
  std::vector<uint64_t> keys = it->second.Keys();
  return std::vector<unsigned long long>(keys.begin(), keys.end());
}

void ThreadSafeMemoryKeystore::SetValueSizeImpl(const uint64_t& index, size_t size) {
  std::lock_guard<std::mutex> lock(value_sizes_write_mutex_);
  auto next = std::make_shared<ValueSizeMap>(*value_sizes_.load());
  (*next)[Namespace(index)] = size;
  value_sizes_.store(std::move(next));
}

size_t ThreadSafeMemoryKeystore::GetValueSizeImpl(const uint64_t& index) const {
  std::shared_ptr<const ValueSizeMap> sizes = value_sizes_.load();
  auto it = sizes->find(Namespace(index));
  return it == sizes->end() ? 8 : it->second;
}

std::vector<std::string> ThreadSafeMemoryKeystore::ListAllConfigItems() {
  static const std::string kSuffix = ".vvs";
  std::vector<std::string> names;
  std::shared_lock lock(config_mutex_);
  for (const auto& [name, value] : config_store_) {
    if (name.size() >= 5 && name.compare(name.size() - 4, 4, kSuffix) == 0) {
      names.push_back(name.substr(0, name.size() - 4));
    }
  }
  return names;
}

}  // namespace vorlix_encrypted_index::internal::backing_store
