// Which indexes have a stored configuration in a PostgreSQL config table.
#pragma once

#include <string>
#include <vector>

#include "common/config.h"

namespace vorlix_encrypted_index {

// The names of the config items of config.table_name (the CONFIG-role table of
// PostgresKeystore) that are at least 5 bytes long and end in ".vvs", without the suffix, in the
// server's row order. Opens its own short-lived connection from config.connection_string.
// Throws std::invalid_argument "table_name is not set in DBConfig." or "Database connection
// string is missing in the configuration." (logged at ERROR), std::invalid_argument for a table
// name that is not a plain SQL identifier (nothing is sent), StoreUnavailableError
// (storage/store_unavailable.h) "Failed to connect to PostgreSQL: <reason>" when the server cannot
// be reached or refuses the credentials, as the keystore does, and std::runtime_error "Failed to
// execute query: <error>" (a missing table, for one; StoreUnavailableError when the connection
// broke meanwhile). No text holds the connection string or a password. Thread-safe.
std::vector<std::string> ListPostgresIndexes(const vorlix::DBConfig& config);

}  // namespace vorlix_encrypted_index
