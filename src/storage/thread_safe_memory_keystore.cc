#include "storage/thread_safe_memory_keystore.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>
#include <tuple>

#include <absl/container/flat_hash_set.h>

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
// Keys of a batch read of fixed-width rows that a thread takes at a time, in request order: rows
// arranged in that order are copied a run at a time without a look-up each (a query's postings
// after a training, a few microseconds a range, which the calling thread mostly takes alone), and
// other rows cost a look-up and a copy each (tens of microseconds a range, shared with helpers).
constexpr size_t kKeysPerReadRange = 512;

// Values a batch read prefetches ahead of the one it copies.
constexpr size_t kLookAhead = 8;
// Table slots a batch read or write prefetches ahead of the one it looks up: a slot miss costs
// more than the work of several keys, so the look-ups run further ahead than the copies.
constexpr size_t kSlotsAhead = 32;

// Keys of a batch whose shards a thread of a step works out at a time (a few nanoseconds each).
constexpr size_t kKeysPerShardRange = 2048;

// (position, key) of the keys of a batch that one shard holds, in request order.
using ShardEntries = std::vector<std::pair<size_t, uint64_t>>;

// Runs body(s, entries) once for every shard s that holds some of `keys`, `entries` being their
// (position, key) pairs, in a shared step (common/shared_work.h) of a thread per kKeysPerThread
// keys at most. The shard of each key is found first, in a step of its own, and each shard's
// thread then picks its keys out: hashing and grouping a batch of 10,000 keys took the calling
// thread alone most of a hundred microseconds per store write, stalled on the stores into fresh
// lists.
template <typename Body>
void ForEachShardOf(const std::vector<uint64_t>& keys, Body&& body) {
  using ItemMap = ThreadSafeMemoryKeystore::ItemMap;
  static_assert(ItemMap::kShards <= 256, "a shard number must fit in a byte");
  const size_t n = keys.size();
  const int team = vorlix::StepTeamSize(n, kKeysPerThread);
  std::vector<uint8_t> shard_of(n);
  vorlix::ShareRanges(n, kKeysPerShardRange, team, [&](size_t begin, size_t end, int) {
    for (size_t i = begin; i < end; ++i) {
      shard_of[i] = static_cast<uint8_t>(ItemMap::ShardOf(keys[i]));
    }
  });
  std::vector<ShardEntries> entries(static_cast<size_t>(team));  // a slot's, kept across shards
  vorlix::ShareWork(ItemMap::kShards, team, [&](size_t s, int slot) {
    ShardEntries& own = entries[static_cast<size_t>(slot)];
    own.clear();
    for (size_t i = 0; i < n; ++i) {
      if (shard_of[i] == s) own.emplace_back(i, keys[i]);
    }
    if (!own.empty()) body(s, static_cast<const ShardEntries&>(own));
  });
}

// Stores value_of(i) under keys[i] for every i, grouped by shard so that each shard is locked
// (and grown) once per batch; of two entries for one key the later one wins. The shards are
// filled in a shared step (common/shared_work.h): the copies of a large batch, and the fresh
// pages they land on, are spread over the threads. Each key's table slot is prefetched a few keys
// before its insertion, so the insertions do not wait on one slot miss after another.
template <typename ValueOf>
void SetAll(ThreadSafeMemoryKeystore::ItemMap& items, const std::vector<uint64_t>& keys,
            ValueOf&& value_of) {
  ForEachShardOf(keys, [&](size_t s, const ShardEntries& entries) {
    auto& shard = items.shard(s);
    std::unique_lock lock(shard.mutex);
    shard.Reserve(shard.map.size() + entries.size());
    for (size_t j = 0; j < std::min(entries.size(), kSlotsAhead); ++j) {
      shard.map.prefetch(entries[j].second);
    }
    for (size_t j = 0; j < entries.size(); ++j) {
      if (j + kSlotsAhead < entries.size()) shard.map.prefetch(entries[j + kSlotsAhead].second);
      shard.map.insert_or_assign(entries[j].second, value_of(entries[j].first));
    }
  });
}

// Rows a fixed-width batch write must have to go into one block: below this a block's own
// bookkeeping costs about what it saves.
constexpr size_t kMinBlockRows = 16;

