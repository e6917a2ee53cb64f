// Cache coherence on its own: a reader's caches over fake persistent back-ends, brought up to date
// by one freshness check after a change made by a writer of another process (a Client with RAM
// caches of its own). Each case checks what the check did: nothing, fetch what is new, drop what
// was removed, reload, or (after a training) reload the postings and read back only the rows
// written since.
#include "engine/cache_coherence.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "crypto/key_derivation.h"
#include "crypto/keyed_hash.h"
#include "engine/client_test_support.h"
#include "storage/ram_cache_view.h"
#include "support/thread_wait.h"

namespace vorlix_test {
namespace {

using vorlix_encrypted_index::CacheCoherence;
using vorlix_encrypted_index::ClientContext;
using vorlix_encrypted_index::CounterMap;
using vorlix_encrypted_index::kCounterMapKey;
using vorlix_encrypted_index::kCounterMapVersionKey;
using vorlix_encrypted_index::kRemovalStampKey;
using vorlix_encrypted_index::internal::backing_store::GetMapResult;
namespace crypto = vorlix_encrypted_index::internal::cryptography;
namespace engine = vorlix_encrypted_index::internal::encrypted_index;

// The reader side: the parts a Client would build over the reader's stores.
struct Reader {
  Reader(const Stores& stores, const std::string& name, const std::array<uint8_t, 32>& key)
      : index_key(key), keys(crypto::DeriveIndexKeys(key, name)),
        salts(index_key, keys.name_key, QuietLogger()) {
    context = PartsContext(stores, IndexIdOf(name, key), index_key, keys, 1);
    counter_map = std::make_unique<CounterMap>(context);
    caches = std::make_unique<CacheCoherence>(context, *counter_map, salts, token_cache);
  }

  bool Sync(size_t lists) { return caches->Sync(counter_map->ReadBackEnd(), {lists, 32}); }
  GetMapResult PinnedMap() {
    return context.index_store->cache_view()->CachedMapEntry(context.index_id, kCounterMapKey,
                                                             kCounterMapVersionKey);
  }
  // Whether the vectors cache holds a row of the id.
  bool CachesRow(const std::string& id) {
    const auto item_key = crypto::ComputeSHA3256String({id}, keys.vectors_key);
    vorlix::Array2D<unsigned char> rows =
        context.vectors_store->cache_view()->CachedRows(context.index_id, item_key);
    return std::any_of(rows.data(), rows.data() + rows.size(), [](unsigned char c) { return c != 0; });
  }
  // Whether the caches hold the vectors, id and metadata rows of the id with the back-ends' bytes.
  bool CachesStoredRows(const std::string& id) {
    const uint64_t index = context.index_id;
    const auto item_key = crypto::ComputeSHA3256String({id}, keys.vectors_key);
    const vorlix::Array2D<unsigned char> cached =
        context.vectors_store->cache_view()->CachedRows(index, item_key);
    const vorlix::Array2D<unsigned char> stored =
        context.vectors_store->BatchGetItemsImpl(index, item_key);
    bool same = cached.size() == stored.size() &&
                std::equal(cached.data(), cached.data() + cached.size(), stored.data());
    for (auto [store, key] : {std::pair{context.id_store, &keys.id_key},
                              std::pair{context.metadata_store, &keys.metadata_key}}) {
      const auto row_key = crypto::DeriveKeystoreKeys(item_key, *key);
      same = same && store->cache_view()->CachedValues(index, row_key) ==
                         store->BatchGetVariableImpl(index, row_key);
    }
    return same;
  }
  // Whether the index cache holds every posting of the back-end's counters, as stored.
  bool CachesStoredPostings(Client& writer) {
    const std::vector<uint64_t> labels =
        writer.PostingLabels(counter_map->Decode(counter_map->ReadBackEnd()));
    const vorlix::Array2D<unsigned char> cached =
        context.index_store->cache_view()->CachedRows(context.index_id, labels);
    const vorlix::Array2D<unsigned char> stored =
        context.index_store->BatchGetItemsImpl(context.index_id, labels);
    return !labels.empty() && cached.size() == stored.size() &&
           std::equal(cached.data(), cached.data() + cached.size(), stored.data());
  }
  bool CachesId(const std::string& id) {
    const auto item_key = crypto::ComputeSHA3256String({id}, keys.vectors_key);
    return !context.id_store->cache_view()
                ->CachedValues(context.index_id, crypto::DeriveKeystoreKeys(item_key, keys.id_key))
                .at(0)
                .empty();
  }

