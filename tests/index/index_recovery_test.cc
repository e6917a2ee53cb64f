// A training killed during its rebuild: a child process trains until a phase of the rebuild,
// reports it and is killed there with SIGKILL. The next client's upsert (and training, where the
// type trains again) takes the stopped rebuild over once its lease lapses: rolled back before the
// new configuration was stored, rolled forward after it. Afterwards every acknowledged item is
// listed, read back whole and found by its own vector with every list probed. Over RocksDB (one
// process at a time: loading the index takes the rebuild over) and PostgreSQL (a lease lapses).
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "index/index_test_support.h"
#include "index/training_phase.h"
#include "index/training_record.h"
#include "support/child_process.h"
#include "support/postgres_server.h"

namespace vorlix_test {
namespace {

using vorlix::IndexType;
namespace phase = vorlix::training_phase;

constexpr IndexType kTypes[] = {IndexType::IVF, IndexType::IVFPQ, IndexType::IVFFLAT,
                                IndexType::IVFSQ};
constexpr uint64_t kLists = 16;
constexpr auto kLease = std::chrono::milliseconds(300);

// The phases of the rebuild a trainer is killed at.
const char* const kRebuildPhases[] = {phase::kFenceUp,           phase::kConfigurationStored,
                                      phase::kOldPostingsPartlyDeleted, phase::kParametersStored,
                                      phase::kReingestPartlyDone, phase::kReingested};

// 10,240 items of dimension 8: the fewest that train.
const Clustered& Data() {
  static const Clustered data = MakeClustered(4, 16, 160, 8, 17);
  return data;
}

// The three locations of a site, as texts a child process can be given: "rocksdb <dir>" or
// "postgres <table>".
std::vector<vorlix::DBConfig> Locations(const std::string& kind, const std::string& where) {
  if (kind == "rocksdb") {
    const vorlix::DBConfig c(vorlix::Location::ROCKSDB, std::nullopt, where);
    return {c, c, c};
  }
  return {vorlix::DBConfig(vorlix::Location::POSTGRES, where, PostgresDsn()),
          vorlix::DBConfig(vorlix::Location::POSTGRES, where + "_config", PostgresDsn()),
          vorlix::DBConfig(vorlix::Location::POSTGRES, where + "_items", PostgresDsn())};
}

std::unique_ptr<vorlix::Client> ClientAt(const std::string& kind, const std::string& where) {
  const std::vector<vorlix::DBConfig> l = Locations(kind, where);
  return std::make_unique<vorlix::Client>("test-api-key", l[0], l[1], l[2], 2, 0);
}

// args: kind, where, index name, phase. Trains the index until `phase`, reports it and waits
// there to be killed.
const bool kStoppedTrainer = RegisterChildRole("stopped-trainer", [](const ChildArgs& args) {
  vorlix::SetTrainingLease(kLease);
  auto client = ClientAt(args[0], args[1]);
  auto index = client->LoadIndex(args[2], IndexKey(9), &QuietIndexLogger());
  const std::string at = args[3];
  index->set_training_phase_hook_for_testing([&](std::string_view reached) {
    if (reached != at) return;
    SendToParent("stopped");
    for (;;) pause();
  });
  index->TrainIndex(QuickTraining(kLists));
  return 1;  // killed before
});

// Near an item of the first group (items 4k), never of the last one, which a retraining case
// deletes (a new item there would lie outside the retrained scalar quantizer's range).
std::vector<float> NewVector(size_t i) {
  std::vector<float> v = Data().row(i * 524 % Data().size());
  v[i % v.size()] += 0.002f * static_cast<float>(1 + i % 7);
  return v;
}

void UpsertNew(vorlix::EncryptedIndex& index, size_t first, size_t n) {
  std::vector<std::string> ids = Ids("new", n, first);
  std::vector<float> values;
  std::vector<std::vector<uint8_t>> contents;
  for (const std::string& id : ids) {
    const std::vector<float> v = NewVector(std::stoul(id.substr(3)));
    values.insert(values.end(), v.begin(), v.end());
    contents.push_back(ItemContents(id));
  }
  vorlix::Array2D<float> rows(values, Data().dim);
  index.Upsert(ids, rows, contents, std::vector<std::string>(n, "{\"new\":true}"));
}

// Every acknowledged item but the `deleted` ones is listed and read back whole (its vector within
// the type's coding error, metadata; the contents of new items); a sample of them, and every new
// one, is found by its vector with every list probed.
void ExpectEveryItemKept(vorlix::EncryptedIndex& index, IndexType type, size_t new_items,
                         const std::set<std::string>& deleted = {}) {
  struct Expected {
    std::string id;
    std::vector<float> vector;
    std::string metadata;
    bool probe;
  };
  std::vector<Expected> expected;
  for (size_t i = 0; i < Data().size(); ++i) {
    const std::string id = "item" + std::to_string(i);
    if (deleted.count(id) == 0) {
      expected.push_back({id, Data().row(i), Data().Metadata(i), i % 257 == 0});
    }
  }
  for (size_t i = 0; i < new_items; ++i) {
    expected.push_back({"new" + std::to_string(i), NewVector(i), "{\"new\":true}", true});
  }
  std::set<std::string> ids;
  for (const Expected& e : expected) ids.insert(e.id);
  const std::vector<std::string> listed = index.ListIDs();
  EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()), ids);
  EXPECT_EQ(listed.size(), ids.size());

