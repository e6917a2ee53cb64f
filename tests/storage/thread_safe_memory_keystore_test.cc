#include "storage/thread_safe_memory_keystore.h"

#include <gtest/gtest.h>

#include <cstring>

#include <algorithm>
#include <atomic>
#include <map>
#include <thread>

#include <omp.h>

#include "common/parallel.h"
#include "support/keystore_fixtures.h"

namespace vorlix_encrypted_index::internal::backing_store {
namespace {

using vorlix_test::RandomIndexId;
using vorlix_test::Rows;

ThreadSafeMemoryKeystore Make(BackingStoreType role) {
  vorlix::DBConfig config(vorlix::Location::THREADSAFEMEMORY);
  return ThreadSafeMemoryKeystore(config, role);
}

TEST(ThreadSafeMemoryKeystoreTest, RowsOfAnotherWidthReadAsZeroUntilTheSizeMatches) {
  auto store = Make(BackingStoreType::VECTORS);
  const uint64_t index = RandomIndexId();
  auto rows = Rows(1, 16, 4);
  store.BatchPushItems(index, {1}, rows);
  auto got = store.BatchGetItemsImpl(index, {1});
  ASSERT_EQ(got.cols(), 8u);
  EXPECT_TRUE(std::all_of(got.data(), got.data() + 8, [](unsigned char c) { return c == 0; }));
  EXPECT_EQ(store.BatchContainsItemsImpl(index, {1}), std::vector<uint8_t>{0});
  store.SetValueSizeImpl(index, 16);
  EXPECT_EQ(0, std::memcmp(store.BatchGetItemsImpl(index, {1}).data(), rows.data(), 16));
  EXPECT_EQ(store.BatchContainsItemsImpl(index, {1}), std::vector<uint8_t>{1});

  store.SetValueSizeImpl(index, 0);
  for (bool contains : {false, true}) {
    try {
      if (contains) {
        store.BatchContainsItemsImpl(index, {1});
      } else {
        store.BatchGetItemsImpl(index, {1});
      }
      FAIL();
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Value size not set");
    }
  }
  // Deleting the index keeps its value size.
  store.SetValueSizeImpl(index, 16);
  store.DeleteIndexImpl(index);
  EXPECT_EQ(store.GetTotalSize(index), 0u);
  EXPECT_EQ(store.GetValueSizeImpl(index), 16u);
}

TEST(ThreadSafeMemoryKeystoreTest, VersionIsReadFromItsFirstEightBytes) {
  auto store = Make(BackingStoreType::INDEX);
  const uint64_t index = RandomIndexId();
  std::vector<unsigned char> version(12, 0);
  version[0] = 5;
  store.PushItem(index, 2, version.data(), version.size());
  EXPECT_EQ(store.GetMapImpl(index, 1, 2).version, 5u);
  unsigned char map = 1;
  EXPECT_FALSE(store.PushMap(index, 1, &map, 1, 2, 0));
  EXPECT_TRUE(store.PushMap(index, 1, &map, 1, 2, 5));
  EXPECT_EQ(store.GetMapImpl(index, 1, 2).version, 6u);
}

TEST(ThreadSafeMemoryKeystoreTest, ListAllConfigItemsNamesIndexesOnly) {
  auto store = Make(BackingStoreType::CONFIG);
  const std::string tag = std::to_string(RandomIndexId());
  unsigned char b = 1;
  for (std::string name : {"a" + tag + ".vvs", std::string(".vvs"), "b" + tag + ".vei", "c" + tag + ".vvs"}) {
    store.PushConfigItem(name, &b, 1);
  }
  auto names = ThreadSafeMemoryKeystore::ListAllConfigItems();
  auto has = [&](const std::string& n) { return std::find(names.begin(), names.end(), n) != names.end(); };
  EXPECT_TRUE(has("a" + tag));
  EXPECT_TRUE(has("c" + tag));
  EXPECT_FALSE(has("b" + tag));
  EXPECT_FALSE(has(""));
  EXPECT_EQ(store.LoadConfigItem("missing" + tag).size(), 0u);
}

TEST(ThreadSafeMemoryKeystoreTest, LargeBatchesKeepRequestOrder) {
  auto store = Make(BackingStoreType::METADATA);
  const uint64_t index = RandomIndexId();
  std::vector<uint64_t> keys;
  std::vector<std::vector<unsigned char>> values;
  for (uint64_t i = 0; i < 1001; ++i) {
    keys.push_back(i * 7919);
    values.push_back({static_cast<unsigned char>(i), static_cast<unsigned char>(i >> 8)});
  }
  // A key given twice in a batch large enough to be written by several threads: the later wins.
  keys.push_back(keys[5]);
  values.push_back({0xAB});
  store.BatchPushVariable(index, keys, values);
  keys.pop_back();
  values.pop_back();
  values[5] = {0xAB};
  std::reverse(keys.begin(), keys.end());
  auto got = store.BatchGetVariableImpl(index, keys);
  for (size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(got[i], values[keys.size() - 1 - i]);
  // The same values in one buffer, a key never written among them; none for an unknown index.
  keys.insert(keys.begin() + 500, 123456789);
  got = store.BatchGetVariableImpl(index, keys);
  const vorlix::VariableRows in_one = store.BatchGetVariableRowsImpl(index, keys);
  ASSERT_EQ(in_one.size(), keys.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    EXPECT_EQ(std::vector<unsigned char>(in_one[i].begin(), in_one[i].end()), got[i]) << i;
  }
  EXPECT_TRUE(in_one[500].empty());
  const vorlix::VariableRows none = store.BatchGetVariableRowsImpl(RandomIndexId(), keys);
  EXPECT_EQ(none.size(), keys.size());
  EXPECT_EQ(none.starts.back(), 0u);
  keys.erase(keys.begin() + 500);

  // Of two values given for one key in one batch, the later one wins, fixed or variable.
  store.BatchPushVariable(index, {7, 8, 7}, {{1}, {2}, {3}});
  EXPECT_EQ(store.BatchGetVariableImpl(index, {7})[0], std::vector<unsigned char>{3});
  auto rows_store = Make(BackingStoreType::VECTORS);
  rows_store.SetValueSizeImpl(index, 2);
  vorlix::Array2D<unsigned char> rows(3, 2);
  for (size_t r = 0; r < 3; ++r) rows.row(r)[0] = rows.row(r)[1] = static_cast<unsigned char>(r + 1);
  rows_store.BatchPushItems(index, {9, 4, 9}, rows);
  EXPECT_EQ(rows_store.BatchGetItemsImpl(index, {9}).row(0)[0], 3);
}

TEST(ThreadSafeMemoryKeystoreTest, ConcurrentCompareAndSetLosesNoIncrement) {
  const uint64_t index = RandomIndexId();
  constexpr int kThreads = 8, kIncrements = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      auto store = Make(BackingStoreType::INDEX);
      for (int i = 0; i < kIncrements; ++i) {
        while (true) {
          auto current = store.GetMapImpl(index, 1, 2);
          uint64_t count = current.data.size() == 8 ? *reinterpret_cast<uint64_t*>(current.data.data()) : 0;
          ++count;
          if (store.PushMap(index, 1, reinterpret_cast<unsigned char*>(&count), 8, 2, current.version)) break;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  auto store = Make(BackingStoreType::INDEX);
  auto final_map = store.GetMapImpl(index, 1, 2);
  EXPECT_EQ(final_map.version, uint64_t{kThreads * kIncrements});
  EXPECT_EQ(*reinterpret_cast<uint64_t*>(final_map.data.data()), uint64_t{kThreads * kIncrements});
}

// A row of `width` bytes that names its key and version in every byte.
std::vector<unsigned char> RowOf(uint64_t key, unsigned version, size_t width) {
  std::vector<unsigned char> row(width);
  for (size_t b = 0; b < width; ++b) row[b] = static_cast<unsigned char>(key * 31 + version * 7 + b);
  return row;
}

void PushRows(ThreadSafeMemoryKeystore& store, uint64_t index, const std::vector<uint64_t>& keys,
              unsigned version, size_t width) {
  vorlix::Array2D<unsigned char> rows(keys.size(), width);
  for (size_t i = 0; i < keys.size(); ++i) {
    const auto row = RowOf(keys[i], version, width);
    std::copy(row.begin(), row.end(), rows.row(i));
  }
  store.BatchPushItems(index, keys, rows);
}

// A vectors store with a fresh index whose rows are `width` bytes wide, holding version 0 of the
// rows of keys step, 2 step, ..., n step.
struct RowStore {
  RowStore(size_t width, uint64_t n, uint64_t step)
      : store(Make(BackingStoreType::VECTORS)), index(RandomIndexId()) {
    store.SetValueSizeImpl(index, width);
    for (uint64_t k = 1; k <= n; ++k) keys.push_back(k * step);
    if (n > 0) PushRows(store, index, keys, 0, width);
  }
  ThreadSafeMemoryKeystore store;
  uint64_t index;
  std::vector<uint64_t> keys;
};

TEST(ThreadSafeMemoryKeystoreTest, ArrangedRowsReadAsStoredInEveryOrder) {
  constexpr size_t kWidth = 40;
  // Enough keys for a read in ranges on several threads, runs cut where the ranges meet.
  RowStore rows_store(kWidth, 1500, 104729);
  auto& [store, index, keys] = rows_store;
  std::map<uint64_t, std::vector<unsigned char>> expected;
  for (uint64_t k : keys) expected[k] = RowOf(k, 0, kWidth);
  // A variable value of another width stays where it is.
  const std::vector<unsigned char> short_value(3, 9);
  store.PushItem(index, 77, short_value.data(), short_value.size());

  // Arranged in a shuffled order naming an absent key, a key twice and the short value.
  std::vector<uint64_t> order = keys;
  std::reverse(order.begin() + 100, order.end());
  order.insert(order.begin() + 50, {5, order[10], 77});
  store.ArrangeRowsImpl(index, order);
  const auto bytes = store.ArrangedBytes(index);
  EXPECT_EQ(bytes.live, keys.size() * kWidth);
  EXPECT_EQ(bytes.held, bytes.live);

  // Runs of arranged rows broken by an overwrite, a removal and a key read twice.
  PushRows(store, index, {order[20]}, 1, kWidth);
  expected[order[20]] = RowOf(order[20], 1, kWidth);
  store.BatchDeleteItems(index, {order[30]});
  expected.erase(order[30]);
  std::vector<uint64_t> request = order;
  request.insert(request.begin() + 200, order[199]);

  for (int threads : {1, 4}) {
    vorlix::ThreadCountScope team(threads);
    for (const std::vector<uint64_t>& read : {request, keys}) {
      const auto got = store.BatchGetItemsImpl(index, read);
      ASSERT_EQ(got.rows(), read.size());
      for (size_t i = 0; i < read.size(); ++i) {
        const auto it = expected.find(read[i]);
        const std::vector<unsigned char> want =
            it == expected.end() ? std::vector<unsigned char>(kWidth, 0) : it->second;
        ASSERT_EQ(std::vector<unsigned char>(got.row(i), got.row(i) + kWidth), want)
            << "threads " << threads << ", position " << i;
      }
    }
  }
  // The same rows span by span, arranged ones where the store holds them.
  for (const std::vector<uint64_t>& read : {request, keys}) {
    std::vector<unsigned char> visited;
    store.VisitRowsImpl(index, read, [&](size_t begin, size_t count, const unsigned char* rows,
                                         size_t width) {
      ASSERT_EQ(begin * kWidth, visited.size());
      ASSERT_EQ(width, kWidth);
      visited.insert(visited.end(), rows, rows + count * width);
    });
    ASSERT_EQ(visited.size(), read.size() * kWidth);
    for (size_t i = 0; i < read.size(); ++i) {
      const auto it = expected.find(read[i]);
      const std::vector<unsigned char> want =
          it == expected.end() ? std::vector<unsigned char>(kWidth, 0) : it->second;
      ASSERT_EQ(std::vector<unsigned char>(visited.begin() + i * kWidth,
                                           visited.begin() + (i + 1) * kWidth), want)
          << "visited, position " << i;
    }
  }
  EXPECT_EQ(store.GetItem(index, 77).cols(), 3u);
}

// A visit reads arranged rows where they lie, without locks: rows overwritten and an index
// deleted during the visit leave the visited bytes intact until it ends, then their block goes.
TEST(ThreadSafeMemoryKeystoreTest, VisitedRowsOutliveTheirRemovalUntilTheVisitEnds) {
  constexpr size_t kWidth = 32;
  RowStore rows_store(kWidth, 4, 11);
  auto& [store, index, keys] = rows_store;
  store.ArrangeRowsImpl(index, keys);
  size_t spans = 0;
  store.VisitRowsImpl(index, keys, [&](size_t, size_t count, const unsigned char* rows, size_t) {
    ++spans;
    ASSERT_EQ(count, keys.size());
    PushRows(store, index, keys, 1, kWidth);
    store.DeleteIndexImpl(index);
    EXPECT_EQ(store.ArrangedBytes(index).live, 0u);
    EXPECT_EQ(store.ArrangedBytes(index).held, keys.size() * kWidth);
    for (size_t i = 0; i < keys.size(); ++i) {
      EXPECT_TRUE(std::equal(rows + i * kWidth, rows + (i + 1) * kWidth,
                             RowOf(keys[i], 0, kWidth).begin()));
    }
  });
  EXPECT_EQ(spans, 1u);
  EXPECT_EQ(store.ArrangedBytes(index).held, 0u);
}

TEST(ThreadSafeMemoryKeystoreTest, BlockRowsHoldAtMostTwiceTheirBytesUnderOverwrites) {
  constexpr size_t kWidth = 512, kRows = 2048;  // 1 MiB per batch
  // Blocks of rows arranged after their write, and the blocks of the batch writes themselves.
  for (const bool arrange : {true, false}) {
    SCOPED_TRACE(arrange ? "arranged" : "as written");
    RowStore rows_store(kWidth, 0, 1);
    auto& store = rows_store.store;
    const uint64_t index = rows_store.index;
    std::vector<uint64_t> survivors;
    for (unsigned round = 0; round < 40; ++round) {
      std::vector<uint64_t> keys;
      for (uint64_t i = 0; i < kRows; ++i) keys.push_back((uint64_t{round} << 32) | (i + 1));
      PushRows(store, index, keys, round, kWidth);
      if (arrange) store.ArrangeRowsImpl(index, keys);
      // Every row but one of the block is written again: the block keeps one row in use.
      survivors.push_back(keys.back());
      keys.pop_back();
      PushRows(store, index, keys, round + 1, kWidth);
      store.BatchDeleteItems(index, keys);
      const auto bytes = arrange ? store.ArrangedBytes(index) : store.WrittenBytes(index);
      EXPECT_EQ(bytes.live, survivors.size() * kWidth);
      EXPECT_LE(bytes.held, 2 * bytes.live + (size_t{1} << 20) + kRows * kWidth) << "round " << round;
    }
    const auto got = store.BatchGetItemsImpl(index, survivors);
    for (size_t i = 0; i < survivors.size(); ++i) {
      EXPECT_EQ(std::vector<unsigned char>(got.row(i), got.row(i) + kWidth),
                RowOf(survivors[i], static_cast<unsigned>(i), kWidth));
    }
    store.DeleteIndexImpl(index);
    EXPECT_EQ(store.ArrangedBytes(index).held, 0u);
    EXPECT_EQ(store.WrittenBytes(index).held, 0u);
  }
}

// The rows of a large batch write share one block in batch order: a key named twice keeps its
// later row, and overwrites and removals in the middle of the block leave every other row read as
// stored, in batch order or not, by key or span by span.
TEST(ThreadSafeMemoryKeystoreTest, BatchRowsShareOneBlockAndReadAsStored) {
  constexpr size_t kWidth = 24;
  RowStore rows_store(kWidth, 0, 1);
  auto& [store, index, unused] = rows_store;
  std::vector<uint64_t> keys;
  for (uint64_t k = 1; k <= 200; ++k) keys.push_back(k * 7919);
  std::vector<uint64_t> written = keys;
  written.insert(written.begin() + 120, keys[40]);  // the later row of keys[40] wins
  vorlix::Array2D<unsigned char> rows(written.size(), kWidth);
  for (size_t i = 0; i < written.size(); ++i) {
    const auto row = RowOf(written[i], i == 120 ? 1 : 0, kWidth);
    std::copy(row.begin(), row.end(), rows.row(i));
  }
  store.BatchPushItems(index, written, rows);
  std::map<uint64_t, std::vector<unsigned char>> expected;
  for (uint64_t k : keys) expected[k] = RowOf(k, 0, kWidth);
  expected[keys[40]] = RowOf(keys[40], 1, kWidth);
  const auto bytes = store.WrittenBytes(index);
  EXPECT_EQ(bytes.held, written.size() * kWidth);
  EXPECT_EQ(bytes.live, keys.size() * kWidth);

  // Overwritten in the middle of the block, by a small batch and by a large one, and removed.
  PushRows(store, index, {keys[10]}, 2, kWidth);
  expected[keys[10]] = RowOf(keys[10], 2, kWidth);
  const std::vector<uint64_t> rewritten(keys.begin() + 60, keys.begin() + 90);
  PushRows(store, index, rewritten, 3, kWidth);
  for (uint64_t k : rewritten) expected[k] = RowOf(k, 3, kWidth);
  store.BatchDeleteItems(index, {keys[100], keys[101]});
  expected.erase(keys[100]);
  expected.erase(keys[101]);
  EXPECT_EQ(store.GetTotalSize(index), keys.size() - 2);

  std::vector<uint64_t> shuffled = keys;
  std::reverse(shuffled.begin() + 30, shuffled.end());
  const auto want = [&](uint64_t k) {
    const auto it = expected.find(k);
    return it == expected.end() ? std::vector<unsigned char>(kWidth, 0) : it->second;
  };
  for (const std::vector<uint64_t>& read : {keys, shuffled}) {
    for (int threads : {1, 4}) {
      vorlix::ThreadCountScope team(threads);
      const auto got = store.BatchGetItemsImpl(index, read);
      for (size_t i = 0; i < read.size(); ++i) {
        ASSERT_EQ(std::vector<unsigned char>(got.row(i), got.row(i) + kWidth), want(read[i]))
            << "threads " << threads << ", position " << i;
      }
    }
    std::vector<unsigned char> visited;
    store.VisitRowsImpl(index, read, [&](size_t begin, size_t count, const unsigned char* span,
                                         size_t width) {
      ASSERT_EQ(begin * kWidth, visited.size());
      visited.insert(visited.end(), span, span + count * width);
    });
    ASSERT_EQ(visited.size(), read.size() * kWidth);
    for (size_t i = 0; i < read.size(); ++i) {
      ASSERT_EQ(std::vector<unsigned char>(visited.begin() + i * kWidth,
                                           visited.begin() + (i + 1) * kWidth), want(read[i]))
          << "visited, position " << i;
    }
  }
  for (const auto& [k, row] : expected) {
    const auto got = store.GetItem(index, k);
    ASSERT_EQ(std::vector<unsigned char>(got.data(), got.data() + got.size()), row);
  }
  // Arranged afterwards, the rows leave the batch blocks, which then go.
  store.ArrangeRowsImpl(index, keys);
  EXPECT_EQ(store.ArrangedBytes(index).live, expected.size() * kWidth);
  EXPECT_EQ(store.WrittenBytes(index).held, 0u);
  store.DeleteIndexImpl(index);
  EXPECT_EQ(store.ArrangedBytes(index).held, 0u);
}

TEST(ThreadSafeMemoryKeystoreTest, ReadsDuringArrangementAndOverwriteSeeWholeRows) {
  constexpr size_t kWidth = 64;
  RowStore rows_store(kWidth, 300, 1);
  auto& [store, index, keys] = rows_store;
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    vorlix::ThreadCountScope team(1);
    while (!done.load()) {
      const auto got = store.BatchGetItemsImpl(index, keys);
      for (size_t i = 0; i < keys.size(); ++i) {
        bool whole = false;
        for (unsigned version = 0; version <= 50 && !whole; ++version) {
          whole = std::equal(got.row(i), got.row(i) + kWidth, RowOf(keys[i], version, kWidth).begin());
        }
        if (!whole) torn.fetch_add(1);
      }
    }
  });
  for (unsigned version = 1; version <= 50; ++version) {
    store.ArrangeRowsImpl(index, keys);
    PushRows(store, index, std::vector<uint64_t>(keys.begin(), keys.begin() + 150), version, kWidth);
  }
  done.store(true);
  reader.join();
  EXPECT_EQ(torn.load(), 0);
}

}  // namespace
}  // namespace vorlix_encrypted_index::internal::backing_store