// Stores row i of `rows` under keys[i] for every i like SetAll, the rows copied into one new block
// of `arena` in batch order instead of a heap allocation each. A row of a key named twice is
// released when the later one replaces it. The block's keys are set before any value points into
// it, and a row is claimed under its shard's lock as its value is stored, so that a row in use is
// always one the map holds. Rows no value took (a failed write) are released before the failure
// goes on.
void SetAllInBlock(RowArena& arena, ThreadSafeMemoryKeystore::ItemMap& items,
                   const std::vector<uint64_t>& keys, const vorlix::Array2D<unsigned char>& rows) {
  const size_t n = keys.size();
  const size_t width = rows.cols();
  RowBlock* block = arena.NewBlock(n, width, /*in_use=*/false);
  std::vector<uint8_t> taken(n, 0);  // written per row by the thread of its shard
  try {
    for (size_t i = 0; i < n; ++i) block->set_key(i, keys[i]);
    SetAll(items, keys, [&](size_t i) {
      std::memcpy(block->row(i), rows.row(i), width);
      block->Claim(i);
      taken[i] = 1;
      return StoredValue(block, i);
    });
  } catch (...) {
    for (size_t i = 0; i < n; ++i) {
      if (taken[i] == 0) {
        const StoredValue unused(block, i);  // released as it goes
      }
    }
    throw;
  }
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
  ForEachShardOf(keys, [&](size_t s, const ShardEntries& wanted) {
    const auto& shard = items.shard(s);
    std::shared_lock shard_lock(shard.mutex);
    for (size_t i = 0; i < std::min(wanted.size(), kLookAhead); ++i) {
      shard.map.prefetch(wanted[i].second);
    }
    visit(shard, wanted);
  });
}

// Reads a stored version: the first 8 bytes, little-endian, or 0 when shorter.
uint64_t ReadVersion(const StoredValue& value) {
  return value.size() >= 8 ? vorlix::LoadLittleEndian64(value.data()) : 0;
}

// A copy of `length` bytes at `data` (none when `length` is 0).
std::vector<unsigned char> Bytes(const unsigned char* data, size_t length) {
  return length == 0 ? std::vector<unsigned char>() : std::vector<unsigned char>(data, data + length);
}

// Every shard of an item map locked, in shard order (the only order in which more than one shard
// lock is ever held): shared for a read in request order, exclusive to move rows.
template <typename Lock>
class AllShards {
 public:
  explicit AllShards(const ThreadSafeMemoryKeystore::ItemMap& items) {
    for (size_t s = 0; s < locks_.size(); ++s) locks_[s] = Lock(items.shard(s).mutex);
  }

 private:
  std::array<Lock, ThreadSafeMemoryKeystore::ItemMap::kShards> locks_;
};
using AllShardsShared = AllShards<std::shared_lock<std::shared_mutex>>;
using AllShardsExclusive = AllShards<std::unique_lock<std::shared_mutex>>;

// Values to move into a block: the key and the value stored under it.
using Moving = std::vector<std::pair<uint64_t, StoredValue*>>;

// Copies the `size`-byte values of `values` into one new block of `arena`, in this order, and
// points each value at its row there (releasing its old bytes or row). The caller holds every
// shard lock of the namespace exclusively.
void MoveIntoBlock(RowArena& arena, const Moving& values, size_t size) {
  if (values.empty()) return;
  RowBlock* block = arena.NewBlock(values.size(), size);
  for (size_t j = 0; j < values.size(); ++j) {
    std::memcpy(block->row(j), values[j].second->data(), size);
    block->set_key(j, values[j].first);
    *values[j].second = StoredValue(block, j);
  }
}

