#include "crypto/keyed_hash.h"

#include <array>

#include "common/byte_order.h"
#include "crypto/sha3.h"

namespace vorlix_encrypted_index::internal::cryptography {
namespace {

// The 40-byte message key || item key (little-endian); the caller wipes it.
class KeyedMessage {
 public:
  explicit KeyedMessage(const Key& key) {
    for (size_t i = 0; i < key.size(); ++i) bytes_[i] = key[i];
  }
  ~KeyedMessage() { WipeBytes(bytes_.data(), bytes_.size()); }
  uint64_t Hash(uint64_t item_key) {
    vorlix::StoreLittleEndian64(item_key, bytes_.data() + 32);
    return cpu::SHA3Variable64(bytes_.data(), bytes_.size());
  }

 private:
  std::array<uint8_t, 40> bytes_;
};

}  // namespace

std::vector<uint64_t> ComputeSHA3256String(const std::vector<std::string>& names, const Key& key) {
  std::vector<uint64_t> out;
  out.reserve(names.size());
  for (const auto& name : names) {
    cpu::SpongeState state{};
    cpu::SpongeBuffer buffer{};
    size_t position = 0;
    cpu::Absorb(state, cpu::kSha3_256Rate, buffer, position, key);
    cpu::AbsorbBytes(state, cpu::kSha3_256Rate, buffer, position,
                     reinterpret_cast<const uint8_t*>(name.data()), name.size());
    cpu::Pad(state, cpu::kSha3_256Rate, buffer, position);  // also clears the key from the buffer
    out.push_back(cpu::Squeeze64(state, cpu::kSha3_256Rate, buffer, position));
  }
  return out;
}

std::vector<uint64_t> DeriveKeystoreKeys(const std::vector<uint64_t>& item_keys, const Key& key) {
  std::vector<uint64_t> out;
  out.reserve(item_keys.size());
  KeyedMessage message(key);
  for (uint64_t item_key : item_keys) out.push_back(message.Hash(item_key));
  return out;
}

uint64_t DeriveKeystoreKey(uint64_t item_key, const Key& key) {
  KeyedMessage message(key);
  return message.Hash(item_key);
}

}  // namespace vorlix_encrypted_index::internal::cryptography
