/*
 * Tests ListRocksDBIndexes, which lists index names from the config role's database under a data
 * directory. A name is listed only when both its ".vvs" and ".vei" config items exist, and names
 * come in byte order. The listing works while this process holds the database open. It must create
 * nothing when the database is missing, and fall back to $HOME/.vorlixdb/data for an absent or
 * empty connection string. It raises when neither a directory nor HOME is available, or when the
 * database cannot be opened.
 */
#include "storage/rocksdb/rocksdb_index_listing.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "rocksdb_test_util.h"
#include "support/keystore_fixtures.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace vorlix_test {
namespace {

namespace fs = std::filesystem;
using vorlix_encrypted_index::ListRocksDBIndexes;

// Only the connection string varies between calls; no table name is given.
vorlix::DBConfig At(const std::optional<std::string>& connection) {
  return vorlix::DBConfig(vorlix::Location::ROCKSDB, std::nullopt, connection);
}

void PushNames(RocksDBKeystore& store, const std::vector<std::string>& names) {
  const unsigned char byte = 1;
  for (const auto& name : names) store.PushConfigItem(name, &byte, 1);
}

// A name is listed once it has both its engine parameters and its stored configuration; the
// listing reads the database while this process holds it open for writing.
TEST(RocksDBIndexListingTest, ListsNamesWithBothConfigItemsInByteOrder) {
  TempDir dir;
  auto config = OpenStore(dir.str(), BackingStoreType::CONFIG);
  // "a" and "Z" have both items. "b" and "c" each have only one. The empty name has both but is
  // not listed. "d" has only longer suffixes. Byte order puts "Z" before "a".
  PushNames(*config, {"b.vvs", "a.vvs", "a.vei", ".vvs", ".vei", "c.vei", "Z.vvs", "Z.vei",
                      "d.vvsx", "d.veix"});
  config->BatchPushItems(0x100, {1, 2}, Rows(2, 8, 0));  // records of an index are not names
  EXPECT_EQ(ListRocksDBIndexes(At(dir.str())), (std::vector<std::string>{"Z", "a"}));

  config->DeleteConfigItem("a.vei");
  EXPECT_EQ(ListRocksDBIndexes(At(dir.str())), (std::vector<std::string>{"Z"}));
  // After the keystore closes, the listing opens the database on its own and gives the same
  // answer.
  config.reset();
  EXPECT_EQ(ListRocksDBIndexes(At(dir.str())), (std::vector<std::string>{"Z"}));
}

TEST(RocksDBIndexListingTest, NoConfigDatabaseListsNothingAndCreatesNothing) {
  TempDir dir;
  fs::create_directories(dir.Sub("empty_config/config"));
  struct Case {
    const char* name;
    std::string data_dir;
  };
  std::vector<Case> cases = {{"no data directory", dir.Sub("absent")},
                             {"no config directory", dir.str()},
                             {"config directory without CURRENT", dir.Sub("empty_config")}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The number of entries under the temporary directory is counted before and after, to prove
    // the listing made no files or directories.
    auto before = std::distance(fs::recursive_directory_iterator(dir.path()),
                                fs::recursive_directory_iterator());
    EXPECT_TRUE(ListRocksDBIndexes(At(c.data_dir)).empty());
    EXPECT_EQ(before, std::distance(fs::recursive_directory_iterator(dir.path()),
                                    fs::recursive_directory_iterator()));
  }
}

TEST(RocksDBIndexListingTest, DefaultDirectoryAndFailures) {
  TempDir home;
  {
    ScopedEnv env("HOME", home.str());
    auto config = OpenStore(home.Sub(".vorlixdb/data"), BackingStoreType::CONFIG);
    PushNames(*config, {"mine.vvs", "mine.vei"});
    // Both an absent and an empty connection string resolve to the same database under HOME.
    EXPECT_EQ(ListRocksDBIndexes(At(std::nullopt)), std::vector<std::string>{"mine"});
    EXPECT_EQ(ListRocksDBIndexes(At("")), std::vector<std::string>{"mine"});
  }
  ScopedEnv env("HOME", std::nullopt);
  try {
    ListRocksDBIndexes(At(std::nullopt));
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(),
                 "No data directory was provided and HOME environment variable is not set");
  }

  TempDir broken;
  fs::create_directories(broken.Sub("config"));
  // A garbage CURRENT file makes the open fail, so the listing raises instead of reporting no
  // names.
  std::ofstream(broken.Sub("config/CURRENT")) << "garbage\n";
  try {
    ListRocksDBIndexes(At(broken.str()));
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Failed to open RocksDB: ", 0), 0u) << e.what();
  }
}

}  // namespace
}  // namespace vorlix_test
