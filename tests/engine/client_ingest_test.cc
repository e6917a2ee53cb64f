// Ingest and retrieval through the core client: items written by AddItems come back through their
// lists and by id; rejected batches cost nothing; removed items are reported absent; concurrent
// writers never share a counter value.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "engine/client.h"
#include "engine/client_test_support.h"
#include "storage/thread_safe_memory_keystore.h"
#include "support/log_capture.h"
#include "support/error_text.h"

namespace vorlix_test {
namespace {

using vorlix_encrypted_index::CommitRefused;

class IngestTest : public ClientTestBase {};
class RetrievalTest : public ClientTestBase {};

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Both kinds of keystore set: the in-process location, and a persistent back-end behind RAM caches.
struct Backing {
  const char* label;
  bool persistent;
};
const Backing kBackings[] = {{"in-process", false}, {"persistent", true}};

Stores StoresFor(const Backing& backing, Site& site) {
  if (!backing.persistent) return InProcessStores();
  site = NewSite();
  return FakeStores(site, Unique("process"));
}

TEST_F(IngestTest, ItemsComeBackThroughTheirListsAndById) {
  for (const auto& backing : kBackings) {
    SCOPED_TRACE(backing.label);
    Site site;
    Stores stores = StoresFor(backing, site);
    auto client = Create(stores, Unique("roundtrip"), TestIndexKey(20), 3, 12);
    ItemBatch batch = Batch(Ids("i", 5), 3);
    batch.contents = {{1}, {}, {3, 3}, {4}, {5}};
    client->AddItems(batch, {2, 0, 2, 1, 2});

    RetrieveNeighborsResult result;
    client->RetrieveNeighbors({2, 1, 2}, result);
    EXPECT_EQ(result.offsets, (std::vector<uint64_t>{0, 3, 4, 7}));
    EXPECT_EQ(result.vectors.cols(), 12u);
    EXPECT_EQ(result.present, std::vector<uint8_t>(7, 1));
    std::vector<std::string> ids, metadata;
    client->RetrieveItemIDs(result.item_id_shas, ids);
    client->RetrieveItemMetadata(result.item_id_shas, metadata);
    EXPECT_EQ(ids, (std::vector<std::string>{"i0", "i2", "i4", "i3", "i0", "i2", "i4"}));
    EXPECT_EQ(metadata[3], "{\"id\":\"i3\"}");
    for (size_t k = 0; k < ids.size(); ++k) {
      EXPECT_EQ(AsFloats(result.vectors.row(k), 12), RowOf(ids[k], 3));
    }

    struct FieldsCase {
      std::vector<vorlix::ItemFields> fields;
      bool vector, metadata, contents;
    } field_cases[] = {{{}, true, true, true},
                       {{vorlix::ItemFields::METADATA}, false, true, false},
                       {{vorlix::ItemFields::CONTENTS, vorlix::ItemFields::VECTOR}, true, false, true}};
    for (const auto& fc : field_cases) {
      auto items = client->RetrieveItems({"i3", "nope", "i2"}, fc.fields);
      ASSERT_EQ(items.size(), 2u);
      EXPECT_EQ(items[0].id, "i3");
      EXPECT_EQ(items[1].id, "i2");
      EXPECT_EQ(items[1].vector.empty(), !fc.vector);
      EXPECT_EQ(items[1].metadata.empty(), !fc.metadata);
      const std::vector<unsigned char> contents = fc.contents ? std::vector<unsigned char>{3, 3}
                                                              : std::vector<unsigned char>{};
      EXPECT_EQ(items[1].contents, contents);
    }

    ItemBatch& all = client->RetrieveAllEmbeddings();
    EXPECT_EQ(&all, &client->RetrieveAllEmbeddings());  // the calling thread's batch
    ASSERT_EQ(all.ids.size(), 5u);
    const auto& payload = std::get<vorlix::Array2D<unsigned char>>(all.payload);
    EXPECT_EQ(payload.cols(), 12u);
    for (size_t i = 0; i < all.ids.size(); ++i) {
      EXPECT_EQ(AsFloats(payload.row(i), 12), RowOf(all.ids[i], 3));
      EXPECT_EQ(all.metadata[i], "{\"id\":\"" + all.ids[i] + "\"}");
    }
  }
}

// A read of every item larger than one store read goes chunk by chunk; it gives the rows of one
// read, and a failure counts the rows that fail in every chunk, as one read would.
TEST_F(IngestTest, ReadOfEveryItemSpanningManyChunksActsAsOneRead) {
  Stores stores = InProcessStores();
  const std::string name = Unique("chunks");
  auto client = Create(stores, name, TestIndexKey(21), 1, 4);
  const size_t n = 2 * 65536 + 3;
  ItemBatch batch = Batch(Ids("c", n), 1, /*metadata=*/false);
  client->AddItems(batch, std::vector<uint32_t>(n, 0));
  ItemBatch& all = client->RetrieveAllEmbeddings();
  ASSERT_EQ(all.ids.size(), n);
  const auto& payload = std::get<vorlix::Array2D<unsigned char>>(all.payload);
  ASSERT_EQ(payload.rows(), n);
  for (size_t i = 0; i < n; ++i) ASSERT_EQ(AsFloats(payload.row(i), 4), RowOf(all.ids[i], 1)) << i;

  // One altered row in the first chunk and one in the last.
  const std::vector<uint64_t> spoilt = {all.item_keys.front(), all.item_keys.back()};
  const auto garbage = std::vector<unsigned char>(4 + 28, 0x5a);
  for (uint64_t key : spoilt) stores.vectors()->PushItem(IndexIdOf(name, TestIndexKey(21)), key, garbage.data(), garbage.size());
  EXPECT_EQ(ErrorOf([&] { client->RetrieveAllEmbeddings(); }), "Decryption failed for 2 items");
}

// Candidates of a store that takes reads from many threads are read and decrypted in pieces; the
// rows are those of one read, and a failure counts the failed rows of the first read batch
// (4096 rows) that has any, as reading batch after batch does, however the pieces fall.
TEST_F(IngestTest, CandidateReadInPiecesActsAsReadsBatchAfterBatch) {
  Stores stores = InProcessStores();
  const std::string name = Unique("pieces");
  auto client = Create(stores, name, TestIndexKey(24), 1, 4);
  const size_t n = 10000;
  ItemBatch batch = Batch(Ids("p", n), 1, /*metadata=*/false);
  client->AddItems(batch, std::vector<uint32_t>(n, 0));
  RetrieveNeighborsResult result;
  client->RetrieveNeighbors({0}, result);
  ASSERT_EQ(result.item_id_shas.size(), n);
  std::vector<std::string> ids;
  client->RetrieveItemIDs(result.item_id_shas, ids);
  ASSERT_EQ(ids.size(), n);
  for (size_t i = 0; i < n; ++i) {
    ASSERT_EQ(result.present[i], 1);
    ASSERT_EQ(AsFloats(result.vectors.row(i), 4), RowOf(ids[i], 1)) << i;
  }

  // Two altered rows in the first batch (pieces apart) and one in the last.
  const auto garbage = std::vector<unsigned char>(4 + 28, 0x5a);
  for (size_t i : {5u, 2000u, 9000u}) {
    stores.vectors()->PushItem(IndexIdOf(name, TestIndexKey(24)), result.item_id_shas[i],
                               garbage.data(), garbage.size());
  }
  EXPECT_EQ(ErrorOf([&] { client->RetrieveNeighbors({0}, result); }),
            "Decryption failed for 2 items");
}

TEST_F(IngestTest, RejectedBatchLeavesStoredItemsAndTheMapVersionUntouched) {
  struct Case {
    const char* label;
    std::function<void(ItemBatch&, std::vector<uint32_t>&)> spoil;
    bool gpu;
    std::string error;
  };
  const Case cases[] = {
      {"payload rows", [](ItemBatch& b, auto&) { b.payload = vorlix::Array2D<float>(std::vector<float>(8, 1), 4); },
       false, "Mismatch between size of payload tokens and item IDs"},
      {"list ids", [](ItemBatch&, auto& l) { l.pop_back(); }, false,
       "Mismatch between size of centroid IDs and item IDs"},
      {"row width", [](ItemBatch& b, auto&) { b.payload = vorlix::Array2D<float>(std::vector<float>(9, 1), 3); },
       false, "Mismatch between payload row width and payload size"},
      {"metadata", [](ItemBatch& b, auto&) { b.metadata.pop_back(); }, false,
       "Mismatch between size of metadata and item IDs"},
      {"contents", [](ItemBatch& b, auto&) { b.contents = {{1}}; }, false,
       "Mismatch between size of contents and item IDs"},
      {"list id", [](ItemBatch&, auto& l) { l[1] = 2; }, false,
       "Centroid Id 2 out of range (number of centroids: 2)"},
      {"gpu flag", [](ItemBatch&, auto&) {}, true,
       "CUDA support is required, but the library was built without CUDA. Please build and run the "
       "program with CUDA support (e.g., ./build.sh -cuda)."},
  };
  Site site = NewSite();
  Stores stores = FakeStores(site, Unique("process"));
  const std::string name = Unique("rejected");
  const auto key = TestIndexKey(21);
  auto client = Create(stores, name, key, 2, 16);
  const std::vector<std::string> ids = Ids("kept", 3);
  ItemBatch stored = Batch(ids, 4);
  client->AddItems(stored, {0, 1, 1});

  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.label);
    ExistingIndexConfig config = OpenConfig(stores, name, key);
    if (tc.gpu) config.gpu_config = static_cast<uint8_t>(vorlix::GPUConfig::UPSERT);
    Client writer(config, QuietLogger());
    const auto before = MapIn(*stores.index(), name, key);
    ItemBatch batch = Batch(ids, 4);
    std::vector<uint32_t> lists = {1, 0, 0};
    tc.spoil(batch, lists);
    EXPECT_EQ(ErrorOf([&] { writer.AddItems(batch, lists); }), tc.error);
    EXPECT_EQ(ErrorOf([&] { writer.RebuildIndex(batch, lists); }), tc.error);
    EXPECT_TRUE(SameEntry(MapIn(*stores.index(), name, key), before));
    auto items = client->RetrieveItems(ids, {});
    ASSERT_EQ(items.size(), 3u);
    for (const auto& item : items) EXPECT_EQ(AsFloats(item.vector.data(), 16), RowOf(item.id, 4));
    EXPECT_EQ(Query(*client, {0, 1}).items.size(), 3u);
  }
}

