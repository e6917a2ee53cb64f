// The engine end to end over the PostgreSQL test server: the shared scenarios, each site a pair
// of fresh tables (one for the config role, one for the other five), dropped afterwards.
#include "support/engine_store_scenarios.h"
#include "support/postgres_server.h"

namespace vorlix_test {
namespace {

std::string ConfigTable(const std::string& site) { return site + "_cfg"; }

const EngineStoreLocation* const kPostgres = AddEngineStoreLocation({
    .name = "Postgres",
    .unavailable = [] { return HavePostgres() ? std::string() : std::string(kNoPostgres); },
    .new_site = [](const std::string&) { return UniqueTableName("e2e"); },
    .configs =
        [](const std::string& site) {
          std::array<vorlix::DBConfig, 6> configs;
          configs.fill(vorlix::DBConfig(vorlix::Location::POSTGRES, site, PostgresDsn()));
          configs[static_cast<size_t>(BackingStoreType::CONFIG)].table_name = ConfigTable(site);
          return configs;
        },
    .drop_site =
        [](const std::string& site) {
          PostgresQuery("DROP TABLE IF EXISTS " + site + ", " + ConfigTable(site));
        },
});

INSTANTIATE_TEST_SUITE_P(Postgres, EngineStoreScenarioTest, testing::Values(kPostgres),
                         EngineStoreLocationName);

}  // namespace
}  // namespace vorlix_test
