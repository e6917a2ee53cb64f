// The core client's life: creating, storing and reopening an index, its parameter table, its
// counter map and the maintenance operations that change the index as a whole.
#include <gtest/gtest.h>

#include <flatbuffers/flatbuffers.h>

#include <atomic>
#include <functional>

#include "common/byte_order.h"
#include "crypto/aes_gcm.h"
#include "engine/client.h"
#include "engine/client_test_support.h"
#include "engine/index_parameters_generated.h"
#include "storage/memory_keystore.h"
#include "storage/store_unavailable.h"
#include "storage/thread_safe_memory_keystore.h"
#include "support/log_capture.h"
#include "support/error_text.h"

namespace vorlix_test {
namespace {

// The three fixtures share the ClientTestBase helpers; each one only groups its tests under its
// own name.
class ClientLifecycleTest : public ClientTestBase {};
class CounterMapTest : public ClientTestBase {};
class MaintenanceTest : public ClientTestBase {};

namespace crypto = vorlix_encrypted_index::internal::cryptography;
namespace fb = vorlix_encrypted_index::internal::encrypted_index::fb;
using vorlix_encrypted_index::kCounterMapKey;
using vorlix_encrypted_index::kCounterMapVersionKey;
using vorlix_encrypted_index::internal::backing_store::StoreUnavailableError;

// Plain substring test used on captured log text; an empty part always matches, since find of an
// empty string returns 0.
bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The decrypted parameter item of an index.
std::vector<uint8_t> ParameterTable(Keystore& config_store, const std::string& name,
                                    const std::array<uint8_t, 32>& key) {
  // The whole parameter item is decrypted as one fixed item whose width is the stored column
  // count. Decryption fails if the key differs from the one the index was created with.
  vorlix::Array2D<unsigned char> item = config_store.LoadConfigItem(name + ".vei");
  vorlix::Array2D<unsigned char> plain = crypto::DecryptItemsFixed(item.data(), 1, item.cols(), key);
  return std::vector<uint8_t>(plain.data(), plain.data() + plain.size());
}

// One client creates the index, writes three items and a config blob, and is released at the end
// of the block. The index is then opened both through the same Stores and through a second set of
// fake stores that share the Site under another process name, so the only thing the two share is
// the fake back end.
TEST_F(ClientLifecycleTest, StoredIndexReopensThroughASecondClientAndAnotherProcess) {
  Site site = NewSite();
  Stores first = FakeStores(site, Unique("process"));
  const std::string name = Unique("reopen");
  const auto key = TestIndexKey(1);
  {
    // Four lists and a payload size of 16; the checks below read these values back.
    auto client = Create(first, name, key, 4, 16);
    ItemBatch batch = Batch(Ids("a", 3), 4);
    client->AddItems(batch, {0, 2, 2});
    client->StoreIndexConfig({9, 8, 7});
  }
  Stores other_process = FakeStores(site, Unique("process"));
  // The same checks run against both Stores, so state kept inside a Stores object cannot be what
  // makes them pass.
  for (Stores* stores : {&first, &other_process}) {
    auto client = Open(*stores, name, key);
    EXPECT_EQ(client->tree_depth(), 32u);
    EXPECT_EQ(client->vocab_size(), 4u);
    EXPECT_EQ(client->payload_size(), 16u);
    EXPECT_EQ(client->index_value_size(), 8u);
    EXPECT_EQ(client->version(), "0.16.0");
    // Items went to lists 0, 2 and 2, so list 0 counts 1, list 2 counts 2, and the unused lists 1
    // and 3 stay 0.
    EXPECT_EQ(client->get_counter_map(), (std::vector<uint32_t>{1, 0, 2, 0}));
    EXPECT_EQ(client->LoadIndexConfig(), (std::vector<uint8_t>{9, 8, 7}));
    // The vectors value size is the payload size plus 28, so a payload of 16 gives 44.
    EXPECT_EQ(stores->vectors()->GetValueSizeImpl(IndexIdOf(name, key)), 16u + 28u);
    // An unknown id is skipped rather than failing the call: three ids are asked for, two items
    // come back, a0 first and a2 second.
    auto items = client->RetrieveItems({"a0", "missing", "a2"}, {});
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].id, "a0");
    EXPECT_EQ(AsFloats(items[1].vector.data(), items[1].vector.size()), RowOf("a2", 4));
    EXPECT_EQ(items[1].metadata, "{\"id\":\"a2\"}");
  }
}