TEST_F(IngestTest, UpsertOfAStoredIdReplacesItsRowsAndKeepsTheOldPosting) {
  Stores stores = InProcessStores();
  auto client = Create(stores, Unique("upsert"), TestIndexKey(22), 2, 4);
  ItemBatch first = Batch({"same", "other"}, 1);
  first.contents = {{1}, {2}};
  client->AddItems(first, {0, 0});
  ItemBatch second = Batch({"same"}, 1, false);
  std::get<vorlix::Array2D<float>>(second.payload).data()[0] = 42.0f;
  client->AddItems(second, {1});

  RetrieveNeighborsResult result;
  client->RetrieveNeighbors({0, 1}, result);
  ASSERT_EQ(result.item_id_shas.size(), 3u);
  EXPECT_EQ(result.item_id_shas[0], result.item_id_shas[2]);  // old and new posting, one item
  EXPECT_EQ(AsFloats(result.vectors.row(2), 4), std::vector<float>{42.0f});
  auto items = client->RetrieveItems({"same"}, {});
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(AsFloats(items[0].vector.data(), 4), std::vector<float>{42.0f});
  EXPECT_TRUE(items[0].metadata.empty());  // the new batch had none: an empty text is stored
  EXPECT_TRUE(items[0].contents.empty());  // the old contents went with the old rows
}

