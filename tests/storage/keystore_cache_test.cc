// The keystore factory, the RAM cache registry and the write-through wrappers, over a fake
// persistent back-end.
#include "storage/keystore.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <atomic>
#include <random>
#include <thread>

#include "common/byte_order.h"
#include "storage/ram_cache.h"
#include "storage/thread_safe_memory_keystore.h"
#include "support/fake_persistent_keystore.h"
#include "support/keystore_fixtures.h"
#include "support/thread_wait.h"

namespace vorlix_encrypted_index::internal::backing_store {
namespace {

using vorlix_test::CurrentThreadId;
using vorlix_test::FakeBackend;
using vorlix_test::FakeWrite;
using vorlix_test::FakePersistentKeystore;
using vorlix_test::RandomIndexId;
using vorlix_test::Rows;
using vorlix_test::WaitUntilDoneOrBlocked;

bool AllZero(const unsigned char* p, size_t n) {
  return std::all_of(p, p + n, [](unsigned char c) { return c == 0; });
}

class KeystoreCacheTest : public testing::Test {
 protected:
  FakePersistentKeystore Make(BackingStoreType role, const std::string& identity = "cache-test") {
    return FakePersistentKeystore(backend_, role, vorlix::Location::ROCKSDB, identity);
  }
  std::shared_ptr<FakeBackend> backend_ = std::make_shared<FakeBackend>();
  uint64_t index_ = RandomIndexId();
};

TEST_F(KeystoreCacheTest, FactoryBuildsInProcessStoresAndRejectsNone) {
  struct Case {
    vorlix::Location location;
    bool ok;
  } cases[] = {{vorlix::Location::MEMORY, true},
               {vorlix::Location::THREADSAFEMEMORY, true},
               {vorlix::Location::NONE, false},
               {static_cast<vorlix::Location>(42), false}};
  for (const auto& tc : cases) {
    vorlix::DBConfig config(tc.location);
    if (tc.ok) {
      auto store = Keystore::CreateKeystore(config, BackingStoreType::ID);
      EXPECT_EQ(store->GetLocation(), tc.location);
      store->EnableCache();
      EXPECT_FALSE(store->IsCacheEnabled());  // in-process stores get no cache
      continue;
    }
    testing::internal::CaptureStderr();
    try {
      Keystore::CreateKeystore(config, BackingStoreType::ID);
      FAIL();
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "Invalid location for backing store");
    }
    EXPECT_NE(testing::internal::GetCapturedStderr().find(
                  "[CRITICAL] Failed to create keystore: Invalid location for backing store"),
              std::string::npos);
  }
}

TEST_F(KeystoreCacheTest, CachesAreSharedPerRoleAndBackEnd) {
  auto a = Make(BackingStoreType::VECTORS), b = Make(BackingStoreType::VECTORS);
  auto other_role = Make(BackingStoreType::ID);
  auto other_backend = Make(BackingStoreType::VECTORS, "another back-end");
  for (auto* k : {&a, &b, &other_role, &other_backend}) k->EnableCache();
  EXPECT_EQ(a.cache_view(), b.cache_view());
  EXPECT_NE(a.cache_view(), other_role.cache_view());
  EXPECT_NE(a.cache_view(), other_backend.cache_view());
  a.EagerLoadCache(index_);
  EXPECT_TRUE(b.IsCacheLoaded(index_));
  EXPECT_FALSE(other_role.IsCacheLoaded(index_));
  EXPECT_FALSE(other_backend.IsCacheLoaded(index_));
  // The caches never share data with the THREADSAFEMEMORY location.
  a.BatchPushItems(index_, {1}, Rows(1, 8, 1));
  EXPECT_EQ(b.CacheCopy(index_)->GetTotalSize(index_), 1u);
  vorlix::DBConfig tsm(vorlix::Location::THREADSAFEMEMORY);
  ThreadSafeMemoryKeystore location(tsm, BackingStoreType::VECTORS);
  EXPECT_EQ(location.GetTotalSize(index_), 0u);
  EXPECT_EQ(other_backend.CacheCopy(index_), nullptr);
}

TEST_F(KeystoreCacheTest, EagerLoadCopiesEveryKeyInBatchesWithExactLengths) {
  auto ids = Make(BackingStoreType::ID);
  std::vector<uint64_t> keys;
  std::vector<std::vector<unsigned char>> values;
  for (uint64_t k = 0; k < 2500; ++k) {
    keys.push_back(k + 1);
    values.push_back(std::vector<unsigned char>(1 + k % 50, static_cast<unsigned char>(k)));
  }
  ids.BatchPushVariable(index_, keys, values);
  ids.EnableCache();
  EXPECT_FALSE(ids.IsCacheLoaded(index_));
  ids.EagerLoadCache(index_);
  EXPECT_TRUE(ids.IsCacheLoaded(index_));
  EXPECT_EQ(backend_->variable_reads.load(), 3);  // 1000 + 1000 + 500
  EXPECT_EQ(backend_->fixed_reads.load(), 0);
  EXPECT_EQ(ids.BatchGetVariable(index_, {2500, 1}), (std::vector<std::vector<unsigned char>>{values[2499], values[0]}));

  // A second load of a loaded index reads nothing.
  ids.EagerLoadCache(index_);
  EXPECT_EQ(backend_->variable_reads.load(), 3);
}

TEST_F(KeystoreCacheTest, IndexRoleKeepsMapAndSummariesWholeWithTheBackEndsVersion) {
  auto store = Make(BackingStoreType::INDEX);
  store.BatchPushItems(index_, {1, 2}, Rows(2, 8, 3));   // postings
  std::vector<unsigned char> summary(100, 0x5A);
  store.PushItem(index_, 77, summary.data(), summary.size());  // a variable-length value
  std::vector<unsigned char> map(48, 9);
  for (uint64_t v = 0; v < 3; ++v) ASSERT_TRUE(store.PushMap(index_, 500, map.data(), map.size(), 501, v));

  store.EnableCache();
  store.EagerLoadCache(index_);
  store.EagerLoadMapCache(index_, 500, 501);
  auto got = store.GetMap(index_, 500, 501);
  EXPECT_EQ(got.version, 3u);
  ASSERT_EQ(got.data.size(), map.size());
  auto cached_summary = store.CacheCopy(index_)->BatchGetVariableImpl(index_, {77});
  EXPECT_EQ(cached_summary[0], summary);
  EXPECT_EQ(store.BatchGetItems(index_, {2}).row(0)[0], Rows(2, 8, 3).row(1)[0]);

  // The next compare-and-set with the version read succeeds and is mirrored with that version.
  EXPECT_TRUE(store.PushMap(index_, 500, map.data(), 10, 501, got.version));
  EXPECT_EQ(store.GetMap(index_, 500, 501).version, 4u);
  EXPECT_EQ(store.CacheCopy(index_)->GetMapImpl(index_, 500, 501).data.size(), 10u);
}

TEST_F(KeystoreCacheTest, LoadedStateIsPerIndex) {
  auto vectors = Make(BackingStoreType::VECTORS);
  const uint64_t other = RandomIndexId();
  vectors.BatchPushItems(index_, {1}, Rows(1, 8, 1));
  vectors.BatchPushItems(other, {1}, Rows(1, 8, 2));
  vectors.EnableCache();
  vectors.EagerLoadCache(index_);
  // The other index was never loaded: its reads still go to the back-end.
  EXPECT_FALSE(vectors.IsCacheLoaded(other));
  EXPECT_FALSE(AllZero(vectors.BatchGetItems(other, {1}).data(), 8));
}

TEST_F(KeystoreCacheTest, PartialCopiesFromWritesBeforeLoadingAreReplaced) {
  auto vectors = Make(BackingStoreType::VECTORS);
  vectors.BatchPushItems(index_, {1, 2}, Rows(2, 8, 1));
  vectors.EnableCache();
  vectors.BatchPushItems(index_, {3}, Rows(1, 8, 3));  // the cache now holds key 3 only
  vectors.EagerLoadCache(index_);
  auto rows = vectors.BatchGetItems(index_, {1, 2, 3});
  for (size_t r = 0; r < 3; ++r) EXPECT_FALSE(AllZero(rows.row(r), 8)) << r;
}

TEST_F(KeystoreCacheTest, FailedLoadLeavesNoCopyAndStaysUnloaded) {
  auto ids = Make(BackingStoreType::ID);
  std::vector<uint64_t> keys(2500);
  for (uint64_t k = 0; k < keys.size(); ++k) keys[k] = k + 1;
  ids.BatchPushVariable(index_, keys, std::vector<std::vector<unsigned char>>(keys.size(), {1}));
  ids.EnableCache();
  backend_->fail_on_read = 2;
  EXPECT_THROW(ids.EagerLoadCache(index_), std::runtime_error);
  EXPECT_FALSE(ids.IsCacheLoaded(index_));
  EXPECT_EQ(ids.CacheCopy(index_), nullptr);
  backend_->fail_on_read = 0;
  ids.EagerLoadCache(index_);
  EXPECT_EQ(ids.CacheCopy(index_)->GetTotalSize(index_), keys.size());
}

TEST_F(KeystoreCacheTest, ConcurrentLoadsOfOneIndexLoadOnce) {
  std::vector<uint64_t> keys(3000);
  for (uint64_t k = 0; k < keys.size(); ++k) keys[k] = k + 1;
  Make(BackingStoreType::METADATA)
      .BatchPushVariable(index_, keys, std::vector<std::vector<unsigned char>>(keys.size(), {7}));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      auto store = Make(BackingStoreType::METADATA);
      store.EnableCache();
      store.EagerLoadCache(index_);
      EXPECT_EQ(store.BatchGetVariable(index_, {3000})[0], std::vector<unsigned char>{7});
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(backend_->variable_reads.load(), 3);
}

TEST_F(KeystoreCacheTest, WrappersWriteThroughAndServeOnlyLoadedIndexes) {
  auto store = Make(BackingStoreType::INDEX);
  store.EnableCache();
  store.EagerLoadCache(index_);  // empty back-end: loaded at once
  store.BatchPushItems(index_, {1}, Rows(1, 8, 1));          // both
  Make(BackingStoreType::INDEX).BatchPushItems(index_, {2}, Rows(1, 8, 2));  // back-end only
  EXPECT_TRUE(AllZero(store.BatchGetItems(index_, {2}).data(), 8));  // no fall-back
  // Values handed over reach both, whole.
  const std::vector<std::vector<unsigned char>> values = {{1, 2}, {}, {3}};
  std::vector<std::vector<unsigned char>> handed = values;
  store.BatchPushVariable(index_, {3, 4, 5}, std::move(handed));
  EXPECT_EQ(store.BatchGetVariableImpl(index_, {3, 4, 5}), values);
  EXPECT_EQ(store.CacheCopy(index_)->BatchGetVariableImpl(index_, {3, 4, 5}), values);
  unsigned char a = 1, b = 2;
  ASSERT_TRUE(store.PushMap(index_, 10, &a, 1, 11, 0));
  EXPECT_FALSE(store.PushMap(index_, 10, &b, 1, 11, 0));  // a refused push is not mirrored
  EXPECT_EQ(store.CacheCopy(index_)->GetMapImpl(index_, 10, 11).data.data()[0], 1);

  store.ClearCacheForIndex(index_);
  EXPECT_FALSE(store.IsCacheLoaded(index_));
  EXPECT_FALSE(AllZero(store.BatchGetItems(index_, {2}).data(), 8));

  store.EagerLoadCache(index_);
  store.DisableCache();
  EXPECT_FALSE(store.IsCacheEnabled());
  store.EnableCache();  // re-attached: same data, still loaded
  EXPECT_TRUE(store.IsCacheLoaded(index_));
  store.DeleteIndex(index_);
  EXPECT_FALSE(store.IsCacheLoaded(index_));
  EXPECT_EQ(store.CacheCopy(index_), nullptr);
  EXPECT_EQ(store.GetTotalSize(index_), 0u);
}

TEST_F(KeystoreCacheTest, ACopyServesOnlyKeystoresOfItsRowWidth) {
  // A copy loaded before another client rewrote every row in a form of another width (a training)
  // is never read as rows of the new width, whether the keystore that learns the new width
  // attaches to the cache before or after it sets the width. The same width set again keeps it.
  constexpr size_t kOld = 12, kNew = 4;
  struct Case {
    const char* name;
    bool attached_first;
    size_t width;
  } cases[] = {{"the width set, then the cache attached", false, kNew},
               {"the cache attached, then the width set", true, kNew},
               {"the same width set again", true, kOld}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const uint64_t index = RandomIndexId();
    auto holder = Make(BackingStoreType::VECTORS);
    holder.SetValueSize(index, kOld);
    holder.BatchPushItems(index, {1, 2}, Rows(2, kOld, 1));
    holder.EnableCache();
    holder.EagerLoadCache(index);
    ASSERT_TRUE(holder.IsCacheLoaded(index));
    const bool rewritten = tc.width != kOld;
    const auto stored = rewritten ? Rows(2, tc.width, 7) : Rows(2, kOld, 1);
    if (rewritten) Make(BackingStoreType::VECTORS).BatchPushItems(index, {1, 2}, stored);  // another process's write

    auto reader = Make(BackingStoreType::VECTORS);
    if (tc.attached_first) reader.EnableCache();
    reader.SetValueSize(index, tc.width);
    reader.EnableCache();
    EXPECT_EQ(reader.IsCacheLoaded(index), !rewritten);
    const auto expect_stored = [&] {
      const auto rows = reader.BatchGetItems(index, {1, 2});
      ASSERT_EQ(rows.cols(), tc.width);
      EXPECT_EQ(std::memcmp(rows.data(), stored.data(), stored.size()), 0);
    };
    expect_stored();  // from the back-end, or the copy of the same width
    reader.EagerLoadCache(index);  // a copy of the reader's width
    ASSERT_TRUE(reader.IsCacheLoaded(index));
    EXPECT_EQ(reader.CacheCopy(index)->GetValueSize(index), tc.width);
    expect_stored();
  }
}

TEST_F(KeystoreCacheTest, EmptyCachedMapFallsBackToTheBackEnd) {
  auto store = Make(BackingStoreType::INDEX);
  unsigned char a = 9;
  ASSERT_TRUE(store.PushMap(index_, 10, &a, 1, 11, 0));
  ASSERT_TRUE(store.PushMap(index_, 10, &a, 1, 11, 1));
  store.EnableCache();
  // A served copy without the map.
  RamCache* cache = RamCache::For(BackingStoreType::INDEX, "cache-test");
  ASSERT_TRUE(cache->Publish(cache->BeginLoad(index_)));
  ASSERT_TRUE(store.IsCacheLoaded(index_));
  auto got = store.GetMap(index_, 10, 11);
  EXPECT_EQ(got.version, 2u);
  EXPECT_EQ(got.data.data()[0], 9);
}

// Values 1..n under keys 1..n, each a few bytes that name its key.
std::vector<std::vector<unsigned char>> NamedValues(size_t n, unsigned char tag) {
  std::vector<std::vector<unsigned char>> values;
  for (size_t k = 1; k <= n; ++k) {
    values.push_back({tag, static_cast<unsigned char>(k), static_cast<unsigned char>(k >> 8)});
  }
  return values;
}

std::vector<uint64_t> KeysUpTo(size_t n) {
  std::vector<uint64_t> keys(n);
  for (size_t k = 0; k < n; ++k) keys[k] = k + 1;
  return keys;
}

TEST_F(KeystoreCacheTest, ClearDuringALoadKeepsThatCopyFromBeingServed) {
  // 2500 values load in three back-end reads; another object of the process clears the cache
  // between the first and the second, when the first 1000 rows are copied.
  const std::vector<uint64_t> keys = KeysUpTo(2500);
  const auto values = NamedValues(keys.size(), 1);
  auto loader = Make(BackingStoreType::METADATA), other = Make(BackingStoreType::METADATA);
  loader.BatchPushVariable(index_, keys, values);
  loader.EnableCache();
  other.EnableCache();
  backend_->before_read = [&](int reads) {
    if (reads != 2) return;
    other.ClearCacheForIndex(index_);
  };
  loader.EagerLoadCache(index_);
  backend_->before_read = nullptr;
  // Served or not, every value reads whole: never a copy the clear cut short.
  EXPECT_EQ(other.BatchGetVariable(index_, keys), values);
  EXPECT_FALSE(other.IsCacheLoaded(index_));
  loader.EagerLoadCache(index_);
  EXPECT_TRUE(other.IsCacheLoaded(index_));
  EXPECT_EQ(other.BatchGetVariable(index_, keys), values);
}

TEST_F(KeystoreCacheTest, ReloadServesTheOldCopyUntilTheNewOneIsWhole) {
  const std::vector<uint64_t> keys = KeysUpTo(2500);
  const auto old_values = NamedValues(keys.size(), 1), new_values = NamedValues(keys.size(), 2);
  auto loader = Make(BackingStoreType::ID), reader = Make(BackingStoreType::ID);
  loader.BatchPushVariable(index_, keys, old_values);
  loader.EnableCache();
  reader.EnableCache();
  loader.EagerLoadCache(index_);
  Make(BackingStoreType::ID).BatchPushVariable(index_, keys, new_values);  // written elsewhere: the copy is stale
  const std::vector<unsigned char> written = {9, 9, 9};
  int seen = 0;
  const int second_read = backend_->variable_reads + 2;  // of the reload
  std::thread writer;
  backend_->before_read = [&](int reads) {
    if (reads != second_read) return;
    ++seen;
    // Mid-load: readers get the old copy whole, not the back-end and not a part of the new copy.
    const int before = backend_->variable_reads;
    EXPECT_EQ(reader.BatchGetVariable(index_, keys), old_values);
    EXPECT_EQ(backend_->variable_reads, before);
    // A write made now (by another thread: the load holds the write order while it copies this
    // read) reaches the new copy, whichever rows the load has read already.
    writer = std::thread([&] { reader.BatchPushVariable(index_, {1, 2500}, {written, written}); });
    while (loader.BatchGetVariableImpl(index_, {2500}).at(0) != written) std::this_thread::yield();
  };
  std::vector<unsigned char> finished;
  loader.ReloadCache(index_, [&](RamCacheView& copy) {
    writer.join();  // its write has reached the copy being built, whatever was read before it
    finished = copy.CachedValues(index_, {2500}).at(0);
    EXPECT_EQ(reader.BatchGetVariable(index_, {2}).at(0), old_values[1]);
  });
  backend_->before_read = nullptr;
  EXPECT_EQ(seen, 1);
  EXPECT_EQ(finished, written);
  auto expected = new_values;
  expected.front() = expected.back() = written;
  const int before = backend_->variable_reads;
  EXPECT_EQ(reader.BatchGetVariable(index_, keys), expected);
  EXPECT_EQ(backend_->variable_reads, before);  // served by the new copy
}

// A write or delete of another object of the process that the back-end takes right after a load
// read the key, before the load copied what it read: the copy ends with the write, never with the
// value the load read (a later reader would be served it until the next reload).
TEST_F(KeystoreCacheTest, WriteBetweenALoadsReadAndItsCopyIsNotUndone) {
  const std::vector<uint64_t> keys = KeysUpTo(2500);
  const auto values = NamedValues(keys.size(), 4);
  const std::vector<unsigned char> written = {7, 7};
  for (bool remove : {false, true}) {
    SCOPED_TRACE(remove ? "delete" : "write");
    const uint64_t index = RandomIndexId();
    auto loader = Make(BackingStoreType::METADATA), writer = Make(BackingStoreType::METADATA);
    loader.BatchPushVariable(index, keys, values);
    loader.EnableCache();
    writer.EnableCache();
    const uint64_t key = 1500;  // in the second of three reads
    std::thread other;
    std::atomic<pid_t> other_tid{0};
    std::atomic<bool> other_done{false};
    int load_reads = 0;
    bool busy = false;  // the hook's own reads run it too
    backend_->after_read = [&](int) {
      if (busy || ++load_reads != 2) return;
      busy = true;
      other = std::thread([&] {
        other_tid = CurrentThreadId();
        if (remove) {
          writer.BatchDeleteItems(index, {key});
        } else {
          writer.BatchPushVariable(index, {key}, {written});
        }
        other_done = true;
      });
      // The back-end has taken the write; its apply to the cache has either landed or waits for
      // the load's copy of what it read.
      const std::vector<unsigned char> expected = remove ? std::vector<unsigned char>{} : written;
      while (loader.BatchGetVariableImpl(index, {key}).at(0) != expected) std::this_thread::yield();
      EXPECT_TRUE(WaitUntilDoneOrBlocked(other_tid, other_done));
      busy = false;
    };
    loader.EagerLoadCache(index);
    backend_->after_read = nullptr;
    ASSERT_TRUE(other.joinable());
    other.join();
    ASSERT_TRUE(writer.IsCacheLoaded(index));
    EXPECT_EQ(writer.BatchGetVariable(index, {key}).at(0),
              remove ? std::vector<unsigned char>{} : written);
    EXPECT_EQ(writer.BatchGetVariable(index, {key - 1}).at(0), values[key - 2]);
  }
}

// A key another object of the process deletes after a load listed the back-end's keys and before
// the load read it: the copy holds exactly the keys the back-end holds, never the deleted one as an
// empty value (or a zero row) that the copy would list and count.
TEST_F(KeystoreCacheTest, KeyDeletedBetweenALoadsListingAndItsReadIsNotCopied) {
  const std::vector<uint64_t> keys = KeysUpTo(2500);
  constexpr size_t kWidth = 8;
  for (BackingStoreType role : {BackingStoreType::METADATA, BackingStoreType::VECTORS}) {
    const bool fixed = role == BackingStoreType::VECTORS;
    SCOPED_TRACE(fixed ? "fixed rows" : "variable values");
    const uint64_t index = RandomIndexId();
    auto loader = Make(role), writer = Make(role);
    loader.SetValueSize(index, kWidth);
    writer.SetValueSize(index, kWidth);
    if (fixed) {
      loader.BatchPushItems(index, keys, Rows(keys.size(), kWidth, 5));
    } else {
      loader.BatchPushVariable(index, keys, NamedValues(keys.size(), 5));
    }
    loader.EnableCache();
    writer.EnableCache();
    const uint64_t key = 1500;  // in the second of three reads
    backend_->after_list = [&](uint64_t) { writer.BatchDeleteItems(index, {key}); };
    loader.EagerLoadCache(index);
    backend_->after_list = nullptr;
    ASSERT_TRUE(writer.IsCacheLoaded(index));
    auto cached = writer.CacheCopy(index)->GetAllKeys(index);
    std::sort(cached.begin(), cached.end());
    std::vector<unsigned long long> stored(keys.begin(), keys.end());
    stored.erase(std::find(stored.begin(), stored.end(), key));
    EXPECT_EQ(cached, stored);
  }
}

// Two objects of the process write or delete one key at once: B's whole write lands in the
// back-end after A's back-end write and before A's write reaches the cache. The cache ends as the
// back-end does (B's outcome), never with A's older one; when the back-end cannot be read to
// settle it, the index stops being served and both writes still succeed.
TEST_F(KeystoreCacheTest, TwoWritersOfOneKeyLeaveTheCacheAsTheBackEnd) {
  enum class Op { kWrite, kDelete };
  const std::vector<uint64_t> keys = KeysUpTo(10);
  const std::vector<unsigned char> a_value = {0xA}, b_value = {0xB};
  struct Case {
    const char* name;
    Op a, b;
    bool reads_fail = false;
  } cases[] = {{"write, write", Op::kWrite, Op::kWrite},
               {"write, delete", Op::kWrite, Op::kDelete},
               {"delete, write", Op::kDelete, Op::kWrite},
               {"write, write, reads failing", Op::kWrite, Op::kWrite, true}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const uint64_t index = RandomIndexId();
    auto a = Make(BackingStoreType::METADATA), b = Make(BackingStoreType::METADATA);
    a.BatchPushVariable(index, keys, NamedValues(keys.size(), 1));
    a.EnableCache();
    b.EnableCache();
    a.EagerLoadCache(index);
    const uint64_t key = 3;
    const auto run = [&](Keystore& store, Op op, const std::vector<unsigned char>& value) {
      if (op == Op::kWrite) {
        store.BatchPushVariable(index, {key}, {value});
      } else {
        store.BatchDeleteItems(index, {key});
      }
    };
    std::thread other;
    std::atomic<pid_t> other_tid{0};
    std::atomic<bool> other_done{false}, started{false};
    backend_->after_write = [&](FakeWrite, uint64_t) {
      if (started.exchange(true)) return;  // A's write only
      if (tc.reads_fail) backend_->fail_on_read = backend_->fixed_reads + backend_->variable_reads + 1;
      other = std::thread([&] {
        other_tid = CurrentThreadId();
        run(b, tc.b, b_value);
        other_done = true;
      });
      while (other_tid == 0) std::this_thread::yield();
      EXPECT_TRUE(WaitUntilDoneOrBlocked(other_tid, other_done));
    };
    run(a, tc.a, a_value);
    ASSERT_TRUE(other.joinable());
    other.join();
    backend_->after_write = nullptr;
    backend_->fail_on_read = 0;
    const std::vector<unsigned char> expected = tc.b == Op::kWrite ? b_value : std::vector<unsigned char>{};
    ASSERT_EQ(a.BatchGetVariableImpl(index, {key}).at(0), expected);  // B's write landed last
    if (tc.reads_fail) {
      EXPECT_FALSE(a.IsCacheLoaded(index));
      EXPECT_EQ(a.BatchGetVariable(index, {key}).at(0), expected);
      continue;
    }
    ASSERT_TRUE(a.IsCacheLoaded(index));
    EXPECT_EQ(a.BatchGetVariable(index, {key}).at(0), expected);
    const auto cached = a.CacheCopy(index)->GetAllKeys(index);
    EXPECT_EQ(std::count(cached.begin(), cached.end(), key), tc.b == Op::kWrite ? 1 : 0);
  }
}

std::vector<std::vector<unsigned char>> RowsOf(const vorlix::Array2D<unsigned char>& rows) {
  std::vector<std::vector<unsigned char>> out;
  for (size_t r = 0; r < rows.rows(); ++r) out.emplace_back(rows.row(r), rows.row(r) + rows.cols());
  return out;
}

// A write whose back-end call throws may have landed in part, or whole (a batch of several
// statements or requests, a reply lost after the commit). Reads of the process through the
// writer and through another keystore sharing its cache then show what the back-end holds, and
// the next load serves a copy again.
TEST_F(KeystoreCacheTest, AWriteThatFailsInTheBackEndLeavesReadsAsTheBackEnd) {
  enum class Op { kPushRows, kPushValues, kDelete, kDeleteIndex };
  constexpr size_t kWidth = 8;
  const std::vector<uint64_t> keys = KeysUpTo(10);
  struct Case {
    const char* name;
    Op op;
    size_t landed;  // keys of the batch the back-end took before it failed
  } cases[] = {{"rows, half landed", Op::kPushRows, 5},
               {"values, half landed", Op::kPushValues, 5},
               {"values, all landed, reply lost", Op::kPushValues, 10},
               {"delete, half landed", Op::kDelete, 5},
               {"index delete, half landed", Op::kDeleteIndex, 5}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const uint64_t index = RandomIndexId();
    const bool rows = tc.op == Op::kPushRows;
    const BackingStoreType role = rows ? BackingStoreType::VECTORS : BackingStoreType::METADATA;
    // `direct` has no cache: its writes reach the back-end only.
    auto writer = Make(role), reader = Make(role), direct = Make(role);
    if (rows) {
      writer.SetValueSize(index, kWidth);
      reader.SetValueSize(index, kWidth);
      direct.SetValueSize(index, kWidth);
      direct.BatchPushItems(index, keys, Rows(keys.size(), kWidth, 1));
    } else {
      direct.BatchPushVariable(index, keys, NamedValues(keys.size(), 1));
    }
    writer.EnableCache();
    reader.EnableCache();
    writer.EagerLoadCache(index);
    ASSERT_TRUE(reader.IsCacheLoaded(index));

    const std::vector<uint64_t> landed(keys.begin(), keys.begin() + tc.landed);
    const auto new_rows = Rows(keys.size(), kWidth, 2);
    const auto new_values = NamedValues(keys.size(), 2);
    bool failed = false;
    backend_->before_write = [&](FakeWrite, uint64_t) {
      if (std::exchange(failed, true)) return;  // the writes below go through
      if (tc.op == Op::kPushRows) {
        direct.BatchPushItems(index, landed, Rows(landed.size(), kWidth, 2));
      } else if (tc.op == Op::kPushValues) {
        direct.BatchPushVariable(
            index, landed,
            std::vector<std::vector<unsigned char>>(new_values.begin(),
                                                    new_values.begin() + landed.size()));
      } else {
        direct.BatchDeleteItems(index, landed);
      }
      throw std::runtime_error("connection lost");
    };
    const auto write = [&] {
      switch (tc.op) {
        case Op::kPushRows: writer.BatchPushItems(index, keys, new_rows); break;
        case Op::kPushValues: writer.BatchPushVariable(index, keys, new_values); break;
        case Op::kDelete: writer.BatchDeleteItems(index, keys); break;
        case Op::kDeleteIndex: writer.DeleteIndex(index); break;
      }
    };
    const auto before = rows ? RowsOf(writer.BatchGetItemsImpl(index, keys))
                             : writer.BatchGetVariableImpl(index, keys);
    EXPECT_THROW(write(), std::runtime_error);
    backend_->before_write = nullptr;

    // What the back-end holds, and what each keystore of the process reads.
    const auto stored = [&] {
      return rows ? RowsOf(writer.BatchGetItemsImpl(index, keys))
                  : writer.BatchGetVariableImpl(index, keys);
    };
    const auto read = [&](Keystore& store) {
      return rows ? RowsOf(store.BatchGetItems(index, keys)) : store.BatchGetVariable(index, keys);
    };
    ASSERT_NE(stored(), before);  // the failed write changed the back-end
    for (Keystore* store : {static_cast<Keystore*>(&writer), static_cast<Keystore*>(&reader)}) {
      EXPECT_EQ(read(*store), stored());
      if (rows) {
        EXPECT_EQ(store->BatchContainsItems(index, keys), writer.BatchContainsItemsImpl(index, keys));
      }
    }
    // The next load serves a copy of the back-end again.
    reader.EagerLoadCache(index);
    ASSERT_TRUE(writer.IsCacheLoaded(index));
    EXPECT_EQ(read(writer), stored());
  }
}

TEST_F(KeystoreCacheTest, ReadersDuringRandomClearsAndReloadsReadEveryValue) {
  // Readers of one object while another clears and reloads the cache, at random moments: every
  // read returns every value, from a whole copy or from the back-end.
  const std::vector<uint64_t> keys = KeysUpTo(1500);
  const auto values = NamedValues(keys.size(), 3);
  Make(BackingStoreType::METADATA).BatchPushVariable(index_, keys, values);
  std::atomic<bool> done{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&, t] {
      auto reader = Make(BackingStoreType::METADATA);
      reader.EnableCache();
      std::mt19937 random(static_cast<unsigned>(t));
      while (!done) {
        const size_t first = random() % keys.size();
        const std::vector<uint64_t> some(keys.begin() + first, keys.end());
        const auto got = reader.BatchGetVariable(index_, some);
        if (!std::equal(got.begin(), got.end(), values.begin() + first)) ++wrong;
      }
    });
  }
  auto churn = Make(BackingStoreType::METADATA);
  churn.EnableCache();
  std::mt19937 random(7);
  for (int round = 0; round < 150; ++round) {
    switch (random() % 4) {
      case 0:
        churn.ClearCacheForIndex(index_);
        break;
      case 1:
        churn.ClearCacheForIndex(index_);
        churn.EagerLoadCache(index_);
        break;
      case 2:
        churn.ReloadCache(index_);
        break;
      default:
        churn.EagerLoadCache(index_);
        break;
    }
    std::this_thread::yield();
  }
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace vorlix_encrypted_index::internal::backing_store
