/*
 * Builds the cache identity of a DBConfig: the location number, a newline, then the identity that
 * the named store derives from its config, or table and connection string for any other location.
 */
#include "storage/backend_identity.h"

#include "storage/postgres/postgres_connection.h"
#include "storage/redis/redis_connection_params.h"
#include "storage/rocksdb/rocksdb_keystore.h"
#include "storage/s3/s3_config.h"

namespace vorlix_encrypted_index::internal::backing_store {

namespace {

std::string StoreIdentity(const vorlix::DBConfig& config) {
  // An absent connection string or table name becomes empty, so an unlisted location without
  // either yields a lone newline after the location prefix.
  const std::string conn = config.connection_string.value_or("");
  const std::string table = config.table_name.value_or("");
  switch (config.location) {
    case vorlix::Location::ROCKSDB:
      return RocksDBBackEndIdentity(config);
    case vorlix::Location::POSTGRES:
      return PostgresBackEndIdentity(conn, table);
    case vorlix::Location::REDIS:
      return RedisBackEndIdentity(ParseConnectionString(conn));
    case vorlix::Location::S3:
      return ParseS3ConnectionString(conn).BackEndIdentity();
    default:
      return table + '\n' + conn;
  }
}

}  // namespace

std::string BackEndIdentity(const vorlix::DBConfig& config) {
  return std::to_string(static_cast<int32_t>(config.location)) + '\n' + StoreIdentity(config);
}

}  // namespace vorlix_encrypted_index::internal::backing_store
