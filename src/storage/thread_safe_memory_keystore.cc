#include "storage/thread_safe_memory_keystore.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>

#include "common/logger.h"
#include "common/byte_order.h"
#include "common/parallel.h"
#include "common/shared_work.h"

namespace vorlix_encrypted_index::internal::backing_store {

using encrypted_index::GetLogger;

namespace {

// The process-wide state of the THREADSAFEMEMORY location; never destroyed, so that stores used
// by other objects' destructors at exit stay valid.
const std::shared_ptr<ThreadSafeMemoryKeystore::State>& ProcessState() {
  static auto* state = new std::shared_ptr<ThreadSafeMemoryKeystore::State>(
      std::make_shared<ThreadSafeMemoryKeystore::State>());
  return *state;
}

}  // namespace

namespace {

// Keys a batch read or write hands to each thread at the least: a lookup and copy waits on
// memory for most of a microsecond, so a batch of a thousand keys is worth a few threads and a
// handful of keys stays on the calling thread.
constexpr size_t kKeysPerThread = 128;

// (position, key) of every key, grouped by the shard that holds it.
using KeysByShard = std::array<std::vector<std::pair<size_t, uint64_t>>,
                               ThreadSafeMemoryKeystore::ItemMap::kShards>;

KeysByShard GroupByShard(const std::vector<uint64_t>& keys) {
  using ItemMap = ThreadSafeMemoryKeystore::ItemMap;
  KeysByShard by_shard;
  const size_t per_shard = (keys.size() + ItemMap::kShards - 1) / ItemMap::kShards;
  for (auto& list : by_shard) list.reserve(per_shard);
  for (size_t i = 0; i < keys.size(); ++i) {
    by_shard[ItemMap::ShardOf(keys[i])].emplace_back(i, keys[i]);
  }
  return by_shard;
}

// Stores value_of(i) under keys[i] for every i, grouped by shard so that each shard is locked
// (and grown) once per batch; of two entries for one key the later one wins. The shards are
// filled in a shared step (common/shared_work.h): the copies of a large batch, and the fresh
// pages they land on, are spread over the threads.
template <typename ValueOf>
void SetAll(ThreadSafeMemoryKeystore::ItemMap& items, const std::vector<uint64_t>& keys,
            ValueOf&& value_of) {
  using ItemMap = ThreadSafeMemoryKeystore::ItemMap;
  const KeysByShard by_shard = GroupByShard(keys);
  vorlix::ShareWork(ItemMap::kShards, vorlix::StepTeamSize(keys.size(), kKeysPerThread),
                    [&](size_t s, int) {
    if (by_shard[s].empty()) return;
    auto& shard = items.shard(s);
    std::unique_lock lock(shard.mutex);
    shard.map.reserve(shard.map.size() + by_shard[s].size());
    for (const auto& [i, key] : by_shard[s]) shard.map.insert_or_assign(key, value_of(i));
  });
}

// The checks of a batch write of `values` values under `keys` keys, with their texts; `write`
// names the write in the log.
void CheckBatchShape(size_t keys, size_t values, const char* write) {
  if (keys == 0) {
    GetLogger().error("No keys provided for batch insertion");
    throw std::invalid_argument("No keys provided for batch insertion");
  }
  if (values != keys) {
    GetLogger().error(std::string("Keys and values sizes do not match in ") + write);
    throw std::invalid_argument("Keys and values sizes do not match");
  }
}

// Values a batch read prefetches ahead of the one it copies.
constexpr size_t kLookAhead = 8;

// The value size of a batch read; a size of 0 (never set) is an error.
size_t RequireValueSize(size_t size) {
  if (size == 0) {
    GetLogger().error("Value size not set in BatchGetItems");
    throw std::runtime_error("Value size not set");
  }
  return size;
}

// Calls visit(shard, wanted) for every shard that holds some of `keys`, `wanted` being their
// (position, key) pairs, under the shard's shared lock and with the table slots of the first
// kLookAhead of them prefetched. A shared step (common/shared_work.h): the calling thread starts
// on the shards at once and free helpers join, so a busy machine never makes the read wait for a
// thread to be scheduled.
template <typename Visit>
void VisitShards(const ThreadSafeMemoryKeystore::ItemMap& items, const std::vector<uint64_t>& keys,
                 Visit&& visit) {
  using ItemMap = ThreadSafeMemoryKeystore::ItemMap;
  const KeysByShard by_shard = GroupByShard(keys);
  vorlix::ShareWork(ItemMap::kShards, vorlix::StepTeamSize(keys.size(), kKeysPerThread),
                    [&](size_t s, int) {
    const auto& wanted = by_shard[s];
    if (wanted.empty()) return;
    const auto& shard = items.shard(s);
    std::shared_lock shard_lock(shard.mutex);
    for (size_t i = 0; i < std::min(wanted.size(), kLookAhead); ++i) {
      shard.map.prefetch(wanted[i].second);
    }
    visit(shard, wanted);
  });
}

// Reads a stored version: the first 8 bytes, little-endian, or 0 when shorter.
uint64_t ReadVersion(const std::vector<unsigned char>& value) {
  return value.size() >= 8 ? vorlix::LoadLittleEndian64(value.data()) : 0;
}

}  // namespace

ThreadSafeMemoryKeystore::ThreadSafeMemoryKeystore(vorlix::DBConfig&, BackingStoreType role)
    : ThreadSafeMemoryKeystore(role, ProcessState()) {}

ThreadSafeMemoryKeystore::ThreadSafeMemoryKeystore(BackingStoreType role,
                                                   std::shared_ptr<State> state)
    : role_(role), state_(std::move(state)) {
  GetLogger().info("ThreadSafeMemoryKeystore constructor called");
}

std::shared_ptr<ThreadSafeMemoryKeystore::State> ThreadSafeMemoryKeystore::NewState() {
  return std::make_shared<State>();
}


ThreadSafeMemoryKeystore::ItemMap& ThreadSafeMemoryKeystore::GetIndexData(uint64_t ns) {
  {
    std::shared_lock lock(state_->index_registry_mutex_);
    auto it = state_->index_registry_.find(ns);
    if (it != state_->index_registry_.end()) return it->second;
  }
  std::unique_lock lock(state_->index_registry_mutex_);
  return state_->index_registry_.try_emplace(ns).first->second;
}

void ThreadSafeMemoryKeystore::BatchPushItemsImpl(const uint64_t& index,
                                                  const std::vector<uint64_t>& keys,
                                                  const vorlix::Array2D<unsigned char>& rows) {
  CheckBatchShape(keys.size(), rows.rows(), "BatchPushItems");
  ItemMap& items = GetIndexData(Namespace(index));
  const size_t width = rows.cols();
  SetAll(items, keys, [&](size_t i) {
    const unsigned char* row = rows.data() + i * width;
    return std::vector<unsigned char>(row, row + width);
  });
}

void ThreadSafeMemoryKeystore::BatchPushVariableImpl(
    const uint64_t& index, const std::vector<uint64_t>& keys,
    const std::vector<std::vector<unsigned char>>& values) {
  CheckBatchShape(keys.size(), values.size(), "BatchPushVariable");
  SetAll(GetIndexData(Namespace(index)), keys, [&](size_t i) { return values[i]; });
}

void ThreadSafeMemoryKeystore::BatchTakeVariableImpl(
    const uint64_t& index, const std::vector<uint64_t>& keys,
    std::vector<std::vector<unsigned char>>&& values) {
  CheckBatchShape(keys.size(), values.size(), "BatchPushVariable");
  SetAll(GetIndexData(Namespace(index)), keys, [&](size_t i) { return std::move(values[i]); });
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
  std::shared_ptr<std::mutex> map_mutex = MapMutex(ns);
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

std::shared_ptr<std::mutex> ThreadSafeMemoryKeystore::MapMutex(uint64_t ns) {
  std::lock_guard<std::mutex> lock(state_->map_mutex_registry_);
  auto& slot = state_->map_operation_mutexes_[ns];
  if (!slot) slot = std::make_shared<std::mutex>();
  return slot;
}

void ThreadSafeMemoryKeystore::SetMapImpl(const uint64_t& index, const uint64_t& map_key,
                                          const unsigned char* data, size_t length,
                                          const uint64_t& version_key, uint64_t version) {
  const uint64_t ns = Namespace(index);
  std::shared_ptr<std::mutex> map_mutex = MapMutex(ns);
  std::lock_guard<std::mutex> cas_lock(*map_mutex);
  ItemMap& items = GetIndexData(ns);
  items.Set(map_key, length == 0 ? std::vector<unsigned char>() : std::vector<unsigned char>(data, data + length));
  std::vector<unsigned char> encoded(8);
  vorlix::StoreLittleEndian64(version, encoded.data());
  items.Set(version_key, std::move(encoded));
}

void ThreadSafeMemoryKeystore::BatchDeleteItemsImpl(const uint64_t& index,
                                                    const std::vector<uint64_t>& keys) {
  std::shared_lock lock(state_->index_registry_mutex_);
  auto it = state_->index_registry_.find(Namespace(index));
  if (it == state_->index_registry_.end()) return;
  // Each shard is locked once for all of its keys, not once per key.
  const KeysByShard by_shard = GroupByShard(keys);
  for (size_t s = 0; s < ItemMap::kShards; ++s) {
    if (by_shard[s].empty()) continue;
    auto& shard = it->second.shard(s);
    std::unique_lock shard_lock(shard.mutex);
    for (const auto& entry : by_shard[s]) shard.map.erase(entry.second);
  }
}

void ThreadSafeMemoryKeystore::DeleteItem(const uint64_t& index, const uint64_t& key) {
  BatchDeleteItemsImpl(index, {key});
}

vorlix::Array2D<unsigned char> ThreadSafeMemoryKeystore::GetItem(const uint64_t& index,
                                                                 const uint64_t& key) {
  std::shared_lock lock(state_->index_registry_mutex_);
  auto it = state_->index_registry_.find(Namespace(index));
  if (it == state_->index_registry_.end()) return {};
  vorlix::Array2D<unsigned char> out;
  it->second.Read(key, [&](const std::vector<unsigned char>& v) {
    if (!v.empty()) out = vorlix::Array2D<unsigned char>(v, v.size());
  });
  return out;
}

GetMapResult ThreadSafeMemoryKeystore::GetMapImpl(const uint64_t& index, const uint64_t& map_key,
                                                  const uint64_t& version_key) {
  GetMapResult result;
  // The map and its version are read under the map mutex, so a reader never pairs the bytes of
  // one version with the number of another.
  std::shared_ptr<std::mutex> map_mutex = MapMutex(Namespace(index));
  std::lock_guard<std::mutex> cas_lock(*map_mutex);
  std::shared_lock lock(state_->index_registry_mutex_);
  auto it = state_->index_registry_.find(Namespace(index));
  if (it == state_->index_registry_.end()) return result;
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
  const size_t size = RequireValueSize(GetValueSizeImpl(index));
  std::shared_lock lock(state_->index_registry_mutex_);
  auto it = state_->index_registry_.find(Namespace(index));
  if (it == state_->index_registry_.end()) return vorlix::Array2D<unsigned char>(keys.size(), size);
  // Every row is written below: copied from its value, or zeroed when the key is absent.
  auto out = vorlix::Array2D<unsigned char>::Uninitialized(keys.size(), size);
  VisitShards(it->second, keys, [&](const ItemMap::Shard& shard, const auto& wanted) {
    // Every value is a heap block of its own: each key's table slot is prefetched a few keys
    // before it is looked up, and its value a few keys before it is copied, so neither the
    // lookups nor the copies wait on one memory access after another.
    const std::vector<unsigned char>* ahead[kLookAhead] = {};
    for (size_t i = 0; i < wanted.size() + kLookAhead; ++i) {
      if (i + kLookAhead < wanted.size()) shard.map.prefetch(wanted[i + kLookAhead].second);
      if (i >= kLookAhead && ahead[i % kLookAhead] != nullptr) {
        std::memcpy(out.row(wanted[i - kLookAhead].first), ahead[i % kLookAhead]->data(), size);
      }
      ahead[i % kLookAhead] = nullptr;
      if (i >= wanted.size()) continue;
      auto found = shard.map.find(wanted[i].second);
      if (found == shard.map.end() || found->second.size() != size) {
        std::memset(out.row(wanted[i].first), 0, size);
        continue;
      }
      for (size_t b = 0; b < size; b += 64) __builtin_prefetch(found->second.data() + b);
      ahead[i % kLookAhead] = &found->second;
    }
  });
  return out;
}

std::vector<uint8_t> ThreadSafeMemoryKeystore::BatchContainsItemsImpl(
    const uint64_t& index, const std::vector<uint64_t>& keys) {
  std::vector<uint8_t> present(keys.size(), 0);
  if (keys.empty()) return present;
  const size_t size = RequireValueSize(GetValueSizeImpl(index));
  std::shared_lock lock(state_->index_registry_mutex_);
  auto it = state_->index_registry_.find(Namespace(index));
  if (it == state_->index_registry_.end()) return present;
  VisitShards(it->second, keys, [&](const ItemMap::Shard& shard, const auto& wanted) {
    for (size_t i = 0; i < wanted.size(); ++i) {
      if (i + kLookAhead < wanted.size()) shard.map.prefetch(wanted[i + kLookAhead].second);
      auto found = shard.map.find(wanted[i].second);
      if (found == shard.map.end() || found->second.size() != size) continue;
      const std::vector<unsigned char>& row = found->second;
      present[wanted[i].first] =
          std::any_of(row.begin(), row.end(), [](unsigned char c) { return c != 0; });
    }
  });
  return present;
}

std::vector<std::vector<unsigned char>> ThreadSafeMemoryKeystore::BatchGetVariableImpl(
    const uint64_t& index, const std::vector<uint64_t>& keys) {
  std::vector<std::vector<unsigned char>> out(keys.size());
  std::shared_lock lock(state_->index_registry_mutex_);
  auto it = state_->index_registry_.find(Namespace(index));
  if (it == state_->index_registry_.end()) return out;
  ItemMap& items = it->second;
  const size_t n = keys.size();
  const size_t blocks = (n + kKeysPerThread - 1) / kKeysPerThread;
  vorlix::ShareWork(blocks, vorlix::StepTeamSize(n, kKeysPerThread), [&](size_t block, int) {
    const size_t end = std::min(n, (block + 1) * kKeysPerThread);
    for (size_t i = block * kKeysPerThread; i < end; ++i) {
      items.Read(keys[i], [&](const std::vector<unsigned char>& v) { out[i] = v; });
    }
  });
  return out;
}

void ThreadSafeMemoryKeystore::PushConfigItem(const std::string& name, const unsigned char* data,
                                              size_t length) {
  std::unique_lock lock(state_->config_mutex_);
  state_->config_store_[name] = length == 0 ? std::vector<unsigned char>() : std::vector<unsigned char>(data, data + length);
}

vorlix::Array2D<unsigned char> ThreadSafeMemoryKeystore::LoadConfigItem(const std::string& name) {
  std::shared_lock lock(state_->config_mutex_);
  auto it = state_->config_store_.find(name);
  if (it == state_->config_store_.end() || it->second.empty()) return {};
  return vorlix::Array2D<unsigned char>(it->second, it->second.size());
}

bool ThreadSafeMemoryKeystore::ConfigItemExists(const std::string& name) {
  std::shared_lock lock(state_->config_mutex_);
  return state_->config_store_.contains(name);
}

void ThreadSafeMemoryKeystore::DeleteConfigItem(const std::string& name) {
  std::unique_lock lock(state_->config_mutex_);
  state_->config_store_.erase(name);
}

void ThreadSafeMemoryKeystore::DeleteIndexImpl(const uint64_t& index) {
  std::shared_lock lock(state_->index_registry_mutex_);
  auto it = state_->index_registry_.find(Namespace(index));
  if (it != state_->index_registry_.end()) it->second.Clear();
}

uint64_t ThreadSafeMemoryKeystore::GetTotalSize(const uint64_t& index) {
  std::shared_lock lock(state_->index_registry_mutex_);
  auto it = state_->index_registry_.find(Namespace(index));
  return it == state_->index_registry_.end() ? 0 : it->second.Size();
}

std::vector<unsigned long long> ThreadSafeMemoryKeystore::GetAllKeys(const uint64_t& index) {
  std::shared_lock lock(state_->index_registry_mutex_);
  auto it = state_->index_registry_.find(Namespace(index));
  if (it == state_->index_registry_.end()) return {};
  std::vector<uint64_t> keys = it->second.Keys();
  return std::vector<unsigned long long>(keys.begin(), keys.end());
}

void ThreadSafeMemoryKeystore::SetValueSizeImpl(const uint64_t& index, size_t size) {
  std::lock_guard<std::mutex> lock(state_->value_sizes_write_mutex_);
  auto next = std::make_shared<State::ValueSizeMap>(*state_->value_sizes_.load());
  (*next)[Namespace(index)] = size;
  state_->value_sizes_.store(std::move(next));
}

size_t ThreadSafeMemoryKeystore::GetValueSizeImpl(const uint64_t& index) const {
  std::shared_ptr<const State::ValueSizeMap> sizes = state_->value_sizes_.load();
  auto it = sizes->find(Namespace(index));
  return it == sizes->end() ? 8 : it->second;
}

std::vector<std::string> ThreadSafeMemoryKeystore::ListAllConfigItems() {
  static const std::string kSuffix = ".vvs";
  State& state = *ProcessState();
  std::vector<std::string> names;
  std::shared_lock lock(state.config_mutex_);
  for (const auto& [name, value] : state.config_store_) {
    if (name.size() >= 5 && name.compare(name.size() - 4, 4, kSuffix) == 0) {
      names.push_back(name.substr(0, name.size() - 4));
    }
  }
  return names;
}

}  // namespace vorlix_encrypted_index::internal::backing_store