// Covers a zero payload with one list and a 64-byte payload with seven lists, to test both the
// absent-field case and the written-field case.
TEST_F(ClientLifecycleTest, ParameterItemDecryptsToTheTable) {
  struct Case {
    size_t payload_size;
    int32_t lists;
  } cases[] = {{0, 1}, {64, 7}};
  for (const auto& tc : cases) {
    Stores stores = InProcessStores();
    const std::string name = Unique("table");
    const auto key = TestIndexKey(2);
    Create(stores, name, key, tc.lists, tc.payload_size);
    std::vector<uint8_t> bytes = ParameterTable(*stores.at(BackingStoreType::CONFIG), name, key);
    // The buffer is verified before GetIndexParameters reads it, so a bad table fails this
    // assertion instead of reading out of bounds.
    flatbuffers::Verifier verifier(bytes.data(), bytes.size());
    ASSERT_TRUE(fb::VerifyIndexParametersBuffer(verifier));
    const fb::IndexParameters* table = fb::GetIndexParameters(bytes.data());
    EXPECT_EQ(table->tree_depth(), 32u);
    EXPECT_EQ(table->vocab_size(), static_cast<uint64_t>(tc.lists));
    EXPECT_EQ(table->payload_size(), tc.payload_size);
    EXPECT_EQ(table->index_value_size(), 8u);
    ASSERT_NE(table->version(), nullptr);
    EXPECT_EQ(table->version()->str(), "0.16.0");
    // Zero values are not written.
    EXPECT_EQ(flatbuffers::GetRoot<flatbuffers::Table>(bytes.data())
                  ->CheckField(fb::IndexParameters::VT_PAYLOAD_SIZE),
              tc.payload_size != 0);
    // Reopening reads it back: payload 0 gives a vectors value size of 28.
    auto reopened = Open(stores, name, key);
    // Both reopened values come from the table: payload 64 gives a vectors value size of 92, and
    // payload 0 gives 28.
    EXPECT_EQ(reopened->payload_size(), tc.payload_size);
    EXPECT_EQ(stores.vectors()->GetValueSizeImpl(IndexIdOf(name, key)), tc.payload_size + 28);
  }
}