// A re-ingest (what training does) lays the stored rows out list by list, whether it writes them
// again or keeps them; the candidates of the lists then read as before, item by item.
TEST_F(IngestTest, ReingestLaysTheRowsOutListByList) {
  using vorlix_encrypted_index::internal::backing_store::ThreadSafeMemoryKeystore;
  for (bool rows : {false, true}) {
    SCOPED_TRACE(rows ? "rows written again" : "rows kept");
    Stores stores = InProcessStores();
    const std::string name = Unique("arranged");
    auto client = Create(stores, name, TestIndexKey(25), 1, 8);
    const size_t n = 900;
    const std::vector<std::string> ids = Ids("r", n);
    ItemBatch batch = Batch(ids, 2, /*metadata=*/false);
    client->AddItems(batch, std::vector<uint32_t>(n, 0));
    auto* vectors = dynamic_cast<ThreadSafeMemoryKeystore*>(stores.vectors());
    ASSERT_NE(vectors, nullptr);
    const uint64_t index = IndexIdOf(name, TestIndexKey(25));
    EXPECT_EQ(vectors->ArrangedBytes(index).live, 0u);

    // What a training does first: three lists, no postings.
    client->LoadMap();
    const std::vector<uint64_t> old_postings = client->PostingLabels(client->get_counter_map());
    client->CommitCounters([](std::vector<uint32_t>& counters, size_t) { counters.assign(3, 0); });
    client->DeletePostings(old_postings);
    client->set_vocab_size(3);
    std::vector<uint32_t> lists;
    for (size_t i = 0; i < n; ++i) lists.push_back(static_cast<uint32_t>((i * 7) % 3));
    ItemBatch again = Batch(ids, 2, /*metadata=*/false);
    client->ReingestItems(again, lists, rows);
    EXPECT_EQ(vectors->ArrangedBytes(index).live, n * (8 + 28));

    RetrieveNeighborsResult result;
    client->RetrieveNeighbors({2, 0, 1}, result);
    ASSERT_EQ(result.item_id_shas.size(), n);
    std::vector<std::string> found;
    client->RetrieveItemIDs(result.item_id_shas, found);
    for (size_t i = 0; i < n; ++i) {
      ASSERT_EQ(result.present[i], 1) << i;
      ASSERT_EQ(AsFloats(result.vectors.row(i), 8), RowOf(found[i], 2)) << i;
    }
    // List 2 first, its items in batch order.
    EXPECT_EQ(found[0], "r2");
    EXPECT_EQ(found[1], "r5");
  }
}

