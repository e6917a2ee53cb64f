// Listing the indexes of a PostgreSQL config table.
#include "storage/postgres/postgres_index_listing.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "storage/postgres/postgres_keystore.h"
#include "support/log_capture.h"
#include "support/postgres_server.h"
#include "support/error_text.h"

namespace vorlix_encrypted_index {
namespace {

using vorlix_test::ErrorOf;

using internal::backing_store::PostgresKeystore;
using vorlix_test::HavePostgres;
using vorlix_test::kNoPostgres;
using vorlix_test::PostgresDsn;
using vorlix_test::PostgresQuery;
using vorlix_test::PostgresTableExists;
using vorlix_test::UniqueTableName;

// Every config must be refused with invalid_argument and never listed. An empty expected message
// only checks the exception type. Missing settings have fixed messages, and the mixed-case name
// "Order" is rejected with kInvalidTableNameMessage.
TEST(PostgresIndexListingConfigTest, MissingOrUnsafeSettingsAreInvalidArguments) {
  struct Case {
    vorlix::DBConfig config;
    std::string error;  // "" : only the type is checked
  } cases[] = {
      {{vorlix::Location::POSTGRES, std::nullopt, "host=127.0.0.1"},
       "table_name is not set in DBConfig."},
      {{vorlix::Location::POSTGRES, "t", std::nullopt},
       "Database connection string is missing in the configuration."},
      // Refused before connecting: this connection string cannot even be parsed.
      {{vorlix::Location::POSTGRES, "t\"; DROP TABLE x;--", "not a connection string"}, ""},
      {{vorlix::Location::POSTGRES, "", "not a connection string"}, ""},
      {{vorlix::Location::POSTGRES, "Order", "not a connection string"},
       internal::backing_store::kInvalidTableNameMessage},
  };
  for (const Case& c : cases) {
    try {
      ListPostgresIndexes(c.config);
      // This runs only if the call returned. An exception of any other type escapes the loop and
      // fails the test.
      ADD_FAILURE() << "listed with " << c.error;
    } catch (const std::invalid_argument& e) {
      if (!c.error.empty()) {
        EXPECT_EQ(e.what(), c.error);
      }
    }
  }
}

class PostgresIndexListingTest : public testing::Test {
 protected:
  // The test is skipped when no server is available. Each test gets a unique table name so that
  // runs do not collide.
  void SetUp() override {
    if (!HavePostgres()) GTEST_SKIP() << kNoPostgres;
    table_ = UniqueTableName("pg_listing");
  }
  // The table is dropped with IF EXISTS because some tests never create it.
  void TearDown() override {
    if (HavePostgres()) PostgresQuery("DROP TABLE IF EXISTS " + table_);
  }
  vorlix::DBConfig Config(const std::string& table) const {
    return vorlix::DBConfig(vorlix::Location::POSTGRES, table, PostgresDsn());
  }
  std::string table_;
};

// Only names ending exactly in ".vvs" with a non-empty stem are listed. That excludes ".vei",
// ".vvs" on its own, "c.vvsx" and "d". The result is sorted before comparing because its order is
// not fixed.
TEST_F(PostgresIndexListingTest, ListsNamesWithAConfigurationItem) {
  PostgresKeystore store(Config(table_), BackingStoreType::CONFIG);
  const unsigned char byte = 1;
  for (const char* name : {"a.vvs", "a.vei", "b.vvs", ".vvs", "c.vvsx", "d"}) {
    store.PushConfigItem(name, &byte, 1);
  }
  auto names = ListPostgresIndexes(Config(table_));
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));
}

// The listing finds the table that the keystore created under a mixed-case name and keeps the case
// of the index name. The inner scope destroys the store before listing, and the test drops this
// table itself because TearDown drops only table_.
TEST_F(PostgresIndexListingTest, MixedCaseNameListsTheKeystoresTable) {
  const std::string mixed = "Listing_" + table_;
  {
    PostgresKeystore store(Config(mixed), BackingStoreType::CONFIG);
    const unsigned char byte = 1;
    store.PushConfigItem("Products.vvs", &byte, 1);
  }
  EXPECT_EQ(ListPostgresIndexes(Config(mixed)), std::vector<std::string>{"Products"});
  PostgresQuery("DROP TABLE " + mixed);
}

// Three failures are checked: a query against a table that does not exist, a wrong password, and a
// connection string made unparsable. No error text and no captured log line may contain either
// password.
TEST_F(PostgresIndexListingTest, FailuresAreReportedWithoutSecrets) {
  const std::string password = vorlix_test::PostgresDsnValue("password");
  vorlix_test::CoreLogCapture log;
  std::string missing_table = ErrorOf([&] { ListPostgresIndexes(Config(table_)); });
  EXPECT_TRUE(missing_table.starts_with("Failed to execute query: ")) << missing_table;

  const std::string wrong = "Wr0ngListingPassw0rd";
  vorlix::DBConfig bad(vorlix::Location::POSTGRES, table_, PostgresDsn() + " password=" + wrong);
  std::string refused = ErrorOf([&] { ListPostgresIndexes(bad); });
  EXPECT_TRUE(refused.starts_with("Failed to connect to PostgreSQL: ")) << refused;
  // Appending the real password as a bare word breaks parsing, so the secret sits inside the very
  // string that fails.
  vorlix::DBConfig garbled(vorlix::Location::POSTGRES, table_, PostgresDsn() + " " + password);
  std::string unparsable = ErrorOf([&] { ListPostgresIndexes(garbled); });
  EXPECT_TRUE(unparsable.starts_with("Failed to connect to PostgreSQL: ")) << unparsable;

  const std::string text = log.Text();
  for (const std::string& secret : {password, wrong}) {
    for (const std::string& t : {text, refused, unparsable}) {
      EXPECT_EQ(t.find(secret), std::string::npos) << t;
    }
  }
  EXPECT_FALSE(PostgresTableExists(table_));  // listing creates nothing
}

}  // namespace
}  // namespace vorlix_encrypted_index
