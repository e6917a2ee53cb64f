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

std::vector<float> NewVector(size_t i) {
  std::vector<float> v = Data().row(i * 131 % Data().size());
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

// Every acknowledged item is listed; a sample of the first items and every new one reads back
// whole (vector within the type's coding error, metadata, contents) and is found by its vector
// with every list probed.
void ExpectEveryItemKept(vorlix::EncryptedIndex& index, IndexType type, size_t new_items) {
  std::set<std::string> expected;
  for (size_t i = 0; i < Data().size(); ++i) expected.insert("item" + std::to_string(i));
  for (size_t i = 0; i < new_items; ++i) expected.insert("new" + std::to_string(i));
  const std::vector<std::string> listed = index.ListIDs();
  EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()), expected);
  EXPECT_EQ(listed.size(), expected.size());

  struct Probe {
    std::string id;
    std::vector<float> vector;
    std::string metadata;
  };
  std::vector<Probe> probes;
  for (size_t i = 0; i < Data().size(); i += 1021) {
    probes.push_back({"item" + std::to_string(i), Data().row(i), Data().Metadata(i)});
  }
  for (size_t i = 0; i < new_items; ++i) {
    probes.push_back({"new" + std::to_string(i), NewVector(i), "{\"new\":true}"});
  }
  const uint64_t lists = index.index_config()->n_lists();
  for (const Probe& p : probes) {
    SCOPED_TRACE(p.id);
    const auto got = index.Get({p.id}, {});
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].metadata, p.metadata);
    if (p.id.rfind("new", 0) == 0) EXPECT_EQ(got[0].contents, ItemContents(p.id));
    if (type != IndexType::IVF) {
      ASSERT_EQ(got[0].vector.size(), p.vector.size());
      const float tolerance = type == IndexType::IVFFLAT ? 0.f : 0.05f;
      for (size_t d = 0; d < p.vector.size(); ++d) {
        EXPECT_NEAR(got[0].vector[d], p.vector[d], tolerance);
      }
    }
    const uint64_t top_k = type == IndexType::IVF ? Data().size() + new_items : 50;
    const vorlix::QueryResult r = QueryVector(index, p.vector, top_k, lists);
    EXPECT_NE(std::find(r.ids[0].begin(), r.ids[0].end(), p.id), r.ids[0].end());
  }
}

// One case: an index of `type` with the data, its training killed at `at`, then a fresh client
// upserts and (where the type allows) trains.
void KillTrainingAndRecover(const std::string& kind, const std::string& where, IndexType type,
                            const std::string& at) {
  const std::string name = UniqueName("recover");
  {
    auto client = ClientAt(kind, where);
    auto config = ConfigOf(type, vorlix::DistanceMetric::Euclidean);
    auto index = client->CreateIndex(name, IndexKey(9), *config, std::nullopt,
                                     &QuietIndexLogger());
    UpsertItems(*index, Data(), 0, Data().size(), false);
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
  EXPECT_EQ(index->is_trained(), stored);
  if (!stored || type == IndexType::IVFFLAT || type == IndexType::IVFSQ) {
    index->TrainIndex(QuickTraining(kLists));
    EXPECT_EQ(index->quantizer_version(), stored ? 2u : 1u);
  }
  UpsertNew(*index, 6, 6);
  ExpectEveryItemKept(*index, type, 12);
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

TEST(IndexRecovery, TrainingKilledAtEachRebuildPhaseRocksDB) {
  std::vector<std::unique_ptr<TempDir>> dirs;
  RunTable("rocksdb", [&] {
    dirs.push_back(std::make_unique<TempDir>());
    return dirs.back()->str();
  });
}

TEST(IndexRecovery, TrainingKilledAtEachRebuildPhasePostgres) {
  if (!HavePostgres()) GTEST_SKIP() << kNoPostgres;
  std::vector<std::string> tables;
  RunTable("postgres", [&] {
    tables.push_back(UniqueTableName("recovery"));
    return tables.back();
  });
  for (const std::string& t : tables) {
    PostgresQuery("DROP TABLE IF EXISTS " + t + ", " + t + "_config, " + t + "_items");
  }
}

}  // namespace
}  // namespace vorlix_test
