// Independent reference digests for tests: OpenSSL's EVP SHA3-256 and HMAC, used to check the
// own sponge and everything computed with it.
#pragma once

#include <array>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace vorlix_test {

inline std::array<uint8_t, 32> ReferenceSha3_256(const uint8_t* data, size_t size) {
  std::array<uint8_t, 32> out{};
  unsigned int len = 0;
  if (EVP_Digest(data, size, out.data(), &len, EVP_sha3_256(), nullptr) != 1 || len != 32) {
    throw std::runtime_error("reference SHA3-256 failed");
  }
  return out;
}

inline std::array<uint8_t, 32> ReferenceSha3_256(const std::vector<uint8_t>& data) {
  return ReferenceSha3_256(data.data(), data.size());
}

// First 8 digest bytes read big-endian.
inline uint64_t ReferenceSha3_64(const std::vector<uint8_t>& data) {
  auto d = ReferenceSha3_256(data);
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | d[i];
  return v;
}

inline std::vector<uint8_t> Concat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

template <typename Bytes>
std::vector<uint8_t> ToBytes(const Bytes& b) {
  return std::vector<uint8_t>(b.begin(), b.end());
}

}  // namespace vorlix_test
