// What the PostgreSQL keystore adds to the shared contract: its layout (decimal keys, 8-byte
// versions), all-or-nothing batches, table-name handling, failures that are never mistaken for
// missing data, secrets kept out of every text, and several clients on one database.
#include "storage/postgres/postgres_keystore.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <condition_variable>
#include <latch>
#include <mutex>
#include <set>
#include <thread>

#include "common/byte_order.h"
#include "storage/postgres/postgres_connection.h"
#include "support/held_config_write.h"
#include "support/keystore_fixtures.h"
#include "support/log_capture.h"
#include "support/postgres_server.h"
#include "support/error_text.h"

namespace vorlix_encrypted_index::internal::backing_store {
namespace {

using vorlix_test::ErrorOf;

using vorlix_test::CoreLogCapture;
using vorlix_test::HavePostgres;
using vorlix_test::kNoPostgres;
using vorlix_test::PostgresDsn;
using vorlix_test::PostgresQuery;
using vorlix_test::PostgresTableExists;
using vorlix_test::RandomIndexId;
using vorlix_test::Rows;
using vorlix_test::UniqueTableName;
using Bytes = std::vector<unsigned char>;

Bytes RowBytes(const vorlix::Array2D<unsigned char>& a, size_t row) {
  return Bytes(a.row(row), a.row(row) + a.cols());
}

Bytes ItemBytes(const vorlix::Array2D<unsigned char>& a) {
  return Bytes(a.data(), a.data() + a.size());
}

Bytes LittleEndian(uint64_t v) {
  Bytes b(8);
  vorlix::StoreLittleEndian64(v, b.data());
  return b;
}

// H as the table stores it.
std::string StoredIndex(uint64_t index, BackingStoreType role) {
  return std::to_string(hashed_index_name(index, role) & 0x7FFFFFFFFFFFFFFFull);
}

// ---- Without a server --------------------------------------------------------------------------

TEST(PostgresKeystoreConfigTest, TableNameMustBeAPlainIdentifier) {
  struct Case {
    std::string name;
    bool valid;
  } cases[] = {
      {"vectors", true},
      {"_t", true},
      {"Mixed_Case_9", true},
      {std::string(63, 'a'), true},
      {std::string(64, 'a'), false},
      {"", false},
      {"t; DROP TABLE x;--", false},
      {"9lives", false},
      {"a-b", false},
      {"a b", false},
      {"a\"b", false},
      {"public.t", false},
      {"t'", false},
      {"caf\xc3\xa9", false},
      {std::string("a\0b", 3), false},
  };
  // This connection string cannot even be parsed: any name that got past the check would end
  // in a connection error, so std::invalid_argument shows nothing was sent anywhere.
  const std::string unusable = "this is not a connection string";
  for (const Case& c : cases) {
    EXPECT_EQ(IsPlainSqlIdentifier(c.name), c.valid) << c.name;
    if (c.valid) continue;
    vorlix::DBConfig config(vorlix::Location::POSTGRES, c.name, unusable);
    EXPECT_THROW(std::make_unique<PostgresKeystore>(config, BackingStoreType::VECTORS),
                 std::invalid_argument)
        << c.name;
  }
}

TEST(PostgresKeystoreConfigTest, MissingSettingsAreInvalidArguments) {
  const std::string expected = "Invalid DBConfig: missing db_connection_string or table_name.";
  vorlix::DBConfig no_table(vorlix::Location::POSTGRES, std::nullopt, "host=127.0.0.1");
  vorlix::DBConfig no_connection(vorlix::Location::POSTGRES, "t", std::nullopt);
  for (const auto* config : {&no_table, &no_connection}) {
    try {
      PostgresKeystore store(*config, BackingStoreType::INDEX);
      ADD_FAILURE() << "constructed without settings";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(e.what(), expected);
    }
  }
}

TEST(PostgresKeystoreConfigTest, ConfigTableNamedForADataRoleIsRefusedUpFront) {
  using vorlix::DBConfig;
  using vorlix::Location;
  const DBConfig pg(Location::POSTGRES, "docs", "dbname=a");
  const DBConfig other_table(Location::POSTGRES, "docs_config", "dbname=a");
  const DBConfig memory(Location::THREADSAFEMEMORY);
  struct Case {
    DBConfig index, config, items;
    bool refused;
  } cases[] = {
      {pg, pg, pg, true},
      {memory, pg, pg, true},
      {DBConfig(Location::POSTGRES, "DOCS", "dbname=a"), pg, memory, true},
      {pg, other_table, pg, false},  // index and items may share a table
      {DBConfig(Location::POSTGRES, "docs", "dbname=b"), pg, memory, false},
      {DBConfig(Location::REDIS, "docs", "dbname=a"), pg, memory, false},
      {pg, DBConfig(Location::REDIS, "docs", "dbname=a"), pg, false},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE("case " + std::to_string(i));
    if (c.refused) {
      EXPECT_THROW(CheckPostgresRoleTables(c.index, c.config, c.items), std::invalid_argument);
    } else {
      EXPECT_NO_THROW(CheckPostgresRoleTables(c.index, c.config, c.items));
    }
  }
}

TEST(PostgresKeystoreConfigTest, UnparsableConnectionStringIsNotQuoted) {
  const std::string secret = "Sup3rSecretPart";
  CoreLogCapture log;
  const std::string cases[] = {
      "host=127.0.0.1 password=" + secret + " " + secret,  // libpq would quote the stray token
      "postgresql://user:" + secret + "%zz@127.0.0.1/db",   // ... or the bad percent escape
  };
  for (const std::string& conninfo : cases) {
    vorlix::DBConfig config(vorlix::Location::POSTGRES, "t", conninfo);
    std::string error = ErrorOf([&] { std::make_unique<PostgresKeystore>(config, BackingStoreType::INDEX); });
    EXPECT_TRUE(error.starts_with("Postgres connection error: ")) << error;
    EXPECT_EQ(error.find(secret), std::string::npos) << error;
  }
  EXPECT_NE(log.Text().find("[CRITICAL] Postgres connection error: "), std::string::npos);
  EXPECT_EQ(log.Text().find(secret), std::string::npos) << log.Text();
}

// ---- With the test server ----------------------------------------------------------------------

class PostgresKeystoreTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!HavePostgres()) GTEST_SKIP() << kNoPostgres;
    data_table_ = UniqueTableName("pg_data");
    config_table_ = UniqueTableName("pg_config");
  }
  void TearDown() override {
    if (!HavePostgres()) return;
    for (const std::string& t : dropped_at_end_) {
      PostgresQuery("DROP TABLE IF EXISTS " + t + " CASCADE");
    }
    PostgresQuery("DROP TABLE IF EXISTS " + data_table_ + ", " + config_table_);
  }

  vorlix::DBConfig Config(const std::string& table) const {
    return vorlix::DBConfig(vorlix::Location::POSTGRES, table, PostgresDsn());
  }
  std::unique_ptr<PostgresKeystore> Make(BackingStoreType role) {
    const std::string& table = role == BackingStoreType::CONFIG ? config_table_ : data_table_;
    return std::make_unique<PostgresKeystore>(Config(table), role);
  }

  std::string data_table_, config_table_;
  std::vector<std::string> dropped_at_end_;
  uint64_t index_ = RandomIndexId();
};

