/*
 * Derives each list's salt and seed by HMAC over its id, either for each listed id or for lists 0
 * to n - 1. ListSalts keeps the full set for one list count until a different count is asked for.
 */
#include "engine/salts_and_seeds.h"

#include <string>

#include "crypto/hmac.h"

namespace vorlix_encrypted_index::internal::encrypted_index {

std::vector<SaltsAndSeeds> ComputeSaltsAndSeeds(const std::vector<uint32_t>& list_ids,
                                                const cryptography::Key& index_key,
                                                const cryptography::Key& name_key) {
  std::vector<SaltsAndSeeds> records;
  records.reserve(list_ids.size());
  std::vector<uint8_t> id_bytes(4);
  for (uint32_t id : list_ids) {
    // Little-endian: id 258 gives the bytes 02 01 00 00.
    for (int b = 0; b < 4; ++b) id_bytes[b] = static_cast<uint8_t>(id >> (8 * b));
    SaltsAndSeeds& record = records.emplace_back();
    record.salt = cryptography::ComputeHMAC256(name_key, id_bytes);
    record.seed = cryptography::ComputeHMAC256(index_key, id_bytes);
  }
  return records;
}

std::vector<SaltsAndSeeds> ComputeAllSaltsAndSeeds(size_t n, const cryptography::Key& index_key,
                                                   const cryptography::Key& name_key) {
  std::vector<uint32_t> ids(n);
  for (size_t i = 0; i < n; ++i) ids[i] = static_cast<uint32_t>(i);
  return ComputeSaltsAndSeeds(ids, index_key, name_key);
}

const std::vector<SaltsAndSeeds>& ListSalts::For(size_t lists) {
  // A zero count with nothing held computes again and returns an empty set.
  if (!records_.empty() && records_.size() == lists) return records_;
  if (!records_.empty()) {
    logger_.info("Regenerating salts_and_seeds due to size mismatch. Current size: " +
                 std::to_string(records_.size()) + ", Expected: " + std::to_string(lists));
  }
  // The old records are replaced only after the new set is computed, so a throw leaves them as
  // they were.
  records_ = ComputeAllSaltsAndSeeds(lists, index_key_, name_key_);
  return records_;
}

}  // namespace vorlix_encrypted_index::internal::encrypted_index