  crypto::SecretKey index_key;
  crypto::IndexKeys keys;
  engine::ListSalts salts;
  engine::cpu::EncryptedTokenCache token_cache;
  ClientContext context;
  std::unique_ptr<CounterMap> counter_map;
  std::unique_ptr<CacheCoherence> caches;
};

class CacheCoherenceTest : public ClientTestBase {};

// A writer's process and a reader's process over one site: the writer's index holds a0..a2 on
// list 0 of two; the reader's and the peer's stores belong to one process (they share its RAM
// caches).
// What a training does to the stored state: the postings of every stored item again, under
// three lists, with the rows rewritten in a new form or kept as they are.
void TrainElsewhere(Client& writer, const std::vector<std::string>& items, bool rows) {
  writer.LoadMap();
  const std::vector<uint64_t> old_postings = writer.PostingLabels(writer.get_counter_map());
  writer.CommitCounters([](std::vector<uint32_t>& counters, size_t) { counters.assign(3, 0); });
  writer.DeletePostings(old_postings);
  writer.set_vocab_size(3);
  ItemBatch batch = Batch(items, 2);
  std::vector<uint32_t> lists;
  for (size_t i = 0; i < items.size(); ++i) lists.push_back(static_cast<uint32_t>(i % 3));
  writer.ReingestItems(batch, lists, rows);
}

class TwoProcessesTest : public CacheCoherenceTest {
 protected:
  TwoProcessesTest() {
    const std::string process = Unique("reader");
    writer_stores = FakeStores(site, Unique("writer"));
    reader_stores = FakeStores(site, process);
    peer_stores = FakeStores(site, process);
    writer = Create(writer_stores, name, key, 2, 8);
    ItemBatch first = Batch(Ids("a", 3), 2);
    writer->AddItems(first, {0, 0, 0});
  }

  Site site = NewSite();
  std::array<uint8_t, 32> key = TestIndexKey(62);
  std::string name = Unique("two-processes");
  Stores writer_stores, reader_stores, peer_stores;
  std::unique_ptr<Client> writer;
};

TEST_F(CacheCoherenceTest, OneCheckBringsTheCachesToTheBackEnd) {
  // kRebuilt: the postings were rebuilt; the rows are read back only when `reads_rows`.
  enum class Outcome { kNothing, kFetched, kPartlyFetched, kDropped, kReloaded, kRebuilt };
  struct Case {
    const char* label;
    bool lists_keys_cheaply;
    // The writer's change after the reader loaded "a0".."a2" on list 0.
    std::function<void(Client& writer, Site& site, const Stores& writer_stores)> change;
    Outcome outcome;
    std::vector<std::string> cached, not_cached;
    size_t lists_after = 2;
    bool reads_rows = false;
  };
  auto add = [](Client& client, const std::string& prefix, size_t n, uint32_t list) {
    ItemBatch batch = Batch(Ids(prefix, n), 2);
    client.AddItems(batch, std::vector<uint32_t>(n, list));
  };
  const Case cases[] = {
      {"unchanged", true, [](Client&, Site&, const Stores&) {}, Outcome::kNothing, {"a0", "a2"}, {}},
      {"new items", true, [&](Client& w, Site&, const Stores&) { add(w, "b", 2, 1); },
       Outcome::kFetched, {"a0", "b0", "b1"}, {}},
      {"committed, postings not written yet", true,
       [&](Client& w, Site& site, const Stores&) {
         BackendOf(site, BackingStoreType::INDEX).before_write = [](FakeWrite op, uint64_t) {
           if (op == FakeWrite::kPushItems) throw std::runtime_error("postings write lost");
         };
         EXPECT_THROW(add(w, "c", 2, 1), std::runtime_error);
         BackendOf(site, BackingStoreType::INDEX).before_write = nullptr;
       },
       Outcome::kPartlyFetched, {"a0"}, {"c0", "c1"}},
      {"items removed", true, [](Client& w, Site&, const Stores&) { w.RemoveItems({"a1"}); },
       Outcome::kDropped, {"a0", "a2"}, {"a1"}},
      {"items removed, keys listed only by download", false,
       [](Client& w, Site&, const Stores&) { w.RemoveItems({"a1"}); }, Outcome::kReloaded,
       {"a0", "a2"}, {"a1"}},
      {"index deleted and created again", true,
       [&](Client& w, Site&, const Stores& stores) {
         w.DeleteIndex(false);
         add(w, "d", 1, 0);
         (void)stores;
       },
       Outcome::kReloaded, {"d0"}, {"a0"}},
      // The rows of the items written since the reader's last check (b0 new, a1 written again)
      // are read back; the others stay as cached.
      {"another process trained",
       true, [&](Client& w, Site&, const Stores&) { TrainElsewhere(w, Ids("a", 3), false); },
       Outcome::kRebuilt, {"a0", "a1", "a2"}, {}, 3, false},
      {"another process wrote, then trained", true,
       [&](Client& w, Site&, const Stores&) {
         add(w, "b", 1, 1);
         ItemBatch again = Batch({"a1"}, 2);
         w.AddItems(again, {1});
         TrainElsewhere(w, {"a0", "a1", "a2", "b0"}, false);
       },
       Outcome::kRebuilt, {"a0", "a1", "a2", "b0"}, {}, 3, true},
      {"another process trained, rows rewritten", true,
       [&](Client& w, Site&, const Stores&) { TrainElsewhere(w, Ids("a", 3), true); },
       Outcome::kRebuilt, {"a0", "a1", "a2"}, {}, 3, true},
  };
  const auto key = TestIndexKey(61);
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.label);
    Site site = NewSite();
    BackendOf(site, BackingStoreType::VECTORS).lists_keys_cheaply = tc.lists_keys_cheaply;
    Stores writer_stores = FakeStores(site, Unique("writer"));
    Stores reader_stores = FakeStores(site, Unique("reader"));
    const std::string name = Unique("coherent");
    auto writer = Create(writer_stores, name, key, 2, 8);
    add(*writer, "a", 3, 0);
    Reader reader(reader_stores, name, key);
    reader.caches->Enable(true);
    reader.caches->EagerLoad();
    ASSERT_TRUE(SameEntry(reader.PinnedMap(), MapIn(*reader_stores.index(), name, key)));

