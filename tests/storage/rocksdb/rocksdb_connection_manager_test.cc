/*
 * Tests how RocksDB keystores choose their data directory and how RocksDBConnectionManager shares
 * open databases. Each role gets its own subdirectory under the data directory, which comes from
 * the connection string or, when that is absent or empty, from $HOME/.vorlixdb/data. A table name
 * is never used as that directory. The manager keeps one open database per normalized path with a
 * reference count, and logs reuse, release and close. A failed open must leave no entry behind,
 * and releasing an unknown path only warns; these outcomes are read from the captured log text.
 */
#include "storage/rocksdb/rocksdb_connection_manager.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "rocksdb_test_util.h"
#include "support/keystore_fixtures.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace vorlix_test {
namespace {

namespace fs = std::filesystem;
using vorlix_encrypted_index::internal::backing_store::RocksDBConnectionManager;

// Entry i names the directory of role i in kRoles. For example, stores[3] is the VECTORS keystore,
// whose path ends in "vectors".
const std::vector<std::string> kRoleDirectories = {"index",   "config",   "contents",
                                                   "vectors", "metadata", "id"};
const std::vector<BackingStoreType> kRoles = {
    BackingStoreType::INDEX,   BackingStoreType::CONFIG,   BackingStoreType::CONTENTS,
    BackingStoreType::VECTORS, BackingStoreType::METADATA, BackingStoreType::ID};

TEST(RocksDBDataDirectoryTest, EmptyOrAbsentConnectionStringUsesHome) {
  for (bool absent : {true, false}) {
    SCOPED_TRACE(absent ? "absent" : "empty");
    // A fresh home in each iteration keeps the empty-string pass from finding databases made by
    // the absent pass.
    TempDir home;
    ScopedEnv env("HOME", home.str());
    vorlix::DBConfig config(vorlix::Location::ROCKSDB, std::nullopt,
                            absent ? std::nullopt : std::optional<std::string>(""));
    std::vector<std::unique_ptr<RocksDBKeystore>> stores;
    for (BackingStoreType role : kRoles) {
      stores.push_back(std::make_unique<RocksDBKeystore>(config, role));
    }
    const fs::path data = home.path() / ".vorlixdb" / "data";
    for (const auto& name : kRoleDirectories) {
      // A CURRENT file shows that RocksDB created a database in that role's directory.
      EXPECT_TRUE(fs::exists(data / name / "CURRENT")) << name;
    }
    EXPECT_EQ(stores[3]->database_path(), (data / "vectors").string());
  }
}

TEST(RocksDBDataDirectoryTest, ConstructionFailures) {
  TempDir dir;
  // A regular file named "file" makes "file/data" impossible to create as a directory, which gives
  // the file-system error case.
  std::ofstream(dir.Sub("file")) << "not a directory";
  struct Case {
    const char* name;
    std::optional<std::string> connection;
    std::optional<std::string> home;
    BackingStoreType role;
    std::string text;  // empty: a file-system error
  };
  std::vector<Case> cases = {
      {"no HOME", std::nullopt, std::nullopt, BackingStoreType::INDEX,
       "No data directory was provided and HOME environment variable is not set"},
      {"unknown role", dir.str(), dir.str(), static_cast<BackingStoreType>(6),
       "Unknown BackingStoreType"},
      {"directory under a file", dir.Sub("file") + "/data", dir.str(), BackingStoreType::INDEX,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env("HOME", c.home);
    vorlix::DBConfig config(vorlix::Location::ROCKSDB, std::nullopt, c.connection);
    // The filesystem_error handler must come before the runtime_error one. filesystem_error
    // derives from runtime_error, so in the other order the runtime_error handler would catch it
    // and compare the wrong text.
    try {
      RocksDBKeystore store(config, c.role);
      ADD_FAILURE() << "no exception";
    } catch (const fs::filesystem_error&) {
      EXPECT_TRUE(c.text.empty());
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), c.text);
    }
  }
  // HOME is not needed when a directory is given.
  ScopedEnv env("HOME", std::nullopt);
  EXPECT_NO_THROW(OpenStore(dir.Sub("given"), BackingStoreType::ID));
}

// RocksDB takes its directory from the connection string only: a table name alone (a path given
// in the wrong place) is refused rather than sending the data to $HOME; beside a connection
// string it is ignored with a warning.
TEST(RocksDBDataDirectoryTest, TableNameIsNeverTheDataDirectory) {
  TempDir home;
  ScopedEnv env("HOME", home.str());
  for (const std::optional<std::string>& connection :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    SCOPED_TRACE(connection ? "empty connection string" : "no connection string");
    // The table name here is a path, as if the directory had been given in the wrong field.
    vorlix::DBConfig config(vorlix::Location::ROCKSDB, home.Sub("my-data"), connection);
    try {
      RocksDBKeystore store(config, BackingStoreType::INDEX);
      ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find("data directory as the connection string"),
                std::string::npos)
          << e.what();
    }
  }
  // An empty home shows that neither refused construction fell back to $HOME/.vorlixdb.
  EXPECT_TRUE(fs::is_empty(home.path()));

  CoreLogCapture log("warning");
  TempDir data;
  vorlix::DBConfig config(vorlix::Location::ROCKSDB, "my-table", data.str());
  RocksDBKeystore store(config, BackingStoreType::CONFIG);
  // The table name is ignored, and the role subdirectory sits under the connection string's
  // directory.
  EXPECT_EQ(store.database_path(), data.str() + "/config");
  EXPECT_NE(log.Text().find("[WARNING] RocksDB does not use a table name"), std::string::npos)
      << log.Text();
  EXPECT_TRUE(fs::is_empty(home.path()));
}

