// Message texts of the crypto layer. Callers and tests match on them, so they are kept in one
// place and reused verbatim. None of them ever carries key material or plaintext.
#pragma once

#include <cstddef>
#include <string>

namespace vorlix_encrypted_index::internal::cryptography::errors {

inline constexpr char kPayloadTooSmall[] = "Encrypted payload size too small";
inline constexpr char kStrideTooSmall[] = "Output row stride too small for plaintext size";
inline constexpr char kUnsupportedHmacMode[] = "Unsupported HMAC mode";
inline constexpr char kHmacFailed[] = "Failed to compute HMAC hash";
inline constexpr char kInvalidSha3Mode[] = "Invalid SHA3 mode";
inline constexpr char kDigestContextFailed[] = "Failed to create EVP_MD_CTX";
inline constexpr char kSha3Failed[] = "Failed to compute SHA3 hash";
inline constexpr char kRandomFailed[] = "Failed to draw random bytes";

// "Encryption failed for <count> items".
inline std::string EncryptionFailed(size_t count) {
  return "Encryption failed for " + std::to_string(count) + " items";
}
// "Decryption failed for <count> items".
inline std::string DecryptionFailed(size_t count) {
  return "Decryption failed for " + std::to_string(count) + " items";
}
// A plaintext row too long for one encrypted row (the cipher takes 32-bit signed lengths).
inline std::string RowTooLarge(size_t bytes) {
  return "Row of " + std::to_string(bytes) +
         " bytes is too large to encrypt or decrypt (limit 2147483647 bytes)";
}

}  // namespace vorlix_encrypted_index::internal::cryptography::errors