// A client tells its own index from one made again under the name and key by the incarnation in
// the parameter table; a table stored by a version that keeps none is taken as its own.
TEST_F(ClientLifecycleTest, IncarnationTellsAnIndexMadeAgain) {
  // A second client opened on a freshly created index sees the same incarnation as the client that
  // created it.
  Stores stores = InProcessStores();
  const std::string name = Unique("incarnation");
  const auto key = TestIndexKey(4);
  auto maker = Create(stores, name, key, 2, 4);
  auto other = Open(stores, name, key);
  EXPECT_TRUE(other->IsSameIndex());

  // Builds a table with every parameter but no incarnation field, with vocab_size 3 so that
  // adopting it can be seen. The table is written in place of the parameter item.
  flatbuffers::FlatBufferBuilder builder;
  auto version = builder.CreateString("0.16.0");
  fb::IndexParametersBuilder legacy(builder);
  legacy.add_tree_depth(32);
  legacy.add_vocab_size(3);
  legacy.add_payload_size(4);
  legacy.add_index_value_size(8);
  legacy.add_version(version);
  builder.Finish(legacy.Finish());
  maker->StoreConfig(name + ".vei", std::vector<uint8_t>(builder.GetBufferPointer(),
                                                         builder.GetBufferPointer() + builder.GetSize()));
  // A table without an incarnation still counts as the same index, and ReloadParameters adopts its
  // vocab size of 3.
  EXPECT_TRUE(other->IsSameIndex());
  EXPECT_TRUE(other->ReloadParameters());
  EXPECT_EQ(other->vocab_size(), 3u);

  // After a full delete the other client no longer sees its index. A new index made under the same
  // name and key is recognised by its own client but not by the old one.
  maker->DeleteIndex(true);
  EXPECT_FALSE(other->IsSameIndex());
  auto again = Create(stores, name, key, 2, 4);
  EXPECT_TRUE(again->IsSameIndex());
  EXPECT_FALSE(other->IsSameIndex());
  // The reload fails with this text and leaves the old client's parameters unchanged.
  EXPECT_EQ(ErrorOf([&] { other->ReloadParameters(); }),
            "The index was deleted and made again by another client");
  EXPECT_EQ(other->vocab_size(), 3u);  // nothing adopted
  // Released, the client of the deleted index (it loaded no map) stores none over the new one.
  other.reset();
  EXPECT_EQ(MapIn(*stores.index(), name, key).data.size(), 0u);
}

// An empty buffer throws std::invalid_argument and a non-empty but invalid one throws
// std::runtime_error. These are distinct types, since invalid_argument derives from logic_error.
TEST_F(ClientLifecycleTest, ParameterTableRejectsEmptyAndForeignBuffers) {
  Stores stores = InProcessStores();
  auto client = Create(stores, Unique("parse"), TestIndexKey(3), 1, 0);
  EXPECT_THROW(client->DeserializeIndexConfig({}), std::invalid_argument);
  EXPECT_EQ(ErrorOf([&] { client->DeserializeIndexConfig({}); }),
            "Could not deserialize index config: buffer is empty");
  EXPECT_THROW(client->DeserializeIndexConfig({1, 2, 3}), std::runtime_error);
  EXPECT_EQ(ErrorOf([&] { client->DeserializeIndexConfig({1, 2, 3}); }),
            "Could not deserialize index config: buffer is invalid");
}

// Runs on both the fake and the in-process stores. A wrong key fails while decrypting the single
// parameter item, and a name that was never created fails the size check instead of giving a
// not-found error.
TEST_F(ClientLifecycleTest, OpeningFailsWithTheWrongKeyOrNoIndex) {
  Site site = NewSite();
  Stores fake = FakeStores(site, Unique("process"));
  Stores in_process = InProcessStores();
  for (Stores* stores : {&fake, &in_process}) {
    const std::string name = Unique("guarded");
    Create(*stores, name, TestIndexKey(4), 2, 8);
    EXPECT_EQ(ErrorOf([&] { Open(*stores, name, TestIndexKey(5)); }), "Decryption failed for 1 items");
    EXPECT_EQ(ErrorOf([&] { Open(*stores, Unique("never-created"), TestIndexKey(4)); }),
              "Encrypted payload size too small");
  }
}

// A Client built directly from a NewIndexConfig whose name is already stored throws. The same text
// is also logged at error level through the logger it was given.
TEST_F(ClientLifecycleTest, CreatingAnExistingNameFailsUnlessTheIndexStoreIsMemory) {
  Stores stores = InProcessStores();
  const std::string name = Unique("taken");
  Create(stores, name, TestIndexKey(6), 1, 0);
  {
    CoreLogCapture capture("error");
    NewIndexConfig config = NewConfig(stores, name, TestIndexKey(6), 1, 0);
    EXPECT_EQ(ErrorOf([&] { Client client(config, capture.logger()); }),
              "Index name " + name + " already exists");
    EXPECT_TRUE(Contains(capture.Text(), "[ERROR] Index name " + name + " already exists"));
  }
  // With a MEMORY index store the check is skipped and the parameter item is overwritten.
  vorlix::DBConfig memory(vorlix::Location::MEMORY);
  // Only the index store is swapped for an in-memory one. The config store is still shared, which
  // is why the Open below sees the overwritten table with payload 12.
  vorlix_encrypted_index::internal::backing_store::MemoryKeystore memory_index(
      memory, BackingStoreType::INDEX);
  NewIndexConfig config = NewConfig(stores, name, TestIndexKey(6), 3, 12);
  config.index_store = &memory_index;
  Client client(config, QuietLogger());
  EXPECT_EQ(Open(stores, name, TestIndexKey(6))->payload_size(), 12u);
}

