// Keyed 64-bit hashes: the keys under which the stores keep an item's values. All are SHA3_64
// (crypto/sha3.h) of a 32-byte secret key followed by a message, computed with the own sponge.
// Results keep the order of the inputs. The batch forms hash in a shared step
// (common/shared_work.h) of up to `threads` threads (0 or less: the calling thread's
// StepThreads(); fewer for small batches). Thread-safe; nothing thrown beyond std::bad_alloc.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "crypto/secret_key.h"

namespace vorlix_encrypted_index::internal::cryptography {

// Entry i = SHA3_64(key || bytes of names[i]) (no terminator, no length prefix). With the vectors
// key and item ids this is the item key; with other keys, the key of a named entry.
std::vector<uint64_t> ComputeSHA3256String(const std::vector<std::string>& names, const Key& key,
                                           int threads = 0);

// Entry i = SHA3_64(key || item_keys[i] as 8 bytes little-endian): the key of an item's value in
// one store, derived from its item key with that store's key.
std::vector<uint64_t> DeriveKeystoreKeys(const std::vector<uint64_t>& item_keys, const Key& key,
                                         int threads = 0);
uint64_t DeriveKeystoreKey(uint64_t item_key, const Key& key);
// Entry k of the result = DeriveKeystoreKeys(item_keys, *keys[k]), all in one parallel pass.
std::vector<std::vector<uint64_t>> DeriveKeystoreKeys(const std::vector<uint64_t>& item_keys,
                                                      const std::vector<const Key*>& keys,
                                                      int threads = 0);

}  // namespace vorlix_encrypted_index::internal::cryptography