// Walks keys [begin, end) in request order, with every shard lock of `items` held shared: where the keys
// follow the rows of a block of `arranged` (rows arranged in this order), each next row is taken
// from the block after a check of its key, without a look-up, and the whole run goes to
// run(i, block, first, m) (keys [i, i + m) are rows [first, first + m) of the block). Every other
// key goes to single(i, value), value being null when the key is absent or its value is not `size`
// bytes; rows of batch-write blocks, seldom read in the order they were written, are among them.
// Keys outside runs are looked up with their table slots prefetched ahead.
template <typename Run, typename Single>
void WalkInOrder(const ThreadSafeMemoryKeystore::ItemMap& items, const RowArena& arranged,
                 const std::vector<uint64_t>& keys, size_t begin, size_t end, size_t size,
                 Run&& run, Single&& single) {
  using ItemMap = ThreadSafeMemoryKeystore::ItemMap;
  const size_t n = end;
  const auto shard_of = [&](size_t i) -> const ItemMap::Shard& {
    return items.shard(ItemMap::ShardOf(keys[i]));
  };
  size_t prefetched = begin;  // slots of keys below this have been prefetched
  size_t i = begin;
  while (i < n) {
    for (const size_t end = std::min(n, i + kSlotsAhead); prefetched < end; ++prefetched) {
      shard_of(prefetched).map.prefetch(keys[prefetched]);
    }
    const auto& map = shard_of(i).map;
    auto found = map.find(keys[i]);
    if (found == map.end() || found->second.size() != size || found->second.block() == nullptr ||
        &found->second.block()->arena() != &arranged) {
      single(i, found == map.end() || found->second.size() != size ? nullptr : &found->second);
      ++i;
      continue;
    }
    const StoredValue& value = found->second;
    const RowBlock& block = *value.block();
    const size_t first = value.row_index();
    size_t m = 1;
    while (i + m < n && first + m < block.rows() && block.key(first + m) == keys[i + m] &&
           block.in_use(first + m)) {
      ++m;
    }
    run(i, block, first, m);
    i += m;
    prefetched = std::max(prefetched, i);
  }
}

// BatchGetItemsImpl's rows [begin, end) in request order (WalkInOrder), every shard lock held
// shared. A row outside a run is copied kLookAhead such rows after its value was found and
// prefetched, so that rows in no order do not wait on memory one after another.
void CopyRowsInOrder(const ThreadSafeMemoryKeystore::NamespaceData& space,
                     const std::vector<uint64_t>& keys, size_t begin, size_t end, size_t size,
                     vorlix::Array2D<unsigned char>& out) {
  struct Pending {
    const StoredValue* value = nullptr;
    unsigned char* row = nullptr;
  };
  Pending pending[kLookAhead];
  size_t singles = 0;
  const auto copy = [&](Pending& p) {
    if (p.value != nullptr) std::memcpy(p.row, p.value->data(), size);
    p = Pending{};
  };
  WalkInOrder(
      space.items, space.arena, keys, begin, end, size,
      [&](size_t i, const RowBlock& block, size_t first, size_t m) {
        std::memcpy(out.row(i), block.row(first), m * size);
      },
      [&](size_t i, const StoredValue* value) {
        if (value == nullptr) {
          std::memset(out.row(i), 0, size);
          return;
        }
        for (size_t b = 0; b < size; b += 64) __builtin_prefetch(value->data() + b);
        Pending& slot = pending[singles++ % kLookAhead];
        copy(slot);
        slot = Pending{value, out.row(i)};
      });
  for (Pending& p : pending) copy(p);
}

// Blocks pinned by a read (RowArena::Pin), unpinned when it ends however it ends.
class PinnedBlocks {
 public:
  explicit PinnedBlocks(RowArena& arena) : arena_(arena) {}
  PinnedBlocks(const PinnedBlocks&) = delete;
  PinnedBlocks& operator=(const PinnedBlocks&) = delete;
  ~PinnedBlocks() {
    for (RowBlock* block : blocks_) arena_.Unpin(block);
  }
  void Pin(const RowBlock& block) {
    auto* b = const_cast<RowBlock*>(&block);
    if (!blocks_.empty() && blocks_.back() == b) return;
    arena_.Pin(b);
    blocks_.push_back(b);
  }

 private:
  RowArena& arena_;
  std::vector<RowBlock*> blocks_;
};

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


ThreadSafeMemoryKeystore::NamespaceData& ThreadSafeMemoryKeystore::GetIndexData(uint64_t ns) {
  {
    std::shared_lock lock(state_->index_registry_mutex_);
    auto it = state_->index_registry_.find(ns);
    if (it != state_->index_registry_.end()) return it->second;
  }
  std::unique_lock lock(state_->index_registry_mutex_);
  return state_->index_registry_.try_emplace(ns).first->second;
}