// Each block checks what reaches the index store after a client is released, in a different state:
// fresh, after ingest, after a plain load, after a full delete, and when the final store fails.
TEST_F(ClientLifecycleTest, DestructorStoresOnlyLiveCounters) {
  Site site = NewSite();
  Stores stores = FakeStores(site, Unique("process"));
  const auto key = TestIndexKey(7);

  // A new index never written to: a map of zero counters with version 1.
  const std::string fresh = Unique("fresh");
  // The client returned by Create is dropped at once. The map it leaves has version 1 with one
  // zero counter for each of the three lists.
  Create(stores, fresh, key, 3, 4);
  auto entry = MapIn(*stores.index(), fresh, key);
  EXPECT_EQ(entry.version, 1u);
  EXPECT_EQ(CountersOf(entry, key), (std::vector<uint32_t>{0, 0, 0}));

  // After a successful ingest the counters held are wiped: nothing is stored again.
  const std::string written = Unique("written");
  {
    // Two items go to list 1. The ingest stores the map itself, and the release afterwards must
    // not store it again, which would bump the version.
    auto client = Create(stores, written, key, 2, 4);
    ItemBatch batch = Batch(Ids("w", 2), 1);
    client->AddItems(batch, {1, 1});
  }
  entry = MapIn(*stores.index(), written, key);
  EXPECT_EQ(entry.version, 1u);
  EXPECT_EQ(CountersOf(entry, key), (std::vector<uint32_t>{0, 2}));

  // A client that only loaded the counters stores them again under the next version.
  Open(stores, written, key);
  entry = MapIn(*stores.index(), written, key);
  EXPECT_EQ(entry.version, 2u);
  EXPECT_EQ(CountersOf(entry, key), (std::vector<uint32_t>{0, 2}));

  // After a full deletion nothing of the index is stored again.
  {
    // The full delete removes the map and the .vei item. num_vectors then makes the client load
    // again, and it finds nothing; its release must not bring either item back.
    auto client = Open(stores, written, key);
    client->DeleteIndex(true);
    client->num_vectors();  // loads the (absent) map again
  }
  EXPECT_EQ(MapIn(*stores.index(), written, key).data.size(), 0u);
  EXPECT_FALSE(stores.at(BackingStoreType::CONFIG)->ConfigItemExists(written + ".vei"));

  // A failing final store is logged, never thrown.
  const std::string failing = Unique("failing");
  CoreLogCapture capture("warning");
  {
    // The hook is set only after the constructor has run, so creating the index is unaffected and
    // only the destructor's map push throws.
    NewIndexConfig config = NewConfig(stores, failing, key, 1, 4);
    auto client = std::make_unique<Client>(config, capture.logger());
    BackendOf(site, BackingStoreType::INDEX).before_write = [](FakeWrite op, uint64_t) {
      if (op == FakeWrite::kPushMap) throw std::runtime_error("back-end gone");
    };
    EXPECT_NO_THROW(client.reset());
  }
  // The hook is cleared before the checks because the back end outlives the client and is still
  // reachable through the Site.
  BackendOf(site, BackingStoreType::INDEX).before_write = nullptr;
  EXPECT_TRUE(Contains(capture.Text(), "[WARNING] Final counter map store failed: back-end gone"));
}