TEST_F(IngestTest, EmptyPayloadsAndTheChunkBoundary) {
  Site site = NewSite();
  Stores stores = FakeStores(site, Unique("process"));
  const std::string name = Unique("chunks");
  const auto key = TestIndexKey(23);
  CoreLogCapture capture("warning");
  NewIndexConfig config = NewConfig(stores, name, key, 1, 0, 4);
  Client client(config, capture.logger());
  std::atomic<int> vector_writes{0}, posting_writes{0};
  BackendOf(site, BackingStoreType::VECTORS).before_write = [&](FakeWrite op, uint64_t) {
    if (op == FakeWrite::kPushItems) ++vector_writes;
  };
  BackendOf(site, BackingStoreType::INDEX).before_write = [&](FakeWrite op, uint64_t) {
    if (op == FakeWrite::kPushItems) ++posting_writes;
  };
  ItemBatch batch = Batch(Ids("c", 10001), 0, false);
  client.AddItems(batch, std::vector<uint32_t>(10001, 0));
  BackendOf(site, BackingStoreType::VECTORS).before_write = nullptr;
  BackendOf(site, BackingStoreType::INDEX).before_write = nullptr;
  EXPECT_EQ(vector_writes.load(), 2);
  EXPECT_EQ(posting_writes.load(), 2);
  EXPECT_TRUE(Contains(capture.Text(), "[WARNING] No token payload provided, using empty payload"));

  RetrieveNeighborsResult result;
  client.RetrieveNeighbors({0}, result);
  EXPECT_EQ(result.item_id_shas.size(), 10001u);
  EXPECT_EQ(result.vectors.cols(), 0u);
  EXPECT_TRUE(std::all_of(result.present.begin(), result.present.end(), [](uint8_t p) { return p == 1; }));
  EXPECT_EQ(std::set<uint64_t>(result.item_id_shas.begin(), result.item_id_shas.end()).size(), 10001u);

  // A batch of no items commits the map once and writes nothing else.
  const uint64_t version = MapIn(*stores.index(), name, key).version;
  ItemBatch none;
  client.AddItems(none, {});
  EXPECT_EQ(MapIn(*stores.index(), name, key).version, version + 1);
}