TEST(RocksDBConnectionManagerTest, FailedOpenIsLoggedAndLeavesNoEntry) {
  TempDir dir;
  fs::create_directories(dir.Sub("config"));
  // A CURRENT file with garbage in it makes the RocksDB open fail while the directory still
  // exists.
  std::ofstream(dir.Sub("config/CURRENT")) << "garbage\n";
  testing::internal::CaptureStderr();
  try {
    OpenStore(dir.str(), BackingStoreType::CONFIG);
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Failed to open RocksDB: ", 0), 0u) << e.what();
  }
  std::string err = testing::internal::GetCapturedStderr();
  // Two critical lines are expected: one names the role directory that failed, and one wraps the
  // same open failure.
  EXPECT_NE(err.find("[CRITICAL] Failed to open RocksDB at " + dir.Sub("config") + ": "),
            std::string::npos);
  EXPECT_NE(err.find("[CRITICAL] Failed to initialize RocksDB: Failed to open RocksDB: "),
            std::string::npos);

  // Nothing was registered: once the directory is usable, the next keystore really opens it.
  fs::remove_all(dir.Sub("config"));
  VerboseLog verbose;
  testing::internal::CaptureStdout();
  // "Opened new" rather than "Reusing" shows that no entry from the failed attempt was left in the
  // registry.
  auto store = OpenStore(dir.str(), BackingStoreType::CONFIG);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("Opened new RocksDB connection for: "),
            std::string::npos);
}

// Keystores naming one directory, however spelled, share one database: the second is served from
// the registry (a second open in the same process would fail on RocksDB's lock).
TEST(RocksDBConnectionManagerTest, OneDatabasePerDirectoryHoweverSpelled) {
  TempDir dir;
  const std::string data = dir.Sub("data");
  fs::create_directories(data);
  fs::create_directory_symlink(data, dir.Sub("link"));
  // The path relative to the current directory is one more spelling that must normalize to the
  // same key.
  const fs::path relative = fs::relative(data, fs::current_path());
  const std::vector<std::string> spellings = {data, data + "/", data + "/./", data + "//",
                                              dir.Sub("link"), relative.string()};
  // The manager logs its normalized key, and every spelling must lead to this same string.
  const std::string index_path = RocksDBConnectionManager::NormalizePath(data + "/index");
  VerboseLog verbose;
  for (const auto& spelling : spellings) {
    SCOPED_TRACE(spelling);
    testing::internal::CaptureStdout();
    {
      // The first keystore always uses the plain path, so the second one, under the trial
      // spelling, must be served from the registry.
      auto first = OpenStore(data, BackingStoreType::INDEX);
      first->BatchPushItems(1, {1}, Rows(1, 8, 5));
      auto second = OpenStore(spelling, BackingStoreType::INDEX);
      EXPECT_EQ(second->GetTotalSize(1), 1u);
      first.reset();  // the other user keeps the database open
      EXPECT_EQ(second->GetTotalSize(1), 1u);
      second->DeleteIndex(1);
    }
    std::string out = testing::internal::GetCapturedStdout();
    // Reuse raises the count to 2, and first.reset() lowers it to 1. The close happens when
    // `second` leaves the block, so each spelling starts from a closed database.
    EXPECT_NE(out.find("Reusing existing RocksDB connection for: " + index_path +
                       " (ref_count: 2)"),
              std::string::npos);
    EXPECT_NE(out.find("Released RocksDB connection for: " + index_path + " (ref_count: 1)"),
              std::string::npos);
    EXPECT_NE(out.find("Closed RocksDB connection for: " + index_path), std::string::npos);
  }
}

TEST(RocksDBConnectionManagerTest, ReleasingAnUnknownPathOnlyWarns) {
  VerboseLog verbose;
  testing::internal::CaptureStdout();
  // This path was never opened, so the manager has no entry to release.
  RocksDBConnectionManager::Instance().ReleaseConnection("/nonexistent/vorlix/never-opened");
  EXPECT_NE(testing::internal::GetCapturedStdout().find(
                "[WARNING] Attempted to release non-existent RocksDB connection for: "
                "/nonexistent/vorlix/never-opened"),
            std::string::npos);
}

}  // namespace
}  // namespace vorlix_test
