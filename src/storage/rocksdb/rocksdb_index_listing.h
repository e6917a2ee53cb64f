// Which indexes a RocksDB data directory holds, read without a keystore and without the shared
// connection manager: the directory's config database is opened read-only for the call and closed
// before it returns, so listing works while this or another process has the database open for
// writing (it sees the state as of its open).
#pragma once

#include <string>
#include <vector>

#include "common/config.h"

namespace vorlix_encrypted_index {

// The names that have both a "<name>.vei" and a "<name>.vvs" config item in the config database
// of the data directory (the connection string, or $HOME/.vorlixdb/data when it is absent or
// empty), in ascending byte order, each once. A directory without a config database lists nothing
// and nothing is created.
//
// Throws std::runtime_error "No data directory was provided and HOME environment variable is not
// set", "Failed to open RocksDB: " + RocksDB's status, or "Failed to list RocksDB indexes: " +
// status when a read fails; std::filesystem::filesystem_error when the directory cannot be
// examined. Thread-safe.
std::vector<std::string> ListRocksDBIndexes(const vorlix::DBConfig& config);

}  // namespace vorlix_encrypted_index