// A batch of several chunks is stored chunk by chunk: the vectors, metadata and id rows of a chunk
// before its postings, which are written beside the next chunk's rows, and a chunk's rows only
// once the postings two chunks back are stored. Each write checks what the other stores hold as
// it starts. A failed write ends the batch once the writes started beside it have ended: their
// rows stay, and no later write starts.
TEST_F(IngestTest, ChunksAreStoredInTurnAndAFailedWriteStopsTheRest) {
  constexpr size_t kChunk = 10000;  // the engine's chunk
  constexpr size_t kItems = 2 * kChunk + 500;
  const BackingStoreType kRowRoles[] = {BackingStoreType::VECTORS, BackingStoreType::METADATA,
                                        BackingStoreType::ID};
  Site site = NewSite();
  Stores stores = FakeStores(site, Unique("process"));
  const auto key = TestIndexKey(24);
  auto held = [&](BackingStoreType role) {
    FakeBackend& backend = BackendOf(site, role);
    std::lock_guard<std::mutex> lock(backend.mutex);
    size_t n = 0;
    for (const auto& entry : backend.data) n += entry.second.size();
    return n;
  };
  struct Case {
    const char* label;
    std::optional<BackingStoreType> failing;  // the store whose write fails
    size_t failing_chunk;
    std::string error;
    size_t posting_writes;          // attempted, the failed one included
    size_t kept;                    // items whose postings were written
    size_t metadata, vectors, ids;  // rows written
  };
  const Case cases[] = {
      {"every write succeeds", std::nullopt, 0, "", 3, kItems, kItems, kItems, kItems},
      // The postings of the first chunk are written beside it: they stay. The second chunk's id
      // rows, written after its other rows, are not.
      {"the metadata write of the second chunk fails", BackingStoreType::METADATA, 1,
       "metadata store down", 1, kChunk, kChunk, 2 * kChunk, kChunk},
      // The second chunk's rows were being written beside them: they stay, and nothing after.
      {"the postings write of the first chunk fails", BackingStoreType::INDEX, 0,
       "index store down", 1, 0, 2 * kChunk, 2 * kChunk, 2 * kChunk},
  };

  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.label);
    const std::string name = Unique("turns");
    auto client = Create(stores, name, key, 3, 16);
    std::map<BackingStoreType, size_t> before;
    for (BackingStoreType role : kRowRoles) before[role] = held(role);
    std::mutex mutex;
    std::map<BackingStoreType, size_t> row_writes;
    size_t posting_writes = 0;
    std::optional<size_t> postings_before;  // the index store once the counters are committed
    std::vector<std::string> misordered;
    auto fail_if = [&](BackingStoreType role, size_t chunk) {
      if (tc.failing == role && tc.failing_chunk == chunk) {
        throw std::runtime_error(role == BackingStoreType::INDEX ? "index store down"
                                                                 : "metadata store down");
      }
    };
    for (BackingStoreType role : kRowRoles) {
      BackendOf(site, role).before_write = [&, role](FakeWrite op, uint64_t) {
        if (op != FakeWrite::kPushItems && op != FakeWrite::kPushVariable) return;
        std::lock_guard<std::mutex> lock(mutex);
        const size_t chunk = row_writes[role]++;
        if (!postings_before) postings_before = held(BackingStoreType::INDEX);
        const size_t postings = held(BackingStoreType::INDEX) - *postings_before;
        if (postings > chunk * kChunk || postings + 2 * kChunk < chunk * kChunk + kChunk) {
          misordered.push_back("rows of chunk " + std::to_string(chunk) + " after " +
                               std::to_string(postings) + " postings");
        }
        fail_if(role, chunk);
      };
    }
    BackendOf(site, BackingStoreType::INDEX).before_write = [&](FakeWrite op, uint64_t) {
      if (op != FakeWrite::kPushItems) return;
      std::lock_guard<std::mutex> lock(mutex);
      const size_t chunk = posting_writes++;
      for (BackingStoreType role : kRowRoles) {
        const size_t rows = held(role) - before[role];
        if (rows < std::min(kItems, (chunk + 1) * kChunk) ||
            rows > std::min(kItems, (chunk + 2) * kChunk)) {
          misordered.push_back("postings of chunk " + std::to_string(chunk) + " beside " +
                               std::to_string(rows) + " rows");
        }
      }
      fail_if(BackingStoreType::INDEX, chunk);
    };

    const std::vector<std::string> ids = Ids("t", kItems);
    ItemBatch batch = Batch(ids, 4);
    std::vector<uint32_t> lists(kItems);
    for (size_t i = 0; i < kItems; ++i) lists[i] = static_cast<uint32_t>(i * 7 % 3);
    const std::string error = ErrorOf([&] { client->AddItems(batch, lists); });
    for (BackingStoreType role : kRowRoles) BackendOf(site, role).before_write = nullptr;
    BackendOf(site, BackingStoreType::INDEX).before_write = nullptr;
    EXPECT_EQ(misordered, std::vector<std::string>{});

    EXPECT_EQ(error, tc.error);
    EXPECT_EQ(posting_writes, tc.posting_writes);
    EXPECT_EQ(held(BackingStoreType::VECTORS) - before[BackingStoreType::VECTORS], tc.vectors);
    EXPECT_EQ(held(BackingStoreType::ID) - before[BackingStoreType::ID], tc.ids);
    EXPECT_EQ(held(BackingStoreType::METADATA) - before[BackingStoreType::METADATA], tc.metadata);

    // Every committed counter is a candidate; those with a posting come back with their own row.
    const Found found = Query(*client, {0, 1, 2});
    EXPECT_EQ(found.candidates, kItems);
    EXPECT_EQ(found.absent, kItems - tc.kept);
    ASSERT_EQ(found.items.size(), tc.kept);
    size_t wrong = 0;
    for (size_t i = 0; i < tc.kept; ++i) {
      auto it = found.items.find(ids[i]);
      wrong += it == found.items.end() || it->second != RowOf(ids[i], 4);
    }
    EXPECT_EQ(wrong, 0u);
  }
}

