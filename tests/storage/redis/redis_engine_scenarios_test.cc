// The engine end to end over the plain Redis test server: the shared scenarios, each site a
// config hash of its own (the data hashes are named by index id, and every test uses a fresh
// index name).
#include "support/engine_store_scenarios.h"
#include "support/redis_test_server.h"

namespace vorlix_test {
namespace {

const EngineStoreLocation* const kRedis = AddEngineStoreLocation({
    .name = "Redis",
    .unavailable =
        [] { return GetRedisTestServer().has_plain() ? std::string() : std::string(kNoRedis); },
    .new_site = [](const std::string&) { return UniqueRedisTableName("vorlix_e2e_config"); },
    .configs =
        [](const std::string& site) {
          std::array<vorlix::DBConfig, 6> configs;
          configs.fill(
              vorlix::DBConfig(vorlix::Location::REDIS, site, GetRedisTestServer().Plain()));
          return configs;
        },
    .drop_site = nullptr,
});

INSTANTIATE_TEST_SUITE_P(Redis, EngineStoreScenarioTest, testing::Values(kRedis),
                         EngineStoreLocationName);

}  // namespace
}  // namespace vorlix_test
