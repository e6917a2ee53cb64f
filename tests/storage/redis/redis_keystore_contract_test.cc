// The shared keystore contract over a real Redis server, plain and over TLS.
#include "support/keystore_contract.h"

#include "storage/redis/redis_keystore.h"
#include "support/redis_test_server.h"

namespace vorlix_test {
namespace {

using vorlix_encrypted_index::internal::backing_store::RedisKeystore;

// One config hash for the whole program; the suite's item names are unique per test.
const std::string& ContractTable() {
  static const std::string table = UniqueRedisTableName("vorlix_test_contract");
  return table;
}

std::unique_ptr<Keystore> MakePlain(BackingStoreType role) {
  vorlix::DBConfig config(vorlix::Location::REDIS, ContractTable(), GetRedisTestServer().Plain());
  return std::make_unique<RedisKeystore>(config, role);
}

std::unique_ptr<Keystore> MakeTls(BackingStoreType role) {
  vorlix::DBConfig config(vorlix::Location::REDIS, ContractTable(), GetRedisTestServer().Tls());
  return std::make_unique<RedisKeystore>(config, role);
}

KeystoreContractParam Param(std::string name, decltype(KeystoreContractParam::make) make,
                            std::function<void()> skip) {
  KeystoreContractParam param{std::move(name), std::move(make), true, true, std::move(skip)};
  // The map entry lives in its own hash, apart from the items that GetAllKeys lists.
  param.map_keys_listed = false;
  param.store_checks_write_fence = true;
  return param;
}

INSTANTIATE_TEST_SUITE_P(
    Redis, KeystoreContractTest,
    testing::Values(Param("Plain", MakePlain,
                          [] {
                            if (!GetRedisTestServer().has_plain()) GTEST_SKIP() << kNoRedis;
                          }),
                    Param("Tls", MakeTls,
                          [] {
                            if (!GetRedisTestServer().has_tls()) GTEST_SKIP() << kNoRedisTls;
                          })),
    ContractName);

}  // namespace
}  // namespace vorlix_test