// A removal commits to the counter map (its version advances, the counters stay) with or without
// RAM caches, under the commit check: one it refuses has deleted the rows already and commits
// nothing, and its caller removes them again later.
TEST_F(IngestTest, RemovedItemsAreReportedAbsent) {
  for (const auto& backing : kBackings) {
    SCOPED_TRACE(backing.label);
    Site site;
    Stores stores = StoresFor(backing, site);
    auto client = Create(stores, Unique("removed"), TestIndexKey(24), 1, 8);
    ItemBatch batch = Batch(Ids("r", 5), 2);
    client->AddItems(batch, std::vector<uint32_t>(5, 0));
    client->LoadMap();
    const uint64_t version = client->counter_map_version();
    client->RemoveItems({"r1", "r3", "never-stored"});
    client->RemoveItems({});
    client->LoadMap();
    EXPECT_EQ(client->counter_map_version(), version + 1);
    EXPECT_EQ(client->get_counter_map(), std::vector<uint32_t>{5});

    RetrieveNeighborsResult result;
    client->RetrieveNeighbors({0}, result);
    EXPECT_EQ(result.present, (std::vector<uint8_t>{1, 0, 1, 0, 1}));
    EXPECT_EQ(AsFloats(result.vectors.row(1), 8), std::vector<float>(2, 0.0f));
    EXPECT_TRUE(result.row_summaries.empty());

    // A row summary sees each row as returned (an absent one as zeroes); rows read through a
    // cache come without one.
    const auto first_plus_one = [](const unsigned char* rows, size_t count, size_t width,
                                   float* out) {
      for (size_t r = 0; r < count; ++r) out[r] = AsFloats(rows + r * width, width)[0] + 1.0f;
    };
    RetrieveNeighborsResult summarised;
    client->RetrieveNeighbors({0}, summarised, first_plus_one);
    EXPECT_EQ(summarised.present, result.present);
    if (backing.persistent) {
      EXPECT_TRUE(summarised.row_summaries.empty());
    } else {
      std::vector<float> expected;
      for (size_t r = 0; r < 5; ++r) expected.push_back(AsFloats(result.vectors.row(r), 8)[0] + 1);
      EXPECT_EQ(summarised.row_summaries, expected);
      EXPECT_EQ(summarised.row_summaries[1], 1.0f);
    }
    Found found = Query(*client, {0});
    EXPECT_EQ(found.absent, 2u);
    EXPECT_EQ(found.items.size(), 3u);
    EXPECT_EQ(client->RetrieveItems(Ids("r", 5), {}).size(), 3u);

    client->set_commit_check([](size_t) { throw CommitRefused("refused"); });
    EXPECT_THROW(client->RemoveItems({"r4"}), CommitRefused);
    client->set_commit_check(nullptr);
    client->LoadMap();
    EXPECT_EQ(client->counter_map_version(), version + 1);
    EXPECT_TRUE(client->RetrieveItems({"r4"}, {}).empty());
  }
}

// An upsert and a removal of one id, one stopped before each of its store writes while the other
// runs in full (over a fake back-end, each client a "process" with RAM caches of its own): the
// item ends whole or absent.
TEST_F(IngestTest, UpsertAndRemovalOfOneIdLeaveItWholeOrAbsent) {
  for (const auto& backing : kBackings) {
    SCOPED_TRACE(backing.label);
    Site site = NewSite();
    auto open = [&] { return backing.persistent ? FakeStores(site, Unique("process")) : InProcessStores(); };
    int runs = 0;
    EXPECT_EQ(TornItemsOverInterleavings(open, open, &runs), std::vector<std::string>{});
    EXPECT_GE(runs, 20);
  }
}

// Two upserts of one id, one stopped before each of its store writes while the other runs in
// full (over a fake back-end, each client a "process" with RAM caches of its own): the item ends
// exactly as one of them wrote it, never with rows of both.
TEST_F(IngestTest, TwoUpsertsOfOneIdLeaveTheItemAsOneOfThemWroteIt) {
  for (const auto& backing : kBackings) {
    SCOPED_TRACE(backing.label);
    Site site = NewSite();
    auto open = [&] { return backing.persistent ? FakeStores(site, Unique("process")) : InProcessStores(); };
    int runs = 0;
    EXPECT_EQ(TornItemsOverTwoUpserts(open, open, &runs), std::vector<std::string>{});
    EXPECT_GE(runs, 30);
  }
}

// Two upserts of one id overlap, each stopped before each of its store writes, and a third
// process reads the item by id at every point: it reads the item absent or whole as one write
// stored it, never the rows of two writes (over a fake back-end, each client a "process").
TEST_F(IngestTest, ReadsDuringTwoUpsertsOfOneIdSeeTheItemWholeOrAbsent) {
  Site site = NewSite();
  int reads = 0;
  EXPECT_EQ(MixedReadsOverTwoUpserts([&] { return FakeStores(site, Unique("process")); }, &reads),
            std::vector<std::string>{});
  EXPECT_GE(reads, 100);
}

