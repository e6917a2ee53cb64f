// HMAC through OpenSSL. Index keys, list salts and seeds are HMAC-SHA3-256 values (ComputeHMAC256);
// the general form serves the trapdoor family and outside callers. Thread-safe; no state.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "crypto/secret_key.h"

namespace vorlix_encrypted_index::internal::cryptography {

enum class HMACMode : int32_t {
  SHA_224 = 0,
  SHA_256 = 1,
  SHA_384 = 2,
  SHA_512 = 3,
  SHA3_224 = 4,
  SHA3_256 = 5,
  SHA3_384 = 6,
  SHA3_512 = 7,
};

// HMAC of `data` under `key` with the mode's digest; the result is as long as that digest.
// Throws std::invalid_argument "Unsupported HMAC mode" for an unknown mode (logged at ERROR as
// "Unsupported HMAC mode: <value>"), and std::runtime_error "Failed to compute HMAC hash"
// (logged at ERROR) for an empty key or when OpenSSL fails.
std::vector<uint8_t> ComputeHMAC(const std::vector<uint8_t>& key, const std::vector<uint8_t>& data,
                                 HMACMode mode);

// HMAC-SHA3-256 of `data` (may be empty) under a 32-byte key. Throws std::runtime_error
// "Failed to compute HMAC hash" (logged at ERROR) when OpenSSL fails.
std::array<uint8_t, 32> ComputeHMAC256(const Key& key, const std::vector<uint8_t>& data);

}  // namespace vorlix_encrypted_index::internal::cryptography
