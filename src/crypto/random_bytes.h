// Cryptographically strong random bytes from the OpenSSL generator.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vorlix_encrypted_index::internal::cryptography {

// Fills `size` bytes at `out` (any size; drawn in pieces the generator accepts). Returns false
// when the generator reports a failure; the bytes are then unspecified. Thread-safe.
bool FillRandomBytes(uint8_t* out, size_t size);

}  // namespace vorlix_encrypted_index::internal::cryptography