TEST_F(PostgresKeystoreTest, RepeatedKeysAndEmptyValuesInABatch) {
  auto store = Make(BackingStoreType::VECTORS);
  // Fixed rows: a key given twice is stored once, with its later row.
  auto rows = Rows(3, 8, 1);
  store->BatchPushItems(index_, {4, 9, 4}, rows);
  EXPECT_EQ(store->GetTotalSize(index_), 2u);
  EXPECT_EQ(ItemBytes(store->GetItem(index_, 4)), RowBytes(rows, 2));

  // Variable values: empty values are not written and never replace bytes.
  const Bytes kept = {7, 7};
  store->BatchPushVariable(index_, {20, 20, 21}, {kept, {}, {}});
  store->BatchPushVariable(index_, {20, 22}, {{}, {}});  // nothing to write: still a success
  auto got = store->BatchGetVariable(index_, {20, 21, 22});
  EXPECT_EQ(got[0], kept);
  EXPECT_TRUE(got[1].empty());
  EXPECT_TRUE(got[2].empty());
  EXPECT_EQ(store->GetTotalSize(index_), 3u);
}

TEST_F(PostgresKeystoreTest, BatchOfManyStatementsIsAllOrNothing) {
  auto store = Make(BackingStoreType::VECTORS);
  std::vector<uint64_t> keys(2500);
  for (size_t i = 0; i < keys.size(); ++i) keys[i] = 1'000'000 + i * 7919;
  auto rows = Rows(keys.size(), 8, 3);
  store->BatchPushItems(index_, keys, rows);
  EXPECT_EQ(store->GetTotalSize(index_), 2500u);
  auto back = store->BatchGetItems(index_, {keys[2499], keys[0], keys[1234]});
  EXPECT_EQ(RowBytes(back, 0), RowBytes(rows, 2499));
  EXPECT_EQ(RowBytes(back, 1), RowBytes(rows, 0));
  EXPECT_EQ(RowBytes(back, 2), RowBytes(rows, 1234));

  // A second index whose batch fails in its third INSERT (after 2000 rows went in).
  const uint64_t other = RandomIndexId();
  const std::string guard = data_table_ + "_guard";
  PostgresQuery("CREATE FUNCTION " + guard +
                "() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN IF (SELECT count(*) FROM " +
                data_table_ + " WHERE index_name = " +
                StoredIndex(other, BackingStoreType::VECTORS) +
                ") > 2000 THEN RAISE EXCEPTION 'injected failure'; END IF; RETURN NULL; END $$");
  PostgresQuery("CREATE TRIGGER guard AFTER INSERT ON " + data_table_ +
                " FOR EACH STATEMENT EXECUTE FUNCTION " + guard + "()");
  std::string error = ErrorOf([&] { store->BatchPushItems(other, keys, rows); });
  PostgresQuery("DROP FUNCTION " + guard + " CASCADE");
  EXPECT_EQ(error, "Error executing Batch Push. Rolling back transaction.");
  EXPECT_EQ(store->GetTotalSize(other), 0u);
  EXPECT_EQ(store->GetTotalSize(index_), 2500u);
  // The keystore is usable after the rollback.
  store->BatchPushItems(other, {1}, Rows(1, 8, 0));
  EXPECT_EQ(store->GetTotalSize(other), 1u);
}

TEST_F(PostgresKeystoreTest, BadBatchShapesAreRefused) {
  auto store = Make(BackingStoreType::VECTORS);
  EXPECT_EQ(ErrorOf([&] { store->BatchPushItems(index_, {1, 2, 3}, Rows(3, 16, 0)); }),
            "Amount of data must be divisible by the size of each value");
  EXPECT_THROW(store->BatchPushItems(index_, {1, 2, 3}, Rows(3, 16, 0)), std::invalid_argument);
  EXPECT_THROW(store->BatchPushVariable(index_, {1, 2}, {{1}}), std::invalid_argument);
  EXPECT_EQ(store->GetTotalSize(index_), 0u);
}