// The client has 4 lists. Each case pushes an encrypted map straight into the index store and
// reloads it: a 2-counter map is padded with zeros to 4, and a 6-counter map is kept at 6 rather
// than cut down.
TEST_F(CounterMapTest, ShortMapsArePaddedLongOnesKept) {
  Stores stores = InProcessStores();
  const std::string name = Unique("padded");
  const auto key = TestIndexKey(8);
  CoreLogCapture capture("warning");
  NewIndexConfig config = NewConfig(stores, name, key, 4, 4);
  Client client(config, capture.logger());
  const uint64_t id = IndexIdOf(name, key);
  struct Case {
    std::vector<uint32_t> stored;
    std::vector<uint32_t> loaded;
  } cases[] = {{{5, 6}, {5, 6, 0, 0}}, {{1, 2, 3, 4, 5, 6}, {1, 2, 3, 4, 5, 6}}};
  // The version argument goes up by one with each push, and every push must return true.
  uint64_t version = 0;
  for (const auto& tc : cases) {
    std::vector<unsigned char> row = EncryptedMapRow(tc.stored, key);
    ASSERT_TRUE(stores.index()->PushMap(id, kCounterMapKey, row.data(), row.size(),
                                            kCounterMapVersionKey, version++));
    client.LoadMap();
    EXPECT_EQ(client.get_counter_map(), tc.loaded);
  }
  // Only the short map logs this warning; a longer map is taken silently.
  EXPECT_TRUE(Contains(capture.Text(), "[WARNING] Stored counter map has 2 lists, fewer than the index's 4"));
  // A padded map takes ingest into the missing lists.
  std::vector<unsigned char> row = EncryptedMapRow({5, 6}, key);
  ASSERT_TRUE(stores.index()->PushMap(id, kCounterMapKey, row.data(), row.size(),
                                          kCounterMapVersionKey, version));
  ItemBatch batch = Batch({"late"}, 1);
  client.AddItems(batch, {3});
  EXPECT_EQ(CountersOf(MapIn(*stores.index(), name, key), key), (std::vector<uint32_t>{5, 6, 0, 1}));
}

// Each case stores a map row that cannot be used. Both LoadMap and AddItems must then fail with
// the same text, and no retry may appear in the log captured at info level.
TEST_F(CounterMapTest, UnreadableMapsFailAtOnceWithoutRetries) {
  struct Case {
    const char* label;
    std::vector<unsigned char> row;
    std::string error;
  };
  const auto key = TestIndexKey(9);
  // A correctly encrypted row with its first 16 bytes zeroed gives the corruption error, which is
  // not the decryption error that the other-key row gives.
  std::vector<unsigned char> zero_head = EncryptedMapRow({1, 2}, key);
  std::fill(zero_head.begin(), zero_head.begin() + 16, 0);
  const Case cases[] = {
      {"zero head", zero_head, "Stored counter map is corrupted"},
      {"other key", EncryptedMapRow({1, 2}, TestIndexKey(10)), "Decryption failed for 1 items"},
      {"too short", std::vector<unsigned char>(20, 7), "Encrypted payload size too small"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.label);
    Stores stores = InProcessStores();
    const std::string name = Unique("unreadable");
    // Capturing at info level means any retry message would appear in the text checked at the end
    // of each case.
    CoreLogCapture capture("info");
    NewIndexConfig config = NewConfig(stores, name, key, 2, 4);
    Client client(config, capture.logger());
    ASSERT_TRUE(stores.index()->PushMap(IndexIdOf(name, key), kCounterMapKey, tc.row.data(),
                                            tc.row.size(), kCounterMapVersionKey, 0));
    EXPECT_EQ(ErrorOf([&] { client.LoadMap(); }), tc.error);
    ItemBatch batch = Batch({"x"}, 1);
    EXPECT_EQ(ErrorOf([&] { client.AddItems(batch, {0}); }), tc.error);
    EXPECT_FALSE(Contains(capture.Text(), "Retrying"));
  }
}

