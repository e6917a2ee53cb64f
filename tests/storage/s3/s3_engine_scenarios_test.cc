// The engine end to end over the S3 test server: the shared scenarios, each site an object prefix
// of its own. Opening an index fills the RAM caches through the store's bulk download.
#include "support/engine_store_scenarios.h"
#include "support/s3_test_server.h"

namespace vorlix_test {
namespace {

const EngineStoreLocation* const kS3 = AddEngineStoreLocation({
    .name = "S3",
    .unavailable = [] { return FindS3TestServer() ? std::string() : std::string(kNoS3Server); },
    .new_site = [](const std::string&) { return UniqueS3Prefix(); },
    .configs =
        [](const std::string& site) {
          std::array<vorlix::DBConfig, 6> configs;
          configs.fill(vorlix::DBConfig(vorlix::Location::S3, std::nullopt,
                                        FindS3TestServer()->ConnectionString(site)));
          return configs;
        },
    .drop_site = nullptr,
});

INSTANTIATE_TEST_SUITE_P(S3, EngineStoreScenarioTest, testing::Values(kS3),
                         EngineStoreLocationName);

}  // namespace
}  // namespace vorlix_test
