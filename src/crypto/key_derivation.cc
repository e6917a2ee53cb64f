/*
 * Derives each index key as an HMAC-SHA3-256 under the index key over the name plus a fixed
 * suffix. The index id comes from the name key's digest. Derive moves each digest into a
 * SecretKey.
 */
#include "crypto/key_derivation.h"

#include <vector>

#include "common/byte_order.h"
#include "crypto/hmac.h"

namespace vorlix_encrypted_index::internal::cryptography {
namespace {

SecretKey Derive(const Key& index_key, const std::string& index_name, const char* suffix) {
  const std::string message = index_name + suffix;
  Key digest = ComputeHMAC256(index_key, std::vector<uint8_t>(message.begin(), message.end()));
  SecretKey key(digest);
  // Wipes the plain Key copy so that only the SecretKey holds the derived bytes.
  WipeBytes(digest.data(), digest.size());
  return key;
}

}  // namespace

IndexKeys DeriveIndexKeys(const Key& index_key, const std::string& index_name) {
  IndexKeys keys;
  keys.name_key = Derive(index_key, index_name, "");
  keys.vectors_key = Derive(index_key, index_name, ".vectors");
  keys.metadata_key = Derive(index_key, index_name, ".metadata");
  keys.contents_key = Derive(index_key, index_name, ".contents");
  keys.centroid_metadata_key = Derive(index_key, index_name, ".centroid_metadata");
  keys.id_key = Derive(index_key, index_name, ".id");
  return keys;
}

uint64_t ComputeIndexId(const Key& index_key, const std::string& index_name) {
  SecretKey digest = Derive(index_key, index_name, "");
  // Uses the same digest as keys.name_key, so the id and the name key always match.
  return vorlix::LoadBigEndian64(digest.data());
}

}  // namespace vorlix_encrypted_index::internal::cryptography