// A batch write fails at its postings, after another client upserted some of its ids in full
// (and returned): the clean-up of the failed batch (RemoveLastBatch, what the index runs then)
// removes the failed batch's own items and keeps the other client's items whole.
TEST_F(IngestTest, CleanUpOfAFailedBatchKeepsItemsAnotherWriterStoredMeanwhile) {
  constexpr size_t kDim = 8;
  Site site = NewSite();
  Stores stores_a = FakeStores(site, Unique("a")), stores_b = FakeStores(site, Unique("b"));
  const std::string name = Unique("clean-up");
  const auto key = TestIndexKey(31);
  auto a = Create(stores_a, name, key, 2, kDim * sizeof(float));
  auto b = Open(stores_b, name, key);
  const std::vector<std::string> ids = Ids("c", 6);
  const std::vector<std::string> theirs(ids.begin(), ids.begin() + 3);
  for (const std::string& id : ids) UpsertRevision(*a, id, 0, 1, kDim);

  ItemBatch batch;
  batch.ids = ids;
  std::vector<float> values;
  for (const std::string& id : ids) {
    const std::vector<float> row = RevisionRow(id, 2, kDim);
    values.insert(values.end(), row.begin(), row.end());
    batch.metadata.push_back(RevisionMetadata(id, 2));
  }
  batch.payload = vorlix::Array2D<float>(values, kDim);
  bool struck = false;
  BackendOf(site, BackingStoreType::INDEX).before_write = [&](FakeWrite op, uint64_t) {
    if (op != FakeWrite::kPushItems || struck) return;
    struck = true;
    for (const std::string& id : theirs) UpsertRevision(*b, id, 1, 1, kDim);
    throw std::runtime_error("injected failure of the postings write");
  };
  EXPECT_THROW(a->AddItems(batch, std::vector<uint32_t>(ids.size(), 1)), std::runtime_error);
  BackendOf(site, BackingStoreType::INDEX).before_write = nullptr;
  ASSERT_TRUE(struck);
  ASSERT_TRUE(a->last_batch_changed_rows());
  a->RemoveLastBatch();

  Stores fresh = FakeStores(site, Unique("reader"));
  auto reader = Open(fresh, name, key);
  for (Client* client : {reader.get(), a.get(), b.get()}) {
    for (const std::string& id : ids) {
      const bool kept = std::find(theirs.begin(), theirs.end(), id) != theirs.end();
      EXPECT_EQ(RevisionState(*client, id, 1, kDim), kept ? "whole 1" : "absent") << id;
    }
  }
}

TEST_F(IngestTest, WritersNeverShareACounterValue) {
  struct Case {
    const char* label;
    bool persistent;
    bool same_process;
  } cases[] = {{"in-process", false, true},
               {"one process, shared caches", true, true},
               {"two processes", true, false}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.label);
    Site site = NewSite();
    const std::string process = Unique("process");
    Stores a = tc.persistent ? FakeStores(site, process) : InProcessStores();
    Stores b = tc.persistent ? FakeStores(site, tc.same_process ? process : Unique("process"))
                             : InProcessStores();
    const std::string name = Unique("writers");
    const auto key = TestIndexKey(25);
    auto first = Create(a, name, key, 2, 4);
    auto second = Open(b, name, key);

    // In turn, then concurrently from two threads.
    ItemBatch one = Batch(Ids("a", 3), 1), two = Batch(Ids("b", 3), 1);
    first->AddItems(one, {0, 0, 0});
    second->AddItems(two, {0, 0, 0});
    auto write = [&](Client* client, const std::string& prefix) {
      for (int round = 0; round < 4; ++round) {
        ItemBatch batch = Batch(Ids(prefix + std::to_string(round) + "-", 10), 1);
        client->AddItems(batch, std::vector<uint32_t>(10, 0));
      }
    };
    std::thread t1(write, first.get(), "x");
    std::thread t2(write, second.get(), "y");
    t1.join();
    t2.join();

    for (Client* reader : {first.get(), second.get()}) {
      Found found = Query(*reader, {0});
      EXPECT_EQ(found.candidates, 86u);
      EXPECT_EQ(found.absent, 0u);
      EXPECT_EQ(found.items.size(), 86u);  // 86 counters, 86 distinct items
    }
    EXPECT_EQ(first->num_vectors(), 86u);
  }
}

