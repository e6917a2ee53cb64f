/*
 * Computes the two SHA3 values of a posting, one from the first halves of salt and leaf and one
 * from the second halves. It does this either per call or for many postings at once through
 * PostingHasher. PostingHasher copies the two messages of each posting on Add and hashes all
 * waiting messages together on Store, which also empties it for reuse.
 */
#include "engine/posting_labels.h"

#include <cstring>
#include <stdexcept>

#include "crypto/secret_key.h"
#include "crypto/sha3.h"

namespace vorlix_encrypted_index::internal::encrypted_index::cpu {
namespace {

using cryptography::cpu::SHA3Direct64;

// 16 bytes of the salt followed by the same 16 bytes of the leaf, from `offset`.
void HalfMessage(const std::array<uint8_t, 32>& salt, const std::array<uint8_t, 32>& leaf,
                 size_t offset, std::array<uint8_t, 32>& message) {
  // Salt half first, then leaf half: offset 0 builds the label message and offset 16 the mask
  // message.
  std::memcpy(message.data(), salt.data() + offset, 16);
  std::memcpy(message.data() + 16, leaf.data() + offset, 16);
}

uint64_t HalfHash(const std::array<uint8_t, 32>& salt, const std::array<uint8_t, 32>& leaf,
                  size_t offset) {
  std::array<uint8_t, 32> message;
  HalfMessage(salt, leaf, offset, message);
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

// Each posting takes two messages, so capacity 4 holds 8 messages and 8 hashes.
PostingHasher::PostingHasher(size_t capacity)
    : messages_(2 * capacity),
      views_(2 * capacity),
      hashes_(2 * capacity),
      slots_(capacity),
      item_keys_(capacity) {
  // views_ points into messages_, whose buffers are never resized, so the views stay valid for the
  // object's life.
  for (size_t j = 0; j < views_.size(); ++j) views_[j] = {messages_[j].data(), messages_[j].size()};
}

PostingHasher::~PostingHasher() {
  cryptography::WipeBytes(messages_.data(), messages_.size() * sizeof(messages_[0]));
}

void PostingHasher::Add(const std::array<uint8_t, 32>& salt, const std::array<uint8_t, 32>& leaf,
                        size_t slot, uint64_t item_key) {
  if (count_ == slots_.size()) throw std::length_error("PostingHasher is full");
  // Posting j's label message sits at 2j and its mask message at 2j + 1.
  HalfMessage(salt, leaf, 0, messages_[2 * count_]);
  HalfMessage(salt, leaf, 16, messages_[2 * count_ + 1]);
  slots_[count_] = slot;
  item_keys_[count_] = item_key;
  ++count_;
}

void PostingHasher::Store(std::vector<uint64_t>& keys, std::vector<uint64_t>& values) {
  Store(keys.data(), values.data());
}

void PostingHasher::Store(uint64_t* keys, uint64_t* values) {
  cryptography::cpu::SHA3Concat64Many(nullptr, 0, views_.data(), 2 * count_, hashes_.data());
  // Only the 2 * count_ messages in use are wiped here; the destructor wipes the whole buffer.
  cryptography::WipeBytes(messages_.data(), 2 * count_ * sizeof(messages_[0]));
  for (size_t j = 0; j < count_; ++j) {
    // Even hashes are labels and odd ones are masks. The slot, not the order of Add, decides where
    // each posting lands.
    keys[slots_[j]] = hashes_[2 * j];
    values[slots_[j]] = item_keys_[j] ^ hashes_[2 * j + 1];
  }
  // Resetting the count lets the next Add refill the buffers from the start.
  count_ = 0;
}

}  // namespace vorlix_encrypted_index::internal::encrypted_index::cpu
