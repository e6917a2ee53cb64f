// The query-token cache of one open index: per list, the labels and masks of every counter
// already generated, so that a later query copies them (a hit) or computes only the counters
// added since (an extend). Entries are held encrypted with AES-256-GCM under a random key that
// exists only in this object's memory; an entry is decrypted only into a per-thread buffer for
// the moment of use, and that buffer is wiped afterwards. Labels and masks of a (list, counter)
// pair never change while the index keys stay the same, so entries are never evicted; `clear`
// empties the cache.
//
// Storage is a 16-shard map (one readers-writer lock per shard); no lock is held while
// encrypting or decrypting, and no operation holds two locks. Every member is thread-safe. The
// hit, miss and extend counters are statistics (relaxed atomics) and may be momentarily stale.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "engine/aes_encryptor.h"
#include "engine/cached_centroid_data.h"
#include "storage/sharded_map.h"

namespace vorlix_encrypted_index::internal::encrypted_index::cpu {

class EncryptedTokenCache {
 public:
  // An empty cache with all counters 0 and a fresh random 32-byte key. Throws std::runtime_error
  // "Failed to draw random bytes" when the random generator fails.
  EncryptedTokenCache();
  EncryptedTokenCache(const EncryptedTokenCache&) = delete;
  EncryptedTokenCache& operator=(const EncryptedTokenCache&) = delete;

  // Looks the list up. Found: decrypts the entry into `out` and returns true, counting a hit when
  // out.count >= needed and an extend otherwise. Not found: counts a miss and returns false.
  // An entry that fails its tag check, or whose plaintext is not a well-formed entry, counts as a
  // miss and is dropped (unless it was replaced meanwhile); it is never returned as data.
  bool tryGet(uint32_t list_id, size_t needed, CachedCentroidData& out);

  // Encrypts `data` under a fresh IV and inserts or replaces the list's entry; returns true.
  // When the random draw or the cipher fails, nothing is stored and false is returned (a WARNING
  // is logged). Throws std::invalid_argument when data.count exceeds the tokens it holds.
  bool store(uint32_t list_id, const CachedCentroidData& data);

  // Empties every shard (one shard lock at a time), then sets the three counters to 0.
  void clear();

  uint64_t getCacheHits() const { return hits_.load(std::memory_order_relaxed); }
  uint64_t getCacheMisses() const { return misses_.load(std::memory_order_relaxed); }
  uint64_t getCacheExtends() const { return extends_.load(std::memory_order_relaxed); }
  // Number of cached lists, read under the shard locks.
  size_t getCacheSize() const { return entries_.Size(); }

 private:
  friend struct EncryptedTokenCachePeer;  // tests reach the stored entries through it

  // Removes the list's entry if it still carries `iv` (a concurrent store may have replaced it).
  void DropIfUnchanged(uint32_t list_id, const std::vector<uint8_t>& iv);

  vorlix::ShardedMap<uint32_t, EncryptedCacheEntry> entries_;
  AESEncryptor encryptor_;
  std::atomic<uint64_t> hits_{0};
  std::atomic<uint64_t> misses_{0};
  std::atomic<uint64_t> extends_{0};
};

}  // namespace vorlix_encrypted_index::internal::encrypted_index::cpu
