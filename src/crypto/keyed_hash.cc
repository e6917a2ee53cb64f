#include "crypto/keyed_hash.h"

#include <algorithm>
#include <array>

#include "common/byte_order.h"
#include "common/parallel.h"
#include "common/shared_work.h"
#include "crypto/sha3.h"

namespace vorlix_encrypted_index::internal::cryptography {
namespace {

// Below this many hashes per thread a batch is hashed by fewer threads; threads take items in
// blocks as they come free, so one slowed-down thread does not hold up the batch. A block is
// hashed several messages at a time (cpu::SHA3Concat64Many).
constexpr size_t kMinHashesPerThread = 256;
constexpr size_t kHashBlock = 256;

// The 8-byte little-endian messages of item keys [begin, end) and views of them.
struct ItemKeyMessages {
  std::array<std::array<uint8_t, 8>, kHashBlock> bytes;
  std::array<cpu::ByteView, kHashBlock> views;

  ItemKeyMessages(const std::vector<uint64_t>& item_keys, size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) {
      vorlix::StoreLittleEndian64(item_keys[i], bytes[i - begin].data());
      views[i - begin] = {bytes[i - begin].data(), 8};
    }
  }
};

// Calls hash_block(begin, end) for blocks of [0, n) in a shared step (common/shared_work.h) with
// threads for n * per_item hashes.
template <typename HashBlock>
void ForEachBlock(size_t n, size_t per_item, int threads, const HashBlock& hash_block) {
  const size_t blocks = (n + kHashBlock - 1) / kHashBlock;
  vorlix::ShareWork(blocks, vorlix::StepTeamSize(n * per_item, kMinHashesPerThread, threads),
                    [&](size_t b, int) {
    const size_t begin = b * kHashBlock;
    hash_block(begin, std::min(n, begin + kHashBlock));
  });
}

uint64_t KeyedItemHash(uint64_t item_key, const Key& key) {
  std::array<uint8_t, 8> message;
  vorlix::StoreLittleEndian64(item_key, message.data());
  return cpu::SHA3Concat64(key.data(), key.size(), message.data(), message.size());
}

}  // namespace

std::vector<uint64_t> ComputeSHA3256String(const std::vector<std::string>& names, const Key& key,
                                           int threads) {
  std::vector<uint64_t> out(names.size());
  ForEachBlock(names.size(), 1, threads, [&](size_t begin, size_t end) {
    std::array<cpu::ByteView, kHashBlock> views;
    for (size_t i = begin; i < end; ++i) {
      views[i - begin] = {reinterpret_cast<const uint8_t*>(names[i].data()), names[i].size()};
    }
    cpu::SHA3Concat64Many(key.data(), key.size(), views.data(), end - begin, out.data() + begin);
  });
  return out;
}

std::vector<uint64_t> DeriveKeystoreKeys(const std::vector<uint64_t>& item_keys, const Key& key,
                                         int threads) {
  return std::move(DeriveKeystoreKeys(item_keys, std::vector<const Key*>{&key}, threads)[0]);
}

uint64_t DeriveKeystoreKey(uint64_t item_key, const Key& key) { return KeyedItemHash(item_key, key); }

std::vector<std::vector<uint64_t>> DeriveKeystoreKeys(const std::vector<uint64_t>& item_keys,
                                                      const std::vector<const Key*>& keys,
                                                      int threads) {
  std::vector<std::vector<uint64_t>> out(keys.size(), std::vector<uint64_t>(item_keys.size()));
  ForEachBlock(item_keys.size(), keys.size(), threads, [&](size_t begin, size_t end) {
    const ItemKeyMessages messages(item_keys, begin, end);
    for (size_t k = 0; k < keys.size(); ++k) {
      cpu::SHA3Concat64Many(keys[k]->data(), keys[k]->size(), messages.views.data(), end - begin,
                            out[k].data() + begin);
    }
  });
  return out;
}

}  // namespace vorlix_encrypted_index::internal::cryptography