TEST_F(IngestTest, RebuildIndexReplacesPostingsAndSummaries) {
  Stores stores = InProcessStores();
  auto client = Create(stores, Unique("rebuild"), TestIndexKey(26), 1, 4);
  const std::vector<std::string> ids = Ids("t", 6);
  ItemBatch batch = Batch(ids, 1);
  client->AddItems(batch, std::vector<uint32_t>(6, 0));
  client->AddCentroidMetadata({"color"}, {{1, 2, 3}});
  client->ResizeVocabulary(3);
  ItemBatch assignment = Batch(ids, 1);
  client->RebuildIndex(assignment, {2, 0, 1, 2, 0, 1});
  EXPECT_EQ(client->num_vectors(), 6u);
  std::map<std::string, std::vector<float>> expected;
  for (uint32_t list : {0u, 1u, 2u}) {
    Found found = Query(*client, {list});
    EXPECT_EQ(found.items.size(), 2u);
    EXPECT_EQ(found.absent, 0u);
    expected.insert(found.items.begin(), found.items.end());
  }
  EXPECT_EQ(expected.size(), 6u);
  EXPECT_EQ(expected["t3"], RowOf("t3", 1));
  EXPECT_EQ(client->RetrieveCentroidMetadata({"color"}), (std::vector<std::vector<uint8_t>>{{}}));
}

TEST_F(IngestTest, ListSummariesAreStoredPerField) {
  Stores stores = InProcessStores();
  auto client = Create(stores, Unique("summaries"), TestIndexKey(27), 1, 4);
  client->AddCentroidMetadata({"a", "b"}, {{1}, std::vector<uint8_t>(100, 7)});
  client->AddCentroidMetadata({"a"}, {{2, 2}});
  EXPECT_EQ(client->RetrieveCentroidMetadata({"b", "never", "a"}),
            (std::vector<std::vector<uint8_t>>{std::vector<uint8_t>(100, 7), {}, {2, 2}}));
  EXPECT_TRUE(client->RetrieveCentroidMetadata({}).empty());
  EXPECT_THROW(client->AddCentroidMetadata({"a"}, {}), std::invalid_argument);
}

TEST_F(RetrievalTest, EmptyListsEmptyKeysAndEmptyIndexes) {
  Site site = NewSite();
  Stores stores = FakeStores(site, Unique("process"));
  const std::string name = Unique("empty");
  const auto key = TestIndexKey(28);
  CoreLogCapture capture("info");
  NewIndexConfig config = NewConfig(stores, name, key, 3, 4);
  Client client(config, capture.logger());

  RetrieveNeighborsResult result;
  result.item_id_shas = {1, 2};
  client.RetrieveNeighbors({0, 2}, result);
  EXPECT_EQ(result.offsets, (std::vector<uint64_t>{0, 0, 0}));
  EXPECT_TRUE(result.item_id_shas.empty());
  EXPECT_EQ(result.vectors.rows(), 0u);
  EXPECT_TRUE(Contains(capture.Text(), "No valid encrypted tokens - tokens were never ingested"));

  std::vector<std::string> out = {"untouched"};
  client.RetrieveItemMetadata({}, out);
  client.RetrieveItemIDs({}, out);
  EXPECT_EQ(out, std::vector<std::string>{"untouched"});

  ItemBatch& all = client.RetrieveAllEmbeddings();
  EXPECT_TRUE(all.ids.empty());
  EXPECT_TRUE(all.payload_empty());
  EXPECT_TRUE(Contains(capture.Text(), "[WARNING] No embeddings found in id keystore"));

  // Items without metadata read back as empty texts.
  ItemBatch batch = Batch({"plain"}, 1, false);
  client.AddItems(batch, {1});
  client.RetrieveNeighbors({1}, result);
  client.RetrieveItemMetadata(result.item_id_shas, out);
  EXPECT_EQ(out, std::vector<std::string>{""});

  // A vectors value size that cannot hold an encrypted row is an error, not garbage.
  stores.vectors()->SetValueSize(IndexIdOf(name, key), 8);
  EXPECT_EQ(ErrorOf([&] { client.RetrieveNeighbors({1}, result); }), "Encrypted payload size too small");
}

TEST_F(RetrievalTest, QueryGpuFlagRaisesTheCudaError) {
  Stores stores = InProcessStores();
  const std::string name = Unique("gpu");
  Create(stores, name, TestIndexKey(29), 1, 4);
  ExistingIndexConfig config = OpenConfig(stores, name, TestIndexKey(29));
  config.gpu_config = static_cast<uint8_t>(vorlix::GPUConfig::QUERY);
  Client client(config, QuietLogger());
  EXPECT_TRUE(client.gpu_accelerated());
  RetrieveNeighborsResult result;
  EXPECT_THROW(client.RetrieveNeighbors({0}, result), std::runtime_error);
  ItemBatch batch = Batch({"cpu"}, 1);
  EXPECT_NO_THROW(client.AddItems(batch, {0}));  // only the query flag is set
}

}  // namespace
}  // namespace vorlix_test
