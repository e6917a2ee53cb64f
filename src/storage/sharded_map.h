// A hash map split into 16 independently locked shards (absl::flat_hash_map under a readers-writer
// lock each). Readers of different shards never contend; a shard's lock is held shared for reads
// and exclusively for writes and erasure. Used by the thread-safe in-process store and the
// query-token cache. All members are thread-safe.
//
// Growth under memory pressure: absl::flat_hash_map records a table's new capacity before it
// allocates the new arrays, so a table whose growth meets std::bad_alloc is left pointing past its
// arrays, and destroying or reading it afterwards crashes. A shard's table therefore never
// allocates by itself: Reserve allocates the arrays first (where a failure changes nothing) and
// hands them to the table through the shard's allocator. Every insertion goes through Reserve.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>
#include <vector>

#include <new>

#include <absl/container/flat_hash_map.h>
#include <absl/container/internal/raw_hash_set.h>
#include <absl/hash/hash.h>

namespace vorlix {

// A block of memory allocated for a table before the table asks for it (see above).
struct TableReserve {
  void* block = nullptr;
  size_t bytes = 0;
};

// The allocator of a shard's table: gives the table the block of its shard's TableReserve when
// that is large enough, and allocates otherwise (which only the table's first, small arrays do).
template <typename T>
class TableAllocator {
 public:
  using value_type = T;
  explicit TableAllocator(TableReserve* reserve) noexcept : reserve_(reserve) {}
  template <typename U>
  TableAllocator(const TableAllocator<U>& other) noexcept : reserve_(other.reserve_) {}  // NOLINT

  T* allocate(size_t n) {
    const size_t bytes = n * sizeof(T);
    if (reserve_->block != nullptr && reserve_->bytes >= bytes) {
      reserve_->bytes = 0;
      return static_cast<T*>(std::exchange(reserve_->block, nullptr));
    }
    return static_cast<T*>(::operator new(bytes));
  }
  void deallocate(T* p, size_t) noexcept { ::operator delete(p); }

  template <typename U>
  bool operator==(const TableAllocator<U>& other) const noexcept { return reserve_ == other.reserve_; }
  template <typename U>
  bool operator!=(const TableAllocator<U>& other) const noexcept { return reserve_ != other.reserve_; }

 private:
  template <typename U>
  friend class TableAllocator;
  TableReserve* reserve_;
};

template <typename K, typename V, typename Hash = absl::Hash<K>>
class ShardedMap {
 public:
  static constexpr size_t kShards = 16;
  using Map = absl::flat_hash_map<K, V, Hash, std::equal_to<K>,
                                  TableAllocator<std::pair<const K, V>>>;

  struct Shard {
    Shard() : map(0, Hash(), std::equal_to<K>(), typename Map::allocator_type(&reserve)) {}
    Shard(const Shard&) = delete;
    Shard& operator=(const Shard&) = delete;

    mutable std::shared_mutex mutex;
    TableReserve reserve;  // guarded by the exclusive lock of `mutex`
    Map map;

    // Makes room in `map` for `n` entries in all, so that inserting up to n - size() new keys
    // allocates nothing. The caller holds `mutex` exclusively. Throws std::bad_alloc with the
    // table unchanged.
    void Reserve(size_t n) {
      if (n <= map.size()) return;
      namespace table = absl::container_internal;
      using Slot = typename Map::value_type;
      // The arrays the table takes when it grows to hold n entries; unused when it has room.
      const size_t capacity = table::NormalizeCapacity(table::GrowthToLowerboundCapacity(n));
      const size_t bytes =
          (table::AllocSize(capacity, sizeof(Slot), alignof(Slot)) + 15) & ~size_t{15};
      reserve.block = ::operator new(bytes);
      reserve.bytes = bytes;
      map.reserve(n);
      if (reserve.block != nullptr) {
        ::operator delete(reserve.block);
        reserve.block = nullptr;
        reserve.bytes = 0;
      }
    }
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

  // Inserts or replaces the value of `key` under the shard's exclusive lock. Throws std::bad_alloc
  // with the shard unchanged.
  template <typename U>
  void Set(const K& key, U&& value) {
    Shard& s = shards_[ShardOf(key)];
    std::unique_lock lock(s.mutex);
    if (!s.map.contains(key)) s.Reserve(s.map.size() + 1);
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
