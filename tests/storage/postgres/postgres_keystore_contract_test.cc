// The shared keystore contract over the PostgreSQL test server.
#include "support/keystore_contract.h"

#include "storage/postgres/postgres_keystore.h"
#include "support/postgres_server.h"

namespace vorlix_test {
namespace {

using vorlix_encrypted_index::internal::backing_store::PostgresKeystore;

// Every test of the suite, in every test process, shares these two tables; the suite keeps its
// data apart with fresh index ids and item names.
std::unique_ptr<Keystore> MakePostgres(BackingStoreType role) {
  const char* table =
      role == BackingStoreType::CONFIG ? "vorlix_contract_config" : "vorlix_contract_data";
  vorlix::DBConfig config(vorlix::Location::POSTGRES, table, PostgresDsn());
  return std::make_unique<PostgresKeystore>(config, role);
}

INSTANTIATE_TEST_SUITE_P(
    Postgres, KeystoreContractTest,
    testing::Values(KeystoreContractParam{"Postgres", MakePostgres, true, true,
                                          [] {
                                            if (!HavePostgres()) GTEST_SKIP() << kNoPostgres;
                                          },
                                          true, true}),
    ContractName);

}  // namespace
}  // namespace vorlix_test
