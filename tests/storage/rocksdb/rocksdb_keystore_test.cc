#include "storage/rocksdb/rocksdb_keystore.h"

#include <gtest/gtest.h>
#include <rocksdb/db.h>
#include <rocksdb/iterator.h>
#include <rocksdb/metadata.h>
#include <rocksdb/utilities/transaction_db.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "storage/rocksdb/rocksdb_connection_manager.h"
#include "support/keystore_contract.h"
#include "support/temp_dir.h"
#include "rocksdb_test_util.h"

namespace vorlix_test {
namespace {

using vorlix_encrypted_index::internal::backing_store::RocksDBConnectionManager;

// ---- The contract every keystore keeps ----------------------------------------------------------

// One data directory for the whole test process: the suite uses fresh index ids per test.
const TempDir& ContractDataDir() {
  static TempDir dir;
  return dir;
}

std::unique_ptr<Keystore> MakeContractStore(BackingStoreType role) {
  return OpenStore(ContractDataDir().str(), role);
}

INSTANTIATE_TEST_SUITE_P(RocksDB, KeystoreContractTest,
                         testing::Values(KeystoreContractParam{"RocksDB", MakeContractStore, true,
                                                               true}),
                         ContractName);

// ---- RocksDB's own behaviour --------------------------------------------------------------------

class RocksDBKeystoreTest : public testing::Test {
 protected:
  std::unique_ptr<RocksDBKeystore> Open(BackingStoreType role = BackingStoreType::INDEX) {
    return OpenStore(dir_.str(), role);
  }

  // Every record of a role's database, as raw key and value bytes, in key order.
  std::vector<std::pair<std::string, std::string>> RawRecords(BackingStoreType role) {
    auto& manager = RocksDBConnectionManager::Instance();
    const std::string path = dir_.Sub(
        vorlix_encrypted_index::internal::backing_store::RocksDBRoleDirectory(role));
    rocksdb::TransactionDB* db = manager.GetConnection(path);
    std::vector<std::pair<std::string, std::string>> records;
    {
      std::unique_ptr<rocksdb::Iterator> it(db->NewIterator(rocksdb::ReadOptions()));
      for (it->SeekToFirst(); it->Valid(); it->Next()) {
        records.emplace_back(it->key().ToString(), it->value().ToString());
      }
      EXPECT_TRUE(it->status().ok());
    }
    manager.ReleaseConnection(path);
    return records;
  }