void ThreadSafeMemoryKeystore::BatchPushItemsImpl(const FencePass& /*pass*/, const uint64_t& index,
                                                  const std::vector<uint64_t>& keys,
                                                  const vorlix::Array2D<unsigned char>& rows) {
  CheckBatchShape(keys.size(), rows.rows(), "BatchPushItems");
  NamespaceData& space = GetIndexData(Namespace(index));
  const size_t width = rows.cols();
  if (keys.size() < kMinBlockRows || width == 0) {
    SetAll(space.items, keys, [&](size_t i) {
      const unsigned char* row = rows.data() + i * width;
      return StoredValue(std::vector<unsigned char>(row, row + width));
    });
  } else {
    SetAllInBlock(space.written, space.items, keys, rows);
  }
  CompactIfWasteful(space);
}

void ThreadSafeMemoryKeystore::BatchPushVariableImpl(const FencePass& /*pass*/,
    const uint64_t& index, const std::vector<uint64_t>& keys,
    const std::vector<std::vector<unsigned char>>& values) {
  CheckBatchShape(keys.size(), values.size(), "BatchPushVariable");
  NamespaceData& space = GetIndexData(Namespace(index));
  SetAll(space.items, keys, [&](size_t i) { return StoredValue(values[i]); });
  CompactIfWasteful(space);
}

void ThreadSafeMemoryKeystore::BatchTakeVariableImpl(const FencePass& /*pass*/,
    const uint64_t& index, const std::vector<uint64_t>& keys,
    std::vector<std::vector<unsigned char>>&& values) {
  CheckBatchShape(keys.size(), values.size(), "BatchPushVariable");
  NamespaceData& space = GetIndexData(Namespace(index));
  SetAll(space.items, keys, [&](size_t i) { return StoredValue(std::move(values[i])); });
  CompactIfWasteful(space);
}

void ThreadSafeMemoryKeystore::PushItemImpl(const FencePass& /*pass*/,
                                            const uint64_t& index, const uint64_t& key,
                                        const unsigned char* data, size_t length) {
  NamespaceData& space = GetIndexData(Namespace(index));
  space.items.Set(key, StoredValue(Bytes(data, length)));
  CompactIfWasteful(space);
}

bool ThreadSafeMemoryKeystore::PushMapImpl(const FencePass& /*pass*/,
                                           const uint64_t& index, const uint64_t& map_key,
                                           const unsigned char* data, size_t length,
                                           const uint64_t& version_key, uint64_t expected) {
  const uint64_t ns = Namespace(index);
  std::shared_ptr<std::mutex> map_mutex = MapMutex(ns);
  std::lock_guard<std::mutex> cas_lock(*map_mutex);
  ItemMap& items = GetIndexData(ns).items;
  uint64_t current = 0;
  items.Read(version_key, [&](const StoredValue& v) { current = ReadVersion(v); });
  if (current != expected) return false;
  items.Set(map_key, StoredValue(Bytes(data, length)));
  std::vector<unsigned char> version(8);
  vorlix::StoreLittleEndian64(current + 1, version.data());
  items.Set(version_key, StoredValue(std::move(version)));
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
  ItemMap& items = GetIndexData(ns).items;
  items.Set(map_key, StoredValue(Bytes(data, length)));
  std::vector<unsigned char> encoded(8);
  vorlix::StoreLittleEndian64(version, encoded.data());
  items.Set(version_key, StoredValue(std::move(encoded)));
}

void ThreadSafeMemoryKeystore::BatchDeleteItemsImpl(const FencePass& /*pass*/,
                                                    const uint64_t& index,
                                                    const std::vector<uint64_t>& keys) {
  std::shared_lock lock(state_->index_registry_mutex_);
  auto it = state_->index_registry_.find(Namespace(index));
  if (it == state_->index_registry_.end()) return;
  // Each shard is locked once for all of its keys, not once per key.
  ForEachShardOf(keys, [&](size_t s, const ShardEntries& entries) {
    auto& shard = it->second.items.shard(s);
    std::unique_lock shard_lock(shard.mutex);
    for (const auto& entry : entries) shard.map.erase(entry.second);
  });
  CompactIfWasteful(it->second);
}

void ThreadSafeMemoryKeystore::DeleteItemImpl(const FencePass& pass,
                                              const uint64_t& index, const uint64_t& key) {
  BatchDeleteItemsImpl(pass, index, {key});
}

