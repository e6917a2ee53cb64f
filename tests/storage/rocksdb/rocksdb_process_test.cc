// What survives a process: reopening in a new process, a directory held by another process, two
// processes updating one counter map, and a process killed in the middle of a batch write. Each
// scenario runs its writers in child processes of this test program (support/child_process.h).
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstring>
#include <iostream>
#include <map>
#include <set>
#include <thread>

#include "rocksdb_test_util.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace vorlix_test {
namespace {

constexpr uint64_t kIndex = 0x5100;
constexpr uint64_t kMapKey = ~uint64_t{0};
constexpr uint64_t kVersionKey = 42;
constexpr size_t kRowBytes = 64;

// ---- Child roles --------------------------------------------------------------------------------

std::vector<uint64_t> BatchKeys(uint64_t batch, size_t size) {
  std::vector<uint64_t> keys(size);
  for (size_t i = 0; i < size; ++i) keys[i] = batch * size + i;
  return keys;
}

bool BatchIsStored(RocksDBKeystore& store, uint64_t batch, size_t size, size_t width) {
  auto keys = BatchKeys(batch, size);
  auto rows = store.BatchGetItems(kIndex, keys);
  auto expected = PatternRows(keys, width);
  return rows.rows() == size && std::memcmp(rows.data(), expected.data(), size * width) == 0;
}

bool PushCounter(RocksDBKeystore& store, uint64_t value, uint64_t expected_version) {
  auto bytes = Counter(value);
  return store.PushMap(kIndex, kMapKey, bytes.data(), bytes.size(), kVersionKey,
                       expected_version);
}

// args: data directory. Two ingests, each a batch write and a map update, then a normal exit.
const bool kWriter = RegisterChildRole("writer", [](const ChildArgs& args) {
  auto index = OpenStore(args[0], BackingStoreType::INDEX);
  auto vectors = OpenStore(args[0], BackingStoreType::VECTORS);
  auto config = OpenStore(args[0], BackingStoreType::CONFIG);
  vectors->SetValueSize(kIndex, kRowBytes);
  for (uint64_t batch = 0; batch < 2; ++batch) {
    auto keys = BatchKeys(batch, 100);
    vectors->BatchPushItems(kIndex, keys, PatternRows(keys, kRowBytes));
    CHILD_CHECK(PushCounter(*index, batch + 1, batch));
  }
  auto settings = Bytes({1, 2, 3});
  config->PushConfigItem("reopened.vvs", settings.data(), settings.size());
  return 0;
});

// args: data directory. Finds the writer's state, then adds a third ingest.
const bool kExtender = RegisterChildRole("extender", [](const ChildArgs& args) {
  auto index = OpenStore(args[0], BackingStoreType::INDEX);
  auto vectors = OpenStore(args[0], BackingStoreType::VECTORS);
  auto config = OpenStore(args[0], BackingStoreType::CONFIG);
  vectors->SetValueSize(kIndex, kRowBytes);
  auto map = index->GetMap(kIndex, kMapKey, kVersionKey);
  CHILD_CHECK(map.version == 2);
  CHILD_CHECK(CounterValue(map.data) == 2);
  CHILD_CHECK(BatchIsStored(*vectors, 0, 100, kRowBytes));
  CHILD_CHECK(BatchIsStored(*vectors, 1, 100, kRowBytes));
  CHILD_CHECK(config->ConfigItemExists("reopened.vvs"));
  auto keys = BatchKeys(2, 100);
  vectors->BatchPushItems(kIndex, keys, PatternRows(keys, kRowBytes));
  CHILD_CHECK(PushCounter(*index, 3, map.version));
  return 0;
});

// args: data directory. Exit 0 when the directory is held by another process, 1 when it opened.
const bool kLockedOut = RegisterChildRole("locked-out", [](const ChildArgs& args) {
  try {
    OpenStore(args[0], BackingStoreType::INDEX);
  } catch (const std::runtime_error& e) {
    std::string text = e.what();
    if (text.rfind("Failed to open RocksDB: ", 0) == 0) return 0;
    std::cerr << "unexpected error: " << text << std::endl;
    return 2;
  }
  return 1;
});

// args: data directory, number of increments. Each increment opens the store (waiting while the
// other process holds it), claims the next counter value by compare-and-set, reports the claimed
// value and closes the store again.
const bool kIncrementer = RegisterChildRole("incrementer", [](const ChildArgs& args) {
  const int increments = std::stoi(args[1]);
  for (int done = 0; done < increments;) {
    std::unique_ptr<RocksDBKeystore> store;
    for (int attempt = 0; !store; ++attempt) {
      try {
        store = OpenStore(args[0], BackingStoreType::INDEX);
      } catch (const std::runtime_error& e) {
        CHILD_CHECK(std::string(e.what()).rfind("Failed to open RocksDB: ", 0) == 0);
        CHILD_CHECK(attempt < 100000);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    auto map = store->GetMap(kIndex, kMapKey, kVersionKey);
    uint64_t value = CounterValue(map.data);
    if (PushCounter(*store, value + 1, map.version)) {
      SendToParent(std::to_string(value));
      ++done;
    }
  }
  return 0;
});

// args: data directory, rows per batch, row width. Writes batch after batch until killed,
// reporting the number of every batch whose write has returned.
const bool kBulkWriter = RegisterChildRole("bulk-writer", [](const ChildArgs& args) -> int {
  const size_t size = std::stoul(args[1]), width = std::stoul(args[2]);
  auto vectors = OpenStore(args[0], BackingStoreType::VECTORS);
  vectors->SetValueSize(kIndex, width);
  for (uint64_t batch = 0;; ++batch) {
    auto keys = BatchKeys(batch, size);
    vectors->BatchPushItems(kIndex, keys, PatternRows(keys, width));
    SendToParent(std::to_string(batch));
  }
});

// ---- Tests --------------------------------------------------------------------------------------

TEST(RocksDBProcessTest, ReopenedInANewProcessTheMapVersionContinues) {
  TempDir dir;
  {
    ChildProcess writer("writer", {dir.str()});
    ASSERT_EQ(writer.Wait(), 0);
  }
  {
    ChildProcess extender("extender", {dir.str()});
    ASSERT_EQ(extender.Wait(), 0);
  }
  auto index = OpenStore(dir.str(), BackingStoreType::INDEX);
  auto vectors = OpenStore(dir.str(), BackingStoreType::VECTORS);
  vectors->SetValueSize(kIndex, kRowBytes);
  auto map = index->GetMap(kIndex, kMapKey, kVersionKey);
  EXPECT_EQ(map.version, 3u);
  EXPECT_EQ(CounterValue(map.data), 3u);
  for (uint64_t batch = 0; batch < 3; ++batch) {
    EXPECT_TRUE(BatchIsStored(*vectors, batch, 100, kRowBytes)) << batch;
  }
  EXPECT_EQ(vectors->GetTotalSize(kIndex), 300u);
}

TEST(RocksDBProcessTest, ADirectoryIsHeldByOneProcessAtATime) {
  TempDir dir;
  {
    auto held = OpenStore(dir.str(), BackingStoreType::INDEX);
    ChildProcess child("locked-out", {dir.str()});
    EXPECT_EQ(child.Wait(), 0);
  }
  // Released by this process: another one can open it now.
  ChildProcess child("locked-out", {dir.str()});
  EXPECT_EQ(child.Wait(), 1);
}

// Two processes updating one counter map: RocksDB lets one process hold the directory at a time,
// so they take turns; every value is claimed exactly once and no increment is lost.
TEST(RocksDBProcessTest, TwoProcessesClaimDistinctCounterValues) {
  constexpr int kIncrements = 15;
  TempDir dir;
  std::vector<std::unique_ptr<ChildProcess>> children;
  for (int i = 0; i < 2; ++i) {
    children.push_back(std::make_unique<ChildProcess>(
        "incrementer", ChildArgs{dir.str(), std::to_string(kIncrements)}));
  }
  std::multiset<uint64_t> claimed;
  for (auto& child : children) {
    while (auto line = child->ReadLine()) claimed.insert(std::stoull(*line));
    EXPECT_EQ(child->Wait(), 0);
  }
  std::multiset<uint64_t> expected;
  for (uint64_t v = 0; v < 2 * kIncrements; ++v) expected.insert(v);
  EXPECT_EQ(claimed, expected);
  auto store = OpenStore(dir.str(), BackingStoreType::INDEX);
  auto map = store->GetMap(kIndex, kMapKey, kVersionKey);
  EXPECT_EQ(map.version, uint64_t{2 * kIncrements});
  EXPECT_EQ(CounterValue(map.data), uint64_t{2 * kIncrements});
}

// A process killed in the middle of its batch writes: the directory reopens, every batch whose
// write returned is there in full, and no batch is there in part.
TEST(RocksDBProcessTest, KilledWriterKeepsEveryReturnedBatchWhole) {
  constexpr size_t kBatchRows = 4096, kWidth = 1024;  // 4 MiB per batch
  constexpr uint64_t kReportedBeforeKill = 24;        // more than one memtable's worth
  TempDir dir;
  uint64_t last_reported = 0;
  {
    ChildProcess writer("bulk-writer",
                        {dir.str(), std::to_string(kBatchRows), std::to_string(kWidth)});
    bool reported = false;
    while (auto line = writer.ReadLine()) {
      last_reported = std::stoull(*line);
      reported = true;
      if (last_reported + 1 >= kReportedBeforeKill) break;
    }
    ASSERT_TRUE(reported) << "the writer reported no batch";
    ASSERT_EQ(last_reported + 1, kReportedBeforeKill);
    writer.Kill(SIGKILL);
    EXPECT_EQ(writer.Wait(), 128 + SIGKILL);
  }

  auto vectors = OpenStore(dir.str(), BackingStoreType::VECTORS);
  vectors->SetValueSize(kIndex, kWidth);
  for (uint64_t batch = 0; batch <= last_reported; ++batch) {
    EXPECT_TRUE(BatchIsStored(*vectors, batch, kBatchRows, kWidth)) << "batch " << batch;
  }
  std::map<uint64_t, size_t> rows_per_batch;
  for (unsigned long long key : vectors->GetAllKeys(kIndex)) ++rows_per_batch[key / kBatchRows];
  for (const auto& [batch, rows] : rows_per_batch) {
    EXPECT_EQ(rows, kBatchRows) << "batch " << batch << " is stored in part";
    if (rows == kBatchRows && batch > last_reported) {
      EXPECT_TRUE(BatchIsStored(*vectors, batch, kBatchRows, kWidth)) << "batch " << batch;
    }
  }
}

}  // namespace
}  // namespace vorlix_test
