// The per-list secrets of the searchable encryption. Every inverted list has a 32-byte salt and a
// 32-byte seed, both a pure function of the list id and the index's keys:
//
//   salt = HMAC-SHA3-256(name key,  list id as 4 bytes little-endian)
//   seed = HMAC-SHA3-256(index key, list id as 4 bytes little-endian)
//
// The seed starts the tree walk of a posting (engine/tree_walk.h); the salt keys its label and
// mask (engine/posting_labels.h). Records wipe their bytes when destroyed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/logger.h"
#include "crypto/secret_key.h"

namespace vorlix_encrypted_index::internal::encrypted_index {

struct SaltsAndSeeds {
  std::array<uint8_t, 32> salt;
  std::array<uint8_t, 32> seed;

  ~SaltsAndSeeds() {
    cryptography::WipeBytes(salt.data(), salt.size());
    cryptography::WipeBytes(seed.data(), seed.size());
  }
};

// One record per list id, in input order (empty in, empty out). Throws std::runtime_error
// "Failed to compute HMAC hash" (logged) when OpenSSL fails.
std::vector<SaltsAndSeeds> ComputeSaltsAndSeeds(const std::vector<uint32_t>& list_ids,
                                                const cryptography::Key& index_key,
                                                const cryptography::Key& name_key);

// The records of lists 0 to n - 1.
std::vector<SaltsAndSeeds> ComputeAllSaltsAndSeeds(size_t n, const cryptography::Key& index_key,
                                                   const cryptography::Key& name_key);

// The records of every list of one index, computed when the number of lists asked for differs from
// the number held and kept otherwise. Borrows the keys and the logger, which must outlive it (a
// key assigned anew is used by the next computation). Not thread-safe.
class ListSalts {
 public:
  ListSalts(const cryptography::SecretKey& index_key, const cryptography::SecretKey& name_key,
            vorlix::Logger& logger)
      : index_key_(index_key), name_key_(name_key), logger_(logger) {}

  // The records of lists 0 to lists - 1. Recomputing records held already logs INFO
  // "Regenerating salts_and_seeds due to size mismatch. ...". Throws like ComputeSaltsAndSeeds.
  const std::vector<SaltsAndSeeds>& For(size_t lists);
  // Forgets the records held; the next For computes them.
  void Clear() { records_.clear(); }

 private:
  const cryptography::SecretKey& index_key_;
  const cryptography::SecretKey& name_key_;
  vorlix::Logger& logger_;
  std::vector<SaltsAndSeeds> records_;
};

}  // namespace vorlix_encrypted_index::internal::encrypted_index
