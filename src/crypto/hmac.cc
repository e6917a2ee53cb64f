/*
 * Computes HMACs with OpenSSL's one-shot HMAC call. DigestOf maps a mode to its OpenSSL digest,
 * Hmac checks the key length and writes the tag into a buffer the caller has sized, and the two
 * public functions size that buffer and pass through. Every failure is logged before it is thrown.
 */
#include "crypto/hmac.h"

#include <climits>
#include <stdexcept>
#include <string>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "common/logger.h"
#include "crypto/crypto_errors.h"

namespace vorlix_encrypted_index::internal::cryptography {
namespace {

using encrypted_index::GetLogger;

const EVP_MD* DigestOf(HMACMode mode) {
  switch (mode) {
    case HMACMode::SHA_224: return EVP_sha224();
    case HMACMode::SHA_256: return EVP_sha256();
    case HMACMode::SHA_384: return EVP_sha384();
    case HMACMode::SHA_512: return EVP_sha512();
    case HMACMode::SHA3_224: return EVP_sha3_224();
    case HMACMode::SHA3_256: return EVP_sha3_256();
    case HMACMode::SHA3_384: return EVP_sha3_384();
    case HMACMode::SHA3_512: return EVP_sha3_512();
  }
  // Reached only for a value outside the listed enumerators, such as a mode cast from 9; the log
  // line carries that number.
  GetLogger().error(std::string(errors::kUnsupportedHmacMode) + ": " +
                    std::to_string(static_cast<int32_t>(mode)));
  throw std::invalid_argument(errors::kUnsupportedHmacMode);
}

[[noreturn]] void Fail() {
  GetLogger().error(errors::kHmacFailed);
  throw std::runtime_error(errors::kHmacFailed);
}

// One-shot HMAC into `out`, which must hold the digest's length. Empty data is passed as a valid
// pointer so that OpenSSL never sees a null message.
void Hmac(const EVP_MD* md, const uint8_t* key, size_t key_len, const std::vector<uint8_t>& data,
          uint8_t* out) {
  static const uint8_t kNoData = 0;
  // HMAC takes the key length as an int, so an empty key and a key longer than INT_MAX are both
  // rejected before the narrowing cast.
  if (key_len == 0 || key_len > static_cast<size_t>(INT_MAX)) Fail();
  unsigned int len = 0;
  // The data() of an empty vector may be null.
  const uint8_t* message = data.empty() ? &kNoData : data.data();
  if (HMAC(md, key, static_cast<int>(key_len), message, data.size(), out, &len) == nullptr) Fail();
}

}  // namespace

std::vector<uint8_t> ComputeHMAC(const std::vector<uint8_t>& key, const std::vector<uint8_t>& data,
                                 HMACMode mode) {
  const EVP_MD* md = DigestOf(mode);
  // EVP_MD_get_size gives the digest length, for example 64 for SHA_512, so the tag fills the
  // vector exactly.
  std::vector<uint8_t> out(static_cast<size_t>(EVP_MD_get_size(md)));
  Hmac(md, key.data(), key.size(), data, out.data());
  return out;
}

std::array<uint8_t, 32> ComputeHMAC256(const Key& key, const std::vector<uint8_t>& data) {
  std::array<uint8_t, 32> out{};
  // The 32-byte SHA3-256 tag exactly fills out, and a Key is always 32 bytes long, so the
  // key-length check passes.
  Hmac(EVP_sha3_256(), key.data(), key.size(), data, out.data());
  return out;
}

}  // namespace vorlix_encrypted_index::internal::cryptography