    tc.change(*writer, site, writer_stores);
    FakeBackend& vectors = BackendOf(site, BackingStoreType::VECTORS);
    FakeBackend& metadata = BackendOf(site, BackingStoreType::METADATA);
    const int vectors_reads = vectors.fixed_reads;
    const int metadata_reads = metadata.variable_reads;
    const bool changed = reader.Sync(tc.lists_after);
    const int vectors_read_now = vectors.fixed_reads - vectors_reads;
    const int metadata_read_now = metadata.variable_reads - metadata_reads;

    const GetMapResult back = MapIn(*reader_stores.index(), name, key);
    EXPECT_EQ(changed, tc.outcome != Outcome::kNothing);
    if (tc.outcome == Outcome::kPartlyFetched) {
      // The pinned entry holds the counters complete so far, below the back-end's version.
      EXPECT_EQ(reader.PinnedMap().version, back.version - 1);
      EXPECT_EQ(CountersOf(reader.PinnedMap(), key), (std::vector<uint32_t>{3, 0}));
    } else {
      EXPECT_TRUE(SameEntry(reader.PinnedMap(), back));
    }
    // Rows are read from the back-end only to fetch new ones or to reload.
    const bool reads_rows =
        tc.outcome == Outcome::kFetched || tc.outcome == Outcome::kReloaded || tc.reads_rows;
    EXPECT_EQ(vectors_read_now > 0, reads_rows);
    EXPECT_EQ(metadata_read_now > 0, reads_rows);
    if (tc.outcome == Outcome::kRebuilt) EXPECT_TRUE(reader.CachesStoredPostings(*writer));
    if (tc.outcome == Outcome::kDropped || tc.outcome == Outcome::kReloaded) {
      const auto stamp = reader_stores.index()->GetItem(reader.context.index_id, kRemovalStampKey);
      EXPECT_EQ(reader_stores.index()->cache_view()->CachedValues(reader.context.index_id,
                                                                  {kRemovalStampKey})[0],
                std::vector<unsigned char>(stamp.data(), stamp.data() + stamp.size()));
    }
    for (const auto& id : tc.cached) {
      EXPECT_TRUE(reader.CachesRow(id)) << id;
      EXPECT_TRUE(reader.CachesId(id)) << id;
      EXPECT_TRUE(reader.CachesStoredRows(id)) << id;
    }
    for (const auto& id : tc.not_cached) {
      EXPECT_FALSE(reader.CachesRow(id)) << id;
      EXPECT_FALSE(reader.CachesId(id)) << id;
    }
    // A second check finds nothing more to do, unless postings are still missing.
    EXPECT_EQ(reader.Sync(tc.lists_after), tc.outcome == Outcome::kPartlyFetched);
  }
}

