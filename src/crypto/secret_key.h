// Key material. `Key` is the plain 32-byte value every crypto function takes (an AES-256 key or
// an HMAC key); `SecretKey` is how long-lived key material is held: it converts to `const Key&`
// wherever a function takes a key, and wipes its bytes (OPENSSL_cleanse) when it is destroyed or
// overwritten, so no copy of the key outlives its holder in released memory.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include <openssl/crypto.h>

namespace vorlix_encrypted_index::internal::cryptography {

using Key = std::array<uint8_t, 32>;

// Overwrites `size` bytes at `data` with zeros in a way the compiler cannot drop.
inline void WipeBytes(void* data, size_t size) {
  if (data != nullptr && size != 0) OPENSSL_cleanse(data, size);
}

// Wipes every byte the vector holds (its size, not its capacity). The vector keeps its size.
inline void WipeBytes(std::vector<uint8_t>& bytes) { WipeBytes(bytes.data(), bytes.size()); }

class SecretKey {
 public:
  // An all-zero key.
  SecretKey() : bytes_{} {}
  explicit SecretKey(const Key& bytes) : bytes_(bytes) {}
  SecretKey(const SecretKey& other) : bytes_(other.bytes_) {}
  SecretKey& operator=(const SecretKey& other) {
    bytes_ = other.bytes_;
    return *this;
  }
  SecretKey& operator=(const Key& bytes) {
    bytes_ = bytes;
    return *this;
  }
  ~SecretKey() { WipeBytes(bytes_.data(), bytes_.size()); }

  // 32 bytes from the OpenSSL random generator. Throws std::runtime_error
  // "Failed to draw random bytes" when the generator fails.
  static SecretKey Random();

  const Key& bytes() const { return bytes_; }
  Key& mutable_bytes() { return bytes_; }
  operator const Key&() const { return bytes_; }
  const uint8_t* data() const { return bytes_.data(); }
  static constexpr size_t size() { return 32; }

 private:
  Key bytes_;
};

}  // namespace vorlix_encrypted_index::internal::cryptography