TEST_F(PostgresKeystoreTest, FixedRowReadsRepeatCutAndPad) {
  auto store = Make(BackingStoreType::VECTORS);
  const Bytes long_value = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  const Bytes short_value = {21, 22, 23};
  store->PushItem(index_, 5, long_value.data(), long_value.size());
  store->PushItem(index_, 6, short_value.data(), short_value.size());
  store->PushItem(index_, 8, nullptr, 0);

  auto got = store->BatchGetItems(index_, {5, 7, 5, 6});
  ASSERT_EQ(got.rows(), 4u);
  ASSERT_EQ(got.cols(), 8u);
  EXPECT_EQ(RowBytes(got, 0), Bytes(long_value.begin(), long_value.begin() + 8));
  EXPECT_EQ(RowBytes(got, 1), Bytes(8, 0));
  EXPECT_EQ(RowBytes(got, 2), RowBytes(got, 0));
  EXPECT_EQ(RowBytes(got, 3), (Bytes{21, 22, 23, 0, 0, 0, 0, 0}));

  auto variable = store->BatchGetVariable(index_, {5, 7, 5});
  EXPECT_EQ(variable[0], long_value);
  EXPECT_TRUE(variable[1].empty());
  EXPECT_EQ(variable[2], long_value);

  // A stored zero-length value reads as nothing.
  auto empty = store->GetItem(index_, 8);
  EXPECT_EQ(empty.rows(), 0u);
  EXPECT_EQ(empty.cols(), 0u);
}

TEST_F(PostgresKeystoreTest, VersionIsEightLittleEndianBytes) {
  auto store = Make(BackingStoreType::INDEX);
  const uint64_t map_key = 100, version_key = 101;
  const Bytes map = {1, 2, 3};
  ASSERT_TRUE(store->PushMap(index_, map_key, map.data(), map.size(), version_key, 0));
  EXPECT_EQ(ItemBytes(store->GetItem(index_, version_key)), LittleEndian(1));
  ASSERT_TRUE(store->PushMap(index_, map_key, map.data(), map.size(), version_key, 1));
  EXPECT_EQ(ItemBytes(store->GetItem(index_, version_key)), LittleEndian(2));

  // Versions written by another client are read least significant byte first.
  const uint64_t big = 0x0102030405060708ull;
  const Bytes stored = LittleEndian(big);
  store->PushItem(index_, version_key, stored.data(), stored.size());
  EXPECT_EQ(store->GetMap(index_, map_key, version_key).version, big);
  EXPECT_FALSE(store->PushMap(index_, map_key, map.data(), map.size(), version_key, 2));
  EXPECT_TRUE(store->PushMap(index_, map_key, map.data(), map.size(), version_key, big));
  EXPECT_EQ(ItemBytes(store->GetItem(index_, version_key)), LittleEndian(big + 1));

  // A version row of eight zero bytes is version 0; a shorter row also reads as 0.
  const uint64_t other = RandomIndexId();
  const Bytes zero(8, 0);
  store->PushItem(other, version_key, zero.data(), zero.size());
  EXPECT_EQ(store->GetMap(other, map_key, version_key).version, 0u);
  EXPECT_TRUE(store->PushMap(other, map_key, map.data(), map.size(), version_key, 0));
  const Bytes short_version = {5, 0, 0, 0};
  store->PushItem(other, version_key, short_version.data(), short_version.size());
  EXPECT_EQ(store->GetMap(other, map_key, version_key).version, 0u);
}

TEST_F(PostgresKeystoreTest, ConfigItemNamesAndErrors) {
  auto config = Make(BackingStoreType::CONFIG);
  auto data = Make(BackingStoreType::VECTORS);

  // A missing item is reported under its index name (the 4-byte suffix cut off).
  struct Missing {
    std::string name, shown;
  } missing[] = {{"products.vvs", "products"}, {"abcd", ""}, {"abc", "abc"}};
  for (const Missing& m : missing) {
    EXPECT_EQ(ErrorOf([&] { config->LoadConfigItem(m.name); }),
              "Index name '" + m.shown + "' does not exist in Postgres.");
  }

  // Index names of 255 bytes fit with their suffix.
  const std::string longest = std::string(255, 'n') + ".vvs";
  const Bytes item = {4, 5, 6};
  config->PushConfigItem(longest, item.data(), item.size());
  EXPECT_TRUE(config->ConfigItemExists(longest));
  EXPECT_EQ(ItemBytes(config->LoadConfigItem(longest)), item);

  // Deleting an index through the config keystore leaves the items alone.
  config->DeleteIndex(index_);
  EXPECT_TRUE(config->ConfigItemExists(longest));

  // Wrong role, and names the table cannot hold.
  EXPECT_THROW(data->PushConfigItem("x.vvs", item.data(), item.size()), std::invalid_argument);
  EXPECT_THROW(data->DeleteConfigItem("x.vvs"), std::invalid_argument);
  EXPECT_TRUE(ErrorOf([&] { data->LoadConfigItem("x.vvs"); })
                  .starts_with("Postgres get_item error: "));
  const std::string with_nul("a\0b.vvs", 7);
  EXPECT_THROW(config->PushConfigItem(with_nul, item.data(), item.size()), std::invalid_argument);
  EXPECT_FALSE(config->ConfigItemExists("a.vvs"));
}