// While one object's freshness check reloads the caches (the index was deleted and created again
// elsewhere), another object of the process reads through the same caches at every back-end read
// of the reload: it reads the old state whole (a0..a2 and not d0) or the new one whole (d0 only),
// never a mix that a cache being emptied or filled would give.
TEST_F(TwoProcessesTest, ReadersDuringAReloadReadOneWholeState) {
  Reader reader(reader_stores, name, key), peer(peer_stores, name, key);
  reader.caches->Enable(true);
  reader.caches->EagerLoad();
  peer.caches->Enable(true);
  writer->DeleteIndex(false);
  ItemBatch second = Batch({"d0"}, 2);
  writer->AddItems(second, {0});

  const std::vector<std::string> ids = {"a0", "a1", "a2", "d0"};
  const auto item_keys = crypto::ComputeSHA3256String(ids, peer.keys.vectors_key);
  const auto metadata_keys = crypto::DeriveKeystoreKeys(item_keys, peer.keys.metadata_key);
  const auto id_keys = crypto::DeriveKeystoreKeys(item_keys, peer.keys.id_key);
  std::vector<std::string> seen;
  bool looking = false;  // the peer's own back-end reads run the hook too
  auto look = [&](int) {
    if (looking) return;
    looking = true;
    const uint64_t index = peer.context.index_id;
    std::string state;
    const auto metadata = peer.context.metadata_store->BatchGetVariable(index, metadata_keys);
    const auto id_rows = peer.context.id_store->BatchGetVariable(index, id_keys);
    for (size_t i = 0; i < ids.size(); ++i) {
      state += metadata[i].empty() ? '-' : 'm';
      state += id_rows[i].empty() ? '-' : 'i';
    }
    seen.push_back(state);
    looking = false;
  };
  for (BackingStoreType role : {BackingStoreType::INDEX, BackingStoreType::ID,
                                BackingStoreType::VECTORS, BackingStoreType::METADATA}) {
    BackendOf(site, role).before_read = look;
  }
  EXPECT_TRUE(reader.Sync(2));
  for (BackingStoreType role : {BackingStoreType::INDEX, BackingStoreType::ID,
                                BackingStoreType::VECTORS, BackingStoreType::METADATA}) {
    BackendOf(site, role).before_read = nullptr;
  }
  look(0);
  ASSERT_GT(seen.size(), 2u);
  for (const std::string& state : seen) {
    EXPECT_TRUE(state == "mimimi--" || state == "------mi") << state;
  }
  EXPECT_EQ(seen.back(), "------mi");
}

// The postings between two counter maps are fetched with the rows behind them; those the index
// cache holds already are not read again.
TEST_F(CacheCoherenceTest, IncrementalRefreshFetchesOnlyWhatTheCacheLacks) {
  const auto key = TestIndexKey(62);
  Site site = NewSite();
  Stores writer_stores = FakeStores(site, Unique("writer"));
  Stores reader_stores = FakeStores(site, Unique("reader"));
  const std::string name = Unique("incremental");
  auto writer = Create(writer_stores, name, key, 2, 8);
  ItemBatch first = Batch(Ids("a", 2), 2);
  writer->AddItems(first, {0, 1});
  Reader reader(reader_stores, name, key);
  reader.caches->Enable(true);
  reader.caches->EagerLoad();
  ItemBatch second = Batch(Ids("b", 3), 2);
  writer->AddItems(second, {0, 0, 1});

  FakeBackend& index = BackendOf(site, BackingStoreType::INDEX);
  const int index_reads = index.fixed_reads;
  const auto added = reader.caches->RefreshIncremental({1, 1}, {3, 2}, {2, 32});
  EXPECT_EQ(added.size(), 3u);
  EXPECT_EQ(index.fixed_reads - index_reads, 1);
  for (const auto& id : Ids("b", 3)) EXPECT_TRUE(reader.CachesRow(id)) << id;
  // Nothing beyond the cached postings: no back-end read at all.
  EXPECT_TRUE(reader.caches->RefreshIncremental({1, 1}, {3, 2}, {2, 32}).empty());
  EXPECT_EQ(index.fixed_reads - index_reads, 1);
}

