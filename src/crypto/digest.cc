/*
 * Maps each SHA3 mode to an OpenSSL digest and hashes the whole input in one fresh EVP context per
 * call. ComputeSHA3 sizes its output from the chosen digest, while the SHA3-256 overloads fill a
 * fixed array. Every failure is logged and thrown.
 */
#include "crypto/digest.h"

#include <algorithm>
#include <stdexcept>

#include <openssl/evp.h>

#include "common/logger.h"
#include "crypto/crypto_errors.h"
#include "crypto/openssl_handles.h"

namespace vorlix_encrypted_index::internal::cryptography {
namespace {

using encrypted_index::GetLogger;

const EVP_MD* DigestOf(SHA3Mode mode) {
  switch (mode) {
    case SHA3Mode::SHA3_224: return EVP_sha3_224();
    case SHA3Mode::SHA3_256: return EVP_sha3_256();
    case SHA3Mode::SHA3_384: return EVP_sha3_384();
    case SHA3Mode::SHA3_512: return EVP_sha3_512();
  }
  // The switch returns for each named mode, so only a value cast from outside the four reaches
  // this log and throw.
  GetLogger().error(std::string(errors::kInvalidSha3Mode) + ": " +
                    std::to_string(static_cast<int32_t>(mode)));
  throw std::invalid_argument(errors::kInvalidSha3Mode);
}

[[noreturn]] void Fail(const char* message) {
  GetLogger().error(message);
  throw std::runtime_error(message);
}

void Digest(const EVP_MD* md, const uint8_t* data, size_t size, uint8_t* out) {
  DigestContext ctx = NewDigestContext();
  if (!ctx) Fail(errors::kDigestContextFailed);
  unsigned int len = 0;
  if (EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), data, size) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), out, &len) != 1) {
    Fail(errors::kSha3Failed);
  }
}

// SHA3-256 yields exactly 32 bytes, so the final step fills this array.
std::array<uint8_t, 32> Sha3_256(const uint8_t* data, size_t size) {
  std::array<uint8_t, 32> out{};
  Digest(EVP_sha3_256(), data, size, out.data());
  return out;
}

}  // namespace

std::vector<uint8_t> ComputeSHA3(const std::vector<uint8_t>& data, SHA3Mode mode) {
  const EVP_MD* md = DigestOf(mode);
  // For SHA3-224 this is 28, so the vector is allocated before Digest writes into it.
  std::vector<uint8_t> out(static_cast<size_t>(EVP_MD_get_size(md)));
  Digest(md, data.data(), data.size(), out.data());
  return out;
}

std::array<uint8_t, 32> ComputeSHA3256(const std::string& data) {
  return Sha3_256(reinterpret_cast<const uint8_t*>(data.data()), data.size());
}

std::array<uint8_t, 32> ComputeSHA3256(const std::vector<uint8_t>& data) {
  return Sha3_256(data.data(), data.size());
}

}  // namespace vorlix_encrypted_index::internal::cryptography