// The session of a connection given up is ended (pg_terminate_backend) before the next
// operation: a COMMIT still on its way then finds no session to commit.
TEST_F(PostgresKeystoreTest, HeldConfigWriteNeverOvertakesTheNextOperation) {
  vorlix_test::ExpectHeldConfigWriteNeverOvertakesTheNextOperation<PostgresKeystore>(
      [&] { return Make(BackingStoreType::CONFIG); });
}

TEST_F(PostgresKeystoreTest, NameTakenByAnythingButTheLayoutIsRefused) {
  const std::string& t = data_table_;
  struct Case {
    std::string setup, cleanup;
    BackingStoreType role;
    std::string error_start;
  } cases[] = {
      {"CREATE TABLE " + t + " (key VARCHAR(255), value BYTEA)", "DROP TABLE " + t,
       BackingStoreType::VECTORS, "Failed to prepare batch insert statement: "},
      {"CREATE TYPE " + t + " AS (a int)", "DROP TYPE " + t, BackingStoreType::VECTORS,
       "Failed to create postgres table: "},
      {"CREATE TYPE " + t + " AS ENUM ('a')", "DROP TYPE " + t, BackingStoreType::CONFIG,
       "Failed to create postgres table: "},
  };
  for (const Case& c : cases) {
    PostgresQuery(c.setup);
    vorlix::DBConfig config = Config(t);
    EXPECT_TRUE(ErrorOf([&] { PostgresKeystore store(config, c.role); })
                    .starts_with(c.error_start))
        << c.setup;
    PostgresQuery(c.cleanup);
  }
}

// One table named for the config role and a data role: whichever role comes second finds the
// other layout and is refused before writing, and the first role's table works on.
TEST_F(PostgresKeystoreTest, OneTableForConfigAndDataRolesIsRefused) {
  const std::vector<unsigned char> item = {1, 2};
  for (BackingStoreType first : {BackingStoreType::INDEX, BackingStoreType::CONFIG}) {
    const std::string t = UniqueTableName("pg_shared");
    dropped_at_end_.push_back(t);
    const BackingStoreType second =
        first == BackingStoreType::CONFIG ? BackingStoreType::CONTENTS : BackingStoreType::CONFIG;
    auto kept = std::make_unique<PostgresKeystore>(Config(t), first);
    try {
      PostgresKeystore refused(Config(t), second);
      ADD_FAILURE() << "a table of the other layout was taken";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), SharedConfigTableMessage(t));
    }
    if (first == BackingStoreType::CONFIG) {
      kept->PushConfigItem("a.vvs", item.data(), item.size());
      EXPECT_EQ(ItemBytes(kept->LoadConfigItem("a.vvs")), item);
    } else {
      kept->BatchPushVariable(index_, {3}, {item});
      EXPECT_EQ(kept->BatchGetVariable(index_, {3})[0], item);
    }
  }
}

TEST_F(PostgresKeystoreTest, MixedCaseTableNameNamesOneTable) {
  const std::string name = "Mixed_" + data_table_;
  dropped_at_end_.push_back(name);  // unquoted, as the keystore writes it
  auto first = std::make_unique<PostgresKeystore>(Config(name), BackingStoreType::VECTORS);
  first->BatchPushItems(index_, {1}, Rows(1, 8, 1));
  testing::internal::CaptureStderr();
  auto second = std::make_unique<PostgresKeystore>(Config(name), BackingStoreType::VECTORS);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.find("already exists"), std::string::npos) << err;
  EXPECT_EQ(second->GetTotalSize(index_), 1u);
}

TEST_F(PostgresKeystoreTest, FailedReadsRaiseInsteadOfReportingAbsent) {
  auto data = Make(BackingStoreType::INDEX);
  auto config = Make(BackingStoreType::CONFIG);
  PostgresQuery("DROP TABLE " + data_table_ + ", " + config_table_);
  struct Case {
    const char* name;
    std::function<void()> read;
  } cases[] = {
      {"GetItem", [&] { data->GetItem(index_, 1); }},
      {"GetMap", [&] { data->GetMap(index_, 1, 2); }},
      {"GetTotalSize", [&] { data->GetTotalSize(index_); }},
      {"BatchGetItems", [&] { data->BatchGetItems(index_, {1}); }},
      {"BatchGetVariable", [&] { data->BatchGetVariable(index_, {1}); }},
      {"GetAllKeys", [&] { data->GetAllKeys(index_); }},
      {"ConfigItemExists", [&] { config->ConfigItemExists("a.vvs"); }},
      {"LoadConfigItem", [&] { config->LoadConfigItem("a.vvs"); }},
  };
  for (const Case& c : cases) EXPECT_THROW(c.read(), std::runtime_error) << c.name;
  // The compare-and-set reports a failure as "not stored", for its caller to retry.
  const unsigned char byte = 1;
  EXPECT_FALSE(data->PushMap(index_, 1, &byte, 1, 2, 0));
}

TEST_F(PostgresKeystoreTest, HostileTableNameIsRefusedBeforeAnySqlIsSent) {
  PostgresQuery("CREATE TABLE " + data_table_ + " (x int)");
  CoreLogCapture log;
  const std::string hostile = "t; DROP TABLE " + data_table_ + ";--";
  for (BackingStoreType role : {BackingStoreType::VECTORS, BackingStoreType::CONFIG}) {
    EXPECT_THROW(std::make_unique<PostgresKeystore>(Config(hostile), role), std::invalid_argument);
  }
  EXPECT_TRUE(PostgresTableExists(data_table_));
  EXPECT_FALSE(PostgresTableExists("t"));
}