  TempDir dir_;
};

std::string RawKey(std::initializer_list<int> bytes) {
  std::string key;
  for (int b : bytes) key.push_back(static_cast<char>(b));
  return key;
}

TEST_F(RocksDBKeystoreTest, StoredLayoutIsLittleEndianUnderTheRolePrefix) {
  auto store = Open(BackingStoreType::INDEX);  // role number 0: the prefix is the index id itself
  const unsigned char item[] = {0xAB};
  store->PushItem(1, 258, item, 1);
  const unsigned char map[] = {7, 7};
  ASSERT_TRUE(store->PushMap(1, 0xFFFFFFFFFFFFFFFFull, map, 2, 42, 0));
  store->PushConfigItem("a.vvs", item, 1);

  auto records = RawRecords(BackingStoreType::INDEX);
  std::vector<std::pair<std::string, std::string>> expected = {
      {RawKey({1, 0, 0, 0, 0, 0, 0, 0, 2, 1, 0, 0, 0, 0, 0, 0}), "\xAB"},
      {RawKey({1, 0, 0, 0, 0, 0, 0, 0, 42, 0, 0, 0, 0, 0, 0, 0}), RawKey({1, 0, 0, 0, 0, 0, 0, 0})},
      {RawKey({1, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}),
       RawKey({7, 7})},
      {"config:a.vvs", "\xAB"},
  };
  EXPECT_EQ(records, expected);

  // The role number is added to the index id: id 1 in the METADATA role (4) has prefix 5.
  auto metadata = Open(BackingStoreType::METADATA);
  metadata->PushItem(1, 1, item, 1);
  auto meta_records = RawRecords(BackingStoreType::METADATA);
  ASSERT_EQ(meta_records.size(), 1u);
  EXPECT_EQ(meta_records[0].first, RawKey({5, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}));

  // Keys are listed in the bytewise order of their little-endian form, not numerically.
  store->BatchPushItems(7, {1, 256, 2}, Rows(3, 8, 0));
  EXPECT_EQ(store->GetAllKeys(7), (std::vector<unsigned long long>{256, 1, 2}));
  // The map and version records count as records of the index.
  EXPECT_EQ(store->GetTotalSize(1), 3u);
}

TEST_F(RocksDBKeystoreTest, MapConflictsAndMalformedVersions) {
  VerboseLog verbose;
  auto store = Open();
  auto first = Bytes({1, 2, 3}), second = Bytes({4});
  ASSERT_TRUE(store->PushMap(9, 100, first.data(), first.size(), 101, 0));
  testing::internal::CaptureStdout();
  EXPECT_FALSE(store->PushMap(9, 100, second.data(), second.size(), 101, 0));
  EXPECT_NE(testing::internal::GetCapturedStdout().find(
                "[WARNING] Version mismatch: expected 0, got 1"),
            std::string::npos);
  auto got = store->GetMapImpl(9, 100, 101);
  EXPECT_EQ(got.version, 1u);
  ASSERT_EQ(got.data.size(), first.size());
  EXPECT_EQ(0, std::memcmp(got.data.data(), first.data(), first.size()));

  // A version record that is not 8 bytes long is an error for readers and writers alike.
  auto twelve = std::vector<unsigned char>(12, 1);
  store->PushItem(9, 101, twelve.data(), twelve.size());
  struct Case {
    const char* name;
    std::function<void()> call;
    const char* text;
  };
  std::vector<Case> cases = {
      {"GetMap", [&] { store->GetMapImpl(9, 100, 101); },
       "Failed to retrieve map from RocksDB: Failed to get version: OK"},
      {"PushMap", [&] { store->PushMap(9, 100, second.data(), 1, 101, 1); },
       "Exception in PushMap: Failed to get version: OK"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    try {
      c.call();
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c.text);
    }
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
  }
}

TEST_F(RocksDBKeystoreTest, OddValuesInReads) {
  VerboseLog verbose;
  auto store = Open(BackingStoreType::METADATA);
  // An empty value in a variable batch leaves the stored value in place.
  store->BatchPushVariable(3, {1, 2}, {Bytes({1}), Bytes({2})});
  store->BatchPushVariable(3, {1, 2}, {Bytes({3}), {}});
  auto variable = store->BatchGetVariable(3, {1, 2});
  EXPECT_EQ(variable[0], Bytes({3}));
  EXPECT_EQ(variable[1], Bytes({2}));

  // Fixed-row reads: missing keys and values of another width read as zero rows.
  store->SetValueSize(3, 8);
  store->BatchPushItems(3, {10}, Rows(1, 8, 4));
  auto wide = std::vector<unsigned char>(9, 0xEE);
  store->PushItem(3, 11, wide.data(), wide.size());
  testing::internal::CaptureStdout();
  auto rows = store->BatchGetItems(3, {11, 10, 12});
  testing::internal::GetCapturedStdout();
  ASSERT_EQ(rows.rows(), 3u);
  auto zero = [](const unsigned char* row) {
    return std::all_of(row, row + 8, [](unsigned char c) { return c == 0; });
  };
  EXPECT_TRUE(zero(rows.row(0)));
  EXPECT_EQ(0, std::memcmp(rows.row(1), Rows(1, 8, 4).data(), 8));
  EXPECT_TRUE(zero(rows.row(2)));

  // A missing item warns; a stored empty value is found, and both read as the empty array.
  store->PushItem(3, 20, nullptr, 0);
  testing::internal::CaptureStdout();
  EXPECT_EQ(store->GetItem(3, 21).size(), 0u);
  EXPECT_EQ(store->GetItem(3, 20).size(), 0u);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[WARNING] Key not found in RocksDB"), std::string::npos);
  EXPECT_NE(out.find("[INFO] Item found in RocksDB"), std::string::npos);

  // Of two rows given for one key in one batch, the later one wins.
  store->BatchPushItems(3, {30, 30}, Rows(2, 8, 9));
  EXPECT_EQ(0, std::memcmp(store->BatchGetItems(3, {30}).row(0), Rows(2, 8, 9).row(1), 8));

  // Fixed-row reads need a value size.
  store->SetValueSize(3, 0);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  try {
    store->BatchGetItems(3, {10});
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Exception in BatchGetItems: Data size must be a multiple of the "
                           "number of columns");
  }
  testing::internal::GetCapturedStdout();
  testing::internal::GetCapturedStderr();
}

TEST_F(RocksDBKeystoreTest, ConfigItemsAreKeptByEveryRoleAndOutliveIndexDeletion) {
  auto store = Open(BackingStoreType::VECTORS);
  EXPECT_FALSE(store->ConfigItemExists("gone.vvs"));
  testing::internal::CaptureStderr();
  try {
    store->LoadConfigItem("gone.vvs");
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Exception in LoadConfigItem: Config item not found");
  }
  testing::internal::GetCapturedStderr();

  store->PushConfigItem("empty.vei", nullptr, 0);
  EXPECT_TRUE(store->ConfigItemExists("empty.vei"));
  EXPECT_EQ(store->LoadConfigItem("empty.vei").size(), 0u);

  // Config keys are not records of any index: counting, listing and deleting leave them alone.
  const uint64_t index = 0x5500;
  store->BatchPushItems(index, {1}, Rows(1, 8, 0));
  EXPECT_EQ(store->GetTotalSize(index), 1u);
  store->DeleteIndex(index);
  EXPECT_EQ(store->GetTotalSize(index), 0u);
  EXPECT_TRUE(store->ConfigItemExists("empty.vei"));
  store->DeleteConfigItem("empty.vei");
  store->DeleteConfigItem("empty.vei");  // deleting a missing item is fine
  EXPECT_FALSE(store->ConfigItemExists("empty.vei"));
}

TEST_F(RocksDBKeystoreTest, DeletingAnIndexLeavesItsNeighboursWhateverItsPrefix) {
  VerboseLog verbose;
  auto store = Open(BackingStoreType::INDEX);
  auto& manager = RocksDBConnectionManager::Instance();
  rocksdb::TransactionDB* db = manager.GetConnection(store->database_path());
  // Prefixes ending in a 0xFF byte (and the all-ones prefix) have no simple "prefix + 1" bound.
  const std::vector<uint64_t> indexes = {0x1200, 0x12FF, 0xFFFFFFFFFFFFFFFFull};
  for (uint64_t index : indexes) {
    SCOPED_TRACE(index);
    store->BatchPushItems(index, {1, 2, 3}, Rows(3, 8, 1));
    store->BatchPushItems(index + 1, {1}, Rows(1, 8, 2));
    store->BatchPushItems(index - 1, {1}, Rows(1, 8, 3));
    ASSERT_TRUE(db->Flush(rocksdb::FlushOptions()).ok());
    testing::internal::CaptureStdout();
    store->DeleteIndex(index);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Compaction completed after index deletion"), std::string::npos);
    EXPECT_EQ(out.find("CompactRange after delete failed"), std::string::npos);
    // The compaction covered the index: its rows and their deletion markers are gone from disk.
    std::vector<rocksdb::LiveFileMetaData> files;
    db->GetLiveFilesMetaData(&files);
    uint64_t entries = 0, deletions = 0;
    for (const auto& f : files) {
      entries += f.num_entries;
      deletions += f.num_deletions;
    }
    EXPECT_EQ(entries, 2u);
    EXPECT_EQ(deletions, 0u);
    EXPECT_EQ(store->GetTotalSize(index), 0u);
    EXPECT_EQ(store->GetTotalSize(index + 1), 1u);
    EXPECT_EQ(store->GetTotalSize(index - 1), 1u);
    store->DeleteIndex(index + 1);
    store->DeleteIndex(index - 1);
  }
  // An index without records deletes cleanly.
  testing::internal::CaptureStdout();
  store->DeleteIndex(0x5000);
  EXPECT_NE(testing::internal::GetCapturedStdout().find(
                "Index data successfully deleted from RocksDB"),
            std::string::npos);
  manager.ReleaseConnection(store->database_path());
}

// Writes far beyond one memtable, each batch overwriting half of the one before, some deleting
// older rows and a last one deleting rows of every batch, leave their rows spread over the
// mutable memtable, immutable ones, flushed files and several write-ahead logs. Every read path must find the latest row of each key and
// nothing of a deleted one, before and after the database is closed and opened again (which
// replays the logs of the memtables not yet flushed). Both memtable sizings are covered: wide rows
// and the postings of the index role.
TEST_F(RocksDBKeystoreTest, ReadsFindTheLatestRowAcrossMemtablesAndAfterReopening) {
  struct Case {
    BackingStoreType role;
    size_t width, batch, rounds;
  };
  for (const Case& c : {Case{BackingStoreType::VECTORS, 1024, 2048, 24},  // 48 MiB of rows
                        Case{BackingStoreType::INDEX, 8, 16384, 24}}) {  // 24 MiB of memtables
    SCOPED_TRACE(vorlix_encrypted_index::internal::backing_store::RocksDBRoleDirectory(c.role));
    constexpr uint64_t kIndex = 0x77;
    const size_t half = c.batch / 2;
    auto row_of = [&](uint64_t key, uint64_t round) {
      std::vector<unsigned char> row(c.width);
      for (size_t j = 0; j < c.width; ++j) {
        row[j] = static_cast<unsigned char>(key * 131 + (key >> 8) + round * 17 + j * 7 + 1);
      }
      return row;
    };
    std::map<uint64_t, uint64_t> latest;  // key -> round of its stored row
    auto writer = Open(c.role);
    writer->SetValueSize(kIndex, c.width);
    for (uint64_t round = 0; round < c.rounds; ++round) {
      std::vector<uint64_t> keys(c.batch);
      vorlix::Array2D<unsigned char> rows(c.batch, c.width);
      for (size_t i = 0; i < c.batch; ++i) {
        keys[i] = round * half + i;
        auto row = row_of(keys[i], round);
        std::copy(row.begin(), row.end(), rows.row(i));
        latest[keys[i]] = round;
      }
      writer->BatchPushItems(kIndex, keys, rows);
      if (round % 5 == 4) {
        std::vector<uint64_t> gone;
        for (uint64_t key = (round - 4) * half; key < (round - 3) * half; key += 7) {
          gone.push_back(key);
          latest.erase(key);
        }
        writer->BatchDeleteItems(kIndex, gone);
      }
    }
    const uint64_t beyond = c.rounds * half + c.batch;
    // One last deletion, larger than a memtable, reaches rows of every round (in flushed files,
    // immutable memtables and the mutable one): every third key from the top down, each given
    // twice, with keys never stored beyond the last round.
    std::vector<uint64_t> gone;
    for (uint64_t key = beyond + 64; key-- > 0;) {
      if (key % 3 != 1) continue;
      gone.insert(gone.end(), {key, key});
      latest.erase(key);
    }
    writer->BatchDeleteItems(kIndex, gone);

    std::vector<uint64_t> all(beyond);
    for (uint64_t key = 0; key < beyond; ++key) all[key] = key;
    auto check = [&](const char* when) {
      SCOPED_TRACE(when);
      auto store = Open(c.role);
      store->SetValueSize(kIndex, c.width);
      EXPECT_EQ(store->GetTotalSize(kIndex), latest.size());
      auto rows = store->BatchGetItems(kIndex, all);
      ASSERT_EQ(rows.rows(), all.size());
      size_t wrong = 0;
      const std::vector<unsigned char> zero(c.width, 0);
      for (uint64_t key : all) {
        auto found = latest.find(key);
        auto expected = found == latest.end() ? zero : row_of(key, found->second);
        wrong += std::memcmp(rows.row(key), expected.data(), c.width) != 0;
      }
      EXPECT_EQ(wrong, 0u);
      // Single reads take another path through the memtables than batch reads.
      for (uint64_t key : {uint64_t{0}, uint64_t{7}, uint64_t{half + 5}, beyond - c.batch - 1,
                           beyond - 1}) {
        auto found = latest.find(key);
        auto item = store->GetItem(kIndex, key);
        if (found == latest.end()) {
          EXPECT_EQ(item.size(), 0u) << key;
        } else {
          ASSERT_EQ(item.size(), c.width) << key;
          EXPECT_EQ(0, std::memcmp(item.data(), row_of(key, found->second).data(), c.width))
              << key;
        }
      }
    };
    check("while the writes are in memtables and files");
    writer.reset();  // the last user: the database closes
    check("after reopening");
  }
}

// Many writers of one counter map, each with its own keystore over the shared database: every
// compare-and-set that succeeds must build on the map it read, so no increment is ever lost and
// every writer claims distinct counter values.
TEST_F(RocksDBKeystoreTest, ConcurrentCompareAndSetLosesNoIncrement) {
  constexpr int kThreads = 8;
  constexpr int kIncrements = 40;
  constexpr uint64_t kIndex = 0x4400, kMapKey = ~uint64_t{0}, kVersionKey = 42;
  std::vector<std::vector<uint64_t>> claimed(kThreads);
  std::vector<std::string> errors(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      try {
        auto store = Open(BackingStoreType::INDEX);
        for (int done = 0; done < kIncrements;) {
          auto current = store->GetMap(kIndex, kMapKey, kVersionKey);
          uint64_t value = CounterValue(current.data);
          auto next = Counter(value + 1);
          if (store->PushMap(kIndex, kMapKey, next.data(), next.size(), kVersionKey,
                             current.version)) {
            claimed[t].push_back(value);
            ++done;
          }
        }
      } catch (const std::exception& e) {
        errors[t] = e.what();
      }
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& e : errors) EXPECT_EQ(e, "");

  auto store = Open(BackingStoreType::INDEX);
  auto final_map = store->GetMap(kIndex, kMapKey, kVersionKey);
  EXPECT_EQ(final_map.version, uint64_t{kThreads * kIncrements});
  EXPECT_EQ(CounterValue(final_map.data), uint64_t{kThreads * kIncrements});
  std::set<uint64_t> all;
  for (const auto& c : claimed) all.insert(c.begin(), c.end());
  EXPECT_EQ(all.size(), size_t{kThreads * kIncrements});
}

// A damaged table file: every read that reaches it must fail loudly, never pass for "missing".
TEST_F(RocksDBKeystoreTest, FailedReadsRaiseInsteadOfLookingEmpty) {
  auto store = Open(BackingStoreType::INDEX);
  const uint64_t index = 0x7700;
  std::vector<uint64_t> keys(2000);
  for (size_t i = 0; i < keys.size(); ++i) keys[i] = i;
  store->SetValueSize(index, 64);
  store->BatchPushItems(index, keys, PatternRows(keys, 64));
  store->BatchPushVariable(index, {5000}, {std::vector<unsigned char>(100, 1)});
  auto map = Counter(1);
  ASSERT_TRUE(store->PushMap(index, 9000, map.data(), map.size(), 9001, 0));
  store->PushConfigItem("held.vvs", map.data(), map.size());

  // Move everything into a table file, then cut the file short under the open database.
  const std::string path = store->database_path();
  auto& manager = RocksDBConnectionManager::Instance();
  ASSERT_TRUE(manager.GetConnection(path)->Flush(rocksdb::FlushOptions()).ok());
  manager.ReleaseConnection(path);
  int tables = 0;
  for (const auto& entry : std::filesystem::directory_iterator(path)) {
    if (entry.path().extension() == ".sst") {
      std::filesystem::resize_file(entry.path(), 0);
      ++tables;
    }
  }
  ASSERT_GT(tables, 0);

  struct Case {
    const char* name;
    std::function<void()> call;
  };
  std::vector<Case> cases = {
      {"GetTotalSize", [&] { store->GetTotalSize(index); }},
      {"GetAllKeys", [&] { store->GetAllKeys(index); }},
      {"DeleteIndex", [&] { store->DeleteIndex(index); }},
      {"BatchGetItems", [&] { store->BatchGetItems(index, {0, 1999}); }},
      {"BatchGetVariable", [&] { store->BatchGetVariable(index, {5000}); }},
      {"ConfigItemExists", [&] { store->ConfigItemExists("held.vvs"); }},
      {"LoadConfigItem", [&] { store->LoadConfigItem("held.vvs"); }},
      {"GetItem", [&] { store->GetItem(index, 3); }},
      {"GetMap", [&] { store->GetMap(index, 9000, 9001); }},
  };
  testing::internal::CaptureStderr();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(c.call(), std::runtime_error);
  }
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[ERROR] Exception in ConfigItemExists: Failed to get config item: "),
            std::string::npos);
  EXPECT_NE(err.find("[ERROR] Exception in GetTotalSize: Failed to scan index: "),
            std::string::npos);
  EXPECT_NE(err.find("[ERROR] Exception in BatchGetItems: Failed to get item: "),
            std::string::npos);
}

}  // namespace
}  // namespace vorlix_test
