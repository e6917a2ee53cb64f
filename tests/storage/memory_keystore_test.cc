/*
 * Tests the edge cases of MemoryKeystore, with a new store made per test by Make. The cases cover
 * the row-width check on batch pushes, empty variable values, version checks on map pushes, config
 * items that are not kept, an index that vanishes once emptied, and short values padded on read.
 * The fixture sets the default logger to warning level before each test and resets it afterwards.
 * Several tests capture stdout or stderr and search them for the lines the store prints, so this
 * logger setup matters.
 */
#include "storage/memory_keystore.h"

#include <gtest/gtest.h>

#include <cstring>

#include <algorithm>

#include "common/logger.h"
#include "support/keystore_fixtures.h"

namespace vorlix_encrypted_index::internal::backing_store {
namespace {

using vorlix_test::Rows;

class MemoryKeystoreTest : public testing::Test {
 protected:
  void SetUp() override { vorlix::Logger::default_logger().configure("warning", false); }
  void TearDown() override { vorlix::Logger::default_logger().Reset(); }
  MemoryKeystore Make(BackingStoreType role = BackingStoreType::INDEX) {
    vorlix::DBConfig config(vorlix::Location::MEMORY);
    return MemoryKeystore(config, role);
  }
};

// Rows(2, 12, 0) supplies 24 bytes for two keys, and the INDEX row width is 16, so 24 % 16 != 0
// and the push throws. The exception text carries no sizes, while the stderr line names both 24
// and 16.
TEST_F(MemoryKeystoreTest, RowWidthMustEqualValueSize) {
  auto store = Make();
  testing::internal::CaptureStderr();
  try {
    store.BatchPushItems(1, {1, 2}, Rows(2, 12, 0));
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Amount of data must be divisible by the size of each value");
  }
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Amount of data (24) must be divisible by the size of each value (16)"), std::string::npos);
}

// The second push overwrites key 1 with {3}, but its empty value for key 2 leaves the earlier {2}
// in place instead of clearing it.
TEST_F(MemoryKeystoreTest, EmptyVariableValueKeepsTheOlderOne) {
  auto store = Make(BackingStoreType::METADATA);
  store.BatchPushVariable(1, {1, 2}, {{1}, {2}});
  store.BatchPushVariable(1, {1, 2}, {{3}, {}});
  auto got = store.BatchGetVariableImpl(1, {1, 2});
  EXPECT_EQ(got[0], std::vector<unsigned char>{3});
  EXPECT_EQ(got[1], std::vector<unsigned char>{2});
}

// The pushes quoting 0 and then 1 both succeed and leave the stored version at 2. A push that
// quotes 3 is therefore refused and prints a warning naming both numbers.
TEST_F(MemoryKeystoreTest, VersionMismatchAndMalformedVersions) {
  auto store = Make();
  unsigned char m = 1;
  ASSERT_TRUE(store.PushMap(1, 10, &m, 1, 11, 0));
  ASSERT_TRUE(store.PushMap(1, 10, &m, 1, 11, 1));
  testing::internal::CaptureStdout();
  EXPECT_FALSE(store.PushMap(1, 10, &m, 1, 11, 3));
  EXPECT_NE(testing::internal::GetCapturedStdout().find("[WARNING] Version mismatch: expected 3, got 2"),
            std::string::npos);

  // Key 11 holds the version for the map entry of key 10. Writing a 12-byte item there makes that
  // version data the wrong size, so the read reports version 0 and logs the bad size. A push that
  // quotes 0 is then accepted again.
  std::vector<unsigned char> twelve(12, 0);
  twelve[0] = 4;
  store.PushItem(1, 11, twelve.data(), twelve.size());
  testing::internal::CaptureStdout();
  EXPECT_EQ(store.GetMapImpl(1, 10, 11).version, 0u);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("Version data has incorrect size"), std::string::npos);
  EXPECT_TRUE(store.PushMap(1, 10, &m, 1, 11, 0));
}

// With the CONFIG role, the push is dropped without an error and the item does not exist
// afterwards. Loading it throws, while deleting it does not throw.
TEST_F(MemoryKeystoreTest, ConfigItemsAreNotKept) {
  auto store = Make(BackingStoreType::CONFIG);
  unsigned char b = 1;
  store.PushConfigItem("x.vvs", &b, 1);
  EXPECT_FALSE(store.ConfigItemExists("x.vvs"));
  try {
    store.LoadConfigItem("x.vvs");
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "MemoryKeystore does not support PushConfigItem and LoadConfigItem yet");
  }
  store.DeleteConfigItem("x.vvs");
}

// Once both keys are deleted, the index itself is removed, so a read logs that the index was not
// found and returns an empty value.
TEST_F(MemoryKeystoreTest, EmptyingAnIndexRemovesIt) {
  auto store = Make();
  store.BatchPushItems(1, {1, 2}, Rows(2, 8, 0));
  store.BatchDeleteItems(1, {1, 2});
  testing::internal::CaptureStdout();
  EXPECT_EQ(store.GetItem(1, 1).size(), 0u);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("Index name not found in MemoryKeystore"),
            std::string::npos);
}

// The VECTORS rows here are 8 bytes wide. The 3-byte value fills the start of its row, and the
// rest of that row is zero. Keys that were never stored come back as rows of all zeros. Key 5 sits
// at position 50 of the 101 keys.
TEST_F(MemoryKeystoreTest, ShortValuesFillTheStartOfAZeroRow) {
  auto store = Make(BackingStoreType::VECTORS);
  const unsigned char three[] = {7, 8, 9};
  store.PushItem(1, 5, three, 3);
  std::vector<uint64_t> keys;
  for (uint64_t k = 0; k < 101; ++k) keys.push_back(k == 50 ? 5 : 1000 + k);
  auto rows = store.BatchGetItemsImpl(1, keys);
  ASSERT_EQ(rows.rows(), 101u);
  const unsigned char expected[8] = {7, 8, 9, 0, 0, 0, 0, 0};
  EXPECT_EQ(0, std::memcmp(rows.row(50), expected, 8));
  EXPECT_TRUE(std::all_of(rows.row(0), rows.row(0) + 8, [](unsigned char c) { return c == 0; }));

  // A value size of 0 makes the batch read fail. The inner error reaches the caller wrapped with
  // an "Exception in BatchGetItems" prefix.
  store.SetValueSizeImpl(1, 0);
  try {
    store.BatchGetItemsImpl(1, {5});
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Exception in BatchGetItems: Data size must be a multiple of the number of columns");
  }
}

}  // namespace
}  // namespace vorlix_encrypted_index::internal::backing_store
