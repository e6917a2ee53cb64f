// The write-through wrappers of Keystore, with a RAM cache attached by hand.
#include "storage/keystore.h"

#include <gtest/gtest.h>

#include <cstring>

#include "storage/memory_keystore.h"
#include "storage/thread_safe_memory_keystore.h"
#include "support/keystore_fixtures.h"

namespace vorlix_encrypted_index::internal::backing_store {
namespace {

using vorlix_test::RandomIndexId;
using vorlix_test::Rows;

// A back-end whose cache the test attaches directly.
class CachedMemoryKeystore : public MemoryKeystore {
 public:
  using MemoryKeystore::MemoryKeystore;
  void Attach(ThreadSafeMemoryKeystore* cache, bool loaded) {
    cache_ = cache;
    cache_loaded_ = loaded;
  }
};

class KeystoreCacheTest : public testing::Test {
 protected:
  vorlix::DBConfig memory_{vorlix::Location::MEMORY};
  vorlix::DBConfig tsm_{vorlix::Location::THREADSAFEMEMORY};
  CachedMemoryKeystore backend_{memory_, BackingStoreType::INDEX};
  ThreadSafeMemoryKeystore cache_{tsm_, BackingStoreType::INDEX};
  uint64_t index_ = RandomIndexId();
};

TEST_F(KeystoreCacheTest, ReadsComeFromTheCacheOnlyWhenLoaded) {
  backend_.Attach(&cache_, false);
  backend_.BatchPushItems(index_, {1}, Rows(1, 8, 1));       // written to both
  backend_.BatchPushItemsImpl(index_, {2}, Rows(1, 8, 2));   // back-end only
  backend_.Attach(&cache_, true);
  auto rows = backend_.BatchGetItems(index_, {2});
  EXPECT_TRUE(std::all_of(rows.data(), rows.data() + 8, [](unsigned char c) { return c == 0; }));
  backend_.ClearCacheForIndex(index_);
  EXPECT_FALSE(backend_.IsCacheLoaded());
  EXPECT_EQ(cache_.GetTotalSize(index_), 0u);
  rows = backend_.BatchGetItems(index_, {2});
  EXPECT_EQ(rows.data()[0], Rows(1, 8, 2).data()[0]);
}

TEST_F(KeystoreCacheTest, FailedCompareAndSetIsNotMirrored) {
  backend_.Attach(&cache_, true);
  unsigned char a = 1, b = 2;
  ASSERT_TRUE(backend_.PushMap(index_, 10, &a, 1, 11, 0));
  EXPECT_FALSE(backend_.PushMap(index_, 10, &b, 1, 11, 0));
  auto cached = cache_.GetMapImpl(index_, 10, 11);
  EXPECT_EQ(cached.data.data()[0], 1);
  EXPECT_EQ(cached.version, 1u);
}

TEST_F(KeystoreCacheTest, EmptyCachedMapFallsBackToTheBackEnd) {
  unsigned char a = 9;
  ASSERT_TRUE(backend_.PushMapImpl(index_, 10, &a, 1, 11, 0));
  ASSERT_TRUE(backend_.PushMapImpl(index_, 10, &a, 1, 11, 1));
  backend_.Attach(&cache_, true);
  auto got = backend_.GetMap(index_, 10, 11);
  EXPECT_EQ(got.version, 2u);
  EXPECT_EQ(got.data.data()[0], 9);
}

TEST_F(KeystoreCacheTest, DeleteIndexAndDisableCache) {
  backend_.Attach(&cache_, true);
  backend_.BatchPushItems(index_, {1}, Rows(1, 8, 1));
  backend_.DisableCache();
  EXPECT_FALSE(backend_.IsCacheEnabled());
  EXPECT_EQ(cache_.GetTotalSize(index_), 1u);  // the cache keeps its data
  backend_.Attach(&cache_, true);
  backend_.DeleteIndex(index_);
  EXPECT_FALSE(backend_.IsCacheLoaded());
  EXPECT_EQ(cache_.GetTotalSize(index_), 0u);
  EXPECT_EQ(backend_.GetTotalSize(index_), 0u);
}

}  // namespace
}  // namespace vorlix_encrypted_index::internal::backing_store
