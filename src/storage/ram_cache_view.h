// What the engine may do with the RAM cache of a keystore directly, past the write-through
// wrappers of Keystore: keep the cache's map entry and removal stamp at the values it has applied,
// look up which rows the cache holds, copy rows fetched from the back-end into it and drop rows the
// back-end no longer holds. Every operation touches the cache only, never the back-end, and never
// changes whether the cache counts as loaded (RamCache::IsLoaded).
//
// Two things are views: a whole cache (RamCache: reads from the copy it serves, or read as missing
// data when none; writes reach the served copy and the copies being built), and one copy of an
// index (ThreadSafeMemoryKeystore), as a load hands it to Keystore::CopyFinisher before serving it.
//
// Missing data is never an error: missing keys read as zero rows (fixed-row reads) or empty values,
// a missing map entry as empty data with version 0. Every operation is thread-safe. The view is
// owned by the cache (Keystore::cache_view); callers never delete it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/array2d.h"
#include "storage/keystore.h"

namespace vorlix_encrypted_index::internal::backing_store {

class RamCacheView {
 public:
  // The cached map entry as stored (exact bytes and version).
  virtual GetMapResult CachedMapEntry(uint64_t index, uint64_t map_key, uint64_t version_key) = 0;
  // Sets the cached map entry to exactly `data` and `version` (not a compare-and-set).
  virtual void PinMapEntry(uint64_t index, uint64_t map_key, const unsigned char* data,
                           size_t length, uint64_t version_key, uint64_t version) = 0;
  // One cached row per key, value-size bytes wide (a zero row for a missing key). Throws
  // std::runtime_error "Value size not set" when the cache has no value size for the index.
  virtual vorlix::Array2D<unsigned char> CachedRows(uint64_t index,
                                                    const std::vector<uint64_t>& keys) = 0;
  // One cached value per key (empty for a missing key).
  virtual std::vector<std::vector<unsigned char>> CachedValues(
      uint64_t index, const std::vector<uint64_t>& keys) = 0;
  // Every key the cache holds for the index, in any order.
  virtual std::vector<unsigned long long> CachedKeys(uint64_t index) = 0;
  // Stores row i / value i under key i, replacing cached ones. No keys, or a count other than the
  // key count: std::invalid_argument.
  virtual void CacheRows(uint64_t index, const std::vector<uint64_t>& keys,
                         const vorlix::Array2D<unsigned char>& rows) = 0;
  virtual void CacheValues(uint64_t index, const std::vector<uint64_t>& keys,
                           const std::vector<std::vector<unsigned char>>& values) = 0;
  // Removes the cached keys that exist; missing ones are ignored.
  virtual void Drop(uint64_t index, const std::vector<uint64_t>& keys) = 0;

 protected:
  ~RamCacheView() = default;
};

}  // namespace vorlix_encrypted_index::internal::backing_store
