/*
 * Implements Keystore's non-virtual wrappers and the defaults of its optional virtuals. Every
 * write first takes a FencePass from the gate (PassFor or PassForConfig) before the back-end is
 * touched. Batch writes then reach the attached RamCache through WriteThrough. Reads call
 * CacheCopy once and fall back to the back-end's *Impl when it returns null. fence_mutex_ is held
 * only while the registered fence is copied out, so fence checks and WriteFenceChanged run without
 * it.
 */
#include "storage/keystore.h"

#include <algorithm>
#include <exception>

#include "storage/ram_cache.h"
#include "storage/thread_safe_memory_keystore.h"

namespace vorlix_encrypted_index::internal::backing_store {

using Copy = RamCache::Copy;

void Keystore::BatchPushItems(const uint64_t& index, const std::vector<uint64_t>& keys,
                              const vorlix::Array2D<unsigned char>& rows) {
  // The pass is made before WriteThrough, so a FenceLost from the gate throws before any cache
  // write is registered and leaves back-end and cache untouched. Copies get FencePass::CacheCopy()
  // because writes into a copy are not store writes.
  const FencePass pass = PassFor(index);
  WriteThrough(
      index, keys, [&] { BatchPushItemsImpl(pass, index, keys, rows); },
      [&](Copy& copy) { copy.BatchPushItemsImpl(FencePass::CacheCopy(), index, keys, rows); });
}

void Keystore::BatchPushVariable(const uint64_t& index, const std::vector<uint64_t>& keys,
                                 const std::vector<std::vector<unsigned char>>& values) {
  const FencePass pass = PassFor(index);
  WriteThrough(
      index, keys, [&] { BatchPushVariableImpl(pass, index, keys, values); },
      [&](Copy& copy) { copy.BatchPushVariableImpl(FencePass::CacheCopy(), index, keys, values); });
}

void Keystore::BatchPushVariable(const uint64_t& index, const std::vector<uint64_t>& keys,
                                 std::vector<std::vector<unsigned char>>&& values) {
  // With a cache the bytes must reach both the back-end and the copies, so the move overload
  // delegates; the cast selects the const-reference overload instead of recursing into this one.
  if (cache_entry_) {
    BatchPushVariable(index, keys, static_cast<const std::vector<std::vector<unsigned char>>&>(values));
    return;
  }
  const FencePass pass = PassFor(index);
  BatchTakeVariableImpl(pass, index, keys, std::move(values));
}

void Keystore::BatchDeleteItems(const uint64_t& index, const std::vector<uint64_t>& keys) {
  const FencePass pass = PassFor(index);
  WriteThrough(
      index, keys, [&] { BatchDeleteItemsImpl(pass, index, keys); },
      [&](Copy& copy) { copy.BatchDeleteItemsImpl(FencePass::CacheCopy(), index, keys); });
}

void Keystore::PushItem(const uint64_t& index, const uint64_t& key, const unsigned char* data,
                        size_t length) {
  PushItemImpl(PassFor(index), index, key, data, length);
}

void Keystore::DeleteItem(const uint64_t& index, const uint64_t& key) {
  DeleteItemImpl(PassFor(index), index, key);
}

void Keystore::PushConfigItem(const std::string& name, const unsigned char* data, size_t length) {
  PushConfigItemImpl(PassForConfig(), name, data, length);
}

bool Keystore::PushConfigItemIf(const std::string& name, const unsigned char* data, size_t length,
                                const std::string& tag) {
  return PushConfigItemIfImpl(PassForConfig(), name, data, length, tag);
}

void Keystore::DeleteConfigItem(const std::string& name) {
  DeleteConfigItemImpl(PassForConfig(), name);
}

void Keystore::ArrangeRows(const uint64_t& index, const std::vector<uint64_t>& keys) {
  // The back-end goes first; if ArrangeRowsImpl throws, the copies are left as they were.
  ArrangeRowsImpl(index, keys);
  ApplyToCache(index, [&](Copy& copy) { copy.ArrangeRowsImpl(index, keys); });
}

void Keystore::WriteThrough(const uint64_t& index, const std::vector<uint64_t>& keys,
                            const std::function<void()>& back_end,
                            const std::function<void(Copy&)>& to_copies) {
  // Without a cache no RamCache::Write is registered, so there is nothing to reconcile afterwards.
  if (cache_entry_ == nullptr) {
    back_end();
    return;
  }
  // Constructed before the back-end call so that its window spans the whole back-end write, which
  // is what End() reports on.
  RamCache::Write write(*cache_entry_, index, keys);
  try {
    back_end();
  } catch (...) {
    // The back-end may hold part of the write, or all of it (a batch of several statements or
    // requests, a reply lost after the commit): no copy can say what, so none is served; reads go
    // to the back-end until the next load.
    cache_entry_->Unload(index);
    throw;
  }
  // This is the mutex HoldCacheWrites returns, so applying to copies is ordered against anyone
  // copying back-end rows into the cache. It stays held through CopyBatchIntoCache, which requires
  // it.
  std::lock_guard<std::mutex> order(cache_entry_->WriteOrder(index));
  cache_entry_->ForEachCopy(index, to_copies);
  const std::vector<uint64_t> shared = write.End();
  if (shared.empty()) return;
  // Keys another write of the process wrote meanwhile: the copies take what the back-end holds.
  // The write itself was taken: when that read fails, the copies stop serving instead.
  try {
    // With drop_absent, a key the back-end no longer holds is removed from the copies instead of
    // keeping this write's value. Example: this write pushes key 7 while another deletes it; if
    // the back-end lacks 7 afterwards, the copies drop it.
    CopyBatchIntoCache(index, shared, /*drop_absent=*/true);
  } catch (const std::exception&) {
    cache_entry_->Unload(index);
  }
}

void Keystore::ApplyToCache(const uint64_t& index, const std::function<void(Copy&)>& write) {
  if (cache_entry_ == nullptr) return;
  std::lock_guard<std::mutex> order(cache_entry_->WriteOrder(index));
  cache_entry_->ForEachCopy(index, write);
}

std::unique_lock<std::mutex> Keystore::HoldCacheWrites(const uint64_t& index) const {
  // An empty unique_lock owns no mutex, so callers can hold and release the result the same way
  // with or without a cache.
  if (cache_entry_ == nullptr) return {};
  return std::unique_lock<std::mutex>(cache_entry_->WriteOrder(index));
}

vorlix::Array2D<unsigned char> Keystore::LoadConfigItemTagged(const std::string& name,
                                                              std::string* tag) {
  // An empty tag makes a later PushConfigItemIf unconditional, so a tag round-trip through this
  // default becomes plain writes.
  tag->clear();
  return LoadConfigItem(name);
}

bool Keystore::PushConfigItemIfImpl(const FencePass& pass, const std::string& name,
                                    const unsigned char* data, size_t length,
                                    const std::string& /*tag*/) {
  // The tag is ignored and true is returned whenever PushConfigItemImpl returns; a failed write
  // shows only as an exception.
  PushConfigItemImpl(pass, name, data, length);
  return true;
}

// These defaults keep no anchor: the read is empty and every claim succeeds, so the owner's clock
// is the only fence.
std::vector<uint8_t> Keystore::ReadWriteFence(const uint64_t& /*index*/) { return {}; }

bool Keystore::ClaimWriteFence(const uint64_t& /*index*/, const std::vector<uint8_t>& /*expected*/,
                               const std::vector<uint8_t>& /*mine*/) {
  return true;
}

void Keystore::SetWriteFence(const uint64_t& index, std::shared_ptr<WriteFence> fence) {
  {
    std::lock_guard<std::mutex> lock(fence_mutex_);
    // The index and the fence are set together under the lock, so PassFor never pairs a fence with
    // another index.
    fenced_index_ = index;
    fence_ = fence;
  }
  WriteFenceChanged(fence);
}

bool Keystore::AddWriteFenceIfNone(const uint64_t& index, std::shared_ptr<WriteFence> fence) {
  {
    std::lock_guard<std::mutex> lock(fence_mutex_);
    // A fence registered for another writer sharing this keystore stays in place; the caller is
    // told with false.
    if (fence_) return false;
    fenced_index_ = index;
    fence_ = fence;
  }
  try {
    WriteFenceChanged(fence);
  } catch (...) {
    // Undoes the registration when the store could not set its session up. Removal matches by
    // pointer, so a fence registered by someone else meanwhile is left alone.
    RemoveWriteFence(fence.get());
    throw;
  }
  return true;
}

void Keystore::RemoveWriteFence(const WriteFence* fence) {
  {
    std::lock_guard<std::mutex> lock(fence_mutex_);
    // Removal is by identity: a null or stale pointer never takes off another owner's fence, and
    // WriteFenceChanged runs only when a fence was actually removed.
    if (fence_.get() != fence || fence == nullptr) return;
    fence_.reset();
  }
  WriteFenceChanged(nullptr);
}

FencePass Keystore::Pass(std::shared_ptr<WriteFence> fence, uint64_t index) {
  // Asked once per pass. The result goes both to CheckFence and into the pass, so the clock check
  // and the back-end's own anchor check agree on who checks.
  const bool store_checks = ChecksWriteFence();
  FencePass::CheckFence(*fence, store_checks);
  return FencePass(std::move(fence), index, store_checks);
}

FencePass Keystore::PassFor(const uint64_t& index) {
  std::shared_ptr<WriteFence> fence;
  {
    std::lock_guard<std::mutex> lock(fence_mutex_);
    // A fence on another index leaves this write unfenced. Example: with a fence on index 5, a
    // write to index 6 gets a default FencePass.
    if (!fence_ || fenced_index_ != index) return FencePass();
    // The shared_ptr is copied out so the check runs without the lock, and the fence stays alive
    // even if it is removed concurrently.
    fence = fence_;
  }
  return Pass(std::move(fence), index);
}

FencePass Keystore::PassForConfig() {
  std::shared_ptr<WriteFence> fence;
  uint64_t index = 0;
  {
    std::lock_guard<std::mutex> lock(fence_mutex_);
    // Config item names are global, so any registered fence gates them whatever the index; the
    // pass carries the fenced index.
    if (!fence_) return FencePass();
    fence = fence_;
    index = fenced_index_;
  }
  return Pass(std::move(fence), index);
}

RamCacheView* Keystore::cache_view() const { return cache_entry_; }

std::shared_ptr<ThreadSafeMemoryKeystore> Keystore::CacheCopy(const uint64_t& index) const {
  if (cache_entry_ == nullptr) return nullptr;
  std::shared_ptr<ThreadSafeMemoryKeystore> copy = cache_entry_->Served(index);
  // A copy of rows of another width is of a form this keystore does not read (ram_cache.h).
  if (copy == nullptr || copy->GetValueSizeImpl(index) != GetValueSizeImpl(index)) return nullptr;
  return copy;
}

bool Keystore::IsCacheLoaded(const uint64_t& index) const { return CacheCopy(index) != nullptr; }

vorlix::Array2D<unsigned char> Keystore::BatchGetItems(const uint64_t& index,
                                                       const std::vector<uint64_t>& keys) {
  // The copy is taken once into a shared_ptr, so the whole read runs against one complete copy
  // even if another thread unloads or reloads the index.
  if (const auto copy = CacheCopy(index)) return copy->BatchGetItemsImpl(index, keys);
  return BatchGetItemsImpl(index, keys);
}

void Keystore::VisitRowsImpl(const uint64_t& index, const std::vector<uint64_t>& keys,
                             const RowSpanVisitor& visit) {
  const vorlix::Array2D<unsigned char> rows = BatchGetItemsImpl(index, keys);
  // An empty result makes no call; otherwise every row is one span starting at key position 0.
  if (rows.rows() > 0) visit(0, rows.rows(), rows.data(), rows.cols());
}

void Keystore::VisitRows(const uint64_t& index, const std::vector<uint64_t>& keys,
                         const RowSpanVisitor& visit) {
  if (const auto copy = CacheCopy(index)) {
    // The copy's own VisitRowsImpl runs, so spans may point into cache memory that is valid only
    // during each callback.
    copy->VisitRowsImpl(index, keys, visit);
    return;
  }
  VisitRowsImpl(index, keys, visit);
}

std::vector<std::vector<unsigned char>> Keystore::BatchGetVariable(
    const uint64_t& index, const std::vector<uint64_t>& keys) {
  if (const auto copy = CacheCopy(index)) return copy->BatchGetVariableImpl(index, keys);
  return BatchGetVariableImpl(index, keys);
}

vorlix::VariableRows Keystore::BatchGetVariableRows(const uint64_t& index,
                                                   const std::vector<uint64_t>& keys) {
  if (const auto copy = CacheCopy(index)) return copy->BatchGetVariableRowsImpl(index, keys);
  return BatchGetVariableRowsImpl(index, keys);
}

vorlix::VariableRows Keystore::BatchGetVariableRowsImpl(const uint64_t& index,
                                                       const std::vector<uint64_t>& keys) {
  // Built on BatchGetVariableImpl, so a back-end that overrides only that still answers this.
  return vorlix::VariableRows::Of(BatchGetVariableImpl(index, keys));
}

std::vector<uint8_t> Keystore::BatchContainsItems(const uint64_t& index,
                                                  const std::vector<uint64_t>& keys) {
  if (const auto copy = CacheCopy(index)) return copy->BatchContainsItemsImpl(index, keys);
  return BatchContainsItemsImpl(index, keys);
}

std::vector<uint8_t> Keystore::BatchContainsItemsImpl(const uint64_t& index,
                                                      const std::vector<uint64_t>& keys) {
  const vorlix::Array2D<unsigned char> rows = BatchGetItemsImpl(index, keys);
  // Sized by keys, not rows, so keys beyond a short result stay 0. A row counts as present when
  // any byte is non-zero, so a stored all-zero value reads as absent. With width 4, {0,0,1,0}
  // gives 1 and {0,0,0,0} gives 0.
  std::vector<uint8_t> present(keys.size(), 0);
  for (size_t i = 0; i < keys.size() && i < rows.rows(); ++i) {
    const unsigned char* row = rows.row(i);
    present[i] = std::any_of(row, row + rows.cols(), [](unsigned char c) { return c != 0; });
  }
  return present;
}

bool Keystore::PushMap(const uint64_t& index, const uint64_t& map_key, const unsigned char* data,
                       size_t length, const uint64_t& version_key, uint64_t expected) {
  bool stored = PushMapImpl(PassFor(index), index, map_key, data, length, version_key, expected);
  // A refused compare-and-set changed nothing in the back-end, so the copies are left as well; a
  // push that threw is not mirrored either.
  if (stored) MirrorMapPush(index, map_key, data, length, version_key, expected);
  return stored;
}

void Keystore::MirrorMapPush(const uint64_t& index, const uint64_t& map_key,
                             const unsigned char* data, size_t length, const uint64_t& version_key,
                             uint64_t expected) {
  if (cache_entry_ == nullptr) return;
  // Each copy runs its own compare-and-set against `expected`, so a copy holding a different
  // version keeps its entry.
  cache_entry_->ForEachCopy(index, [&](Copy& copy) {
    copy.PushMapImpl(FencePass::CacheCopy(), index, map_key, data, length, version_key, expected);
  });
}

GetMapResult Keystore::GetMap(const uint64_t& index, const uint64_t& map_key,
                              const uint64_t& version_key) {
  if (const auto copy = CacheCopy(index)) {
    GetMapResult cached = copy->GetMapImpl(index, map_key, version_key);
    // An empty map in the copy is not taken as absence; the back-end is asked, so a map not yet
    // loaded into the copy is still found.
    if (cached.data.size() > 0) return cached;
  }
  return GetMapImpl(index, map_key, version_key);
}

void Keystore::DeleteIndex(const uint64_t& index) {
  try {
    DeleteIndexImpl(index);
  } catch (...) {
    ClearCacheForIndex(index);  // the back-end may have removed part of the index
    throw;
  }
  // Unloaded after success as well, so copies never serve rows of a deleted index.
  ClearCacheForIndex(index);
}

void Keystore::SetValueSize(const uint64_t& index, size_t size) {
  SetValueSizeImpl(index, size);
  // The back-end is set first; copies of other widths then stop being served for every keystore
  // sharing this cache.
  if (cache_entry_) cache_entry_->RetireOtherWidths(index, size);
}

size_t Keystore::GetValueSize(const uint64_t& index) const { return GetValueSizeImpl(index); }

void Keystore::ClearCacheForIndex(const uint64_t& index) {
  if (cache_entry_) cache_entry_->Unload(index);
}

// Only this object detaches; other keystores attached to the same cache keep using it.
void Keystore::DisableCache() { cache_entry_ = nullptr; }

}  // namespace vorlix_encrypted_index::internal::backing_store
