// The pass that a write of a keystore's back-end carries from the keystore's fence gate.
//
// Every back-end operation that changes stored data takes a FencePass, and only the gate
// (Keystore's write wrappers, see "Write fence of a rebuild" in storage/keystore.h) makes one:
// it has decided, once per write call, whether a fence applies to the write, and checked it. A
// back-end cannot make a pass, so it cannot write without having passed the gate. With the pass
// it gets what it needs to check the fence again itself:
//   - a store that checks the anchor in the write's own transaction or script
//     (Keystore::ChecksWriteFence) reads fence() and index() and checks the anchor there;
//   - a store whose writes take several requests (the fence checked by the owner's clock) calls
//     Check() between them: the gate's own check, so that a held-up writer stops at its lease.
// Writes into a RAM cache's copy of an index are not store writes: the cache code passes the
// unfenced pass of a copy (CacheCopy), which only it can name.
//
// Thread-safety: a pass is immutable; Check() may be called from several threads at once (the
// fence is thread-safe). A pass lives for the one write call it was made for.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include "storage/write_fence.h"

namespace vorlix_encrypted_index::internal::backing_store {

class Keystore;
class RamCache;
class ThreadSafeMemoryKeystore;

class FencePass {
 public:
  FencePass(const FencePass&) = delete;
  FencePass& operator=(const FencePass&) = delete;

  // The fence the write must pass; null when none applies (no fence registered, another index,
  // a write into a cache copy).
  const std::shared_ptr<WriteFence>& fence() const { return fence_; }
  // The index whose anchor the fence names (for a config item write: the index the fence was
  // registered for; config items are not scoped by index).
  uint64_t index() const { return index_; }
  // The gate's check, again: throws FenceLost once the fence is lost or, in a store that does not
  // check the anchor itself, once the owner's lease is over by its clock (WriteFence::Check).
  // Returns fence(). Nothing when no fence applies.
  const std::shared_ptr<WriteFence>& Check() const {
    if (fence_) CheckFence(*fence_, store_checks_);
    return fence_;
  }

 private:
  // The gate (Keystore) makes the passes of store writes, and with the cache code the pass of a
  // copy; ThreadSafeMemoryKeystore only for the writes it takes as a copy (RamCacheView).
  friend class Keystore;
  friend class RamCache;
  friend class ThreadSafeMemoryKeystore;

  FencePass() = default;
  FencePass(std::shared_ptr<WriteFence> fence, uint64_t index, bool store_checks)
      : fence_(std::move(fence)), index_(index), store_checks_(store_checks) {}

  // The one check of the gate: `store_checks` for a store that checks the anchor itself (there
  // only a fence already lost is refused here), else the owner's clock decides too.
  static void CheckFence(WriteFence& fence, bool store_checks) {
    if (store_checks) {
      if (fence.lost()) throw FenceLost(kFenceLost);
    } else {
      fence.Check();
    }
  }

  // The unfenced pass of a write into a RAM cache's copy of an index.
  static const FencePass& CacheCopy() {
    static const FencePass unfenced;
    return unfenced;
  }

  const std::shared_ptr<WriteFence> fence_;
  const uint64_t index_ = 0;
  const bool store_checks_ = false;
};

}  // namespace vorlix_encrypted_index::internal::backing_store
