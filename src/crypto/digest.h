// SHA3 digests through the OpenSSL EVP interface, for callers outside the hot paths.
// Thread-safe; no state between calls.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace vorlix_encrypted_index::internal::cryptography {

enum class SHA3Mode : int32_t { SHA3_224 = 0, SHA3_256 = 1, SHA3_384 = 2, SHA3_512 = 3 };

// The digest of `data` (28, 32, 48 or 64 bytes by mode).
// Throws std::invalid_argument "Invalid SHA3 mode" for an unknown mode (logged at ERROR with the
// value), std::runtime_error "Failed to create EVP_MD_CTX" or "Failed to compute SHA3 hash" when
// OpenSSL fails (logged at ERROR).
std::vector<uint8_t> ComputeSHA3(const std::vector<uint8_t>& data, SHA3Mode mode);

// SHA3-256 of the bytes of `data`. Throws as ComputeSHA3.
std::array<uint8_t, 32> ComputeSHA3256(const std::string& data);
std::array<uint8_t, 32> ComputeSHA3256(const std::vector<uint8_t>& data);

}  // namespace vorlix_encrypted_index::internal::cryptography
