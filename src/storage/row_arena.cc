/*
 * Implements the lifetime bookkeeping of row blocks. Each block counts its live rows, and the
 * arena counts held and live bytes. When a row is released, the thread that drops a block's count
 * to zero hands the block to Free. Free erases the block at once, or marks it orphaned while
 * readers have it pinned; the last Unpin then erases it. StoredValue's Reset and move assignment
 * are the paths that release rows.
 */
#include "storage/row_arena.h"

#include <algorithm>

namespace vorlix_encrypted_index::internal::backing_store {

namespace {

// Dead bytes below this are never worth a compaction.
constexpr size_t kCompactionSlack = size_t{1} << 20;

}  // namespace

// Every array gets at least one element, so a block of zero rows or zero width still allocates;
// keys start zeroed.
RowBlock::RowBlock(RowArena* arena, uint64_t sequence, size_t rows, size_t width, bool in_use)
    : arena_(arena),
      sequence_(sequence),
      rows_(rows),
      width_(width),
      bytes_(new unsigned char[std::max<size_t>(1, rows * width)]),
      keys_(new uint64_t[std::max<size_t>(1, rows)]()),
      in_use_(new uint8_t[std::max<size_t>(1, rows)]),
      live_(rows) {
  std::fill(in_use_.get(), in_use_.get() + rows, uint8_t{in_use ? 1 : 0});
}

void RowBlock::Release(size_t i) {
  if (in_use_[i] != 0) in_use_[i] = 0;  // an unclaimed row is left unwritten
  arena_->live_.fetch_sub(width_, std::memory_order_relaxed);
  // fetch_sub returns the count before the decrement, so exactly one releaser sees 1. With a 3-row
  // block, the third release frees it.
  if (live_.fetch_sub(1, std::memory_order_acq_rel) == 1) arena_->Free(this);
}

StoredValue& StoredValue::operator=(StoredValue&& other) noexcept {
  if (this == &other) return *this;
  // The row this value held is released before it takes other's, and other is emptied so that its
  // destructor releases nothing.
  Reset();
  bytes_ = std::move(other.bytes_);
  block_ = other.block_;
  row_ = other.row_;
  other.block_ = nullptr;
  other.row_ = nullptr;
  return *this;
}

void StoredValue::Reset() {
  if (block_ != nullptr) block_->Release(row_index());
  block_ = nullptr;
  row_ = nullptr;
  bytes_.clear();
  bytes_.shrink_to_fit();
}

RowBlock* RowArena::NewBlock(size_t rows, size_t width, bool in_use) {
  std::lock_guard<std::mutex> lock(mutex_);
  blocks_.push_back(
      std::unique_ptr<RowBlock>(new RowBlock(this, next_sequence_++, rows, width, in_use)));
  // The recorded slot lets Erase find the block without searching the list.
  blocks_.back()->slot_ = blocks_.size() - 1;
  held_.fetch_add(rows * width, std::memory_order_relaxed);
  live_.fetch_add(rows * width, std::memory_order_relaxed);
  return blocks_.back().get();
}

bool RowArena::WantsCompaction() const {
  const size_t held = held_bytes();
  const size_t live = live_bytes();
  // With 3 MiB held and 1 MiB live, this is true. With 1.5 MiB held and 0.5 MiB live, it is false,
  // because 1 MiB of dead bytes does not exceed the slack.
  return held > 2 * live && held - live > kCompactionSlack;
}

void RowArena::Pin(RowBlock* block) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++block->pins_;
}

void RowArena::Unpin(RowBlock* block) {
  std::lock_guard<std::mutex> lock(mutex_);
  // An orphaned block lost its last row while pinned, so the last reader to unpin it erases it.
  if (--block->pins_ == 0 && block->orphaned_) Erase(block);
}

void RowArena::Free(RowBlock* block) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (block->pins_ > 0) {
    block->orphaned_ = true;
    return;
  }
  Erase(block);
}

void RowArena::Erase(RowBlock* block) {
  const size_t slot = block->slot_;
  // If the recorded slot does not hold this block, nothing is changed.
  if (slot >= blocks_.size() || blocks_[slot].get() != block) return;
  held_.fetch_sub(block->rows_ * block->width_, std::memory_order_relaxed);
  // The last block takes the freed place: a namespace written in many small batches holds many
  // blocks, and freeing one must not walk all of them.
  std::swap(blocks_[slot], blocks_.back());
  blocks_[slot]->slot_ = slot;
  // Popping the unique_ptr destroys the block and its row arrays.
  blocks_.pop_back();
}

}  // namespace vorlix_encrypted_index::internal::backing_store
