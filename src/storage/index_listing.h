// Which indexes have a stored configuration in the in-process stores. An index is known by its
// config items: name + ".vvs" (the stored index configuration) and name + ".vei" (the engine's
// parameters). Each persistent store lists its own location next to its keystore (for instance
// storage/rocksdb/rocksdb_index_listing.h).
#pragma once

#include <string>
#include <vector>

#include "common/config.h"

namespace vorlix_encrypted_index {

// The names of the process-wide config items of the thread-safe in-process store that end in
// ".vvs" (at least 5 characters), without the suffix, in no particular order. The DBConfig is not
// read. Thread-safe.
std::vector<std::string> ListMemoryIndexes(const vorlix::DBConfig& config);

}  // namespace vorlix_encrypted_index