  const auto got = index.Get(std::vector<std::string>(ids.begin(), ids.end()), {});
  ASSERT_EQ(got.size(), ids.size());
  std::map<std::string, const vorlix::ItemRecord*> by_id;
  for (const vorlix::ItemRecord& r : got) by_id[r.id] = &r;
  const float tolerance = type == IndexType::IVFFLAT ? 0.f : 0.05f;
  size_t wrong_vectors = 0;
  const uint64_t lists = index.index_config()->n_lists();
  for (const Expected& e : expected) {
    SCOPED_TRACE(e.id);
    ASSERT_EQ(by_id.count(e.id), 1u);
    const vorlix::ItemRecord& r = *by_id[e.id];
    EXPECT_EQ(r.metadata, e.metadata);
    if (e.id.rfind("new", 0) == 0) EXPECT_EQ(r.contents, ItemContents(e.id));
    if (type != IndexType::IVF) {
      bool close = r.vector.size() == e.vector.size();
      for (size_t d = 0; close && d < e.vector.size(); ++d) {
        close = std::abs(r.vector[d] - e.vector[d]) <= tolerance;
      }
      wrong_vectors += close ? 0 : 1;
    }
    if (!e.probe) continue;
    const uint64_t top_k = type == IndexType::IVF ? Data().size() + new_items : 50;
    const vorlix::QueryResult q = QueryVector(index, e.vector, top_k, lists);
    EXPECT_NE(std::find(q.ids[0].begin(), q.ids[0].end(), e.id), q.ids[0].end())
        << "not found by its own vector";
  }
  EXPECT_EQ(wrong_vectors, 0u) << "items read back with another vector";
}

// The items of the last group: deleted before a retraining, they take the extremes of some
// dimensions with them, so that the retrained scalar quantizer differs from the first.
std::set<std::string> LastGroup() {
  std::set<std::string> ids;
  for (size_t i = 0; i < Data().size(); ++i) {
    if (Data().group[i] == 3) ids.insert("item" + std::to_string(i));
  }
  return ids;
}