// Every keyword the server reserves for itself (or for function and type names) cannot name a
// table unquoted; the other keywords can, and stay allowed.
TEST_F(PostgresKeystoreTest, ReservedWordsAreRefusedBeforeConnecting) {
  const std::string reserved = PostgresQuery(
      "SELECT string_agg(word, ',') FROM pg_get_keywords() WHERE catcode IN ('R', 'T')");
  const std::string free_words = PostgresQuery(
      "SELECT string_agg(word, ',') FROM pg_get_keywords() WHERE catcode IN ('U', 'C')");
  auto split = [](const std::string& list) {
    std::vector<std::string> words;
    for (size_t at = 0; at <= list.size();) {
      const size_t end = std::min(list.find(',', at), list.size());
      words.push_back(list.substr(at, end - at));
      at = end + 1;
    }
    return words;
  };
  const std::vector<std::string> refused = split(reserved);
  ASSERT_GT(refused.size(), 90u);  // 77 reserved and 23 type or function names in version 15
  const std::string unusable = "this is not a connection string";
  for (std::string word : refused) {
    for (bool upper : {false, true}) {
      if (upper) std::transform(word.begin(), word.end(), word.begin(), ::toupper);
      EXPECT_FALSE(IsPlainSqlIdentifier(word)) << word;
      vorlix::DBConfig config(vorlix::Location::POSTGRES, word, unusable);
      EXPECT_EQ(ErrorOf([&] { std::make_unique<PostgresKeystore>(config, BackingStoreType::CONFIG); }),
                kInvalidTableNameMessage)
          << word;
    }
  }
  for (const std::string& word : split(free_words)) EXPECT_TRUE(IsPlainSqlIdentifier(word)) << word;
  // A word that is only reserved as a column name is a usable table name.
  dropped_at_end_.push_back("values");
  PostgresQuery("DROP TABLE IF EXISTS values");
  PostgresKeystore store(Config("values"), BackingStoreType::VECTORS);
  const unsigned char byte = 7;
  store.SetValueSize(index_, 1);
  store.PushItem(index_, 3, &byte, 1);
  EXPECT_EQ(ItemBytes(store.GetItem(index_, 3)), Bytes{7});
}

TEST_F(PostgresKeystoreTest, NoPasswordInAnyLogOrError) {
  const std::string password = vorlix_test::PostgresDsnValue("password");
  ASSERT_FALSE(password.empty()) << "the test server's user should have a password";
  const std::string wrong = "Wr0ngPassw0rdForTheTest";
  CoreLogCapture log;
  std::vector<std::string> errors;

  // Connection refused by the server (later keywords win in a libpq connection string).
  vorlix::DBConfig bad(vorlix::Location::POSTGRES, data_table_, PostgresDsn() + " password=" + wrong);
  errors.push_back(ErrorOf([&] { std::make_unique<PostgresKeystore>(bad, BackingStoreType::VECTORS); }));
  EXPECT_TRUE(errors.back().starts_with("Postgres connection error: ")) << errors.back();
  // Connection string libpq cannot parse.
  vorlix::DBConfig garbled(vorlix::Location::POSTGRES, data_table_, PostgresDsn() + " " + password);
  errors.push_back(ErrorOf([&] { std::make_unique<PostgresKeystore>(garbled, BackingStoreType::VECTORS); }));

  // Ordinary work and ordinary failures over a good connection.
  auto store = Make(BackingStoreType::INDEX);
  auto config = Make(BackingStoreType::CONFIG);
  store->BatchPushItems(index_, {1, 2}, Rows(2, 8, 0));
  store->BatchGetItems(index_, {1, 3});
  const unsigned char byte = 1;
  store->PushMap(index_, 5, &byte, 1, 6, 0);
  store->PushMap(index_, 5, &byte, 1, 6, 0);  // conflict
  errors.push_back(ErrorOf([&] { config->LoadConfigItem("missing.vvs"); }));
  errors.push_back(ErrorOf([&] { store->LoadConfigItem("missing.vvs"); }));

  const std::string text = log.Text();
  EXPECT_NE(text.find("[CRITICAL] Postgres connection error: "), std::string::npos);
  EXPECT_NE(text.find("[WARNING] Version mismatch detected"), std::string::npos);
  for (const std::string& secret : {password, wrong, PostgresDsn()}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << text;
    for (const std::string& error : errors) EXPECT_EQ(error.find(secret), std::string::npos) << error;
  }
}

// Adds one to a counter kept in the map, `rounds` times, each by a compare-and-set retried on
// conflict; returns the version each successful update wrote.
std::vector<uint64_t> IncrementCounter(const vorlix::DBConfig& config, uint64_t index,
                                       int rounds) {
  PostgresKeystore store(config, BackingStoreType::INDEX);
  std::vector<uint64_t> versions;
  for (int r = 0; r < rounds; ++r) {
    for (int attempt = 0;; ++attempt) {
      if (attempt == 1000) throw std::runtime_error("compare-and-set never succeeded");
      GetMapResult current = store.GetMap(index, 1, 2);
      const uint64_t count =
          current.data.size() == 8 ? vorlix::LoadLittleEndian64(current.data.data()) : 0;
      const Bytes next = LittleEndian(count + 1);
      if (store.PushMap(index, 1, next.data(), next.size(), 2, current.version)) {
        versions.push_back(current.version + 1);
        break;
      }
    }
  }
  return versions;
}

