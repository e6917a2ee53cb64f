#include "crypto/keyed_hash.h"

#include <array>

#include "common/byte_order.h"
#include "common/parallel.h"
#include "crypto/sha3.h"

namespace vorlix_encrypted_index::internal::cryptography {
namespace {

// Below this many hashes per thread a batch is hashed by fewer threads; threads take items in
// blocks as they come free, so one slowed-down thread does not hold up the batch.
constexpr size_t kMinHashesPerThread = 256;
constexpr int kHashBlock = 256;

// out[i] = hash(i) for i < n on a team sized for n hashes.
template <typename HashOf>
std::vector<uint64_t> HashAll(size_t n, int threads, const HashOf& hash_of) {
  std::vector<uint64_t> out(n);
  const int64_t count = static_cast<int64_t>(n);
#pragma omp parallel for schedule(dynamic, kHashBlock) \
    num_threads(vorlix::TeamSize(n, kMinHashesPerThread, threads))
  for (int64_t i = 0; i < count; ++i) out[i] = hash_of(static_cast<size_t>(i));
  return out;
}

uint64_t KeyedItemHash(uint64_t item_key, const Key& key) {
  std::array<uint8_t, 8> message;
  vorlix::StoreLittleEndian64(item_key, message.data());
  return cpu::SHA3Concat64(key.data(), key.size(), message.data(), message.size());
}

}  // namespace

std::vector<uint64_t> ComputeSHA3256String(const std::vector<std::string>& names, const Key& key,
                                           int threads) {
  return HashAll(names.size(), threads, [&](size_t i) {
    return cpu::SHA3Concat64(key.data(), key.size(), reinterpret_cast<const uint8_t*>(names[i].data()),
                             names[i].size());
  });
}

std::vector<uint64_t> DeriveKeystoreKeys(const std::vector<uint64_t>& item_keys, const Key& key,
                                         int threads) {
  return HashAll(item_keys.size(), threads, [&](size_t i) { return KeyedItemHash(item_keys[i], key); });
}

uint64_t DeriveKeystoreKey(uint64_t item_key, const Key& key) { return KeyedItemHash(item_key, key); }

std::vector<std::vector<uint64_t>> DeriveKeystoreKeys(const std::vector<uint64_t>& item_keys,
                                                      const std::vector<const Key*>& keys,
                                                      int threads) {
  std::vector<std::vector<uint64_t>> out(keys.size(), std::vector<uint64_t>(item_keys.size()));
  const int64_t count = static_cast<int64_t>(item_keys.size());
  const int team = vorlix::TeamSize(item_keys.size() * keys.size(), kMinHashesPerThread, threads);
#pragma omp parallel for schedule(dynamic, kHashBlock / 4) num_threads(team)
  for (int64_t i = 0; i < count; ++i) {
    for (size_t k = 0; k < keys.size(); ++k) out[k][i] = KeyedItemHash(item_keys[i], *keys[k]);
  }
  return out;
}

}  // namespace vorlix_encrypted_index::internal::cryptography