// num_vectors on a new client finds no map, logs the warning and starts an empty map. After the
// ingest the client's own counters are wiped, so it must load again before its StoreMap can
// succeed.
TEST_F(CounterMapTest, StoreMapWipesTheCountersAndLagsOneVersion) {
  Stores stores = InProcessStores();
  const std::string name = Unique("lag");
  CoreLogCapture capture("warning");
  NewIndexConfig config = NewConfig(stores, name, TestIndexKey(11), 3, 4);
  Client client(config, capture.logger());
  EXPECT_EQ(client.num_vectors(), 0u);
  EXPECT_TRUE(Contains(capture.Text(),
                       "[WARNING] No map data found in the backing store. Creating a new map."));
  ItemBatch batch = Batch(Ids("l", 3), 1);
  client.AddItems(batch, {0, 2, 2});
  EXPECT_EQ(client.get_counter_map(), (std::vector<uint32_t>{0, 0, 0}));
  EXPECT_FALSE(client.StoreMap());  // its version is one behind the store
  // num_vectors loads the stored map again, giving 3 items with counters {1,0,2}. That brings the
  // client level with the store, so the next StoreMap returns true.
  EXPECT_EQ(client.num_vectors(), 3u);
  EXPECT_EQ(client.get_counter_map(), (std::vector<uint32_t>{1, 0, 2}));
  EXPECT_TRUE(client.StoreMap());
}

TEST_F(CounterMapTest, UpdateMapGivesUpAfterOneHundredRefusalsNamingTheCause) {
  Site site = NewSite();
  Stores stores = FakeStores(site, Unique("process"));
  const std::string name = Unique("contended");
  const auto key = TestIndexKey(12);
  CoreLogCapture capture("warning");
  NewIndexConfig config = NewConfig(stores, name, key, 1, 4);
  Client client(config, capture.logger());
  // Another writer always commits first: the stored version moves on before every push.
  FakeBackend& backend = BackendOf(site, BackingStoreType::INDEX);
  std::atomic<int> pushes{0};
  backend.before_write = [&](FakeWrite op, uint64_t ns) {
    if (op != FakeWrite::kPushMap) return;
    ++pushes;
    // The hook takes the back end's mutex before it edits the back end's data directly.
    std::lock_guard<std::mutex> lock(backend.mutex);
    auto& version = backend.data[ns][kCounterMapVersionKey];
    // The version is held as 8 big-endian bytes. A missing value, or one of any other length, is
    // read as 0 and written back as 1.
    const uint64_t current = version.size() == 8 ? vorlix::LoadBigEndian64(version.data()) : 0;
    version.assign(8, 0);
    vorlix::StoreBigEndian64(current + 1, version.data());
  };
  ItemBatch batch = Batch({"never"}, 1);
  // The ingest fails only after the retry loop ends. Exactly 100 pushes happen, each one is logged
  // as a retry, and the final error log names the cause of the last failure.
  EXPECT_EQ(ErrorOf([&] { client.AddItems(batch, {0}); }), "Failed to update map in 100 retries.");
  backend.before_write = nullptr;
  EXPECT_EQ(pushes.load(), 100);
  EXPECT_TRUE(Contains(capture.Text(), "[WARNING] Map update failed. Retrying..."));
  EXPECT_TRUE(Contains(capture.Text(), "[ERROR] Map update gave up after 100 attempts; last failure: "
                                       "the stored version changed"));
}

