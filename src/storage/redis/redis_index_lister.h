// Lists the indexes whose stored configuration lives in a Redis config hash.
#pragma once

#include <string>
#include <vector>

#include "common/config.h"

namespace vorlix_encrypted_index {

// The names of the indexes that have a ".vvs" configuration item in the hash named by the
// DBConfig's table_name, suffix removed, in the order the server lists the fields (fields of 4
// bytes or fewer are passed over). Opens its own short-lived connection with the same connection
// string keys, time-out, TLS and authentication as the Redis keystore, and closes it before
// returning. Throws:
//   std::invalid_argument "table_name is not set in DBConfig.",
//     "Database connection string is missing in the configuration.",
//     "Redis connection string missing required key: '<host|port|db|password>'",
//     and RedisPort's std::invalid_argument for a port that is not a number from 1 to 65535;
//   the std::invalid_argument of ValidateConnectionParams for an unknown key, an ssl or
//     ssl_verify value other than true, 1, false and 0, or a db value that is not a number;
//   StoreUnavailableError (storage/store_unavailable.h) "Failed to connect to Redis: <reason>",
//     "Redis authentication failed: <reason>", "Failed to select Redis database: <reason>" when
//     the connection broke or the server demands a password that was not given, and
//     "HKEYS command failed for table_name: <table>: <reason>" when the connection broke;
//   std::runtime_error for the TLS errors "Failed to create Redis SSL context: ..." and
//     "Failed to initiate SSL connection to Redis: ...", "Failed to select Redis database:
//     <reason>" when the server refuses the database, "HKEYS command failed for table_name:
//     <table>: <server text>".
std::vector<std::string> ListRedisIndexes(const vorlix::DBConfig& config);

}  // namespace vorlix_encrypted_index
