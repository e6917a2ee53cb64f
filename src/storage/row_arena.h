// Where the thread-safe in-process store keeps its values. A value either owns its bytes (a heap
// block of its own) or is one row of a RowBlock: many rows of one width side by side, either in
// the order a caller asked for them (Keystore::ArrangeRows), so that reading them in that order
// walks memory forward instead of jumping between scattered heap blocks, or in the order of the
// batch write that stored them, so that a large write makes one allocation instead of one per row.
//
// A RowArena owns the blocks of one namespace. A block goes as soon as its last row is released
// (overwritten, erased or moved); rows that stay behind in emptied blocks are gathered again by
// compaction once the arena holds more dead bytes than live ones, so the arena never holds more
// than about twice the bytes of its live rows however often they are rewritten. Compaction moves
// only the rows of blocks that are at least half dead: every block it leaves holds at most twice
// the bytes of its live rows, and rows of blocks still mostly in use (such as those a rewrite of
// every row has just written) are not copied again and again.
//
// Thread safety: StoredValue is guarded by the lock of the map that holds it. Release of a row
// (from any thread), pins and the arena's bookkeeping take the arena's own mutex, which is taken
// after any shard lock and never held while taking one. A row's bytes never change while it
// exists, so a reader that pinned its block may read them after the locks are gone.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace vorlix_encrypted_index::internal::backing_store {

class RowArena;

// Rows of one width side by side, each with the key it was stored under. Made only by
// RowArena::NewBlock. A row stays in use until the value made of it is destroyed or given other
// bytes; from then on it is dead for good. Whoever reads `key` and `in_use` of a row holds the
// lock of the map that holds that key's value (readers of a run of rows hold every shard lock).
class RowBlock {
 public:
  // The arena the block belongs to.
  RowArena& arena() const { return *arena_; }
  size_t rows() const { return rows_; }
  size_t width() const { return width_; }
  unsigned char* row(size_t i) { return bytes_.get() + i * width_; }
  const unsigned char* row(size_t i) const { return bytes_.get() + i * width_; }
  uint64_t key(size_t i) const { return keys_[i]; }
  void set_key(size_t i, uint64_t key) { keys_[i] = key; }
  // Whether row i is the value of key(i).
  bool in_use(size_t i) const { return in_use_[i] != 0; }
  // Whether at most half of the block's rows are still live (not yet released).
  bool MostlyDead() const { return 2 * live_.load(std::memory_order_relaxed) <= rows_; }
  // Row i of a block made with unclaimed rows becomes the value of key(i); the caller holds the
  // lock of the map that is about to hold it, and gives the row to one StoredValue.
  void Claim(size_t i) { in_use_[i] = 1; }

 private:
  friend class RowArena;
  friend class StoredValue;
  RowBlock(RowArena* arena, uint64_t sequence, size_t rows, size_t width, bool in_use);
  // Row `i` is no longer in use; the last one frees the block.
  void Release(size_t i);

  RowArena* arena_;
  uint64_t sequence_;  // order of creation within the arena
  size_t slot_ = 0;    // place in the arena's list of blocks; guarded by the arena's mutex
  size_t rows_;
  size_t width_;
  std::unique_ptr<unsigned char[]> bytes_;
  std::unique_ptr<uint64_t[]> keys_;
  std::unique_ptr<uint8_t[]> in_use_;
  std::atomic<size_t> live_;
  // Guarded by the arena's mutex: readers holding the block's bytes, and whether the last row
  // went while they did (the block is then freed by the last of them).
  size_t pins_ = 0;
  bool orphaned_ = false;
};

// One stored value: its own bytes, or a row of a block (`block() != nullptr`). Moving keeps the
// row; copying always gives a value with bytes of its own; destruction releases the row.
class StoredValue {
 public:
  StoredValue() = default;
  StoredValue(std::vector<unsigned char> bytes) : bytes_(std::move(bytes)) {}  // NOLINT
  // Row `i` of `block`, which must be live (every row of a new block is, RowArena::NewBlock, until
  // released) and given to no other value.
  StoredValue(RowBlock* block, size_t i) : block_(block), row_(block->row(i)) {}
  StoredValue(const StoredValue& other) : bytes_(other.data(), other.data() + other.size()) {}
  // Takes the bytes or row of `other` without reading this value's memory first (a fresh table
  // slot is often not in cache yet).
  StoredValue(StoredValue&& other) noexcept
      : bytes_(std::move(other.bytes_)), block_(other.block_), row_(other.row_) {
    other.block_ = nullptr;
    other.row_ = nullptr;
  }
  StoredValue& operator=(const StoredValue& other) {
    if (this != &other) *this = StoredValue(other);
    return *this;
  }
  StoredValue& operator=(StoredValue&& other) noexcept;
  ~StoredValue() { Reset(); }

  const unsigned char* data() const { return block_ != nullptr ? row_ : bytes_.data(); }
  size_t size() const { return block_ != nullptr ? block_->width() : bytes_.size(); }
  bool empty() const { return size() == 0; }
  std::vector<unsigned char> ToVector() const { return {data(), data() + size()}; }
  const RowBlock* block() const { return block_; }
  // The row's place in its block (block() != nullptr).
  size_t row_index() const {
    return block_->width() == 0 ? 0 : static_cast<size_t>(row_ - block_->row(0)) / block_->width();
  }
  // (block sequence, address): the order of rows in an arena's memory.
  uint64_t block_sequence() const { return block_->sequence_; }

 private:
  void Reset();

  std::vector<unsigned char> bytes_;
  RowBlock* block_ = nullptr;
  unsigned char* row_ = nullptr;
};

// The blocks of one namespace. All members are thread-safe.
class RowArena {
 public:
  RowArena() = default;
  RowArena(const RowArena&) = delete;
  RowArena& operator=(const RowArena&) = delete;
  // Every block must be empty by now (the values that point into it were destroyed first).
  ~RowArena() = default;

  // A new block of `rows` rows of `width` bytes, every row counted as live: the caller makes one
  // StoredValue of each row (or releases the rows it leaves unused). With `in_use`, every row is
  // the value of its key from the start (for rows moved in while every lock of their map is held);
  // without, a row is only once claimed (RowBlock::Claim), so that a reader walking the block
  // skips rows whose values are not stored yet.
  RowBlock* NewBlock(size_t rows, size_t width, bool in_use = true);
  // Keeps `block` (which has a row in use) in memory until Unpin, even when its last row is
  // released meanwhile: a reader may then go on reading the bytes it found, without locks.
  void Pin(RowBlock* block);
  void Unpin(RowBlock* block);
  // Bytes of all blocks, and the bytes of their rows in use.
  size_t held_bytes() const { return held_.load(std::memory_order_relaxed); }
  size_t live_bytes() const { return live_.load(std::memory_order_relaxed); }
  // Whether the dead rows of the blocks are worth gathering: more dead bytes than live ones,
  // and more than a little.
  bool WantsCompaction() const;

 private:
  friend class RowBlock;
  void Free(RowBlock* block);
  // Removes `block` in constant time; the mutex is held.
  void Erase(RowBlock* block);

  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<RowBlock>> blocks_;
  uint64_t next_sequence_ = 0;
  std::atomic<size_t> held_{0};
  std::atomic<size_t> live_{0};
};

}  // namespace vorlix_encrypted_index::internal::backing_store