// A store that failed once is tried again; a store whose server is out of reach ends the commit
// at once with the store's own text.
TEST_F(CounterMapTest, UpdateMapRetriesStoreFailuresButNotAnUnreachableServer) {
  // Only the first map push throws. A plain runtime_error is retried, so the second push commits
  // and the call succeeds after 2 pushes. StoreUnavailableError ends the commit after 1 push and
  // passes the store's own text through.
  struct Case {
    std::function<void()> fail;  // thrown by the first push only
    std::string error;           // "" : the commit succeeds
    int pushes;
  } cases[] = {
      {[] { throw std::runtime_error("Batch push query failed: deadlock detected"); }, "", 2},
      {[] { throw StoreUnavailableError("Postgres connection error: Connection refused"); },
       "Postgres connection error: Connection refused", 1},
  };
  for (const auto& c : cases) {
    Site site = NewSite();
    Stores stores = FakeStores(site, Unique("process"));
    NewIndexConfig config = NewConfig(stores, Unique("flaky"), TestIndexKey(12), 1, 4);
    Client client(config);
    FakeBackend& backend = BackendOf(site, BackingStoreType::INDEX);
    std::atomic<int> pushes{0};
    backend.before_write = [&](FakeWrite op, uint64_t) {
      // pushes++ == 0 holds only on the first push, so every later push goes through untouched.
      if (op == FakeWrite::kPushMap && pushes++ == 0) c.fail();
    };
    ItemBatch batch = Batch({"one"}, 1);
    // ErrorOf gives "" when nothing is thrown, which is the expected result for the first case.
    EXPECT_EQ(ErrorOf([&] { client.AddItems(batch, {0}); }), c.error);
    backend.before_write = nullptr;
    EXPECT_EQ(pushes.load(), c.pushes) << c.error;
  }
}

// Three items go to lists 0, 0 and 2, and then the vocabulary is resized. Resizing to the same
// size 3 keeps the stored counters {2,0,1}. Resizing to 5 stores five zeros. Each resize bumps the
// stored version by exactly one and leaves the client's own counters at zero.
TEST_F(MaintenanceTest, ResizeVocabularyKeepsOnlyAMapOfTheRightSize) {
  struct Case {
    size_t new_lists;
    std::vector<uint32_t> stored_after;
  } cases[] = {{3, {2, 0, 1}}, {5, {0, 0, 0, 0, 0}}};
  for (const auto& tc : cases) {
    Stores stores = InProcessStores();
    const std::string name = Unique("resize");
    const auto key = TestIndexKey(13);
    auto client = Create(stores, name, key, 3, 4);
    ItemBatch batch = Batch(Ids("r", 3), 1);
    client->AddItems(batch, {0, 0, 2});
    const uint64_t version = MapIn(*stores.index(), name, key).version;
    client->ResizeVocabulary(tc.new_lists);
    auto entry = MapIn(*stores.index(), name, key);
    EXPECT_EQ(entry.version, version + 1);
    EXPECT_EQ(CountersOf(entry, key), tc.stored_after);
    EXPECT_EQ(client->vocab_size(), tc.new_lists);
    EXPECT_EQ(client->get_counter_map(), std::vector<uint32_t>(tc.new_lists, 0));
    // The salts follow the new size: every list takes items.
    ItemBatch more = Batch({"last"}, 1);
    // Ingest into the last new list, index 2 or 4, must succeed under the new size.
    client->AddItems(more, {static_cast<uint32_t>(tc.new_lists - 1)});
  }
}

