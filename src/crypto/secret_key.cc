/*
 * Draws a new 32-byte SecretKey from the random generator.
 */
#include "crypto/secret_key.h"

#include <stdexcept>

#include "crypto/crypto_errors.h"
#include "crypto/random_bytes.h"

namespace vorlix_encrypted_index::internal::cryptography {

SecretKey SecretKey::Random() {
  SecretKey key;
  // On failure, key is destroyed during unwinding, which wipes any bytes already drawn.
  if (!FillRandomBytes(key.bytes_.data(), key.bytes_.size())) {
    throw std::runtime_error(errors::kRandomFailed);
  }
  return key;
}

}  // namespace vorlix_encrypted_index::internal::cryptography