TEST_F(PostgresKeystoreTest, TwoProcessesCompareAndSetOneMap) {
  constexpr int kRounds = 40;
  Make(BackingStoreType::INDEX);  // the table exists before either process starts
  const vorlix::DBConfig config = Config(data_table_);
  int go[2], report[2];
  ASSERT_EQ(pipe(go), 0);
  ASSERT_EQ(pipe(report), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(go[1]);
    close(report[0]);
    char start;
    int status = read(go[0], &start, 1) == 1 ? 0 : 2;
    try {
      if (status == 0) {
        std::vector<uint64_t> versions = IncrementCounter(config, index_, kRounds);
        const size_t bytes = versions.size() * sizeof(uint64_t);
        if (write(report[1], versions.data(), bytes) != static_cast<ssize_t>(bytes)) status = 3;
      }
    } catch (...) {
      status = 1;
    }
    _exit(status);
  }
  close(go[0]);
  close(report[1]);
  ASSERT_EQ(write(go[1], "g", 1), 1);
  close(go[1]);
  std::vector<uint64_t> mine = IncrementCounter(config, index_, kRounds);

  std::vector<uint64_t> theirs(kRounds);
  size_t received = 0;
  const size_t wanted = theirs.size() * sizeof(uint64_t);
  while (received < wanted) {
    ssize_t n = read(report[0], reinterpret_cast<char*>(theirs.data()) + received, wanted - received);
    if (n <= 0) break;
    received += static_cast<size_t>(n);
  }
  close(report[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  ASSERT_EQ(received, wanted);

  std::set<uint64_t> all(mine.begin(), mine.end());
  all.insert(theirs.begin(), theirs.end());
  EXPECT_EQ(all.size(), 2u * kRounds) << "two updates wrote the same version";
  EXPECT_EQ(*all.begin(), 1u);
  EXPECT_EQ(*all.rbegin(), 2u * kRounds);
  auto final_map = Make(BackingStoreType::INDEX)->GetMap(index_, 1, 2);
  EXPECT_EQ(final_map.version, 2u * kRounds);
  ASSERT_EQ(final_map.data.size(), 8u);
  EXPECT_EQ(vorlix::LoadLittleEndian64(final_map.data.data()), 2u * kRounds);
}

// Two clients writing the same keys at once, one in ascending and one in descending order, round
// after round, and removals of those keys beside them: every batch goes through (none is ended by
// the server as one of two transactions waiting for each other), and each key ends with the
// bytes of one whole batch.
TEST_F(PostgresKeystoreTest, BatchesOfTheSameKeysInOppositeOrdersBothGoThrough) {
  constexpr size_t kKeys = 4000;
  constexpr int kRounds = 9;  // the last round pushes from both writers
  std::vector<uint64_t> ascending(kKeys);
  // Keys of different decimal lengths, so that text order and number order differ.
  for (size_t i = 0; i < kKeys; ++i) ascending[i] = 7 + i * 2654435761ull % 1'000'000'007ull;
  std::sort(ascending.begin(), ascending.end());
  const std::vector<uint64_t> descending(ascending.rbegin(), ascending.rend());
  struct Writer {
    const std::vector<uint64_t>* keys;
    unsigned char seed;
    bool removes;  // every other round removes the keys instead
  };
  for (bool with_removals : {false, true}) {
    SCOPED_TRACE(with_removals ? "pushes and removals" : "pushes");
    const Writer writers[] = {{&ascending, 1, false}, {&descending, 2, with_removals}};
    std::vector<std::unique_ptr<PostgresKeystore>> stores;
    for (size_t w = 0; w < 2; ++w) stores.push_back(Make(BackingStoreType::VECTORS));
    std::vector<std::string> errors;
    std::mutex errors_mutex;
    for (int round = 0; round < kRounds; ++round) {
      std::latch start(2);
      std::vector<std::thread> threads;
      for (size_t w = 0; w < 2; ++w) {
        threads.emplace_back([&, w] {
          const Writer& writer = writers[w];
          const auto rows = Rows(kKeys, 8, writer.seed);
          start.arrive_and_wait();
          const std::string error = ErrorOf([&] {
            if (writer.removes && round % 2 == 1) {
              stores[w]->BatchDeleteItems(index_, *writer.keys);
            } else {
              stores[w]->BatchPushItems(index_, *writer.keys, rows);
            }
          });
          if (error.empty()) return;
          std::lock_guard<std::mutex> lock(errors_mutex);
          errors.push_back("round " + std::to_string(round) + ", writer " + std::to_string(w) +
                           ": " + error);
        });
      }
      for (auto& t : threads) t.join();
    }
    EXPECT_EQ(errors, std::vector<std::string>{});
    // The last round pushed from both writers: each key holds a row of one of them.
    const auto back = stores[0]->BatchGetItems(index_, ascending);
    const auto rows_up = Rows(kKeys, 8, 1), rows_down = Rows(kKeys, 8, 2);
    size_t whole = 0;
    for (size_t i = 0; i < kKeys; ++i) {
      whole += RowBytes(back, i) == RowBytes(rows_up, i) ||
               RowBytes(back, i) == RowBytes(rows_down, kKeys - 1 - i);
    }
    EXPECT_EQ(whole, kKeys);
  }
}

// Batch statements take their rows in ascending key order, whatever order the keys come in and
// however the rows lie in the table: with the row of the larger of two keys held by another
// transaction, a push or a removal of both keys waits there already holding the smaller one.
// (Keys 9 and 10: their texts sort the other way round; the row of 10 is stored first.)
TEST_F(PostgresKeystoreTest, BatchStatementsLockRowsInAscendingKeyOrder) {
  using Connection = std::unique_ptr<PGconn, decltype(&PQfinish)>;
  auto run = [](PGconn* conn, const std::string& sql) {
    std::unique_ptr<PGresult, decltype(&PQclear)> result(PQexec(conn, sql.c_str()), PQclear);
    const ExecStatusType status = PQresultStatus(result.get());
    return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
  };
  const std::string h = StoredIndex(index_, BackingStoreType::VECTORS);
  const std::string row_of = "SELECT 1 FROM " + data_table_ + " WHERE index_name = " + h + " AND key = ";
  const struct {
    const char* label;
    std::function<void(PostgresKeystore&)> write;
  } statements[] = {
      {"push", [&](PostgresKeystore& s) { s.BatchPushItems(index_, {10, 9}, Rows(2, 8, 5)); }},
      {"removal", [&](PostgresKeystore& s) { s.BatchDeleteItems(index_, {10, 9}); }},
  };
  for (const auto& statement : statements) {
    SCOPED_TRACE(statement.label);
    auto store = Make(BackingStoreType::VECTORS);
    store->BatchPushItems(index_, {10}, Rows(1, 8, 1));
    store->BatchPushItems(index_, {9}, Rows(1, 8, 2));
    Connection holder(PQconnectdb(PostgresDsn().c_str()), PQfinish);
    Connection prober(PQconnectdb(PostgresDsn().c_str()), PQfinish);
    ASSERT_EQ(PQstatus(holder.get()), CONNECTION_OK);
    ASSERT_EQ(PQstatus(prober.get()), CONNECTION_OK);
    ASSERT_TRUE(run(holder.get(), "BEGIN"));
    ASSERT_TRUE(run(holder.get(), row_of + "'10' FOR UPDATE"));
    std::thread writer([&] { statement.write(*store); });
    // Until the writer waits for the held row.
    bool waiting = false;
    for (int i = 0; i < 6000 && !waiting; ++i) {
      waiting = PostgresQuery("SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = "
                              "'Lock' AND query LIKE '%" + data_table_ + "%' AND pid <> "
                              "pg_backend_pid()") != "0";
      if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(waiting);
    // The row of 9 is taken already.
    EXPECT_FALSE(run(prober.get(), row_of + "'9' FOR UPDATE NOWAIT"));
    ASSERT_TRUE(run(holder.get(), "ROLLBACK"));
    writer.join();
  }
}

TEST_F(PostgresKeystoreTest, ConcurrentCreationOfOneTable) {
  constexpr int kClients = 8;
  for (BackingStoreType role : {BackingStoreType::VECTORS, BackingStoreType::CONFIG}) {
    for (int round = 0; round < 3; ++round) {
      const std::string table = UniqueTableName("pg_race");
      dropped_at_end_.push_back(table);
      std::latch start(kClients);
      std::vector<std::string> errors(kClients);
      std::vector<std::thread> clients;
      testing::internal::CaptureStderr();
      for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&, c] {
          start.arrive_and_wait();
          errors[c] = ErrorOf([&] { PostgresKeystore store(Config(table), role); });
        });
      }
      for (auto& t : clients) t.join();
      testing::internal::GetCapturedStderr();
      for (const std::string& e : errors) EXPECT_EQ(e, "") << table;
      EXPECT_TRUE(PostgresTableExists(table));
    }
  }
}

