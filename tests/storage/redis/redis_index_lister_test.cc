/*
 * Runs ListRedisIndexes against the Redis test server, first checking which stored configuration
 * items yield index names, then which configurations make it fail and with what message. Each test
 * works on a unique table name, and SetUp skips every test when no plain server is reachable.
 * Items are written through a RedisKeystore in the CONFIG role with the same table and connection
 * string the lister gets, so both sides reach the same hash.
 */
#include "storage/redis/redis_index_lister.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "common/logger.h"
#include "storage/redis/redis_connection.h"
#include "storage/redis/redis_keystore.h"
#include "support/redis_test_server.h"
#include "support/error_text.h"

namespace vorlix_encrypted_index {
namespace {

using vorlix_test::ErrorOf;

using internal::backing_store::RedisKeystore;
using vorlix_test::GetRedisTestServer;

class RedisIndexListerTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!GetRedisTestServer().has_plain()) GTEST_SKIP() << vorlix_test::kNoRedis;
    table_ = vorlix_test::UniqueRedisTableName();
  }
  std::unique_ptr<RedisKeystore> ConfigStore(const std::string& connection_string) {
    vorlix::DBConfig config(vorlix::Location::REDIS, table_, connection_string);
    return std::make_unique<RedisKeystore>(config, BackingStoreType::CONFIG);
  }
  std::vector<std::string> List(const std::string& connection_string) {
    return ListRedisIndexes(vorlix::DBConfig(vorlix::Location::REDIS, table_, connection_string));
  }
  std::string table_;
};

TEST_F(RedisIndexListerTest, ListsNamesWithAStoredConfiguration) {
  const auto& s = GetRedisTestServer();
  // Every way of reaching a server lists what a keystore reached the same way stored.
  std::vector<std::string> connection_strings = {s.Plain()};
  if (s.has_tls()) connection_strings.push_back(s.Tls());
  if (s.has_auth()) connection_strings.push_back(s.Plain(",user:" + s.user + ",password:" + s.password));
  for (const auto& connection_string : connection_strings) {
    SCOPED_TRACE(connection_string);
    // A fresh table for each connection string keeps items stored over one way of connecting from
    // being listed over the next.
    table_ = vorlix_test::UniqueRedisTableName();
    EXPECT_TRUE(List(connection_string).empty());  // no hash yet
    auto store = ConfigStore(connection_string);
    const unsigned char byte = 1;
    // Only names ending in exactly ".vvs" with something before it are listed, with the suffix cut
    // off. So ".vvs", "c.vvsx" and the ".vei" items give nothing, and a colon in the stem
    // survives, as in "e:f".
    for (const char* name : {"a.vvs", "a.vei", "b.vvs", ".vvs", "c.vvsx", "d.vei", "e:f.vvs"}) {
      store->PushConfigItem(name, &byte, 1);
    }
    auto names = List(connection_string);
    // Sorted because the listing order is not part of what is checked.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "e:f"}));
  }
}

TEST_F(RedisIndexListerTest, Failures) {
  const auto& s = GetRedisTestServer();
  struct Case {
    const char* what;
    vorlix::DBConfig config;
    std::string error;
    bool prefix = false;
  };
  const std::string host_port = "host:" + s.host + ",port:" + s.port;
  // The lister words missing keys as "missing required key" and checks the port's range itself.
  // The out-of-range database is refused only by the server, when it is selected.
  std::vector<Case> cases = {
      {"no table name", vorlix::DBConfig(vorlix::Location::REDIS, std::nullopt, s.Plain()),
       "table_name is not set in DBConfig."},
      {"no connection string", vorlix::DBConfig(vorlix::Location::REDIS, table_),
       "Database connection string is missing in the configuration."},
      {"no host", vorlix::DBConfig(vorlix::Location::REDIS, table_, "port:" + s.port + ",db:0"),
       "Redis connection string missing required key: 'host'"},
      {"no port", vorlix::DBConfig(vorlix::Location::REDIS, table_, "host:" + s.host + ",db:0"),
       "Redis connection string missing required key: 'port'"},
      {"no db", vorlix::DBConfig(vorlix::Location::REDIS, table_, host_port),
       "Redis connection string missing required key: 'db'"},
      {"user without password", vorlix::DBConfig(vorlix::Location::REDIS, table_, s.Plain(",user:u")),
       "Redis connection string missing required key: 'password'"},
      {"database the server refuses", vorlix::DBConfig(vorlix::Location::REDIS, table_, s.Plain("", 99999)),
       "Failed to select Redis database: ERR DB index is out of range"},
      {"port out of range", vorlix::DBConfig(vorlix::Location::REDIS, table_, "host:" + s.host + ",port:0,db:0"),
       "Invalid Redis port value (out of range): 0"},
  };
  if (s.has_tls()) {
    // Verification against another CA fails with detail after the fixed text, so this row is
    // matched as a prefix.
    cases.push_back({"certificate from another CA",
                     vorlix::DBConfig(vorlix::Location::REDIS, table_,
                                      "host:" + s.host + ",port:" + s.tls_port + ",db:0,ssl:true,ca_cert:" +
                                          s.other_ca + ",cert:" + s.cert + ",key:" + s.key),
                     "Failed to initiate SSL connection to Redis: certificate verify failed: ", true});
  }
  // Logging is turned down to critical while failures are provoked, and reset at the end of the
  // test.
  vorlix::Logger::default_logger().configure("critical", false);
  for (const auto& c : cases) {
    std::string error = ErrorOf([&] { ListRedisIndexes(c.config); });
    if (c.prefix) {
      // rfind with position 0 returns 0 only when the error starts with the expected text.
      EXPECT_EQ(error.rfind(c.error, 0), 0u) << c.what << ": " << error;
    } else {
      EXPECT_EQ(error, c.error) << c.what;
    }
  }
  EXPECT_EQ(ErrorOf([&] {
              ListRedisIndexes(vorlix::DBConfig(vorlix::Location::REDIS, table_, host_port + ",db:x"));
            }),
            "Invalid Redis DB value (not a number): x");

  // A table name that holds something other than a hash is an error, not an empty list.
  auto raw = internal::backing_store::RedisConnection::Connect(s.host, std::stoi(s.port),
                                                               std::chrono::seconds(5));
  // Storing a string under the table name makes the lister's HKEYS fail with WRONGTYPE; the DEL
  // afterwards removes it.
  ASSERT_TRUE(raw->Command({"SET", table_, "not a hash"}));
  EXPECT_EQ(ErrorOf([&] { List(s.Plain()); }).rfind("HKEYS command failed for table_name: " + table_ + ": WRONGTYPE", 0), 0u);
  raw->Command({"DEL", table_});
  vorlix::Logger::default_logger().Reset();
}

}  // namespace
}  // namespace vorlix_encrypted_index
