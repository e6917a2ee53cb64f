// The value size (width of fixed-size rows) of each index a keystore serves. One keystore serves
// every index of a client, and indexes of different dimensions have different row widths, so the
// size is kept per index id; an index never set reads 8. Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

#include <absl/container/flat_hash_map.h>

namespace vorlix_encrypted_index::internal::backing_store {

class ValueSizes {
 public:
  void Set(uint64_t index, size_t size) {
    std::lock_guard<std::mutex> lock(mutex_);
    sizes_[index] = size;
  }
  size_t Get(uint64_t index) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = sizes_.find(index);
    return it == sizes_.end() ? 8 : it->second;
  }

 private:
  mutable std::mutex mutex_;
  absl::flat_hash_map<uint64_t, size_t> sizes_;
};

}  // namespace vorlix_encrypted_index::internal::backing_store
