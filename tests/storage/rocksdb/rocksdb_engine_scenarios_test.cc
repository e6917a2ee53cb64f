// The engine end to end over RocksDB: the shared scenarios, with the data directory as the site.
// A directory is held by one process at a time, so concurrent writers are two clients of one
// process; a writer killed mid-ingest is checked here too.
#include "support/engine_store_scenarios.h"

namespace vorlix_test {
namespace {

const EngineStoreLocation* const kRocksDB = AddEngineStoreLocation({
    .name = "RocksDB",
    .unavailable = [] { return std::string(); },
    .new_site = [](const std::string& scratch) { return scratch + "/data"; },
    .configs =
        [](const std::string& site) {
          std::array<vorlix::DBConfig, 6> configs;
          configs.fill(vorlix::DBConfig(vorlix::Location::ROCKSDB, std::nullopt, site));
          return configs;
        },
    .drop_site = nullptr,
    .one_process_at_a_time = true,
});

INSTANTIATE_TEST_SUITE_P(RocksDB, EngineStoreScenarioTest, testing::Values(kRocksDB),
                         EngineStoreLocationName);
INSTANTIATE_TEST_SUITE_P(RocksDB, EngineStoreCrashTest, testing::Values(kRocksDB),
                         EngineStoreLocationName);

}  // namespace
}  // namespace vorlix_test
