/*
 * Implements the process-wide quantizer cache as a copy-on-write list of entries, published
 * through an atomic shared pointer. Get reads the current generation without a lock, matches the
 * key and then the stamp, and decrypts and parses the entry's shared blob outside any lock. Put
 * encrypts first, then, under write_mutex_, copies the list, replaces or appends the entry and
 * publishes the copy. RemoveIfHolding rebuilds the list without the matching entry, and
 * ConfigStoreIdentity builds the store part of a key.
 */
#include "index/quantizer_cache.h"

#include <new>
#include <stdexcept>

#include "crypto/digest.h"

namespace vorlix {
namespace {

namespace crypto = vorlix_encrypted_index::internal::cryptography;

// Emits two lowercase digits per byte, high nibble first: the byte 0x3c gives "3c".
std::string Hex(const uint8_t* data, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (size_t i = 0; i < n; ++i) {
    out.push_back(kDigits[data[i] >> 4]);
    out.push_back(kDigits[data[i] & 15]);
  }
  return out;
}

}  // namespace

// Example: a table named "idx", no connection string and shared stored data give
// "<kind>|3:idx|-|-".
std::string ConfigStoreIdentity(const DBConfig& location, const void* keystore,
                                bool shares_stored_data) {
  // Each part is either "-" (absent) or carries its length, so no part can imitate another.
  std::string id = std::to_string(static_cast<int32_t>(location.location));
  if (location.table_name) {
    id += "|" + std::to_string(location.table_name->size()) + ":" + *location.table_name;
  } else {
    id += "|-";
  }
  if (location.connection_string) {
    const auto digest = crypto::ComputeSHA3256(*location.connection_string);
    id += "|" + Hex(digest.data(), digest.size());
  } else {
    id += "|-";
  }
  if (!shares_stored_data) {
    id += "|@" + std::to_string(reinterpret_cast<uintptr_t>(keystore));
  }
  return id;
}

QuantizerCache::QuantizerCache() : current_(std::make_shared<const Generation>()) {}

QuantizerCache::~QuantizerCache() = default;

QuantizerCache& QuantizerCache::Instance() {
  static QuantizerCache* const instance = new QuantizerCache();
  return *instance;
}

std::unique_ptr<Quantizers> QuantizerCache::Get(const QuantizerCacheKey& key,
                                                const crypto::Key& key_bytes,
                                                const QuantizerCacheStamp& expected) {
  // The acquire load pairs with the writers' stores, so every entry read here is fully built, and
  // this shared_ptr keeps the generation alive while later writes publish others.
  const std::shared_ptr<const Generation> generation = current_.load(std::memory_order_acquire);
  std::shared_ptr<const EncryptedQuantizerBlob> blob;
  for (const auto& entry : *generation) {
    if (entry.key == key) {
      // A stamp mismatch is a miss that leaves the entry in place.
      if (entry.stamp != expected) return nullptr;
      blob = entry.blob;
      break;
    }
  }
  if (!blob || blob->chunk_count == 0 || blob->records.empty() || blob->plaintext_size == 0) {
    return nullptr;
  }
  try {
    Array2D<unsigned char> block = DecryptQuantizerBlob(*blob, key_bytes);
    return ParseQuantizerBlob(std::move(block), blob->plaintext_size);
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception&) {
    // Another key or damaged records: the entry is of no use to anyone holding this key.
    RemoveIfHolding(key, blob.get());
    return nullptr;
  }
}

void QuantizerCache::Put(const QuantizerCacheKey& key, const crypto::Key& key_bytes,
                         const QuantizerCacheStamp& stamp, const Quantizers& quantizers) {
  // Serialising and encrypting before the lock means a throw leaves the cache unchanged and other
  // writers are not held up.
  auto blob = std::make_shared<const EncryptedQuantizerBlob>(
      EncryptQuantizerBlob(SerializeQuantizerBlob(quantizers), key_bytes));

  std::lock_guard<std::mutex> lock(write_mutex_);
  // Copies only the entry list; each blob is shared between the old and new generation.
  auto next = std::make_shared<Generation>(*current_.load(std::memory_order_acquire));
  bool replaced = false;
  for (auto& entry : *next) {
    if (entry.key == key) {
      entry.stamp = stamp;
      entry.blob = blob;
      replaced = true;
      break;
    }
  }
  if (!replaced) next->push_back(Entry{key, stamp, std::move(blob)});
  // Readers still holding the old generation keep it until they drop their reference.
  current_.store(std::move(next), std::memory_order_seq_cst);
}

void QuantizerCache::Remove(const QuantizerCacheKey& key) { RemoveIfHolding(key, nullptr); }

void QuantizerCache::RemoveIfHolding(const QuantizerCacheKey& key,
                                     const EncryptedQuantizerBlob* blob) {
  std::lock_guard<std::mutex> lock(write_mutex_);
  const std::shared_ptr<const Generation> now = current_.load(std::memory_order_acquire);
  auto next = std::make_shared<Generation>();
  next->reserve(now->size());
  for (const auto& entry : *now) {
    // A null blob drops any entry of the key. A new generation is published even when nothing
    // matched.
    if (entry.key == key && (blob == nullptr || entry.blob.get() == blob)) continue;
    next->push_back(entry);
  }
  current_.store(std::move(next), std::memory_order_seq_cst);
}

// Counts a snapshot, so a concurrent write can change the size right after it is read.
size_t QuantizerCache::size() const { return current_.load(std::memory_order_acquire)->size(); }

}  // namespace vorlix