TEST_F(MaintenanceTest, PayloadSizeChangesDropTheVectorsCacheAndRestoreTheTable) {
  Site site = NewSite();
  Stores stores = FakeStores(site, Unique("process"));
  const std::string name = Unique("payload");
  const auto key = TestIndexKey(14);
  const uint64_t id = IndexIdOf(name, key);
  auto client = Create(stores, name, key, 1, 0);
  std::atomic<int> config_writes{0};
  // The hook counts writes to the config store, so the test can show that setting the current size
  // writes nothing.
  BackendOf(site, BackingStoreType::CONFIG).before_write = [&](FakeWrite op, uint64_t) {
    if (op == FakeWrite::kConfig) ++config_writes;
  };
  client->payload_size(0);  // the current size: nothing at all
  EXPECT_EQ(config_writes.load(), 0);
  ASSERT_TRUE(stores.vectors()->IsCacheLoaded(id));
  // Going from payload 0 to 16 drops the loaded vectors cache and writes the table once. The new
  // value size is 16 + 28 = 44.
  client->payload_size(16);  // also a change from 0 drops the cached rows of the old width
  EXPECT_FALSE(stores.vectors()->IsCacheLoaded(id));
  EXPECT_EQ(config_writes.load(), 1);
  EXPECT_EQ(stores.vectors()->GetValueSizeImpl(id), 44u);
  // The next copy of the vectors cache reads rows of the new width.
  EXPECT_EQ(stores.vectors()->CacheCopy(id), nullptr);
  stores.vectors()->EagerLoadCache(id);
  ASSERT_NE(stores.vectors()->CacheCopy(id), nullptr);
  EXPECT_EQ(stores.vectors()->CacheCopy(id)->GetValueSizeImpl(id), 44u);
  BackendOf(site, BackingStoreType::CONFIG).before_write = nullptr;
  ItemBatch batch = Batch({"p"}, 4);
  client->AddItems(batch, {0});
  // After the release, reopening the index reads payload 16 back from the stored table.
  client.reset();
  EXPECT_EQ(Open(stores, name, key)->payload_size(), 16u);
}

TEST_F(MaintenanceTest, DeleteIndexPartlyOrInFull) {
  // The same setup runs twice. Either delete empties the index, vectors, metadata and id stores
  // and unloads their caches. The contents rows and the .vvs and .vei config items survive only
  // the partial delete.
  for (bool full : {false, true}) {
    SCOPED_TRACE(full ? "full" : "partial");
    Site site = NewSite();
    Stores stores = FakeStores(site, Unique("process"));
    const std::string name = Unique("deleted");
    const auto key = TestIndexKey(15);
    auto client = Create(stores, name, key, 2, 4);
    client->StoreIndexConfig({1});
    ItemBatch batch = Batch(Ids("d", 3), 1);
    // Three content rows are given so the contents store shows 3 after a partial delete and 0
    // after a full one.
    batch.contents = {{1}, {2}, {3}};
    client->AddItems(batch, {0, 1, 1});
    client->AddCentroidMetadata({"field"}, {{4, 5}});
    client->DeleteIndex(full);

    const uint64_t id = IndexIdOf(name, key);
    for (auto role : {BackingStoreType::INDEX, BackingStoreType::VECTORS, BackingStoreType::METADATA,
                      BackingStoreType::ID}) {
      EXPECT_EQ(stores.at(role)->GetTotalSize(id), 0u);
      EXPECT_FALSE(stores.at(role)->IsCacheLoaded(id));
    }
    EXPECT_EQ(stores.at(BackingStoreType::CONTENTS)->GetTotalSize(id), full ? 0u : 3u);
    Keystore& config = *stores.at(BackingStoreType::CONFIG);
    EXPECT_EQ(config.ConfigItemExists(name + ".vvs"), !full);
    EXPECT_EQ(config.ConfigItemExists(name + ".vei"), !full);
    // Both deletes zero the client's counters for its two lists.
    EXPECT_EQ(client->get_counter_map(), (std::vector<uint32_t>{0, 0}));
    if (!full) {
      // The index lives on: ingest starts the lists from counter 0 again.
      ItemBatch again = Batch({"again"}, 1);
      // After a partial delete, ingest counts list 1 from zero again, and a query on list 1 finds
      // the new item.
      client->AddItems(again, {1});
      EXPECT_EQ(CountersOf(MapIn(*stores.index(), name, key), key), (std::vector<uint32_t>{0, 1}));
      EXPECT_EQ(Query(*client, {1}).items.count("again"), 1u);
    }
  }
}

}  // namespace
}  // namespace vorlix_test
