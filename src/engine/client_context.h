// What the parts of a Client (counter_map.h, cache_coherence.h, ingest_pipeline.h) borrow from it:
// the index id, the keystores of the index, the keys they encrypt under, the thread count of their
// parallel steps and the logger. The Client owns the keys and borrows the keystores; both outlive
// every part built from a context, and a key assigned anew (DeriveKeys) is seen by the parts.
#pragma once

#include <cstdint>

#include "common/logger.h"
#include "crypto/secret_key.h"
#include "storage/keystore.h"

namespace vorlix_encrypted_index {

struct ClientContext {
  uint64_t index_id = 0;
  internal::backing_store::Keystore* index_store = nullptr;
  internal::backing_store::Keystore* contents_store = nullptr;
  internal::backing_store::Keystore* vectors_store = nullptr;
  internal::backing_store::Keystore* metadata_store = nullptr;
  internal::backing_store::Keystore* id_store = nullptr;
  const internal::cryptography::SecretKey* index_key = nullptr;
  const internal::cryptography::SecretKey* contents_key = nullptr;
  const internal::cryptography::SecretKey* vectors_key = nullptr;
  const internal::cryptography::SecretKey* metadata_key = nullptr;
  const internal::cryptography::SecretKey* id_key = nullptr;
  // Threads of their parallel steps (0: the calling thread's setting, common/parallel.h).
  int threads = 0;
  vorlix::Logger* logger = nullptr;
};

}  // namespace vorlix_encrypted_index
