// The RAM caches of the core client over persistent back-ends: what eager loading copies, and that
// a reader never serves data older than the last committed write, whichever client or process
// (a set of keystores with caches of its own) wrote it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>

#include "crypto/keyed_hash.h"
#include "engine/client.h"
#include "engine/client_test_support.h"
#include "storage/thread_safe_memory_keystore.h"

namespace vorlix_test {
namespace {

class ClientCacheTest : public ClientTestBase {
 protected:
  // Two processes over one site: each with keystores of its own and RAM caches of its own.
  Site site_ = NewSite();
  Stores writer_ = FakeStores(site_, Unique("writer-process"));
  Stores reader_ = FakeStores(site_, Unique("reader-process"));
  std::string name_ = Unique("cached");
  std::array<uint8_t, 32> key_ = TestIndexKey(40);

  void Add(Client& client, const std::string& prefix, size_t n, uint32_t list = 0) {
    ItemBatch batch = Batch(Ids(prefix, n), 2);
    client.AddItems(batch, std::vector<uint32_t>(n, list));
  }
  // Runs `action` once, right before the next write of `op` to the back-end of `role`.
  void BeforeNext(BackingStoreType role, FakeWrite op, std::function<void()> action) {
    auto fired = std::make_shared<std::atomic<bool>>(false);
    BackendOf(site_, role).before_write = [=](FakeWrite seen, uint64_t) {
      if (seen == op && !fired->exchange(true)) action();
    };
  }
  void ClearHooks() {
    for (auto& backend : site_) backend->before_write = nullptr;
  }
  ~ClientCacheTest() override { ClearHooks(); }
};

TEST_F(ClientCacheTest, EagerLoadCopiesTheMapAndSummariesExactly) {
  {
    auto writer = Create(writer_, name_, key_, 2, 8);
    Add(*writer, "e", 3);
    writer->AddCentroidMetadata({"summary"}, {std::vector<uint8_t>(100, 5)});
  }
  auto reader = Open(reader_, name_, key_);
  Keystore& index = *reader_.index();
  const uint64_t id = IndexIdOf(name_, key_);
  ASSERT_TRUE(index.IsCacheLoaded(id));
  // The cached map entry is the back-end's: same bytes, same version (not a fresh count from 1).
  const auto back = MapIn(index, name_, key_);
  EXPECT_EQ(back.version, 1u);
  EXPECT_TRUE(SameEntry(MapIn(*index.CacheCopy(id), name_, key_), back));
  // The 100-byte summary (128 bytes encrypted) comes back whole from the cache.
  const auto summary_key = vorlix_encrypted_index::internal::cryptography::ComputeSHA3256String(
      {"summary"}, vorlix_encrypted_index::internal::cryptography::DeriveIndexKeys(key_, name_)
                       .centroid_metadata_key);
  EXPECT_EQ(index.CacheCopy(id)->BatchGetVariableImpl(id, summary_key)[0].size(), 128u);
  EXPECT_EQ(index.BatchGetVariable(id, summary_key)[0], index.BatchGetVariableImpl(id, summary_key)[0]);
  // A later push from this process succeeds at once and is mirrored into its cache.
  Add(*reader, "f", 2, 1);
  EXPECT_EQ(MapIn(index, name_, key_).version, 2u);
  EXPECT_TRUE(SameEntry(MapIn(*index.CacheCopy(id), name_, key_), MapIn(index, name_, key_)));
  EXPECT_EQ(Query(*reader, {0, 1}).items.size(), 5u);
}

TEST_F(ClientCacheTest, ClientsOfOneProcessShareTheirWrites) {
  Stores second = FakeStores(site_, writer_.index()->cache_identity());  // the writer's process
  auto writer = Create(writer_, name_, key_, 1, 8);
  auto opened_first = Open(second, name_, key_);
  Add(*writer, "s", 4);
  EXPECT_EQ(Query(*opened_first, {0}).items.size(), 4u);
  Add(*opened_first, "t", 2);
  Found found = Query(*writer, {0});
  EXPECT_EQ(found.items.size(), 6u);
  EXPECT_EQ(found.items["t1"], RowOf("t1", 2));
}

TEST_F(ClientCacheTest, ReaderOfAnotherProcessSeesEveryLaterCommit) {
  auto writer = Create(writer_, name_, key_, 2, 8);
  auto reader = Open(reader_, name_, key_);  // opened before anything was written
  Add(*writer, "a", 3, 0);
  Add(*writer, "b", 2, 1);
  Found found = Query(*reader, {0, 1});
  EXPECT_EQ(found.items.size(), 5u);
  EXPECT_EQ(found.items["b1"], RowOf("b1", 2));
  EXPECT_TRUE(SameEntry(MapIn(*reader_.index()->CacheCopy(IndexIdOf(name_, key_)), name_, key_), MapIn(*reader_.index(), name_, key_)));

  // Reads by id and the read of everything see new items too.
  Add(*writer, "c", 2, 1);
  EXPECT_EQ(reader->RetrieveItems({"c0", "c1"}, {}).size(), 2u);
  Add(*writer, "d", 1, 0);
  EXPECT_EQ(reader->RetrieveAllEmbeddings().ids.size(), 8u);

  // Reopened in the same long-running process, with the namespace already cached.
  reader.reset();
  Add(*writer, "e", 2, 0);
  reader = Open(reader_, name_, key_);
  EXPECT_EQ(reader->get_counter_map(), (std::vector<uint32_t>{6, 4}));
  EXPECT_EQ(Query(*reader, {0, 1}).items.size(), 10u);
}

// The read of everything lists the keys the back-end holds; their values came from the cache,
// which lacks the items of a writer of another process whose postings are not written yet (its
// rows are): they were read as items with an empty id and no row. It reads them as a process
// without caches does, and an item deleted after the listing is not read at all.
TEST_F(ClientCacheTest, ReadOfEverythingReadsWhatTheBackEndLists) {
  auto writer = Create(writer_, name_, key_, 2, 8);
  Add(*writer, "a", 3, 0);
  auto reader = Open(reader_, name_, key_);
  BackendOf(site_, BackingStoreType::INDEX).before_write = [](FakeWrite op, uint64_t) {
    if (op == FakeWrite::kPushItems) throw std::runtime_error("postings write lost");
  };
  EXPECT_THROW(Add(*writer, "c", 2, 1), std::runtime_error);
  ClearHooks();
  const std::vector<std::string> all_ids = {"a0", "a1", "a2", "c0", "c1"};
  const Stores fresh_process = FakeStores(site_, Unique("fresh"));
  auto fresh = Open(fresh_process, name_, key_);
  for (Client* client : {reader.get(), fresh.get()}) {
    ItemBatch& all = client->RetrieveAllEmbeddings();
    std::vector<std::string> ids = all.ids;
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, all_ids);
    const auto& payload = std::get<vorlix::Array2D<unsigned char>>(all.payload);
    ASSERT_EQ(payload.rows(), all.ids.size());
    for (size_t i = 0; i < all.ids.size(); ++i) {
      EXPECT_EQ(AsFloats(payload.row(i), payload.cols()), RowOf(all.ids[i], 2)) << all.ids[i];
      EXPECT_EQ(all.metadata[i], "{\"id\":\"" + all.ids[i] + "\"}") << all.ids[i];
    }
  }
}

TEST_F(ClientCacheTest, ReadDuringAnotherProcessWriteCatchesUpAfterwards) {
  auto writer = Create(writer_, name_, key_, 1, 8);
  auto reader = Open(reader_, name_, key_);
  Add(*writer, "x", 2);
  // The counters of the next batch are committed; its postings are about to be written.
  Found during;
  BeforeNext(BackingStoreType::INDEX, FakeWrite::kPushItems, [&] { during = Query(*reader, {0}); });
  Add(*writer, "y", 3);
  ClearHooks();
  EXPECT_EQ(during.candidates, 5u);
  EXPECT_EQ(during.items.size(), 2u);
  EXPECT_EQ(during.absent, 3u);
  Found after = Query(*reader, {0});
  EXPECT_EQ(after.items.size(), 5u);
  EXPECT_EQ(after.absent, 0u);
  EXPECT_EQ(after.items["y2"], RowOf("y2", 2));
  EXPECT_TRUE(SameEntry(MapIn(*reader_.index()->CacheCopy(IndexIdOf(name_, key_)), name_, key_), MapIn(*reader_.index(), name_, key_)));
}

// A process that loads the caches while a writer of another process has committed its counters
// but not yet written its postings: the load's map entry took those postings for copied, so
// this process never read them, and its queries missed the writer's items for good.
TEST_F(ClientCacheTest, LoadDuringAnotherProcessWriteCatchesUpAfterwards) {
  auto writer = Create(writer_, name_, key_, 1, 8);
  Add(*writer, "x", 2);
  std::unique_ptr<Client> reader;
  BeforeNext(BackingStoreType::INDEX, FakeWrite::kPushItems, [&] { reader = Open(reader_, name_, key_); });
  Add(*writer, "y", 3);
  ClearHooks();
  ASSERT_NE(reader, nullptr);
  for (int round = 0; round < 2; ++round) {
    Found found = Query(*reader, {0});
    EXPECT_EQ(found.items.size(), 5u) << round;
    EXPECT_EQ(found.absent, 0u) << round;
    EXPECT_EQ(found.items["y2"], RowOf("y2", 2)) << round;
  }
  EXPECT_TRUE(SameEntry(MapIn(*reader_.index()->CacheCopy(IndexIdOf(name_, key_)), name_, key_),
                        MapIn(*reader_.index(), name_, key_)));
}

TEST_F(ClientCacheTest, FailedWriteLeavesAbsentCountersButLaterItemsAreSeen) {
  auto writer = Create(writer_, name_, key_, 1, 8);
  auto reader = Open(reader_, name_, key_);
  Add(*writer, "ok", 2);
  BeforeNext(BackingStoreType::INDEX, FakeWrite::kPushItems,
             [] { throw std::runtime_error("postings write lost"); });
  EXPECT_THROW(Add(*writer, "lost", 2), std::runtime_error);
  ClearHooks();
  EXPECT_EQ(Query(*reader, {0}).absent, 2u);
  Add(*writer, "later", 2);
  for (int round = 0; round < 2; ++round) {
    Found found = Query(*reader, {0});
    EXPECT_EQ(found.candidates, 6u);
    EXPECT_EQ(found.absent, 2u);
    EXPECT_EQ(found.items.count("later1"), 1u);
  }
  // The reader's own writes are seen by itself and the writer.
  Add(*reader, "mine", 1);
  EXPECT_EQ(Query(*reader, {0}).items.count("mine0"), 1u);
  EXPECT_EQ(Query(*writer, {0}).items.size(), 5u);
}

TEST_F(ClientCacheTest, RefusedPushRefreshesTheCachedMapAndRetries) {
  auto writer = Create(writer_, name_, key_, 1, 8);
  auto reader = Open(reader_, name_, key_);
  Add(*writer, "w", 2);
  // Another process commits between this process's map read and its push.
  BeforeNext(BackingStoreType::INDEX, FakeWrite::kPushMap, [&] { Add(*writer, "race", 3); });
  Add(*reader, "r", 1);
  ClearHooks();
  const auto back = MapIn(*reader_.index(), name_, key_);
  EXPECT_EQ(back.version, 3u);  // 1: "w", 2: "race" (which refused the first push of "r"), 3: "r"
  EXPECT_EQ(CountersOf(back, key_), std::vector<uint32_t>{6});
  EXPECT_TRUE(SameEntry(MapIn(*reader_.index()->CacheCopy(IndexIdOf(name_, key_)), name_, key_), back));
  Found found = Query(*reader, {0});
  EXPECT_EQ(found.items.size(), 6u);
  EXPECT_EQ(found.absent, 0u);
}

TEST_F(ClientCacheTest, IndexRecreatedElsewhereIsReloadedNotMixed) {
  {
    auto writer = Create(writer_, name_, key_, 1, 8);
    Add(*writer, "old", 3);
    auto reader = Open(reader_, name_, key_);
    EXPECT_EQ(Query(*reader, {0}).items.size(), 3u);
  }
  {
    auto writer = Open(writer_, name_, key_);
    writer->DeleteIndex(true);
  }
  {
    auto writer = Create(writer_, name_, key_, 1, 8);
    Add(*writer, "new", 1);
  }
  auto reader = Open(reader_, name_, key_);
  Found found = Query(*reader, {0});
  EXPECT_EQ(found.candidates, 1u);
  EXPECT_EQ(found.items.count("new0"), 1u);
  EXPECT_TRUE(reader->RetrieveItems({"old0"}, {}).empty());
}

TEST_F(ClientCacheTest, RemovalsAreNotServedByAnyProcessOnItsNextRead) {
  auto writer = Create(writer_, name_, key_, 2, 8);
  Stores sibling_stores = FakeStores(site_, writer_.index()->cache_identity());
  auto sibling = Open(sibling_stores, name_, key_);  // another client of the writer's process
  auto reader = Open(reader_, name_, key_);          // a client of another process
  Add(*writer, "a", 4, 0);
  Add(*writer, "b", 3, 1);
  ASSERT_EQ(Query(*reader, {0, 1}).items.size(), 7u);
  ASSERT_EQ(reader->RetrieveItems(Ids("a", 4), {}).size(), 4u);

  auto expect_served = [&](const std::string& step, const std::vector<std::string>& present,
                           const std::vector<std::string>& removed) {
    for (Client* client : {reader.get(), sibling.get()}) {
      SCOPED_TRACE(step + (client == reader.get() ? ", other process" : ", same process"));
      Found found = Query(*client, {0, 1});
      EXPECT_EQ(found.items.size(), present.size());
      for (const auto& id : present) EXPECT_EQ(found.items.count(id), 1u) << id;
      for (const auto& id : removed) EXPECT_EQ(found.items.count(id), 0u) << id;
      EXPECT_TRUE(client->RetrieveItems(removed, {}).empty());
      EXPECT_EQ(client->RetrieveItems(present, {}).size(), present.size());
    }
  };
  writer->RemoveItems({"a1", "b0"});
  expect_served("removed", {"a0", "a2", "a3", "b1", "b2"}, {"a1", "b0"});
  // A removal followed by new items before the reader looks again.
  writer->RemoveItems({"a2"});
  Add(*writer, "c", 2, 0);
  expect_served("removed, then added", {"a0", "a3", "b1", "b2", "c0", "c1"}, {"a1", "a2", "b0"});
  // A removed id upserted again is served again, with its new row.
  Add(*writer, "a", 1, 1);  // "a0" once more
  writer->RemoveItems({"a3"});
  expect_served("re-upserted", {"a0", "b1", "b2", "c0", "c1"}, {"a1", "a2", "a3", "b0"});
  // A removal here does not hide one made elsewhere just before it.
  writer->RemoveItems({"b2"});
  reader->RemoveItems({"b1"});
  expect_served("removed in both", {"a0", "c0", "c1"}, {"b0", "b1", "b2"});
  // The counters never moved: removals advance only the map's version.
  EXPECT_EQ(CountersOf(MapIn(*reader_.index(), name_, key_), key_), (std::vector<uint32_t>{6, 4}));
}

TEST_F(ClientCacheTest, ConcurrentWritersOfTwoProcessesBothSucceed) {
  auto writer = Create(writer_, name_, key_, 1, 8);
  auto reader = Open(reader_, name_, key_);
  auto write = [this](Client* client, const std::string& prefix) {
    for (int round = 0; round < 5; ++round) Add(*client, prefix + std::to_string(round) + "-", 8);
  };
  std::thread t1(write, writer.get(), "p");
  std::thread t2(write, reader.get(), "q");
  t1.join();
  t2.join();
  for (Client* client : {writer.get(), reader.get()}) {
    Found found = Query(*client, {0});
    EXPECT_EQ(found.candidates, 80u);
    EXPECT_EQ(found.items.size(), 80u);
    EXPECT_EQ(found.absent, 0u);
  }
}

}  // namespace
}  // namespace vorlix_test