vorlix::Array2D<unsigned char> ThreadSafeMemoryKeystore::GetItem(const uint64_t& index,
                                                                 const uint64_t& key) {
  std::shared_lock lock(state_->index_registry_mutex_);
  auto it = state_->index_registry_.find(Namespace(index));
  if (it == state_->index_registry_.end()) return {};
  vorlix::Array2D<unsigned char> out;
  it->second.items.Read(key, [&](const StoredValue& v) {
    if (!v.empty()) out = vorlix::Array2D<unsigned char>(v.ToVector(), v.size());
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
  it->second.items.Read(map_key, [&](const StoredValue& v) {
    if (!v.empty()) result.data = vorlix::Array2D<unsigned char>(v.ToVector(), v.size());
  });
  it->second.items.Read(version_key,
                        [&](const StoredValue& v) { result.version = ReadVersion(v); });
  return result;
}

vorlix::Array2D<unsigned char> ThreadSafeMemoryKeystore::BatchGetItemsImpl(
    const uint64_t& index, const std::vector<uint64_t>& keys) {
  if (keys.empty()) return {};
  const size_t size = RequireValueSize(GetValueSizeImpl(index));
  std::shared_lock lock(state_->index_registry_mutex_);
  auto it = state_->index_registry_.find(Namespace(index));
  if (it == state_->index_registry_.end()) return vorlix::Array2D<unsigned char>(keys.size(), size);
  const ItemMap& items = it->second.items;
  // Every row is written below: copied from its value, or zeroed when the key is absent.
  auto out = vorlix::Array2D<unsigned char>::Uninitialized(keys.size(), size);
  // The keys in request order, range by range, under every shard's lock (held by this thread for
  // the threads of the step), so that rows arranged in that order (ArrangeRowsImpl) are read
  // front to back.
  const AllShardsShared shards(items);
  vorlix::ShareRanges(keys.size(), kKeysPerReadRange, 0, [&](size_t begin, size_t end, int) {
    CopyRowsInOrder(it->second, keys, begin, end, size, out);
  });
  return out;
}

void ThreadSafeMemoryKeystore::VisitRowsImpl(const uint64_t& index,
                                             const std::vector<uint64_t>& keys,
                                             const RowSpanVisitor& visit) {
  if (keys.empty()) return;
  const size_t size = RequireValueSize(GetValueSizeImpl(index));
  const size_t n = keys.size();
  std::shared_lock lock(state_->index_registry_mutex_);
  auto it = state_->index_registry_.find(Namespace(index));
  if (it == state_->index_registry_.end()) {
    const vorlix::Array2D<unsigned char> zeros(n, size);
    lock.unlock();
    visit(0, n, zeros.data(), size);
    return;
  }
  // Runs of arranged rows are visited where they lie, their blocks pinned; other rows are copied
  // (zeroed when absent) into `gathered` and visited from there.
  struct Span {
    size_t begin, count;
    const unsigned char* rows;  // null: rows [begin, begin + count) of `gathered`
  };
  std::vector<Span> spans;
  vorlix::Array2D<unsigned char> gathered;
  PinnedBlocks pinned(it->second.arena);
  {
    const AllShardsShared shards(it->second.items);
    WalkInOrder(
        it->second.items, it->second.arena, keys, 0, n, size,
        [&](size_t i, const RowBlock& block, size_t first, size_t m) {
          pinned.Pin(block);
          spans.push_back({i, m, block.row(first)});
        },
        [&](size_t i, const StoredValue* value) {
          if (gathered.rows() == 0) gathered = vorlix::Array2D<unsigned char>::Uninitialized(n, size);
          if (value == nullptr) {
            std::memset(gathered.row(i), 0, size);
          } else {
            std::memcpy(gathered.row(i), value->data(), size);
          }
          if (!spans.empty() && spans.back().rows == nullptr &&
              spans.back().begin + spans.back().count == i) {
            ++spans.back().count;
          } else {
            spans.push_back({i, 1, nullptr});
          }
        });
  }
  lock.unlock();
  for (const Span& span : spans) {
    visit(span.begin, span.count, span.rows != nullptr ? span.rows : gathered.row(span.begin), size);
  }
}

void ThreadSafeMemoryKeystore::ArrangeRowsImpl(const uint64_t& index,
                                               const std::vector<uint64_t>& keys) {
  const size_t size = GetValueSizeImpl(index);
  if (keys.empty() || size == 0) return;
  std::shared_lock lock(state_->index_registry_mutex_);
  auto it = state_->index_registry_.find(Namespace(index));
  if (it == state_->index_registry_.end()) return;
  NamespaceData& space = it->second;
  const AllShardsExclusive shards(space.items);
  Moving moving;
  moving.reserve(keys.size());
  absl::flat_hash_set<uint64_t> seen;
  seen.reserve(keys.size());
  for (uint64_t key : keys) {
    auto& map = space.items.shard(ItemMap::ShardOf(key)).map;
    auto found = map.find(key);
    if (found == map.end() || found->second.size() != size || !seen.insert(key).second) continue;
    moving.emplace_back(key, &found->second);
  }
  MoveIntoBlock(space.arena, moving, size);
}

ThreadSafeMemoryKeystore::ArenaBytes ThreadSafeMemoryKeystore::ArrangedBytes(
    const uint64_t& index) {
  return BlockBytes(index, &NamespaceData::arena);
}

ThreadSafeMemoryKeystore::ArenaBytes ThreadSafeMemoryKeystore::WrittenBytes(
    const uint64_t& index) {
  return BlockBytes(index, &NamespaceData::written);
}

ThreadSafeMemoryKeystore::ArenaBytes ThreadSafeMemoryKeystore::BlockBytes(
    uint64_t index, RowArena NamespaceData::*arena) {
  std::shared_lock lock(state_->index_registry_mutex_);
  auto it = state_->index_registry_.find(Namespace(index));
  if (it == state_->index_registry_.end()) return {};
  const RowArena& blocks = it->second.*arena;
  return {blocks.held_bytes(), blocks.live_bytes()};
}

void ThreadSafeMemoryKeystore::CompactIfWasteful(NamespaceData& space) {
  CompactIfWasteful(space.arena, space.items);
  CompactIfWasteful(space.written, space.items);
}

void ThreadSafeMemoryKeystore::CompactIfWasteful(RowArena& arena, ItemMap& items) {
  if (!arena.WantsCompaction()) return;
  const AllShardsExclusive shards(items);
  if (!arena.WantsCompaction()) return;  // another writer compacted first
  // The rows of the arena's mostly dead blocks in the order they lie in (block by block, front to
  // back), per width. The arena holds more than twice its live bytes, so some block is.
  Moving placed;
  for (size_t s = 0; s < ItemMap::kShards; ++s) {
    for (auto& [key, value] : items.shard(s).map) {
      if (value.block() != nullptr && &value.block()->arena() == &arena &&
          value.block()->MostlyDead()) {
        placed.emplace_back(key, &value);
      }
    }
  }
  const auto place = [](const StoredValue* v) {
    return std::make_tuple(v->size(), v->block_sequence(), v->data());
  };
  std::sort(placed.begin(), placed.end(),
            [&](const auto& a, const auto& b) { return place(a.second) < place(b.second); });
  for (size_t begin = 0; begin < placed.size();) {
    const size_t width = placed[begin].second->size();
    size_t end = begin;
    while (end < placed.size() && placed[end].second->size() == width) ++end;
    MoveIntoBlock(arena, Moving(placed.begin() + begin, placed.begin() + end), width);
    begin = end;
  }
}

std::vector<uint8_t> ThreadSafeMemoryKeystore::BatchContainsItemsImpl(
    const uint64_t& index, const std::vector<uint64_t>& keys) {
  std::vector<uint8_t> present(keys.size(), 0);
  if (keys.empty()) return present;
  const size_t size = RequireValueSize(GetValueSizeImpl(index));
  std::shared_lock lock(state_->index_registry_mutex_);
  auto it = state_->index_registry_.find(Namespace(index));
  if (it == state_->index_registry_.end()) return present;
  VisitShards(it->second.items, keys, [&](const ItemMap::Shard& shard, const auto& wanted) {
    for (size_t i = 0; i < wanted.size(); ++i) {
      if (i + kLookAhead < wanted.size()) shard.map.prefetch(wanted[i + kLookAhead].second);
      auto found = shard.map.find(wanted[i].second);
      if (found == shard.map.end() || found->second.size() != size) continue;
      const StoredValue& row = found->second;
      present[wanted[i].first] = std::any_of(row.data(), row.data() + row.size(),
                                             [](unsigned char c) { return c != 0; });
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
  ItemMap& items = it->second.items;
  const size_t n = keys.size();
  const size_t blocks = (n + kKeysPerThread - 1) / kKeysPerThread;
  vorlix::ShareWork(blocks, vorlix::StepTeamSize(n, kKeysPerThread), [&](size_t block, int) {
    const size_t end = std::min(n, (block + 1) * kKeysPerThread);
    for (size_t i = block * kKeysPerThread; i < end; ++i) {
      items.Read(keys[i], [&](const StoredValue& v) { out[i] = v.ToVector(); });
    }
  });
  return out;
}

vorlix::VariableRows ThreadSafeMemoryKeystore::BatchGetVariableRowsImpl(
    const uint64_t& index, const std::vector<uint64_t>& keys) {
  const size_t n = keys.size();
  vorlix::VariableRows out(n);
  std::shared_lock lock(state_->index_registry_mutex_);
  auto it = state_->index_registry_.find(Namespace(index));
  if (it == state_->index_registry_.end()) return out;
  const ItemMap& items = it->second.items;
  const AllShardsShared shards(items);
  std::vector<const StoredValue*> found(n, nullptr);
  vorlix::ShareRanges(n, kKeysPerReadRange, 0, [&](size_t begin, size_t end, int) {
    const auto shard_of = [&](size_t i) -> const ItemMap::Shard& {
      return items.shard(ItemMap::ShardOf(keys[i]));
    };
    for (size_t i = begin; i < std::min(end, begin + kSlotsAhead); ++i) {
      shard_of(i).map.prefetch(keys[i]);
    }
    for (size_t i = begin; i < end; ++i) {
      if (i + kSlotsAhead < end) shard_of(i + kSlotsAhead).map.prefetch(keys[i + kSlotsAhead]);
      const auto& map = shard_of(i).map;
      const auto value = map.find(keys[i]);
      if (value != map.end()) found[i] = &value->second;
    }
  });
  for (size_t i = 0; i < n; ++i) {
    out.starts[i + 1] = out.starts[i] + (found[i] == nullptr ? 0 : found[i]->size());
  }
  out.bytes = std::make_unique_for_overwrite<unsigned char[]>(out.starts.back());
  vorlix::ShareRanges(n, kKeysPerReadRange, 0, [&](size_t begin, size_t end, int) {
    for (size_t i = begin; i < end; ++i) {
      if (found[i] != nullptr && found[i]->size() != 0) {
        std::memcpy(out.bytes.get() + out.starts[i], found[i]->data(), found[i]->size());
      }
    }
  });
  return out;
}

void ThreadSafeMemoryKeystore::PushConfigItemImpl(const FencePass& /*pass*/,
                                                  const std::string& name, const unsigned char* data,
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

void ThreadSafeMemoryKeystore::DeleteConfigItemImpl(const FencePass& /*pass*/,
                                                    const std::string& name) {
  std::unique_lock lock(state_->config_mutex_);
  state_->config_store_.erase(name);
}

void ThreadSafeMemoryKeystore::DeleteIndexImpl(const uint64_t& index) {
  std::shared_lock lock(state_->index_registry_mutex_);
  auto it = state_->index_registry_.find(Namespace(index));
  if (it != state_->index_registry_.end()) it->second.items.Clear();
}

uint64_t ThreadSafeMemoryKeystore::GetTotalSize(const uint64_t& index) {
  std::shared_lock lock(state_->index_registry_mutex_);
  auto it = state_->index_registry_.find(Namespace(index));
  return it == state_->index_registry_.end() ? 0 : it->second.items.Size();
}

std::vector<unsigned long long> ThreadSafeMemoryKeystore::GetAllKeys(const uint64_t& index) {
  std::shared_lock lock(state_->index_registry_mutex_);
  auto it = state_->index_registry_.find(Namespace(index));
  if (it == state_->index_registry_.end()) return {};
  std::vector<uint64_t> keys = it->second.items.Keys();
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
