// Which indexes have a stored configuration at a location. An index is known by its config
// items: name + ".vvs" (the stored index configuration) and name + ".vei" (the engine's
// parameters). Each persistent store lists its own location next to its keystore (for instance
// storage/rocksdb/rocksdb_index_listing.h); ListIndexes picks the lister of a location, so that
// no layer above the stores asks which back-end a location is.
#pragma once

#include <string>
#include <vector>

#include "common/config.h"

namespace vorlix_encrypted_index {

// The names of the process-wide config items of the thread-safe in-process store that end in
// ".vvs" (at least 5 characters), without the suffix, in no particular order. The DBConfig is not
// read. Thread-safe.
std::vector<std::string> ListMemoryIndexes(const vorlix::DBConfig& config);

// The names of the indexes whose stored configuration lives at `config`, in its lister's order:
// REDIS ListRedisIndexes, POSTGRES ListPostgresIndexes, ROCKSDB ListRocksDBIndexes, S3
// ListS3Indexes, MEMORY and THREADSAFEMEMORY ListMemoryIndexes. Any other location throws
// std::invalid_argument "Listing indexes is only supported for Postgres, Redis, RocksDB, Memory,
// and S3 locations.".
//
// A failing lister's text gets the location's prefix ("Error in ListIndexes for Redis: ",
// "... for Memory: ", "... for Postgres: ", "... for RocksDB: ", "... for S3: "); that text is
// logged at ERROR through the storage logger and thrown as StoreUnavailableError
// (storage/store_unavailable.h) when the lister's failure was one (the server cannot be reached
// or refused the credentials), as std::bad_alloc when memory ran out, and as
// std::invalid_argument otherwise. Thread-safe.
std::vector<std::string> ListIndexes(const vorlix::DBConfig& config);

}  // namespace vorlix_encrypted_index
