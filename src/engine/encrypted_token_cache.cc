#include "engine/encrypted_token_cache.h"

#include <mutex>
#include <stdexcept>

#include "common/logger.h"

namespace vorlix_encrypted_index::internal::encrypted_index::cpu {
namespace {

constexpr size_t kScratchCapacity = 64 * 1024;

// The calling thread's scratch: the serialised plaintext of a store, the decrypted plaintext of a
// lookup and the copy of the encrypted entry taken under the shard lock. Created on the thread's
// first store or lookup, reused afterwards (buffers keep their capacity) and freed when the
// thread ends. The plaintext buffers are wiped after every use and once more at thread exit.
struct ThreadScratch {
  std::vector<uint8_t> serialized;
  std::vector<uint8_t> decrypted;
  EncryptedCacheEntry entry;

  ThreadScratch() {
    serialized.reserve(kScratchCapacity);
    decrypted.reserve(kScratchCapacity);
  }
  ~ThreadScratch() {
    for (auto* buffer : {&serialized, &decrypted}) {
      buffer->resize(buffer->capacity());
      cryptography::WipeBytes(*buffer);
    }
  }
};

ThreadScratch& Scratch() {
  thread_local ThreadScratch scratch;
  return scratch;
}

}  // namespace

EncryptedTokenCache::EncryptedTokenCache() : encryptor_(cryptography::SecretKey::Random()) {}

bool EncryptedTokenCache::tryGet(uint32_t list_id, size_t needed, CachedCentroidData& out) {
  ThreadScratch& scratch = Scratch();
  const bool found = entries_.Read(list_id, [&](const EncryptedCacheEntry& entry) {
    scratch.entry.iv.assign(entry.iv.begin(), entry.iv.end());
    scratch.entry.ciphertext.assign(entry.ciphertext.begin(), entry.ciphertext.end());
    scratch.entry.tag.assign(entry.tag.begin(), entry.tag.end());
  });
  if (!found) {
    misses_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  const bool authentic = encryptor_.decryptInto(scratch.entry, scratch.decrypted) > 0;
  const bool usable = authentic && deserializeCacheDataInto(scratch.decrypted, out);
  cryptography::WipeBytes(scratch.decrypted);
  if (!usable) {
    GetLogger().warning("Dropped a query token cache entry that failed its integrity check");
    DropIfUnchanged(list_id, scratch.entry.iv);
    misses_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  (out.count < needed ? extends_ : hits_).fetch_add(1, std::memory_order_relaxed);
  return true;
}

bool EncryptedTokenCache::store(uint32_t list_id, const CachedCentroidData& data) {
  ThreadScratch& scratch = Scratch();
  serializeCacheDataInto(data, scratch.serialized);
  EncryptedCacheEntry entry;
  bool encrypted = true;
  try {
    entry = encryptor_.encrypt(scratch.serialized);
  } catch (const std::runtime_error&) {
    encrypted = false;
  }
  cryptography::WipeBytes(scratch.serialized);
  if (!encrypted) {
    GetLogger().warning("Query token cache entry not stored: encryption failed");
    return false;
  }
  entries_.Set(list_id, std::move(entry));
  return true;
}

void EncryptedTokenCache::clear() {
  entries_.Clear();
  hits_.store(0, std::memory_order_relaxed);
  misses_.store(0, std::memory_order_relaxed);
  extends_.store(0, std::memory_order_relaxed);
}

void EncryptedTokenCache::DropIfUnchanged(uint32_t list_id, const std::vector<uint8_t>& iv) {
  auto& shard = entries_.shard(decltype(entries_)::ShardOf(list_id));
  std::unique_lock lock(shard.mutex);
  auto it = shard.map.find(list_id);
  if (it != shard.map.end() && it->second.iv == iv) shard.map.erase(it);
}

}  // namespace vorlix_encrypted_index::internal::encrypted_index::cpu
