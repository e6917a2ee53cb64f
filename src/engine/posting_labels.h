// The label and mask of a posting. For a list with salt s and the leaf L of a counter's walk
// (engine/tree_walk.h):
//
//   label = SHA3_64(s[0..15]  || L[0..15])    the index-store key of the posting
//   mask  = SHA3_64(s[16..31] || L[16..31])   XORed with the item key to form the stored value
//
// Only holders of the index keys can compute either. Thread-safe; no allocation.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace vorlix_encrypted_index::internal::encrypted_index::cpu {

uint64_t GenerateKeyHash(const std::array<uint8_t, 32>& salt, const std::array<uint8_t, 32>& leaf);

// The pair (label, mask).
std::pair<uint64_t, uint64_t> GenerateKeyValueHash(const std::array<uint8_t, 32>& salt,
                                                   const std::array<uint8_t, 32>& leaf);

// keys[index] = label, masks[index] = mask. `index` must be below both sizes.
void PerformHashing(const std::array<uint8_t, 32>& salt, const std::array<uint8_t, 32>& leaf,
                    std::vector<uint64_t>& keys, std::vector<uint64_t>& masks, size_t index);

// keys[index] = label, values[index] = item_key XOR mask (the posting as stored).
void PerformHashingXOR(const std::array<uint8_t, 32>& salt, const std::array<uint8_t, 32>& leaf,
                       std::vector<uint64_t>& keys, std::vector<uint64_t>& values, size_t index,
                       uint64_t item_key);

}  // namespace vorlix_encrypted_index::internal::encrypted_index::cpu
