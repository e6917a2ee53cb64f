// A hash map split into 16 independently locked shards (absl::flat_hash_map under a readers-writer
// lock each). Readers of different shards never contend; a shard's lock is held shared for reads
// and exclusively for writes and erasure. Used by the thread-safe in-process store and the
// query-token cache. All members are thread-safe.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/hash/hash.h>

namespace vorlix {

template <typename K, typename V, typename Hash = absl::Hash<K>>
class ShardedMap {
 public:
  static constexpr size_t kShards = 16;
  using Map = absl::flat_hash_map<K, V, Hash>;

  struct Shard {
    mutable std::shared_mutex mutex;
    Map map;
  };

  // The shard that holds `key`.
  static size_t ShardOf(const K& key) {
    uint64_t h = static_cast<uint64_t>(Hash{}(key));
    h ^= h >> 33;  // fold the high bits in so that shard choice and bucket choice differ
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    return static_cast<size_t>(h & (kShards - 1));
  }

  Shard& shard(size_t i) { return shards_[i]; }
  const Shard& shard(size_t i) const { return shards_[i]; }

  // Inserts or replaces the value of `key` under the shard's exclusive lock.
  template <typename U>
  void Set(const K& key, U&& value) {
    Shard& s = shards_[ShardOf(key)];
    std::unique_lock lock(s.mutex);
    s.map.insert_or_assign(key, std::forward<U>(value));
  }

  // Calls f(const V&) under the shard's shared lock when `key` exists; returns whether it did.
  template <typename F>
  bool Read(const K& key, F&& f) const {
    const Shard& s = shards_[ShardOf(key)];
    std::shared_lock lock(s.mutex);
    auto it = s.map.find(key);
    if (it == s.map.end()) return false;
    f(it->second);
    return true;
  }

  std::optional<V> Get(const K& key) const {
    std::optional<V> out;
    Read(key, [&](const V& v) { out = v; });
    return out;
  }

  bool Contains(const K& key) const {
    return Read(key, [](const V&) {});
  }

  // Removes `key` if present; returns whether it was.
  bool Erase(const K& key) {
    Shard& s = shards_[ShardOf(key)];
    std::unique_lock lock(s.mutex);
    return s.map.erase(key) > 0;
  }

  // Empties every shard, one shard lock at a time.
  void Clear() {
    for (auto& s : shards_) {
      std::unique_lock lock(s.mutex);
      s.map.clear();
    }
  }

  // Sum of the shards' sizes, each read under its shared lock.
  size_t Size() const {
    size_t n = 0;
    for (const auto& s : shards_) {
      std::shared_lock lock(s.mutex);
      n += s.map.size();
    }
    return n;
  }

  std::vector<K> Keys() const {
    std::vector<K> keys;
    for (const auto& s : shards_) {
      std::shared_lock lock(s.mutex);
      for (const auto& [k, v] : s.map) keys.push_back(k);
    }
    return keys;
  }

 private:
  std::array<Shard, kShards> shards_;
};

}  // namespace vorlix
