#include "storage/thread_safe_memory_keystore.h"

#include <gtest/gtest.h>

#include <cstring>

#include <algorithm>
#include <thread>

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
  store.BatchPushItemsImpl(index, {1}, rows);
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
  EXPECT_FALSE(store.PushMapImpl(index, 1, &map, 1, 2, 0));
  EXPECT_TRUE(store.PushMapImpl(index, 1, &map, 1, 2, 5));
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
  store.BatchPushVariableImpl(index, keys, values);
  keys.pop_back();
  values.pop_back();
  values[5] = {0xAB};
  std::reverse(keys.begin(), keys.end());
  auto got = store.BatchGetVariableImpl(index, keys);
  for (size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(got[i], values[keys.size() - 1 - i]);

  // Of two values given for one key in one batch, the later one wins, fixed or variable.
  store.BatchPushVariableImpl(index, {7, 8, 7}, {{1}, {2}, {3}});
  EXPECT_EQ(store.BatchGetVariableImpl(index, {7})[0], std::vector<unsigned char>{3});
  auto rows_store = Make(BackingStoreType::VECTORS);
  rows_store.SetValueSizeImpl(index, 2);
  vorlix::Array2D<unsigned char> rows(3, 2);
  for (size_t r = 0; r < 3; ++r) rows.row(r)[0] = rows.row(r)[1] = static_cast<unsigned char>(r + 1);
  rows_store.BatchPushItemsImpl(index, {9, 4, 9}, rows);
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
          if (store.PushMapImpl(index, 1, reinterpret_cast<unsigned char*>(&count), 8, 2, current.version)) break;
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

}  // namespace
}  // namespace vorlix_encrypted_index::internal::backing_store
