// End-to-end scenarios of the core engine over a persistent store, as one parameterised suite:
// what an index keeps across processes, two writers of one index at once, a writer killed in the
// middle of an ingest, and an index deleted and created again under its name. Every keystore is
// built through Keystore::CreateKeystore for the store's location, exactly as the index operations
// build them, so the RAM caches, the factory and the store are all on the path.
//
// A store's test folder includes this header in ONE test file, describes its location and
// instantiates the suites:
//
//   const EngineStoreLocation* const kLocation = AddEngineStoreLocation({
//       .name = "RocksDB", .unavailable = [] { return std::string(); },
//       .new_site = ..., .configs = ...});
//   INSTANTIATE_TEST_SUITE_P(RocksDB, EngineStoreScenarioTest, testing::Values(kLocation),
//                            EngineStoreLocationName);
//
// The "processes" of a scenario are child processes of the test program (support/child_process.h):
// each builds its own keystores and has its own RAM caches, and reports what it saw to the test
// as "key=value" lines, which the test checks.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/config.h"
#include "engine/client.h"
#include "engine/client_test_support.h"
#include "storage/thread_safe_memory_keystore.h"
#include "support/child_process.h"
#include "support/interposed_keystore.h"
#include "support/temp_dir.h"

namespace vorlix_test {

// ---- Locations ----------------------------------------------------------------------------------

// A persistent location under test.
struct EngineStoreLocation {
  std::string name;
  // Why the location cannot be reached here (its test server is not running); "" when it can.
  std::function<std::string()> unavailable;
  // A fresh site for one test (a data directory, table names, an object prefix), as text that a
  // child process can be given. `scratch` is an empty directory that outlives the test.
  std::function<std::string(const std::string& scratch)> new_site;
  // The DBConfigs of the six roles of a site, in role order.
  std::function<std::array<vorlix::DBConfig, 6>(const std::string& site)> configs;
  // Removes what a site left on a shared server (may be empty).
  std::function<void(const std::string& site)> drop_site;
  // Only one process at a time can hold a site (an embedded database): concurrent writers are
  // then two clients of one process instead of two processes.
  bool one_process_at_a_time = false;
};

inline std::map<std::string, EngineStoreLocation>& EngineStoreLocations() {
  static std::map<std::string, EngineStoreLocation> locations;
  return locations;
}

// Registers a location (child processes find it by name); for use in a static initialiser. The
// pointer stays valid for the life of the process.
inline const EngineStoreLocation* AddEngineStoreLocation(EngineStoreLocation location) {
  auto [it, added] = EngineStoreLocations().emplace(location.name, std::move(location));
  if (!added) throw std::logic_error("engine store location registered twice: " + it->first);
  return &it->second;
}

inline std::string EngineStoreLocationName(
    const testing::TestParamInfo<const EngineStoreLocation*>& info) {
  return info.param->name;
}

// The six keystores of a site, built through the factory as the index operations build them.
inline Stores LocationStores(const EngineStoreLocation& location, const std::string& site) {
  std::array<vorlix::DBConfig, 6> configs = location.configs(site);
  Stores stores;
  for (int role = 0; role < 6; ++role) {
    stores.owned.push_back(
        Keystore::CreateKeystore(configs[role], static_cast<BackingStoreType>(role)));
  }
  return stores;
}

// ---- Items --------------------------------------------------------------------------------------

// Every scenario index: a few lists, short float rows.
inline constexpr uint32_t kScenarioLists = 4;
inline constexpr size_t kScenarioDim = 8;
inline const std::array<uint8_t, 32> kScenarioKey = TestIndexKey(77);

// The list of an item follows from its id, so every process assigns it alike.
inline uint32_t ScenarioListOf(const std::string& id) {
  uint32_t h = 2166136261u;
  for (char c : id) h = (h ^ static_cast<uint8_t>(c)) * 16777619u;
  return h % kScenarioLists;
}

inline std::vector<std::string> Concat(std::vector<std::string> a,
                                       const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The row and metadata of an item follow from its id and the revision of its last upsert, so
// every process knows what it must find.
inline std::vector<float> ScenarioRow(const std::string& id, int revision) {
  return RowOf(id + "#" + std::to_string(revision), kScenarioDim);
}
inline std::string ScenarioMetadata(const std::string& id, int revision) {
  return "{\"id\":\"" + id + "\",\"rev\":" + std::to_string(revision) + "}";
}

// Upserts `ids` at `revision`, each into its list.
inline void IngestScenarioItems(Client& client, const std::vector<std::string>& ids,
                                int revision = 0) {
  ItemBatch batch;
  batch.ids = ids;
  std::vector<float> values;
  std::vector<uint32_t> lists;
  for (const auto& id : ids) {
    std::vector<float> row = ScenarioRow(id, revision);
    values.insert(values.end(), row.begin(), row.end());
    batch.metadata.push_back(ScenarioMetadata(id, revision));
    lists.push_back(ScenarioListOf(id));
  }
  batch.payload = vorlix::Array2D<float>(values, kScenarioDim);
  client.AddItems(batch, lists);
}

inline std::unique_ptr<Client> CreateScenarioIndex(const Stores& stores, const std::string& name) {
  return Create(stores, name, kScenarioKey, kScenarioLists, kScenarioDim * sizeof(float));
}

inline std::unique_ptr<Client> OpenScenarioIndex(const Stores& stores, const std::string& name) {
  return Open(stores, name, kScenarioKey);
}

// The stored version of the counter map, read from the back-end (no client: opening one and
// closing it again stores the loaded map once more).
inline uint64_t StoredMapVersion(const Stores& stores, const std::string& name) {
  return MapIn(*stores.index(), name, kScenarioKey).version;
}

// What a client must see of an index.
struct ScenarioExpectation {
  std::map<std::string, int> items;  // id -> revision of its last upsert
  // Nothing but `items` is found, and the counts below hold. Otherwise other items may be found
  // (a batch cut short), but only with their own rows, and the counts are not checked.
  bool exact = true;
  size_t postings = 0;  // counter values taken, one candidate each
  size_t absent = 0;    // candidates whose item is not stored (removed)
};

// `ids` at revision 0, one posting each.
inline ScenarioExpectation Expect(const std::vector<std::string>& ids, bool exact = true) {
  ScenarioExpectation e;
  for (const auto& id : ids) e.items[id] = 0;
  e.exact = exact;
  e.postings = ids.size();
  return e;
}

// What is wrong with what `client` sees of the index, "" when nothing. A query of every list must
// find each expected item through its list with its row, and a read by id must return each with
// its row and metadata. Exact expectations also check that nothing else is found and that the
// candidates and counters add up to the postings (no counter value taken twice or lost).
inline std::string ScenarioMismatch(Client& client, const ScenarioExpectation& expected) {
  std::vector<uint32_t> all_lists;
  for (uint32_t l = 0; l < kScenarioLists; ++l) all_lists.push_back(l);
  Found found = Query(client, all_lists);
  for (const auto& [id, revision] : expected.items) {
    auto it = found.items.find(id);
    if (it == found.items.end()) return "item " + id + " is not found through its list";
    if (it->second != ScenarioRow(id, revision)) return "item " + id + " has another row";
  }
  for (const auto& [id, row] : found.items) {
    auto it = expected.items.find(id);
    if (it == expected.items.end()) {
      if (expected.exact) return "item " + id + " is found but is not stored";
      if (row != ScenarioRow(id, 0)) return "found item " + id + " has another row";
    }
  }
  if (expected.exact) {
    if (found.candidates != expected.postings || found.absent != expected.absent) {
      return std::to_string(found.candidates) + " candidates (" + std::to_string(found.absent) +
             " absent) where " + std::to_string(expected.postings) + " (" +
             std::to_string(expected.absent) + ") were written";
    }
    const uint64_t counted = client.num_vectors();
    if (counted != expected.postings) {
      return "the counters add up to " + std::to_string(counted) + " for " +
             std::to_string(expected.postings) + " postings";
    }
  }
  std::vector<std::string> ids;
  for (const auto& entry : expected.items) ids.push_back(entry.first);
  std::vector<vorlix_encrypted_index::RetrievedItem> items = client.RetrieveItems(ids, {});
  if (items.size() != ids.size()) {
    return std::to_string(items.size()) + " of " + std::to_string(ids.size()) +
           " items read back by id";
  }
  for (size_t i = 0; i < items.size(); ++i) {
    const std::string& id = ids[i];
    const int revision = expected.items.at(id);
    if (items[i].id != id) return "read by id out of order at " + id;
    if (AsFloats(items[i].vector.data(), items[i].vector.size()) != ScenarioRow(id, revision)) {
      return "item " + id + " read by id has another row";
    }
    if (items[i].metadata != ScenarioMetadata(id, revision)) {
      return "item " + id + " read by id has other metadata";
    }
  }
  return "";
}

inline std::string ScenarioMismatch(Client& client, const std::vector<std::string>& ids,
                                    bool exact = true) {
  return ScenarioMismatch(client, Expect(ids, exact));
}

// ---- Child processes ----------------------------------------------------------------------------

// In a child: reports one value to the test.
inline void ReportToTest(const std::string& key, const std::string& value) {
  SendToParent(key + "=" + value);
}

// What a child reported, and how it ended.
struct ChildOutcome {
  int exit_code = -1;
  std::map<std::string, std::string> values;
  std::string operator[](const std::string& key) const {
    auto it = values.find(key);
    return it == values.end() ? "(not reported)" : it->second;
  }
};

// Reads the child's reports until it closes its end, then waits for it.
inline ChildOutcome FinishChild(ChildProcess& child) {
  ChildOutcome outcome;
  while (auto line = child.ReadLine()) {
    size_t eq = line->find('=');
    if (eq != std::string::npos) outcome.values[line->substr(0, eq)] = line->substr(eq + 1);
  }
  outcome.exit_code = child.Wait();
  return outcome;
}

// The stores of a child, from its first two arguments: location name and site.
inline Stores ChildStores(const ChildArgs& args) {
  return LocationStores(EngineStoreLocations().at(args.at(0)), args.at(1));
}

// Item sets of the scenarios.
inline std::vector<std::string> FirstIngest() { return Ids("first-", 120); }
inline std::vector<std::string> SecondIngest() { return Ids("second-", 120); }
inline std::vector<std::string> ThirdIngest() { return Ids("third-", 120); }
inline std::vector<std::string> OldItems() { return Ids("old-", 150); }
inline std::vector<std::string> NewItems() { return Ids("new-", 70); }
inline constexpr int kConcurrentRounds = 5;
inline constexpr size_t kConcurrentBatch = 30;
inline std::vector<std::string> WriterRound(const std::string& writer, int round) {
  return Ids(writer + "-" + std::to_string(round) + "-", kConcurrentBatch);
}
inline std::vector<std::string> WriterItems(const std::string& writer) {
  std::vector<std::string> ids;
  for (int r = 0; r < kConcurrentRounds; ++r) ids = Concat(ids, WriterRound(writer, r));
  return ids;
}
inline std::vector<std::string> KilledWriterBatch(uint64_t batch, size_t size) {
  return Ids("batch-" + std::to_string(batch) + "-", size);
}

// The revision scenario: base items, of which some are upserted again by later processes and
// some removed by the first of them.
inline std::vector<std::string> RevisionBase() { return Ids("item-", 100); }
inline std::vector<std::string> RevisedItems() { return Ids("item-", 40); }
inline std::vector<std::string> RemovedItems() { return Ids("item-", 10, 40); }
// What the index holds once the revisions 1 to `revision` have been written.
inline ScenarioExpectation AfterRevision(int revision) {
  ScenarioExpectation e = Expect(RevisionBase());
  for (const auto& id : RevisedItems()) e.items[id] = revision;
  if (revision > 0) {
    for (const auto& id : RemovedItems()) e.items.erase(id);
    e.absent = RemovedItems().size();
  }
  e.postings += RevisedItems().size() * static_cast<size_t>(revision);
  return e;
}

// One concurrent writer: its rounds of ingest, each a batch of its own.
inline void WriteRounds(Client& client, const std::string& writer) {
  for (int r = 0; r < kConcurrentRounds; ++r) IngestScenarioItems(client, WriterRound(writer, r));
}

// Waits until `path` exists: the start signal of concurrent writers. Throws after two minutes.
inline void AwaitStartSignal(const std::string& path) {
  for (int i = 0; !std::filesystem::exists(path); ++i) {
    if (i == 120000) throw std::runtime_error("no start signal");
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// args: location, site, index name. Creates the index and ingests twice; reports the stored map
// version once its client is gone.
inline const bool kFirstWriterRole = RegisterChildRole("engine-first-writer", [](const ChildArgs& args) {
  Stores stores = ChildStores(args);
  {
    auto client = CreateScenarioIndex(stores, args[2]);
    IngestScenarioItems(*client, FirstIngest());
    IngestScenarioItems(*client, SecondIngest());
  }
  ReportToTest("version", std::to_string(StoredMapVersion(stores, args[2])));
  return 0;
});

// args: location, site, index name. Opens the index, reads everything back, ingests once more.
inline const bool kReopenerRole = RegisterChildRole("engine-reopener", [](const ChildArgs& args) {
  Stores stores = ChildStores(args);
  const uint64_t id = IndexIdOf(args[2], kScenarioKey);
  ReportToTest("version_at_open", std::to_string(StoredMapVersion(stores, args[2])));
  auto client = OpenScenarioIndex(stores, args[2]);
  // Opening filled the RAM caches (for S3 through its bulk download) with every stored row.
  std::string caches;
  for (BackingStoreType role : {BackingStoreType::INDEX, BackingStoreType::VECTORS,
                                BackingStoreType::ID, BackingStoreType::METADATA}) {
    caches += stores.at(role)->IsCacheLoaded(id) ? "loaded " : "not-loaded ";
  }
  const auto vectors_copy = stores.vectors()->CacheCopy(id);
  caches += std::to_string(vectors_copy ? vectors_copy->GetTotalSize(id) : 0) + " vectors rows";
  ReportToTest("caches", caches);
  ReportToTest("before", ScenarioMismatch(*client, Concat(FirstIngest(), SecondIngest())));
  IngestScenarioItems(*client, ThirdIngest());
  ReportToTest("version_after_ingest", std::to_string(StoredMapVersion(stores, args[2])));
  ReportToTest("after", ScenarioMismatch(
                            *client, Concat(Concat(FirstIngest(), SecondIngest()), ThirdIngest())));
  return 0;
});

// args: location, site, index name, writer name, start-signal path. Opens the index, says
// "ready", waits for the signal and ingests its rounds.
inline const bool kConcurrentWriterRole =
    RegisterChildRole("engine-concurrent-writer", [](const ChildArgs& args) {
      Stores stores = ChildStores(args);
      auto client = OpenScenarioIndex(stores, args[2]);
      ReportToTest("ready", "1");
      AwaitStartSignal(args[4]);
      WriteRounds(*client, args[3]);
      ReportToTest("done", "1");
      return 0;
    });

// args: location, site, index name, batch size. Ingests batch after batch until it is killed,
// reporting the number of every batch whose ingest has returned.
inline const bool kEndlessWriterRole =
    RegisterChildRole("engine-endless-writer", [](const ChildArgs& args) -> int {
      Stores stores = ChildStores(args);
      auto client = OpenScenarioIndex(stores, args[2]);
      const size_t size = std::stoul(args[3]);
      for (uint64_t batch = 0;; ++batch) {
        IngestScenarioItems(*client, KilledWriterBatch(batch, size));
        ReportToTest("batch", std::to_string(batch));
      }
    });

// args: location, site, index name. Deletes the index in full and creates it again under its
// name with other items; reports what the new index shows.
inline const bool kRecreatorRole = RegisterChildRole("engine-recreator", [](const ChildArgs& args) {
  Stores stores = ChildStores(args);
  OpenScenarioIndex(stores, args[2])->DeleteIndex(true);
  auto client = CreateScenarioIndex(stores, args[2]);
  IngestScenarioItems(*client, NewItems());
  ReportToTest("seen", ScenarioMismatch(*client, NewItems()));
  ReportToTest("old_by_id", std::to_string(client->RetrieveItems(OldItems(), {}).size()));
  return 0;
});

// args: location, site, index name, revision. Upserts the revised items at `revision` (the first
// revision also removes the removed items) and reports what it sees afterwards.
inline const bool kReviserRole = RegisterChildRole("engine-reviser", [](const ChildArgs& args) {
  Stores stores = ChildStores(args);
  const int revision = std::stoi(args.at(3));
  auto client = OpenScenarioIndex(stores, args[2]);
  IngestScenarioItems(*client, RevisedItems(), revision);
  if (revision == 1) client->RemoveItems(RemovedItems());
  ReportToTest("seen", ScenarioMismatch(*client, AfterRevision(revision)));
  return 0;
});

// args: location, site, index name, revision. Reports how what it finds differs from the index
// after `revision`.
inline const bool kRevisionReaderRole =
    RegisterChildRole("engine-revision-reader", [](const ChildArgs& args) {
      Stores stores = ChildStores(args);
      auto client = OpenScenarioIndex(stores, args[2]);
      ReportToTest("seen", ScenarioMismatch(*client, AfterRevision(std::stoi(args.at(3)))));
      return 0;
    });

// ---- The suites ---------------------------------------------------------------------------------

class EngineStoreScenarioTest : public ClientTestBase,
                                public testing::WithParamInterface<const EngineStoreLocation*> {
 protected:
  void SetUp() override {
    if (std::string why = location().unavailable(); !why.empty()) GTEST_SKIP() << why;
    site_ = location().new_site(scratch_.str());
  }
  void TearDown() override {
    if (!site_.empty() && location().drop_site) location().drop_site(site_);
    ClientTestBase::TearDown();
  }

  const EngineStoreLocation& location() const { return *GetParam(); }
  Stores OpenStores() const { return LocationStores(location(), site_); }
  // The same with RAM caches of their own, as another process has (clients of one process that
  // open one back-end share its caches).
  Stores OpenStoresOfAProcess() const {
    Stores stores = OpenStores();
    const std::string identity = Unique("process");
    for (auto& store : stores.owned) store->set_cache_identity(identity);
    return stores;
  }
  // The arguments every child role starts with, then `extra`.
  ChildArgs Args(const ChildArgs& extra = {}) const {
    ChildArgs args = {location().name, site_, name_};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }
  // Starts `role` and returns what it reported; the child must end with exit code 0.
  ChildOutcome RunChild(const std::string& role, const ChildArgs& extra = {}) {
    ChildProcess child(role, Args(extra));
    ChildOutcome outcome = FinishChild(child);
    EXPECT_EQ(outcome.exit_code, 0) << role << " failed (its error is on standard error)";
    return outcome;
  }

  TempDir scratch_;
  std::string site_;
  std::string name_ = Unique("e2e");
};

// The stores of a site with the store of `role` behind an InterposedKeystore, returned beside
// them.
inline InterposedKeystore* Interpose(Stores& stores, BackingStoreType role) {
  auto& slot = stores.owned.at(static_cast<size_t>(role));
  auto interposed = std::make_unique<InterposedKeystore>(std::move(slot));
  InterposedKeystore* raw = interposed.get();
  slot = std::move(interposed);
  return raw;
}

// Only for stores whose writes survive the death of the writing process on the local machine.
class EngineStoreCrashTest : public EngineStoreScenarioTest {};
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(EngineStoreCrashTest);

// Process A creates and fills the index; process B, with caches of its own, finds everything,
// and its ingest moves the map version on by exactly one (the map loaded at open is the stored
// one, not a copy numbered afresh); a client of the test process kept open meanwhile and a
// third process then see all three ingests.
TEST_P(EngineStoreScenarioTest, IndexReopensInANewProcessAndKeepsGrowing) {
  ChildOutcome first = RunChild("engine-first-writer");
  ASSERT_EQ(first.exit_code, 0);
  const uint64_t version = std::stoull(first["version"]);
  EXPECT_GE(version, 2u);
  // Where the site can be shared, a client of this process stays open meanwhile: its loaded RAM
  // caches must not hide what B adds.
  std::optional<Stores> watcher_stores;
  std::unique_ptr<Client> watcher;
  if (!location().one_process_at_a_time) {
    watcher_stores = OpenStores();
    watcher = OpenScenarioIndex(*watcher_stores, name_);
    EXPECT_EQ(ScenarioMismatch(*watcher, Concat(FirstIngest(), SecondIngest())), "");
  }

  ChildOutcome second = RunChild("engine-reopener");
  ASSERT_EQ(second.exit_code, 0);
  EXPECT_EQ(second["version_at_open"], std::to_string(version));
  EXPECT_EQ(second["caches"], "loaded loaded loaded loaded 240 vectors rows");
  EXPECT_EQ(second["before"], "");
  EXPECT_EQ(second["version_after_ingest"], std::to_string(version + 1));
  EXPECT_EQ(second["after"], "");
  const std::vector<std::string> all = Concat(Concat(FirstIngest(), SecondIngest()), ThirdIngest());
  if (watcher) {
    EXPECT_EQ(ScenarioMismatch(*watcher, all), "");
  }

  Stores stores = OpenStores();
  EXPECT_GE(StoredMapVersion(stores, name_), version + 1);
  auto client = OpenScenarioIndex(stores, name_);
  EXPECT_EQ(ScenarioMismatch(*client, all), "");
}

// The connection drops right after the server committed a batch's counter-map push, so its reply
// is lost and the store connects again and repeats the push: the batch's counters are committed
// once (one version step, every counter value taken has its posting), for the writer and for a
// client opened afterwards; also when another writer commits on top of the lost push before the
// writer reads the map back.
TEST_P(EngineStoreScenarioTest, CounterCommitWhoseReplyWasLostIsNotCommittedTwice) {
  for (bool other_on_top : {false, true}) {
    SCOPED_TRACE(other_on_top ? "another writer commits on top" : "alone");
    const std::string name = Unique("lost-reply");
    Stores stores = OpenStores();
    InterposedKeystore* index_store = Interpose(stores, BackingStoreType::INDEX);
    auto client = CreateScenarioIndex(stores, name);
    IngestScenarioItems(*client, FirstIngest());
    Stores other_stores = OpenStores();
    auto other = OpenScenarioIndex(other_stores, name);
    const uint64_t version = StoredMapVersion(stores, name);
    index_store->lose_map_replies = 1;
    if (other_on_top) {
      index_store->after_lost_reply = [&] { IngestScenarioItems(*other, ThirdIngest()); };
    }
    IngestScenarioItems(*client, SecondIngest());
    index_store->after_lost_reply = nullptr;
    ASSERT_EQ(index_store->lose_map_replies, 0);
    EXPECT_EQ(StoredMapVersion(stores, name), version + (other_on_top ? 2 : 1));
    std::vector<std::string> all = Concat(FirstIngest(), SecondIngest());
    if (other_on_top) all = Concat(all, ThirdIngest());
    EXPECT_EQ(ScenarioMismatch(*client, all), "");
    Stores later = OpenStores();
    EXPECT_EQ(ScenarioMismatch(*OpenScenarioIndex(later, name), all), "");
  }
}

// An upsert and a removal of one id, one stopped before each of its store writes while the other
// runs in full: the item ends whole or absent, as a process with RAM caches of its own sees it
// and as the two clients do (each with RAM caches of its own, as two processes have).
TEST_P(EngineStoreScenarioTest, UpsertAndRemovalOfOneIdLeaveItWholeOrAbsent) {
  int runs = 0;
  const std::vector<std::string> torn = TornItemsOverInterleavings(
      [&] { return OpenStoresOfAProcess(); }, [&] { return OpenStoresOfAProcess(); }, &runs);
  EXPECT_GE(runs, 20);
  EXPECT_EQ(torn, std::vector<std::string>{});
}

// Two upserts of one id, one stopped before each of its store writes while the other runs in
// full: the item ends exactly as one of them wrote it (row, metadata and contents of one
// revision), as a process with RAM caches of its own sees it and as the two clients do. A store
// that lists keys only by downloading its data runs one pair of revisions.
TEST_P(EngineStoreScenarioTest, TwoUpsertsOfOneIdLeaveTheItemAsOneOfThemWroteIt) {
  const bool cheap_listing = OpenStores().owned.at(static_cast<size_t>(BackingStoreType::VECTORS))
                                 ->ListsKeysCheaply();
  int runs = 0;
  const std::vector<std::string> torn = TornItemsOverTwoUpserts(
      [&] { return OpenStoresOfAProcess(); }, [&] { return OpenStoresOfAProcess(); }, &runs,
      cheap_listing);
  EXPECT_GE(runs, cheap_listing ? 30 : 10);
  EXPECT_EQ(torn, std::vector<std::string>{});
}

// Two upserts of one id overlap, each stopped before each of its store writes, and a third
// process reads the item by id at every point: absent or whole as one write stored it, never the
// rows of two writes. A store that lists keys only by downloading its data runs one pair over an
// item stored before.
TEST_P(EngineStoreScenarioTest, ReadsDuringTwoUpsertsOfOneIdSeeTheItemWholeOrAbsent) {
  const bool cheap_listing = OpenStores().owned.at(static_cast<size_t>(BackingStoreType::VECTORS))
                                 ->ListsKeysCheaply();
  int reads = 0;
  EXPECT_EQ(MixedReadsOverTwoUpserts([&] { return OpenStoresOfAProcess(); }, &reads, cheap_listing),
            std::vector<std::string>{});
  EXPECT_GE(reads, cheap_listing ? 100 : 15);
}

// Two clients (stores and RAM caches of their own) upsert the same ids at once, round after round,
// one in ascending and one in descending order: every upsert succeeds, and afterwards each item
// is whole as one upsert of the last round wrote it (row and metadata of one revision), read by
// id and found through its list with that row.
TEST_P(EngineStoreScenarioTest, ReversedBatchesOfTheSameIdsAllSucceedAndLeaveWholeItems) {
  constexpr int kRounds = 3;
  const std::vector<std::string> ids = Ids("same-", 2000);
  Stores stores_up = OpenStoresOfAProcess(), stores_down = OpenStoresOfAProcess();
  auto up = CreateScenarioIndex(stores_up, name_);
  auto down = OpenScenarioIndex(stores_down, name_);
  std::vector<std::string> failures;
  std::mutex failures_mutex;
  for (int round = 0; round < kRounds; ++round) {
    std::atomic<int> ready{0};
    auto write = [&](Client& client, int writer) {
      std::vector<std::string> order = ids;
      if (writer == 1) std::reverse(order.begin(), order.end());
      ++ready;
      while (ready.load() < 2) std::this_thread::yield();
      try {
        IngestScenarioItems(client, order, 10 * round + writer);
      } catch (const std::exception& e) {
        std::lock_guard<std::mutex> lock(failures_mutex);
        failures.push_back("round " + std::to_string(round) + ", writer " +
                           std::to_string(writer) + ": " + e.what());
      }
    };
    std::thread a([&] { write(*up, 0); }), b([&] { write(*down, 1); });
    a.join();
    b.join();
  }
  EXPECT_EQ(failures, std::vector<std::string>{});
  Stores stores = OpenStoresOfAProcess();
  auto reader = OpenScenarioIndex(stores, name_);
  const int last[] = {10 * (kRounds - 1), 10 * (kRounds - 1) + 1};
  std::vector<uint32_t> all_lists;
  for (uint32_t l = 0; l < kScenarioLists; ++l) all_lists.push_back(l);
  const Found found = Query(*reader, all_lists);
  const std::vector<vorlix_encrypted_index::RetrievedItem> items = reader->RetrieveItems(ids, {});
  ASSERT_EQ(items.size(), ids.size());
  size_t torn = 0;
  for (size_t i = 0; i < ids.size(); ++i) {
    const std::vector<float> row = AsFloats(items[i].vector.data(), items[i].vector.size());
    const auto hit = found.items.find(ids[i]);
    bool whole = false;
    for (int revision : last) {
      whole = whole || (row == ScenarioRow(ids[i], revision) &&
                        items[i].metadata == ScenarioMetadata(ids[i], revision) &&
                        hit != found.items.end() && hit->second == row);
    }
    torn += whole ? 0 : 1;
  }
  EXPECT_EQ(torn, 0u);
}

// What `client` shows of item `id`: "absent" (not listed, not read by id, not found through its
// list), "whole <revision>" (listed, read by id with the row, metadata and contents of one upsert
// of that revision, and found through its list with that row), or what each read showed.
inline std::string RevisedItemState(Client& client, const std::string& id) {
  const std::vector<std::string>& listed_ids = client.RetrieveAllEmbeddings().ids;
  const bool listed = std::find(listed_ids.begin(), listed_ids.end(), id) != listed_ids.end();
  const std::vector<vorlix_encrypted_index::RetrievedItem> items = client.RetrieveItems({id}, {});
  const Found found = Query(client, {ScenarioListOf(id)});
  const auto hit = found.items.find(id);
  if (!listed && items.empty() && hit == found.items.end()) return "absent";
  std::string read = "none";
  if (!items.empty()) {
    const auto& item = items.front();
    const std::string contents(item.contents.begin(), item.contents.end());
    read = "torn";
    const size_t mark = contents.rfind('#');
    if (mark != std::string::npos && contents.substr(0, mark) == "contents of " + id) {
      const int revision = std::stoi(contents.substr(mark + 1));
      if (AsFloats(item.vector.data(), item.vector.size()) == ScenarioRow(id, revision) &&
          item.metadata == ScenarioMetadata(id, revision)) {
        read = std::to_string(revision);
      }
    }
  }
  if (listed && read != "none" && read != "torn" && hit != found.items.end() &&
      hit->second == ScenarioRow(id, std::stoi(read))) {
    return "whole " + read;
  }
  return std::string("listed:") + (listed ? "1" : "0") + " get:" + read +
         " query:" + (hit == found.items.end() ? "0" : "1");
}

// Two clients (each with stores and RAM caches of its own), one upserting and one removing one
// id at the same moments, with random delays between them, round after round; a third
// client reads along. After every round the item is whole (as one upsert wrote it: row, metadata
// and contents of one revision) or absent to all three clients, and they agree: listing, read by
// id and query alike. Bounded in rounds; the seed is printed with a failure.
TEST_P(EngineStoreScenarioTest, RandomUpsertsAndRemovalsOfOneIdLeaveItWholeOrAbsent) {
  const uint32_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  Stores stores_a = OpenStoresOfAProcess(), stores_b = OpenStoresOfAProcess(),
         stores_r = OpenStoresOfAProcess();
  // A store that lists keys only by downloading its data makes every client reload its caches
  // after each removal: fewer rounds there.
  const bool cheap_listing =
      stores_a.owned.at(static_cast<size_t>(BackingStoreType::VECTORS))->ListsKeysCheaply();
  const int kRounds = cheap_listing ? 60 : 6;
  auto a = CreateScenarioIndex(stores_a, name_);
  IngestScenarioItems(*a, {"neighbour"});
  auto b = OpenScenarioIndex(stores_b, name_);
  auto reader = OpenScenarioIndex(stores_r, name_);
  auto upsert = [](Client& client, const std::string& id, int revision) {
    ItemBatch batch;
    batch.ids = {id};
    batch.payload = vorlix::Array2D<float>(ScenarioRow(id, revision), kScenarioDim);
    batch.metadata = {ScenarioMetadata(id, revision)};
    const std::string contents = "contents of " + id + "#" + std::to_string(revision);
    batch.contents = {std::vector<uint8_t>(contents.begin(), contents.end())};
    client.AddItems(batch, {ScenarioListOf(id)});
  };
  std::vector<std::string> failures;
  for (int round = 0; round < kRounds && failures.empty(); ++round) {
    // A few ids, so that an id meets the leftovers of earlier rounds too.
    const std::string id = "x" + std::to_string(round % 3);
    struct Step {
      bool upsert;
      int delay_us;
    };
    // One client upserts and the other removes (which one, drawn per round): two upserts of one
    // id at once are another matter (each row is the last writer's).
    std::array<std::vector<Step>, 2> plans;
    const size_t upserter = rng() % 2;
    for (size_t w = 0; w < plans.size(); ++w) {
      const int steps = 1 + static_cast<int>(rng() % 2);
      for (int k = 0; k < steps; ++k) {
        plans[w].push_back({w == upserter, static_cast<int>(rng() % 3000)});
      }
    }
    std::atomic<int> ready{0};
    std::array<std::string, 2> errors;
    auto run = [&](int who, Client& client) {
      ++ready;
      while (ready.load() < 2) std::this_thread::yield();
      try {
        for (size_t k = 0; k < plans[who].size(); ++k) {
          std::this_thread::sleep_for(std::chrono::microseconds(plans[who][k].delay_us));
          if (plans[who][k].upsert) {
            upsert(client, id, round * 100 + who * 10 + static_cast<int>(k));
          } else {
            client.RemoveItems({id});
          }
        }
      } catch (const std::exception& e) {
        errors[who] = e.what();
      }
    };
    std::thread ta([&] { run(0, *a); });
    std::thread tb([&] { run(1, *b); });
    ta.join();
    tb.join();
    for (const std::string& e : errors) {
      if (!e.empty()) failures.push_back("round " + std::to_string(round) + ": " + e);
    }
    const std::string seen[] = {RevisedItemState(*reader, id), RevisedItemState(*a, id),
                                RevisedItemState(*b, id)};
    const char* const who[] = {"reader", "writer a", "writer b"};
    for (int k = 0; k < 3; ++k) {
      if ((seen[k] != "absent" && seen[k].rfind("whole ", 0) != 0) || seen[k] != seen[0]) {
        failures.push_back("round " + std::to_string(round) + ", " + who[k] + ": " + seen[k] +
                           " (reader: " + seen[0] + ")");
      }
    }
  }
  EXPECT_EQ(failures, std::vector<std::string>{});
}

// Two writers ingest into one index at the same time. Both succeed, no counter value is taken
// twice (every item is found through its own posting, none hides another) and each ingest is
// one compare-and-set of the map.
TEST_P(EngineStoreScenarioTest, ConcurrentWritersBothSucceedWithDistinctCounters) {
  uint64_t version = 0;
  {
    Stores stores = OpenStores();
    CreateScenarioIndex(stores, name_);
    version = StoredMapVersion(stores, name_);
  }
  if (location().one_process_at_a_time) {
    // The store's directory can be held by one process only, so the two writers are two clients
    // of this process, each over keystores of its own.
    Stores stores_p = OpenStores(), stores_q = OpenStores();
    auto client_p = OpenScenarioIndex(stores_p, name_);
    auto client_q = OpenScenarioIndex(stores_q, name_);
    std::atomic<bool> go{false};
    std::atomic<int> failures{0};
    auto write = [&](Client* client, const std::string& writer) {
      while (!go.load()) std::this_thread::yield();
      try {
        WriteRounds(*client, writer);
      } catch (const std::exception& e) {
        ADD_FAILURE() << writer << ": " << e.what();
        ++failures;
      }
    };
    std::thread p(write, client_p.get(), "p"), q(write, client_q.get(), "q");
    go = true;
    p.join();
    q.join();
    ASSERT_EQ(failures.load(), 0);
  } else {
    const std::string signal = scratch_.Sub("start");
    ChildProcess p("engine-concurrent-writer", Args({"p", signal}));
    ChildProcess q("engine-concurrent-writer", Args({"q", signal}));
    ASSERT_EQ(p.ReadLine().value_or(""), "ready=1");
    ASSERT_EQ(q.ReadLine().value_or(""), "ready=1");
    { std::ofstream(signal).put('1'); }
    for (ChildProcess* writer : {&p, &q}) {
      ChildOutcome outcome = FinishChild(*writer);
      EXPECT_EQ(outcome.exit_code, 0) << "a writer failed (its error is on standard error)";
      EXPECT_EQ(outcome["done"], "1");
    }
  }
  Stores stores = OpenStores();
  EXPECT_EQ(StoredMapVersion(stores, name_), version + 2 * kConcurrentRounds);
  auto client = OpenScenarioIndex(stores, name_);
  EXPECT_EQ(ScenarioMismatch(*client, Concat(WriterItems("p"), WriterItems("q"))), "");
}

// Processes started one after another (often within one second) upsert the same items again
// with new rows, and the first also removes some: every later write wins, for the writer, for a
// process opening the index afterwards and for a client kept open meanwhile.
TEST_P(EngineStoreScenarioTest, LaterUpsertsAndRemovalsOfOtherProcessesWin) {
  constexpr int kRevisions = 3;
  {
    Stores stores = OpenStores();
    auto client = CreateScenarioIndex(stores, name_);
    IngestScenarioItems(*client, RevisionBase());
  }
  std::optional<Stores> watcher_stores;
  std::unique_ptr<Client> watcher;
  if (!location().one_process_at_a_time) {
    watcher_stores = OpenStores();
    watcher = OpenScenarioIndex(*watcher_stores, name_);
    EXPECT_EQ(ScenarioMismatch(*watcher, AfterRevision(0)), "");
  }
  for (int revision = 1; revision <= kRevisions; ++revision) {
    ChildOutcome reviser = RunChild("engine-reviser", {std::to_string(revision)});
    EXPECT_EQ(reviser["seen"], "") << "revision " << revision;
  }
  ChildOutcome reader = RunChild("engine-revision-reader", {std::to_string(kRevisions)});
  EXPECT_EQ(reader["seen"], "");
  if (watcher) {
    // The open client's caches learn of other processes' writes through the counter map, which
    // a removal leaves as it is: the removed items may still be served from them here, so only
    // the upserts are checked.
    ScenarioExpectation upserts = AfterRevision(kRevisions);
    upserts.exact = false;
    EXPECT_EQ(ScenarioMismatch(*watcher, upserts), "");
  }
}

// An index deleted in full and created again under its name holds only what was written since,
// both for the process that re-created it and for a process whose RAM caches still hold the old
// index.
TEST_P(EngineStoreScenarioTest, IndexDeletedAndCreatedAgainShowsNoOldItems) {
  {
    Stores stores = OpenStores();
    auto client = CreateScenarioIndex(stores, name_);
    const std::vector<std::string> old = OldItems();
    IngestScenarioItems(*client, std::vector<std::string>(old.begin(), old.begin() + 100));
    IngestScenarioItems(*client, std::vector<std::string>(old.begin() + 100, old.end()));
    ASSERT_EQ(ScenarioMismatch(*client, old), "");  // this process now caches them
  }
  ChildOutcome recreated = RunChild("engine-recreator");
  ASSERT_EQ(recreated.exit_code, 0);
  EXPECT_EQ(recreated["seen"], "");
  EXPECT_EQ(recreated["old_by_id"], "0");

  Stores stores = OpenStores();
  auto client = OpenScenarioIndex(stores, name_);
  EXPECT_EQ(ScenarioMismatch(*client, NewItems()), "");
  EXPECT_TRUE(client->RetrieveItems(OldItems(), {}).empty());
}

// A writer killed (SIGKILL) in the middle of a large ingest: the index opens again, every batch
// whose ingest returned is there in full, whatever else was written reads back whole or reads
// as absent, and the index takes new items.
TEST_P(EngineStoreCrashTest, WriterKilledMidIngestLosesNoReturnedBatch) {
  constexpr size_t kBatch = 1500;
  constexpr uint64_t kReturnedBeforeKill = 3;
  {
    Stores stores = OpenStores();
    CreateScenarioIndex(stores, name_);
  }
  uint64_t last_returned = 0;
  {
    ChildProcess writer("engine-endless-writer", Args({std::to_string(kBatch)}));
    std::vector<std::chrono::steady_clock::time_point> reported;
    while (reported.size() < kReturnedBeforeKill) {
      std::optional<std::string> line = writer.ReadLine();
      ASSERT_TRUE(line) << "the writer ended after " << reported.size() << " batches";
      ASSERT_EQ(line->rfind("batch=", 0), 0u) << *line;
      last_returned = std::stoull(line->substr(6));
      reported.push_back(std::chrono::steady_clock::now());
    }
    // Killed about halfway through the next batch (judged by how long the last ones took), so
    // that it dies among the writes of a batch rather than before its first; wherever it lands,
    // the checks below hold.
    std::this_thread::sleep_for((reported.back() - reported.front()) /
                                (2 * (kReturnedBeforeKill - 1)));
    writer.Kill(SIGKILL);
    ASSERT_EQ(writer.Wait(), 128 + SIGKILL);
    // Lines sent after the last one read may still be in the channel: those batches returned too.
    while (std::optional<std::string> line = writer.ReadLine()) {
      last_returned = std::stoull(line->substr(6));
    }
  }
  std::vector<std::string> returned;
  for (uint64_t b = 0; b <= last_returned; ++b) returned = Concat(returned, KilledWriterBatch(b, kBatch));

  Stores stores = OpenStores();
  auto client = OpenScenarioIndex(stores, name_);
  EXPECT_EQ(ScenarioMismatch(*client, returned, /*exact=*/false), "");
  EXPECT_GE(client->num_vectors(), returned.size());
  // The index goes on: a new batch is found with everything before it.
  IngestScenarioItems(*client, NewItems());
  EXPECT_EQ(ScenarioMismatch(*client, Concat(returned, NewItems()), /*exact=*/false), "");
}

}  // namespace vorlix_test
