/*
 * Computes fingerprints as a truncated HMAC-SHA256 under a per-process random key, so equal inputs
 * give equal text within one process but not across processes. The key is drawn lazily on first
 * use under std::call_once.
 */
#include "storage/secret_fingerprint.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <array>
#include <cstdio>
#include <mutex>
#include <stdexcept>

namespace vorlix_encrypted_index::internal::backing_store {

namespace {

const std::array<unsigned char, 32>& FingerprintKey() {
  static std::array<unsigned char, 32> key;
  static std::once_flag once;
  std::call_once(once, [] {
    if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) {
      // An exception thrown inside std::call_once leaves the flag unset, so a later call tries to
      // draw the key again.
      throw std::runtime_error("Failed to draw random bytes for secret fingerprints");
    }
  });
  return key;
}

}  // namespace

std::string SecretFingerprint(std::string_view material) {
  const auto& key = FingerprintKey();
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  unsigned int length = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(material.data()), material.size(), mac.data(),
           &length) == nullptr ||
      length < 8) {
    throw std::runtime_error("Failed to compute a secret fingerprint");
  }
  unsigned long long prefix = 0;
  // The first eight MAC bytes are read most significant first, so the hex text follows the MAC's
  // byte order: bytes 01 02 … give "0102…".
  for (int i = 0; i < 8; ++i) prefix = prefix << 8 | mac[i];
  char text[17];
  // Sixteen digits plus the terminating NUL fill text exactly.
  std::snprintf(text, sizeof text, "%016llx", prefix);
  return text;
}

}  // namespace vorlix_encrypted_index::internal::backing_store
