// The identity of the back-end a DBConfig names, under which the process-wide RAM caches are
// registered (RamCache::For): keystores of one role share a cache exactly when their configs have
// the same identity, so every spelling of one back-end must give one identity, and different
// back-ends different ones.
#pragma once

#include <string>

#include "common/config.h"

namespace vorlix_encrypted_index::internal::backing_store {

// The location number, a newline, and the store's own canonical identity:
//   ROCKSDB   RocksDBBackEndIdentity (the normalised absolute data directory; table not used)
//   POSTGRES  PostgresBackEndIdentity (server, database, options, table, credentials)
//   REDIS     RedisBackEndIdentity (server, database, credentials; table not used by item data)
//   S3        S3Config::BackEndIdentity (bucket, region, endpoint, addressing, credentials, prefix)
//   other     the table name and the connection string as given (in-process locations get no
//             cache, so nothing reads it)
// Credentials appear only as keyed fingerprints, so the identity may be logged. Throws the
// store's parse errors for a connection string it cannot read (a keystore over such a config
// cannot be built either). Thread-safe.
std::string BackEndIdentity(const vorlix::DBConfig& config);

}  // namespace vorlix_encrypted_index::internal::backing_store
