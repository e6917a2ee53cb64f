// The label and mask of a posting. For a list with salt s and the leaf L of a counter's walk
// (engine/tree_walk.h):
//
//   label = SHA3_64(s[0..15]  || L[0..15])    the index-store key of the posting
//   mask  = SHA3_64(s[16..31] || L[16..31])   XORed with the item key to form the stored value
//
// Only holders of the index keys can compute either. The functions are thread-safe and allocate
// nothing.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "crypto/sha3.h"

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

// Many postings at once, as PerformHashingXOR computes them one by one: Add the salt, leaf, slot
// and item key of up to `capacity` postings, then Store computes their labels and masks several
// hashes at a time and writes keys[slot] = label, values[slot] = item_key XOR mask. The copies of
// salts and leaves it holds are wiped by Store and on destruction. One object per thread.
class PostingHasher {
 public:
  explicit PostingHasher(size_t capacity);
  ~PostingHasher();
  PostingHasher(const PostingHasher&) = delete;
  PostingHasher& operator=(const PostingHasher&) = delete;

  // Throws std::length_error when `capacity` postings are already waiting.
  void Add(const std::array<uint8_t, 32>& salt, const std::array<uint8_t, 32>& leaf, size_t slot,
           uint64_t item_key);
  // Writes the waiting postings (every slot must be below both sizes) and forgets them.
  void Store(std::vector<uint64_t>& keys, std::vector<uint64_t>& values);
  // The same into arrays that hold every slot.
  void Store(uint64_t* keys, uint64_t* values);

 private:
  std::vector<std::array<uint8_t, 32>> messages_;  // label and mask message of each posting
  std::vector<cryptography::cpu::ByteView> views_;  // of messages_
  std::vector<uint64_t> hashes_;
  std::vector<size_t> slots_;
  std::vector<uint64_t> item_keys_;
  size_t count_ = 0;
};

}  // namespace vorlix_encrypted_index::internal::encrypted_index::cpu
