// The process-wide cache of trained quantizers: per index, its quantizers in the blob form of
// quantizer_blob.h, encrypted under the index key. An operation asks the cache first and reads
// the stored index configuration only on a miss.
//
// Entries are keyed by the config store holding the index and the index id (QuantizerCacheKey),
// so two indexes of the same name in different locations, or under different keys, never share
// an entry. Each entry carries the stamp of what its quantizers were made for (n_lists,
// dimension, trained flag, quantizer version); a Get whose expected stamp differs is a miss.
//
// Thread-safety: every member is safe to call from any thread. Readers take no lock: they hold a
// shared reference to the generation (the entry list) they read, so no write can free what a
// reader still uses. Writers serialise on one mutex and publish a new generation; entries share
// their encrypted records between generations, so a write copies only the list.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/config.h"
#include "common/quantizers.h"
#include "crypto/secret_key.h"
#include "index/quantizer_blob.h"

namespace vorlix {

// Which index an entry belongs to.
struct QuantizerCacheKey {
  // Identity of the config store that holds the index, unique within the process
  // (ConfigStoreIdentity builds it).
  std::string store;
  // The index id (derived from the index key and name).
  uint64_t index_id = 0;

  bool operator==(const QuantizerCacheKey&) const = default;
};

// What the quantizers of an entry were made for.
struct QuantizerCacheStamp {
  uint64_t n_lists = 0;
  uint64_t dimension = 0;
  bool trained = false;
  uint32_t quantizer_version = 0;

  bool operator==(const QuantizerCacheStamp&) const = default;
};

// The identity of the config store at `location` for QuantizerCacheKey::store: the location kind,
// the table name and a SHA3-256 digest of the connection string (the string itself, which may
// hold credentials, is never kept). A store that keeps its data per object (`shares_stored_data`
// false: Keystore::SharesStoredData) also names `keystore`, the object's address; a store that
// shares its data ignores `keystore`. Throws std::runtime_error when the digest cannot be
// computed.
std::string ConfigStoreIdentity(const DBConfig& location, const void* keystore,
                                bool shares_stored_data);

class QuantizerCache {
 public:
  // An empty cache. The system uses Instance(); separate objects serve tests.
  QuantizerCache();
  ~QuantizerCache();
  QuantizerCache(const QuantizerCache&) = delete;
  QuantizerCache& operator=(const QuantizerCache&) = delete;

  // The process-wide cache, made on first use (safe under concurrent first use) and never
  // destroyed, so threads still running at process exit never meet a freed cache.
  static QuantizerCache& Instance();

  // A new, independent copy of the quantizers cached for `key`, or null on a miss: no entry, an
  // entry whose stamp differs from `expected` (the entry stays), or an entry that does not decrypt
  // under `key_bytes` (another key, damaged records: the entry is removed). The returned matrices
  // are 64-byte aligned views into its backing_block. Nothing is logged; never throws except
  // std::bad_alloc.
  std::unique_ptr<Quantizers> Get(const QuantizerCacheKey& key,
                                  const vorlix_encrypted_index::internal::cryptography::Key& key_bytes,
                                  const QuantizerCacheStamp& expected);

  // Adds the entry of `key` or replaces it (other entries keep their order). Serialisation and
  // encryption happen before the write lock is taken; the plaintext blob is wiped.
  // Throws std::length_error / std::invalid_argument for quantizers the blob cannot hold
  // (quantizer_blob.h) and std::runtime_error when encryption fails; the cache is then unchanged.
  void Put(const QuantizerCacheKey& key,
           const vorlix_encrypted_index::internal::cryptography::Key& key_bytes,
           const QuantizerCacheStamp& stamp, const Quantizers& quantizers);

  // Removes the entry of `key`, if any. Never throws except std::bad_alloc.
  void Remove(const QuantizerCacheKey& key);

  // Number of entries.
  size_t size() const;

 private:
  struct Entry {
    QuantizerCacheKey key;
    QuantizerCacheStamp stamp;
    std::shared_ptr<const EncryptedQuantizerBlob> blob;
  };
  using Generation = std::vector<Entry>;

  // Removes the entry of `key` only while it still holds `blob` (a concurrent Put wins).
  void RemoveIfHolding(const QuantizerCacheKey& key, const EncryptedQuantizerBlob* blob);

  std::atomic<std::shared_ptr<const Generation>> current_;
  std::mutex write_mutex_;
};

}  // namespace vorlix
