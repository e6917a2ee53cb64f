// The capability questions each store class answers, and the RAM cache view a keystore hands out.
#include <gtest/gtest.h>

#include "storage/keystore.h"
#include "storage/ram_cache_view.h"
#include "storage/thread_safe_memory_keystore.h"
#include "support/fake_persistent_keystore.h"
#include "support/keystore_fixtures.h"

namespace vorlix_encrypted_index::internal::backing_store {
namespace {

// Only the persistent fake answers false to one process at a time. Only the thread-safe memory
// store spreads writes over threads. Only the plain memory store declines both sharing data and
// keeping config items.
TEST(KeystoreCapabilitiesTest, EachStoreClassAnswersForItself) {
  struct Case {
    const char* label;
    std::unique_ptr<Keystore> store;
    bool shares, keeps_config, lists_cheaply, spreads_writes, one_process;
  };
  // Both memory stores come from the CreateKeystore factory, so their rows also check which class
  // it picks for each location. The persistent store is built directly over a fake backend.
  vorlix::DBConfig memory(vorlix::Location::MEMORY);
  vorlix::DBConfig shared(vorlix::Location::THREADSAFEMEMORY);
  Case cases[] = {
      {"memory", Keystore::CreateKeystore(memory, BackingStoreType::INDEX), false, false, true,
       false, true},
      {"thread-safe memory", Keystore::CreateKeystore(shared, BackingStoreType::INDEX), true, true,
       true, true, true},
      {"a persistent store", std::make_unique<vorlix_test::FakePersistentKeystore>(
                                 std::make_shared<vorlix_test::FakeBackend>(), BackingStoreType::INDEX),
       true, true, true, false, false},
  };
  for (const Case& tc : cases) {
    // The trace labels any failure with its store, because a single loop checks all three stores.
    SCOPED_TRACE(tc.label);
    EXPECT_EQ(tc.store->SharesStoredData(), tc.shares);
    EXPECT_EQ(tc.store->KeepsConfigItems(), tc.keeps_config);
    EXPECT_EQ(tc.store->ListsKeysCheaply(), tc.lists_cheaply);
    EXPECT_EQ(tc.store->SpreadsWritesOverThreads(), tc.spreads_writes);
    EXPECT_EQ(tc.store->OneProcessAtATime(), tc.one_process);
  }
}

// The view is the attached cache itself: what it pins is what the cache serves.
TEST(KeystoreCapabilitiesTest, CacheViewIsTheAttachedCache) {
  vorlix_test::FakePersistentKeystore store(std::make_shared<vorlix_test::FakeBackend>(),
                                            BackingStoreType::INDEX, vorlix::Location::ROCKSDB,
                                            "capabilities-test");
  // The store starts with no cache attached, so there is no view yet.
  EXPECT_EQ(store.cache_view(), nullptr);
  store.EnableCache();
  RamCacheView* view = store.cache_view();
  ASSERT_NE(view, nullptr);
  const uint64_t index = vorlix_test::RandomIndexId();
  store.EagerLoadCache(index);  // an empty copy
  const unsigned char row[3] = {1, 2, 3};
  // The entry for key 10 paired with key 11 is pinned at version 7. Reading it back through the
  // cache copy gives the same version and length, which shows that the view and the cache are the
  // same object.
  view->PinMapEntry(index, 10, row, sizeof row, 11, 7);
  const GetMapResult cached = store.CacheCopy(index)->GetMapImpl(index, 10, 11);
  EXPECT_EQ(cached.version, 7u);
  EXPECT_EQ(cached.data.size(), 3u);
  // Dropping keys 10 and 11 through the view leaves empty data for that pair.
  view->Drop(index, {10, 11});
  EXPECT_EQ(view->CachedMapEntry(index, 10, 11).data.size(), 0u);
  // Disabling detaches the cache, so cache_view reports null again.
  store.DisableCache();
  EXPECT_EQ(store.cache_view(), nullptr);
}

}  // namespace
}  // namespace vorlix_encrypted_index::internal::backing_store
