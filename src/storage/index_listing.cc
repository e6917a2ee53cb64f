/*
 * Picks the lister of a location, runs it, and rethrows any failure with a location prefix.
 * ListerFor runs before the try block, so an unsupported location's error escapes without the
 * prefix or a log entry. A lister's failure is logged, then thrown as a type chosen from what the
 * lister threw.
 */
#include "storage/index_listing.h"

#include <new>
#include <stdexcept>

#include "common/logger.h"
#include "storage/postgres/postgres_index_listing.h"
#include "storage/redis/redis_index_lister.h"
#include "storage/rocksdb/rocksdb_index_listing.h"
#include "storage/s3/s3_index_lister.h"
#include "storage/store_unavailable.h"
#include "storage/thread_safe_memory_keystore.h"

namespace vorlix_encrypted_index {

namespace {

using Lister = std::vector<std::string> (*)(const vorlix::DBConfig&);

struct ListerOfLocation {
  const char* prefix;
  Lister list;
};

ListerOfLocation ListerFor(vorlix::Location location) {
  switch (location) {
    case vorlix::Location::REDIS:
      return {"Error in ListIndexes for Redis: ", &ListRedisIndexes};
    case vorlix::Location::MEMORY:
    // Both in-process locations list the one process-wide store, so they share a lister and a
    // prefix.
    case vorlix::Location::THREADSAFEMEMORY:
      return {"Error in ListIndexes for Memory: ", &ListMemoryIndexes};
    case vorlix::Location::POSTGRES:
      return {"Error in ListIndexes for Postgres: ", &ListPostgresIndexes};
    case vorlix::Location::ROCKSDB:
      return {"Error in ListIndexes for RocksDB: ", &ListRocksDBIndexes};
    case vorlix::Location::S3:
      return {"Error in ListIndexes for S3: ", &ListS3Indexes};
    default:
      throw std::invalid_argument(
          "Listing indexes is only supported for Postgres, Redis, RocksDB, Memory, and S3 "
          "locations.");
  }
}

}  // namespace

std::vector<std::string> ListMemoryIndexes(const vorlix::DBConfig&) {
  return internal::backing_store::ThreadSafeMemoryKeystore::ListAllConfigItems();
}

std::vector<std::string> ListIndexes(const vorlix::DBConfig& config) {
  const ListerOfLocation lister = ListerFor(config.location);
  try {
    return lister.list(config);
  } catch (const std::exception& e) {
    const std::string text = std::string(lister.prefix) + e.what();
    internal::encrypted_index::GetLogger().error(text);
    // The order of the checks decides the type. An unavailable store keeps its type but carries
    // the prefixed text. std::bad_alloc is rethrown as the original object. Any other
    // std::exception becomes std::invalid_argument. Exceptions not derived from std::exception are
    // not caught here.
    if (dynamic_cast<const internal::backing_store::StoreUnavailableError*>(&e) != nullptr) {
      throw internal::backing_store::StoreUnavailableError(text);
    }
    if (dynamic_cast<const std::bad_alloc*>(&e) != nullptr) throw;
    throw std::invalid_argument(text);
  }
}

}  // namespace vorlix_encrypted_index