// Another object of the reader's process writes an item again while the reader's check reads back
// the rows of a rebuild: the item's id row is gone from the back-end when the check reads it (the
// write is between its removal of the old rows and its new id row), and the rest of the write,
// applied to the shared caches, lands right after that read. The caches end with the item as the
// back-end holds it, never without its id row (it would be served as absent until the next reload).
TEST_F(TwoProcessesTest, ItemWrittenAgainByThisProcessDuringARebuildCheckStaysCached) {
  Reader reader(reader_stores, name, key);
  reader.caches->Enable(true);
  reader.caches->EagerLoad();
  // Another process trains: new postings under three lists, every row rewritten.
  TrainElsewhere(*writer, Ids("a", 3), true);

  // The peer's write of a1, as an upsert does it: id row out, the other rows, the id row last.
  const uint64_t index = reader.context.index_id;
  const auto item_key = crypto::ComputeSHA3256String({"a1"}, reader.keys.vectors_key);
  const auto id_key = crypto::DeriveKeystoreKeys(item_key, reader.keys.id_key);
  const auto metadata_key = crypto::DeriveKeystoreKeys(item_key, reader.keys.metadata_key);
  Keystore* peer_ids = peer_stores.at(BackingStoreType::ID);
  Keystore* peer_vectors = peer_stores.vectors();
  Keystore* peer_metadata = peer_stores.at(BackingStoreType::METADATA);
  for (Keystore* store : {peer_ids, peer_vectors, peer_metadata}) store->EnableCache();
  const auto id_row = peer_ids->BatchGetVariableImpl(index, id_key);
  const auto vectors_row = peer_vectors->BatchGetItemsImpl(index, item_key);
  const auto metadata_row = peer_metadata->BatchGetVariableImpl(index, metadata_key);
  peer_ids->BatchDeleteItems(index, id_key);
  std::thread peer;
  std::atomic<pid_t> peer_tid{0};
  std::atomic<bool> peer_done{false};
  FakeBackend& ids = BackendOf(site, BackingStoreType::ID);
  ids.after_read = [&](int) {
    if (peer.joinable()) return;
    peer = std::thread([&] {
      peer_tid = CurrentThreadId();
      peer_vectors->BatchPushItems(index, item_key, vectors_row);
      peer_metadata->BatchPushVariable(index, metadata_key, metadata_row);
      peer_ids->BatchPushVariable(index, id_key, id_row);
      peer_done = true;
    });
    // The back-end has the id row again; the peer's apply to the caches has either landed or
    // waits for the check's copy of what it read.
    while (peer_ids->BatchGetVariableImpl(index, id_key).at(0).empty()) std::this_thread::yield();
    EXPECT_TRUE(WaitUntilDoneOrBlocked(peer_tid, peer_done));
  };
  EXPECT_TRUE(reader.Sync(3));
  ids.after_read = nullptr;
  ASSERT_TRUE(peer.joinable());
  peer.join();
  EXPECT_TRUE(reader.CachesId("a1"));
  EXPECT_TRUE(reader.CachesStoredRows("a1"));
  for (const auto& id : {"a0", "a2"}) EXPECT_TRUE(reader.CachesStoredRows(id)) << id;
}

// A write of this process that failed in the id store's back-end unloads the id cache alone; then
// another process trains (every row written again) and this process loads its caches again (as a
// new Client does) and checks them: every cached row is the stored one. Loaded alone, the id cache
// would hold the new id rows beside the old cached rows of their items, which the check after the
// training keeps as current.
TEST_F(TwoProcessesTest, AnIdCacheUnloadedByAFailedWriteLoadsWithTheOtherCaches) {
  Reader reader(reader_stores, name, key);
  reader.caches->Enable(true);
  reader.caches->EagerLoad();
  const uint64_t index = reader.context.index_id;
  Keystore* peer_ids = peer_stores.at(BackingStoreType::ID);
  peer_ids->EnableCache();
  FakeBackend& ids = BackendOf(site, BackingStoreType::ID);
  ids.before_write = [](FakeWrite, uint64_t) { throw std::runtime_error("connection lost"); };
  EXPECT_THROW(peer_ids->BatchPushVariable(index, {1}, {{1}}), std::runtime_error);
  ids.before_write = nullptr;
  ASSERT_FALSE(reader.context.id_store->IsCacheLoaded(index));
  ASSERT_TRUE(reader.context.vectors_store->IsCacheLoaded(index));

  TrainElsewhere(*writer, Ids("a", 3), true);

  reader.caches->EagerLoad();
  reader.Sync(3);
  for (const auto& id : {"a0", "a1", "a2"}) EXPECT_TRUE(reader.CachesStoredRows(id)) << id;
}

}  // namespace
}  // namespace vorlix_test
