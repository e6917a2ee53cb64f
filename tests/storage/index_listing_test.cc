/*
 * Tests the two listing entry points. ListMemoryIndexes returns the stems of the ".vvs"
 * configuration items pushed into the process's in-memory store, whatever location the passed
 * configuration names. ListIndexes, aimed at server stores that cannot be reached, must throw
 * StoreUnavailableError prefixed with the location. Missing or unsupported arguments must throw
 * std::invalid_argument instead.
 */
#include "storage/index_listing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>

#include "storage/store_unavailable.h"
#include "storage/thread_safe_memory_keystore.h"

namespace vorlix_encrypted_index {
namespace {

using internal::backing_store::StoreUnavailableError;
using internal::backing_store::ThreadSafeMemoryKeystore;

// Linear search, enough for the few names listed here.
bool Has(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

TEST(MemoryIndexListingTest, ListsStoredConfigurationsOfTheProcessForAnyLocation) {
  vorlix::DBConfig memory(vorlix::Location::THREADSAFEMEMORY);
  ThreadSafeMemoryKeystore store(memory, BackingStoreType::CONFIG);
  const unsigned char byte = 1;
  // Two ".vvs" names that must be listed, a ".vei" name that must not, and a bare ".vvs" whose
  // empty stem must not appear as "".
  for (const char* name : {"listed_one.vvs", "listed_only_engine.vei", ".vvs", "listed_two.vvs"}) {
    store.PushConfigItem(name, &byte, 1);
  }
  // The RocksDB configuration points at a path that does not exist, yet the in-memory items are
  // still expected, so the listing does not depend on the configuration's location.
  const std::vector<vorlix::DBConfig> configs = {
      memory, vorlix::DBConfig(vorlix::Location::ROCKSDB, std::nullopt, "/nowhere")};
  for (const auto& config : configs) {
    auto names = ListMemoryIndexes(config);
    EXPECT_TRUE(Has(names, "listed_one"));
    EXPECT_TRUE(Has(names, "listed_two"));
    EXPECT_FALSE(Has(names, "listed_only_engine"));
    EXPECT_FALSE(Has(names, ""));
  }
  // Removes the pushed items so that later listings in the process do not see them.
  for (const char* name : {"listed_one.vvs", "listed_only_engine.vei", ".vvs", "listed_two.vvs"}) {
    store.DeleteConfigItem(name);
  }
}

// A location whose server never listened: the lister's failure keeps its type, one type for every
// server store, under the location's prefix; a location that cannot be listed is refused by name.
TEST(IndexListingTest, FailuresCarryTheLocationAndAnUnreachableServerItsType) {
  using vorlix::DBConfig;
  using vorlix::Location;
  struct Case {
    DBConfig config;
    std::string prefix;
  };
  // Each server is addressed at port 1 on the loopback address. Postgres also gets a connect
  // timeout, which bounds the attempt.
  const Case unreachable[] = {
      {DBConfig(Location::REDIS, "t", "host:127.0.0.1,port:1,db:0"), "Error in ListIndexes for Redis: "},
      {DBConfig(Location::POSTGRES, "t", "host=127.0.0.1 port=1 dbname=x user=x connect_timeout=5"),
       "Error in ListIndexes for Postgres: "},
      {DBConfig(Location::S3, std::nullopt,
                "s3://vorlix-closed?endpoint=http://127.0.0.1:1&region=us-east-1&access_key=k&secret_key=s"),
       "Error in ListIndexes for S3: "},
  };
  for (const Case& c : unreachable) {
    try {
      ListIndexes(c.config);
      ADD_FAILURE() << c.prefix << "listed";
    } catch (const StoreUnavailableError& e) {
      // rfind with position 0 returns 0 only when the message starts with the prefix.
      EXPECT_EQ(std::string(e.what()).rfind(c.prefix, 0), 0u) << e.what();
    } catch (const std::exception& e) {
      ADD_FAILURE() << c.prefix << "not StoreUnavailableError: " << e.what();
    }
  }
  // No connection string: a failure of the arguments, not of a server.
  EXPECT_THROW(ListIndexes(DBConfig(Location::REDIS, "t", std::nullopt)), std::invalid_argument);
  try {
    // NONE must be refused by name, with the message listing the supported locations.
    ListIndexes(DBConfig(Location::NONE));
    ADD_FAILURE() << "NONE listed";
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()),
              "Listing indexes is only supported for Postgres, Redis, RocksDB, Memory, and S3 "
              "locations.");
  }
}

}  // namespace
}  // namespace vorlix_encrypted_index