// ---- Write fences ------------------------------------------------------------------------------

// An owner held inside its write transaction (paused after the anchor check) keeps the anchor row
// locked FOR SHARE. The server ends that transaction within the owner's idle time-out, so another
// client's claim goes through while the owner is still held, and the owner's write, once it goes
// on, is refused and leaves nothing behind.
TEST_F(PostgresKeystoreTest, PausedOwnerInsideItsTransactionIsEndedByTheServer) {
  const std::vector<uint8_t> mine(16, 1), theirs(16, 2);
  auto owner = Make(BackingStoreType::INDEX);
  auto other = Make(BackingStoreType::INDEX);
  ASSERT_TRUE(owner->ClaimWriteFence(index_, owner->ReadWriteFence(index_), mine));
  // A lease of 900 ms: the owner's session ends a transaction left idle for 300 ms.
  owner->SetWriteFence(index_, std::make_shared<WriteFence>(mine, std::chrono::milliseconds(900)));

  std::mutex mutex;
  std::condition_variable changed;
  bool claimed = false, held = false;
  int holds = 0;
  owner->set_fenced_write_hook_for_testing([&](int) {
    std::unique_lock<std::mutex> lock(mutex);
    if (holds++ > 0) return;  // a repeat of the write on a new connection goes on
    held = true;
    changed.notify_all();
    // Held until the claim went through, or for 20 s at most (the claim waited on the lock).
    changed.wait_for(lock, std::chrono::seconds(20), [&] { return claimed; });
    held = false;
  });
  std::thread writer([&] {
    EXPECT_THROW(owner->PushItem(index_, 7, LittleEndian(7).data(), 8), FenceLost);
  });
  {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return held; });
  }
  const bool took = other->ClaimWriteFence(index_, mine, theirs);
  bool still_held = false;
  {
    std::lock_guard<std::mutex> lock(mutex);
    still_held = held;
    claimed = true;
  }
  changed.notify_all();
  writer.join();
  EXPECT_TRUE(took);
  EXPECT_TRUE(still_held) << "the claim waited for the paused owner to go on";
  EXPECT_EQ(other->GetItem(index_, 7).size(), 0u) << "the paused owner's write was stored";
  owner->SetWriteFence(index_, nullptr);
}