// One case: an index of `type` with the data (for `retrain` trained once and its last group
// deleted), its training killed at `at`, then a fresh client upserts and (where the type allows)
// trains.
void KillTrainingAndRecover(const std::string& kind, const std::string& where, IndexType type,
                            const std::string& at, bool retrain = false) {
  const std::string name = UniqueName("recover");
  const std::set<std::string> deleted = retrain ? LastGroup() : std::set<std::string>();
  {
    auto client = ClientAt(kind, where);
    auto config = ConfigOf(type, vorlix::DistanceMetric::Euclidean);
    auto index = client->CreateIndex(name, IndexKey(9), *config, std::nullopt,
                                     &QuietIndexLogger());
    UpsertItems(*index, Data(), 0, Data().size(), false);
    if (retrain) {
      index->TrainIndex(QuickTraining(kLists));
      index->Delete(std::vector<std::string>(deleted.begin(), deleted.end()));
    }
  }  // RocksDB: the child opens the directory next
  {
    ChildProcess trainer("stopped-trainer", {kind, where, name, at});
    ASSERT_EQ(trainer.ReadLine(), std::optional<std::string>("stopped"));
    trainer.Kill(SIGKILL);
    EXPECT_EQ(trainer.Wait(), 128 + SIGKILL);
  }
  auto client = ClientAt(kind, where);
  auto index = client->LoadIndex(name, IndexKey(9), &QuietIndexLogger());
  UpsertNew(*index, 0, 6);
  const bool stored = at != std::string(phase::kFenceUp);
  const uint32_t earlier = retrain ? 1 : 0;
  EXPECT_EQ(index->is_trained(), stored || retrain);
  if (!stored || type == IndexType::IVFFLAT || type == IndexType::IVFSQ) {
    index->TrainIndex(QuickTraining(kLists));
    EXPECT_EQ(index->quantizer_version(), earlier + (stored ? 2u : 1u));
  }
  UpsertNew(*index, 6, 6);
  ExpectEveryItemKept(*index, type, 12, deleted);
}

void RunTable(const std::string& kind, const std::function<std::string()>& new_site) {
  vorlix::SetTrainingLease(kLease);
  for (IndexType type : kTypes) {
    for (const char* at : kRebuildPhases) {
      SCOPED_TRACE(std::string(at) + ", type " + std::to_string(static_cast<int>(type)));
      KillTrainingAndRecover(kind, new_site(), type, at);
    }
  }
}

// Killed with the rows of a chunk of the re-ingest written and their postings not, where the
// takeover cannot tell those rows from the old ones by their width: the product quantizer of
// the test configuration has one code per dimension (rows as wide as the floats), a retrained
// scalar quantizer writes codes as wide as the first one's, and IVF rows have no width at all.
void RunMidChunkTable(const std::string& kind, const std::function<std::string()>& new_site) {
  vorlix::SetTrainingLease(kLease);
  const struct {
    IndexType type;
    bool retrain;
  } cases[] = {{IndexType::IVFPQ, false}, {IndexType::IVFSQ, true}, {IndexType::IVF, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE("type " + std::to_string(static_cast<int>(c.type)) +
                 (c.retrain ? ", retrained" : ""));
    KillTrainingAndRecover(kind, new_site(), c.type, phase::kReingestRowsWritten, c.retrain);
  }
}

using Table = void (*)(const std::string& kind, const std::function<std::string()>& new_site);

void RunOnRocksDB(Table table) {
  std::vector<std::unique_ptr<TempDir>> dirs;
  table("rocksdb", [&] {
    dirs.push_back(std::make_unique<TempDir>());
    return dirs.back()->str();
  });
}

void RunOnPostgres(Table table) {
  std::vector<std::string> tables;
  table("postgres", [&] {
    tables.push_back(UniqueTableName("recovery"));
    return tables.back();
  });
  for (const std::string& t : tables) {
    PostgresQuery("DROP TABLE IF EXISTS " + t + ", " + t + "_config, " + t + "_items");
  }
}

TEST(IndexRecovery, TrainingKilledAtEachRebuildPhaseRocksDB) { RunOnRocksDB(RunTable); }

TEST(IndexRecovery, TrainingKilledAtEachRebuildPhasePostgres) {
  if (!HavePostgres()) GTEST_SKIP() << kNoPostgres;
  RunOnPostgres(RunTable);
}

TEST(IndexRecovery, TrainingKilledMidChunkRocksDB) { RunOnRocksDB(RunMidChunkTable); }

TEST(IndexRecovery, TrainingKilledMidChunkPostgres) {
  if (!HavePostgres()) GTEST_SKIP() << kNoPostgres;
  RunOnPostgres(RunMidChunkTable);
}

}  // namespace
}  // namespace vorlix_test
