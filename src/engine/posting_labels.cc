#include "engine/posting_labels.h"

#include <cstring>

#include "crypto/sha3.h"

namespace vorlix_encrypted_index::internal::encrypted_index::cpu {
namespace {

using cryptography::cpu::SHA3Direct64;

// SHA3_64 of 16 bytes of the salt followed by the same 16 bytes of the leaf, from `offset`.
uint64_t HalfHash(const std::array<uint8_t, 32>& salt, const std::array<uint8_t, 32>& leaf,
                  size_t offset) {
  std::array<uint8_t, 32> message;
  std::memcpy(message.data(), salt.data() + offset, 16);
  std::memcpy(message.data() + 16, leaf.data() + offset, 16);
  return SHA3Direct64(message);
}

}  // namespace

uint64_t GenerateKeyHash(const std::array<uint8_t, 32>& salt, const std::array<uint8_t, 32>& leaf) {
  return HalfHash(salt, leaf, 0);
}

std::pair<uint64_t, uint64_t> GenerateKeyValueHash(const std::array<uint8_t, 32>& salt,
                                                   const std::array<uint8_t, 32>& leaf) {
  return {HalfHash(salt, leaf, 0), HalfHash(salt, leaf, 16)};
}

void PerformHashing(const std::array<uint8_t, 32>& salt, const std::array<uint8_t, 32>& leaf,
                    std::vector<uint64_t>& keys, std::vector<uint64_t>& masks, size_t index) {
  const auto [label, mask] = GenerateKeyValueHash(salt, leaf);
  keys[index] = label;
  masks[index] = mask;
}

void PerformHashingXOR(const std::array<uint8_t, 32>& salt, const std::array<uint8_t, 32>& leaf,
                       std::vector<uint64_t>& keys, std::vector<uint64_t>& values, size_t index,
                       uint64_t item_key) {
  const auto [label, mask] = GenerateKeyValueHash(salt, leaf);
  keys[index] = label;
  values[index] = item_key ^ mask;
}

}  // namespace vorlix_encrypted_index::internal::encrypted_index::cpu
