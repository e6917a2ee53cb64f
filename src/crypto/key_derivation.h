// The keys and the id of one index, derived from the caller's 32-byte index key and the index
// name. Each is HMAC-SHA3-256 under the index key over the bytes of the name (no terminator, no
// length prefix) followed by a suffix:
//
//   name key               name                         list salts
//   contents key           name + ".contents"           contents rows and their keys
//   vectors key            name + ".vectors"            item keys and payload rows
//   metadata key           name + ".metadata"           metadata rows and their keys
//   centroid-metadata key  name + ".centroid_metadata"  per-field list summaries
//   id key                 name + ".id"                 id rows and their keys
//
// The index id is the first 8 bytes of the name key's digest read big-endian: the 64-bit id
// under which every store keeps the index. Thread-safe.
#pragma once

#include <cstdint>
#include <string>

#include "crypto/secret_key.h"

namespace vorlix_encrypted_index::internal::cryptography {

struct IndexKeys {
  SecretKey name_key;
  SecretKey contents_key;
  SecretKey vectors_key;
  SecretKey metadata_key;
  SecretKey centroid_metadata_key;
  SecretKey id_key;
};

// Throws std::runtime_error "Failed to compute HMAC hash" (logged) when OpenSSL fails.
IndexKeys DeriveIndexKeys(const Key& index_key, const std::string& index_name);

// Throws as DeriveIndexKeys.
uint64_t ComputeIndexId(const Key& index_key, const std::string& index_name);

}  // namespace vorlix_encrypted_index::internal::cryptography