// A process stopped while it sends a statement leaves its server session waiting for the rest of
// a message, where no server time-out applies, with the fence's row locked: stopped while it
// sends a fenced write (the row held FOR SHARE) or inside its claim (held FOR UPDATE). The next
// claim, made once the lease has lapsed, ends that session and goes through while the process is
// still stopped; the claiming keystore answers its other calls afterwards.
TEST_F(PostgresKeystoreTest, ProcessStoppedMidStatementIsEndedByTheNextClaim) {
  struct Case {
    const char* where;
    bool in_claim;
  };
  uint8_t token = 10;
  for (const Case& c : {Case{"sending a fenced write", false}, Case{"inside its claim", true}}) {
    SCOPED_TRACE(c.where);
    const std::vector<uint8_t> first(16, ++token), stopped_claim(16, ++token), next(16, ++token);
    auto stopped = Make(BackingStoreType::INDEX);
    auto other = Make(BackingStoreType::INDEX);
    ASSERT_TRUE(stopped->ClaimWriteFence(index_, stopped->ReadWriteFence(index_), first));
    if (!c.in_claim) {
      stopped->SetWriteFence(index_, std::make_shared<WriteFence>(first, std::chrono::seconds(4)));
    }

    std::mutex mutex;
    std::condition_variable changed;
    bool held = false, released = false;
    int holds = 0;
    auto stop_here = [&](int socket) {
      std::unique_lock<std::mutex> lock(mutex);
      if (holds++ > 0) return;  // the repeat on a new connection goes on
      // A whole Parse message, then the first bytes of a Bind message that announces 1000 bytes:
      // the server waits for the rest of the statement with no ReadyForQuery sent, as it does for
      // a client stopped half-way through sending one (libpq sends in 8 KiB pieces).
      const unsigned char half[] = {'P', 0, 0, 0, 16, 0, 'S', 'E', 'L', 'E', 'C', 'T', ' ', '1', 0,
                                    0, 0, 'B', 0, 0, 0x03, 0xE8, 0, 0, 0, 0};
      ASSERT_EQ(send(socket, half, sizeof(half), MSG_NOSIGNAL), static_cast<ssize_t>(sizeof(half)));
      held = true;
      changed.notify_all();
      changed.wait(lock, [&] { return released; });
      shutdown(socket, SHUT_RDWR);  // ends the session if nothing else did
    };
    auto release = [&] {
      {
        std::lock_guard<std::mutex> lock(mutex);
        released = true;
      }
      changed.notify_all();
    };
    std::future<void> stopped_call;
    if (c.in_claim) {
      stopped->set_claim_hook_for_testing(stop_here);
      stopped_call = std::async(std::launch::async, [&] {
        EXPECT_FALSE(stopped->ClaimWriteFence(index_, first, stopped_claim));
      });
    } else {
      stopped->set_fenced_write_hook_for_testing(stop_here);
      stopped_call = std::async(std::launch::async, [&] {
        EXPECT_THROW(stopped->PushItem(index_, 7, LittleEndian(7).data(), 8), FenceLost);
      });
    }
    {
      std::unique_lock<std::mutex> lock(mutex);
      changed.wait(lock, [&] { return held; });
    }

    std::future<bool> claim = std::async(std::launch::async, [&] {
      return other->ClaimWriteFence(index_, first, next);
    });
    const bool in_time = claim.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    bool still_held = false;
    {
      std::lock_guard<std::mutex> lock(mutex);
      still_held = !released;
    }
    release();
    EXPECT_TRUE(in_time) << "the claim waited on the stopped session";
    EXPECT_TRUE(claim.get());
    EXPECT_TRUE(still_held);
    stopped_call.get();
    EXPECT_EQ(other->ReadWriteFence(index_), next);
    EXPECT_EQ(other->GetItem(index_, 7).size(), 0u) << "the stopped owner's write was stored";
    stopped->SetWriteFence(index_, nullptr);
  }
}

// A map update held inside its transaction (a paused owner, here held by the fenced-write hook
// that runs right after its lock) holds up the map updates of its own index only: another
// index's update goes through meanwhile instead of running into the lock's 3-second wait.
TEST_F(PostgresKeystoreTest, MapUpdateHeldOnOneIndexLeavesOtherIndexesFree) {
  const std::vector<uint8_t> token(16, 9);
  auto held = Make(BackingStoreType::INDEX);
  auto other = Make(BackingStoreType::INDEX);
  const uint64_t other_index = RandomIndexId();
  ASSERT_TRUE(held->ClaimWriteFence(index_, held->ReadWriteFence(index_), token));
  held->SetWriteFence(index_, std::make_shared<WriteFence>(token, std::chrono::seconds(60)));
  std::mutex mutex;
  std::condition_variable changed;
  bool inside = false, released = false;
  held->set_fenced_write_hook_for_testing([&](int) {
    std::unique_lock<std::mutex> lock(mutex);
    inside = true;
    changed.notify_all();
    changed.wait(lock, [&] { return released; });
  });
  std::future<bool> held_push = std::async(std::launch::async, [&] {
    return held->PushMap(index_, 1, LittleEndian(1).data(), 8, 2, 0);
  });
  {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return inside; });
  }
  const bool other_pushed = other->PushMap(other_index, 1, LittleEndian(2).data(), 8, 2, 0);
  {
    std::lock_guard<std::mutex> lock(mutex);
    released = true;
  }
  changed.notify_all();
  EXPECT_TRUE(other_pushed) << "another index's map update waited for the held one";
  EXPECT_TRUE(held_push.get());
  held->SetWriteFence(index_, nullptr);
  other->DeleteIndex(other_index);
}

}  // namespace
}  // namespace vorlix_encrypted_index::internal::backing_store
