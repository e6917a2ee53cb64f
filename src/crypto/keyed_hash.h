// Keyed 64-bit hashes: the keys under which the stores keep an item's values. All are SHA3_64
// (crypto/sha3.h) of a 32-byte secret key followed by a message, computed with the own sponge.
// Results keep the order of the inputs. Thread-safe; nothing thrown beyond std::bad_alloc.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "crypto/secret_key.h"

namespace vorlix_encrypted_index::internal::cryptography {

// Entry i = SHA3_64(key || bytes of names[i]) (no terminator, no length prefix). With the vectors
// key and item ids this is the item key; with other keys, the key of a named entry.
std::vector<uint64_t> ComputeSHA3256String(const std::vector<std::string>& names, const Key& key);

// Entry i = SHA3_64(key || item_keys[i] as 8 bytes little-endian): the key of an item's value in
// one store, derived from its item key with that store's key.
std::vector<uint64_t> DeriveKeystoreKeys(const std::vector<uint64_t>& item_keys, const Key& key);
uint64_t DeriveKeystoreKey(uint64_t item_key, const Key& key);

}  // namespace vorlix_encrypted_index::internal::cryptography
