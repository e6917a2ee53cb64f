// AES-256-GCM of single values under one key, for the query-token cache. An entry keeps its IV
// (12 random bytes per encryption), ciphertext (as long as the plaintext) and 128-bit tag as
// three byte vectors; there is no additional authenticated data.
//
// On processors with the wide AES instructions (crypto/aes_gcm_wide.h) an encryptor expands its
// key once and uses it from any thread. Elsewhere cipher contexts are per thread, not per
// encryptor: each thread that uses any encryptor owns one encrypting and one decrypting context,
// created together on its first use and freed when the thread ends, so encryption needs no lock
// and creates no context once a thread has warmed up. An encryptor is safe to use from many
// threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "crypto/aes_gcm_wide.h"
#include "crypto/secret_key.h"

namespace vorlix_encrypted_index::internal::encrypted_index::cpu {

struct EncryptedCacheEntry {
  std::vector<uint8_t> iv;          // 12 bytes
  std::vector<uint8_t> ciphertext;  // as long as the plaintext
  std::vector<uint8_t> tag;         // 16 bytes
};

class AESEncryptor {
 public:
  // The key is copied and wiped again when the encryptor is destroyed.
  explicit AESEncryptor(const cryptography::Key& key);

  // Encrypts under a fresh random IV. Throws std::runtime_error "Encryption failed for 1 items"
  // when the random draw or any cipher call fails, and std::invalid_argument for a plaintext of
  // 2^31 bytes or more.
  EncryptedCacheEntry encrypt(const std::vector<uint8_t>& plaintext) const;

  // Resizes `out` to the ciphertext length and decrypts into it. Returns the result of the GCM
  // finalisation: positive only when the tag matched. On any failure (a wrong-sized IV or tag, a
  // failed cipher call, a tag mismatch) `out` is wiped to zeros and 0 or less is returned, so
  // unauthenticated plaintext is never left behind.
  int decryptInto(const EncryptedCacheEntry& entry, std::vector<uint8_t>& out) const;

  // The plaintext. Throws std::runtime_error "Decryption failed for 1 items" when decryptInto
  // fails.
  std::vector<uint8_t> decrypt(const EncryptedCacheEntry& entry) const;

 private:
  cryptography::SecretKey key_;
  // The expanded key of the wide kernels; null on processors without them.
  std::shared_ptr<const cryptography::wide::GcmKey> wide_;
};

}  // namespace vorlix_encrypted_index::internal::encrypted_index::cpu
