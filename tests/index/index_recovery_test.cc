// A training killed during its rebuild: a child process trains until a phase of the rebuild,
// reports it and is killed there with SIGKILL. The next client's upsert (and training, where the
// type trains again) takes the stopped rebuild over once its lease lapses: rolled back before the
// new configuration was stored, rolled forward after it. Afterwards every acknowledged item is
// listed, read back whole and found by its own vector with every list probed. Over RocksDB (one
// process at a time: loading the index takes the rebuild over) and PostgreSQL (a lease lapses).
//
// The same with the server (PostgreSQL, Redis: a server of the test's own) killed while the
// training stands at a phase and started again: a training whose process lives on puts the index
// back itself once the server is back within its lease (lifts the fence, or hands the rebuild
// over), and leaves the fence to lapse when the server stays away longer; a training killed
// during the outage is taken over once the server is back and the lease has lapsed.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "index/index_test_support.h"
#include "index/operation_errors.h"
#include "index/training_phase.h"
#include "index/rebuild/training_record.h"
#include "support/child_process.h"
#include "support/log_capture.h"
#include "support/postgres_server.h"
#include "support/private_server.h"

namespace vorlix_test {
namespace {

using vorlix::IndexType;
namespace phase = vorlix::training_phase;

constexpr IndexType kTypes[] = {IndexType::IVF, IndexType::IVFPQ, IndexType::IVFFLAT,
                                IndexType::IVFSQ};
constexpr uint64_t kLists = 16;
// The lease of the trainers that are killed or paused (child processes, and the training thread
// of the outage table): short, so that their rebuilds lapse soon.
constexpr auto kLease = std::chrono::milliseconds(300);
// The lease of this process's own trainings and takeovers, which must outlast the stalls of a
// loaded machine. Whoever meets a stopped trainer's fence waits for that trainer's lease (its
// record's), not for its own.
constexpr auto kRecoveringLease = std::chrono::seconds(10);

// The phases of the rebuild a trainer is killed at.
const char* const kRebuildPhases[] = {phase::kFenceUp,           phase::kConfigurationStored,
                                      phase::kOldPostingsPartlyDeleted, phase::kParametersStored,
                                      phase::kReingestPartlyDone, phase::kReingested};

// 10,240 items of dimension 8: the fewest that train.
const Clustered& Data() {
  static const Clustered data = MakeClustered(4, 16, 160, 8, 17);
  return data;
}

// Stops a training at `at`: on reaching it, runs `reached`, whose return lets the training go on.
void StopTrainingAt(vorlix::EncryptedIndex& index, const std::string& at,
                    std::function<void()> reached) {
  index.set_training_phase_hook_for_testing(
      [at, reached = std::move(reached)](std::string_view phase) {
        if (phase == at) reached();
      });
}

// args: kind, where, connection, index name, phase. Trains the index until `phase`, reports it
// and waits there to be killed.
const bool kStoppedTrainer = RegisterChildRole("stopped-trainer", [](const ChildArgs& args) {
  vorlix::SetTrainingLease(kLease);
  auto client = ClientAt({args[0], args[1], args[2]});
  auto index = client->LoadIndex(args[3], IndexKey(9), &QuietIndexLogger());
  StopTrainingAt(*index, args[4], [] {
    SendToParent("stopped");
    for (;;) pause();
  });
  index->TrainIndex(QuickTraining(kLists));
  return 1;  // killed before
});

// args: kind, where, connection, index name. Trains the index, reporting every phase it passes
// as a line (and "done" at the end), without stopping: the parent kills it at some instant.
const bool kReportingTrainer = RegisterChildRole("reporting-trainer", [](const ChildArgs& args) {
  vorlix::SetTrainingLease(kLease);
  auto client = ClientAt({args[0], args[1], args[2]});
  auto index = client->LoadIndex(args[3], IndexKey(9), &QuietIndexLogger());
  auto mutex = std::make_shared<std::mutex>();
  index->set_training_phase_hook_for_testing([mutex](std::string_view phase) {
    std::lock_guard<std::mutex> lock(*mutex);
    SendToParent(std::string(phase));
  });
  index->TrainIndex(QuickTraining(kLists));
  SendToParent("done");
  return 0;
});

// Near an item of the first group (items 4k), never of the last one, which a retraining case
// deletes (a new item there would lie outside the retrained scalar quantizer's range).
std::vector<float> NewVector(size_t i) { return Data().Near(i, 524, 7); }

void UpsertNew(vorlix::EncryptedIndex& index, size_t first, size_t n) {
  UpsertNewItems(index, first, n, Data().dim, NewVector);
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
    if (e.id.rfind("new", 0) == 0) {
      EXPECT_EQ(r.contents, ItemContents(e.id));
    }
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

// An index of `type` at `at` holding the data (for `retrain` trained once and the `deleted`
// items deleted): its name.
std::string CreateWithData(const Where& at, IndexType type, bool retrain = false,
                           const std::set<std::string>& deleted = {}, size_t pq_dim = 0) {
  const std::string name = UniqueName("recover");
  auto client = ClientAt(at);
  std::unique_ptr<vorlix::IndexConfig> config = ConfigOf(type, vorlix::DistanceMetric::Euclidean);
  if (type == IndexType::IVFPQ && pq_dim != 0) {
    config = std::make_unique<vorlix::IndexIVFPQ>(0, vorlix::DistanceMetric::Euclidean, 1, pq_dim,
                                                  8, std::string());
  }
  auto index = client->CreateIndex(name, IndexKey(9), *config, std::nullopt, &QuietIndexLogger());
  UpsertItems(*index, Data(), 0, Data().size(), false);
  if (retrain) {
    index->TrainIndex(QuickTraining(kLists));
    index->Delete(std::vector<std::string>(deleted.begin(), deleted.end()));
  }
  return name;  // RocksDB: the client closes the directory for the next process
}

// An index opened by a client of its own, kept together.
struct Opened {
  std::unique_ptr<vorlix::Client> client;
  std::unique_ptr<vorlix::EncryptedIndex> index;
};

Opened OpenAt(const Where& at, const std::string& name, vorlix::Logger& log) {
  Opened opened;
  opened.client = ClientAt(at);
  opened.index = opened.client->LoadIndex(name, IndexKey(9), &log);
  return opened;
}

// After a training of index `name` stopped at `stopped_at`: an index (`opened` before
// the training, else a fresh client's, logging to `log`) upserts and, where the type allows,
// trains; then every item but the `deleted` ones is kept, as that index and as a fresh client's
// sees it.
void RecoverAndCheck(const Where& at, const std::string& name, IndexType type,
                     const std::string& stopped_at, vorlix::Logger& log, bool retrain = false,
                     const std::set<std::string>& deleted = {}, Opened* opened = nullptr) {
  Opened fresh;
  if (opened == nullptr) fresh = OpenAt(at, name, log);
  vorlix::EncryptedIndex* index = opened != nullptr ? opened->index.get() : fresh.index.get();
  UpsertNew(*index, 0, 6);
  const bool stored = stopped_at != std::string(phase::kFenceUp);
  const uint32_t earlier = retrain ? 1 : 0;
  EXPECT_EQ(index->is_trained(), stored || retrain);
  if (!stored || type == IndexType::IVFFLAT || type == IndexType::IVFSQ) {
    index->TrainIndex(QuickTraining(kLists));
    EXPECT_EQ(index->quantizer_version(), earlier + (stored ? 2u : 1u));
  }
  UpsertNew(*index, 6, 6);
  ExpectEveryItemKept(*index, type, 12, deleted);
  if (opened != nullptr) {
    SCOPED_TRACE("as a client opened afterwards sees it");
    Opened later = OpenAt(at, name, log);
    EXPECT_EQ(later.index->is_trained(), index->is_trained());
    EXPECT_EQ(later.index->quantizer_version(), index->quantizer_version());
    ExpectEveryItemKept(*later.index, type, 12, deleted);
  }
}

// One case: an index of `type` with the data (for `retrain` trained once and its last group
// deleted), its training killed at `at`, then a fresh client upserts and (where the type allows)
// trains.
struct KillCase {
  bool retrain = false;   // trained once (and the last group deleted) before
  size_t pq_dim = 0;      // of an IVFPQ index (0: the test configuration's)
  bool opened_before = false;  // the recovering index was opened before the training
};

void KillTrainingAndRecover(const Where& site, IndexType type, const std::string& at,
                            const KillCase& c) {
  const std::set<std::string> deleted = c.retrain ? LastGroup() : std::set<std::string>();
  const std::string name = CreateWithData(site, type, c.retrain, deleted, c.pq_dim);
  Opened earlier;
  if (c.opened_before) earlier = OpenAt(site, name, QuietIndexLogger());
  {
    const std::string kind = site.kind, where = site.where;
    ChildProcess trainer("stopped-trainer", {kind, where, site.connection, name, at});
    ASSERT_EQ(trainer.ReadLine(), std::optional<std::string>("stopped"));
    trainer.Kill(SIGKILL);
    EXPECT_EQ(trainer.Wait(), 128 + SIGKILL);
  }
  RecoverAndCheck(site, name, type, at, QuietIndexLogger(), c.retrain, deleted,
                  c.opened_before ? &earlier : nullptr);
}

void KillTrainingAndRecover(const std::string& kind, const std::string& where, IndexType type,
                            const std::string& at, const KillCase& c = {}) {
  KillTrainingAndRecover({kind, where, kind == "postgres" ? PostgresDsn() : ""}, type, at, c);
}

// Trials with the trainer killed at random instants of its rebuild: after the n-th phase it
// reports (n drawn at random, the re-ingest's row chunks included) and a random delay of up to
// 20 ms more, so between the seams as well as at them. A fresh client then upserts, trains where
// the type allows (whether the killed training stored its configuration is read from the
// index), and finds every item. Bounded in count; the seed is printed with a failure.
void RunRandomKillTrials(const std::string& kind, const std::function<std::string()>& new_site) {
  vorlix::SetTrainingLease(kRecoveringLease);
  const uint32_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  const struct {
    IndexType type;
    size_t pq_dim;
  } types[] = {{IndexType::IVFSQ, 0}, {IndexType::IVFPQ, 4}, {IndexType::IVF, 0},
               {IndexType::IVFFLAT, 0}};
  constexpr int kTrials = 4;
  for (int trial = 0; trial < kTrials; ++trial) {
    const auto& t = types[rng() % std::size(types)];
    const int after_lines = 1 + static_cast<int>(rng() % 8);
    const auto delay = std::chrono::microseconds(rng() % 20000);
    SCOPED_TRACE("trial " + std::to_string(trial) + ", type " +
                 std::to_string(static_cast<int>(t.type)) + ", after " +
                 std::to_string(after_lines) + " phases and " + std::to_string(delay.count()) +
                 " us");
    const Where site{kind, new_site(), kind == "postgres" ? PostgresDsn() : ""};
    const std::string name = CreateWithData(site, t.type, false, {}, t.pq_dim);
    {
      ChildProcess trainer("reporting-trainer", {site.kind, site.where, site.connection, name});
      for (int k = 0; k < after_lines; ++k) {
        const std::optional<std::string> line = trainer.ReadLine();
        if (!line || *line == "done") break;
      }
      std::this_thread::sleep_for(delay);
      trainer.Kill(SIGKILL);
      trainer.Wait();
    }
    Opened opened = OpenAt(site, name, QuietIndexLogger());
    vorlix::EncryptedIndex& index = *opened.index;
    UpsertNew(index, 0, 6);
    if (!index.is_trained() || t.type == IndexType::IVFFLAT || t.type == IndexType::IVFSQ) {
      index.TrainIndex(QuickTraining(kLists));
    }
    EXPECT_TRUE(index.is_trained());
    UpsertNew(index, 6, 6);
    ExpectEveryItemKept(index, t.type, 12);
    if (testing::Test::HasFailure()) return;
  }
}

void RunPhases(const std::string& kind, const std::function<std::string()>& new_site,
               IndexType type) {
  vorlix::SetTrainingLease(kRecoveringLease);
  for (const char* at : kRebuildPhases) {
    SCOPED_TRACE(std::string(at) + ", type " + std::to_string(static_cast<int>(type)));
    KillTrainingAndRecover(kind, new_site(), type, at);
  }
}

// Killed with the rows of a chunk of the re-ingest written and their postings not. Where the
// takeover cannot tell those rows from the old ones by their width: the product quantizer of
// the test configuration has one code per dimension (rows as wide as the floats), a retrained
// scalar quantizer writes codes as wide as the first one's, and IVF rows have no width at all.
// Where it can, the rows already written are in the new form, narrower than the floats: codes of
// a first scalar quantizer, and of a product quantizer with fewer codes than dimensions.
void RunMidChunkTable(const std::string& kind, const std::function<std::string()>& new_site) {
  vorlix::SetTrainingLease(kRecoveringLease);
  const struct {
    IndexType type;
    KillCase kill;
  } cases[] = {{IndexType::IVFPQ, {}},
               {IndexType::IVFSQ, {.retrain = true}},
               {IndexType::IVF, {}},
               {IndexType::IVFSQ, {}},
               {IndexType::IVFPQ, {.pq_dim = 4}}};
  for (const auto& c : cases) {
    SCOPED_TRACE("type " + std::to_string(static_cast<int>(c.type)) +
                 (c.kill.retrain ? ", retrained" : "") +
                 (c.kill.pq_dim ? ", pq_dim " + std::to_string(c.kill.pq_dim) : ""));
    KillTrainingAndRecover(kind, new_site(), c.type, phase::kReingestRowsWritten, c.kill);
  }
}

// Killed after the new configuration is stored, while another client holds the index open from
// before the training: that client's next upsert takes the rebuild over and must find the new
// configuration in the store, though the parameter item that signals a new one may not be
// stored yet. Every item is kept as that client and as one opened afterwards see it.
void RunOpenedBeforeTable(const Where& at, const std::function<std::string()>& new_where) {
  vorlix::SetTrainingLease(kRecoveringLease);
  for (IndexType type : {IndexType::IVF, IndexType::IVFSQ, IndexType::IVFFLAT}) {
    for (const char* stopped_at : {phase::kConfigurationStored, phase::kParametersStored}) {
      SCOPED_TRACE(std::string(stopped_at) + ", type " + std::to_string(static_cast<int>(type)));
      KillTrainingAndRecover({at.kind, new_where(), at.connection}, type, stopped_at,
                             {.opened_before = true});
      if (testing::Test::HasFatalFailure()) return;
    }
  }
}

// A training killed inside its rebuild, then only readers (a read-only deployment): the reads of
// one process meet the fence and are refused while its lease may still run, and once it has
// lapsed a read finishes or undoes the rebuild as a writer would, and answers. The reads go
// round list_ids, get and query, by a client that held the index open before the training, or
// by one opened after it; no write is made. Every item is then kept. Bounded generously: reads
// that are still refused after many leases fail the case.
void RunReadersOnlyTable(const Where& at, const std::function<std::string()>& new_where) {
  vorlix::SetTrainingLease(kRecoveringLease);
  const struct {
    IndexType type;
    const char* at;
    bool opened_before;
  } cases[] = {
      {IndexType::IVFFLAT, phase::kFenceUp, true},  // rolled back
      {IndexType::IVFSQ, phase::kConfigurationStored, false},  // rolled forward
      {IndexType::IVF, phase::kReingestPartlyDone, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.at) + ", type " + std::to_string(static_cast<int>(c.type)) +
                 (c.opened_before ? ", opened before" : ", opened after"));
    const Where site{at.kind, new_where(), at.connection};
    const std::string name = CreateWithData(site, c.type);
    Opened reader;
    if (c.opened_before) reader = OpenAt(site, name, QuietIndexLogger());
    {
      ChildProcess trainer("stopped-trainer", {site.kind, site.where, site.connection, name, c.at});
      ASSERT_EQ(trainer.ReadLine(), std::optional<std::string>("stopped"));
      trainer.Kill(SIGKILL);
      EXPECT_EQ(trainer.Wait(), 128 + SIGKILL);
    }
    if (!c.opened_before) reader = OpenAt(site, name, QuietIndexLogger());
    const std::vector<std::function<void()>> reads = {
        [&] { reader.index->ListIDs(); },
        [&] { reader.index->Get({"item3"}, {}); },
        [&] { QueryVector(*reader.index, Data().row(3), 5, kLists); },
    };
    const auto deadline = std::chrono::steady_clock::now() + kLease * 200;
    int refused = 0;
    bool answered = false;
    for (size_t k = 0; !answered && std::chrono::steady_clock::now() < deadline; ++k) {
      try {
        reads[k % reads.size()]();
        answered = true;
      } catch (const std::runtime_error& e) {
        ASSERT_EQ(std::string_view(e.what()), vorlix::errors::kIndexRebuilding);
        ++refused;
        std::this_thread::sleep_for(kLease / 4);
      }
    }
    ASSERT_TRUE(answered) << "reads were still refused after " << refused << " tries";
    EXPECT_GT(refused, 0) << "the first read did not meet the fence";
    EXPECT_EQ(reader.index->is_trained(), c.at != std::string(phase::kFenceUp));
    ExpectEveryItemKept(*reader.index, c.type, 0);
    if (testing::Test::HasFatalFailure()) return;
  }
}

// A lapse that a reader of the process has measured is not waited for again: a reader meets the
// fence of a killed training, and once a lease has passed a writer of another object of the
// process takes the rebuild over at its first refusal, instead of watching a lease of its own.
void WriterAfterAReaderMeasuredTheLapse(const Where& site) {
  vorlix::SetTrainingLease(kRecoveringLease);
  // First, so that it outlives every index here: the layers log to the last index's logger.
  SearchLogCapture capture("info");
  const std::string name = CreateWithData(site, IndexType::IVFFLAT);
  Opened reader = OpenAt(site, name, QuietIndexLogger());
  {
    ChildProcess trainer("stopped-trainer",
                         {site.kind, site.where, site.connection, name, phase::kConfigurationStored});
    ASSERT_EQ(trainer.ReadLine(), std::optional<std::string>("stopped"));
    trainer.Kill(SIGKILL);
    trainer.Wait();
  }
  EXPECT_THROW(reader.index->ListIDs(), std::runtime_error);
  std::this_thread::sleep_for(kLease * 2);
  Opened writer = OpenAt(site, name, capture.logger());
  UpsertNew(*writer.index, 0, 6);
  const std::string log = capture.Text();
  const std::string refusal = std::string(vorlix::errors::kIndexBeingRebuilt) + "; trying again";
  size_t refusals = 0;
  for (size_t at = log.find(refusal); at != std::string::npos; at = log.find(refusal, at + 1)) {
    ++refusals;
  }
  EXPECT_EQ(refusals, 1u) << "the writer watched the fence again";
  ExpectEveryItemKept(*reader.index, IndexType::IVFFLAT, 6);
}

using Table =
    std::function<void(const std::string& kind, const std::function<std::string()>& new_site)>;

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

// A training killed at each phase of its rebuild, one test per store and index type: a table of
// every type takes about twenty minutes of a sanitizer build on a loaded machine.
class IndexRecoveryPhases : public testing::TestWithParam<std::tuple<bool, IndexType>> {};

TEST_P(IndexRecoveryPhases, TrainingKilledAtEachRebuildPhase) {
  const auto [postgres, type] = GetParam();
  if (postgres && !HavePostgres()) GTEST_SKIP() << kNoPostgres;
  const Table table = [type = type](const std::string& kind,
                                    const std::function<std::string()>& new_site) {
    RunPhases(kind, new_site, type);
  };
  postgres ? RunOnPostgres(table) : RunOnRocksDB(table);
}

INSTANTIATE_TEST_SUITE_P(
    StoresAndTypes, IndexRecoveryPhases,
    testing::Combine(testing::Bool(), testing::ValuesIn(kTypes)),
    [](const testing::TestParamInfo<std::tuple<bool, IndexType>>& info) {
      const IndexType type = std::get<1>(info.param);
      const char* name = type == IndexType::IVF       ? "IVF"
                         : type == IndexType::IVFPQ   ? "IVFPQ"
                         : type == IndexType::IVFFLAT ? "IVFFLAT"
                                                      : "IVFSQ";
      return std::string(std::get<0>(info.param) ? "Postgres_" : "RocksDB_") + name;
    });

TEST(IndexRecovery, TrainingKilledMidChunkRocksDB) { RunOnRocksDB(RunMidChunkTable); }

TEST(IndexRecovery, TrainingKilledMidChunkPostgres) {
  if (!HavePostgres()) GTEST_SKIP() << kNoPostgres;
  RunOnPostgres(RunMidChunkTable);
}

TEST(IndexRecovery, TrainingKilledAtRandomInstantsRocksDB) { RunOnRocksDB(RunRandomKillTrials); }

TEST(IndexRecovery, TrainingKilledAtRandomInstantsPostgres) {
  if (!HavePostgres()) GTEST_SKIP() << kNoPostgres;
  RunOnPostgres(RunRandomKillTrials);
}

TEST(IndexRecovery, TrainingKilledWhileAnotherClientHoldsTheIndexPostgres) {
  if (!HavePostgres()) GTEST_SKIP() << kNoPostgres;
  std::vector<std::string> tables;
  RunOpenedBeforeTable({"postgres", "", PostgresDsn()}, [&] {
    tables.push_back(UniqueTableName("recovery"));
    return tables.back();
  });
  for (const std::string& t : tables) {
    PostgresQuery("DROP TABLE IF EXISTS " + t + ", " + t + "_config, " + t + "_items");
  }
}

TEST(IndexRecovery, TrainingKilledThenOnlyReadersPostgres) {
  if (!HavePostgres()) GTEST_SKIP() << kNoPostgres;
  std::vector<std::string> tables;
  RunReadersOnlyTable({"postgres", "", PostgresDsn()}, [&] {
    tables.push_back(UniqueTableName("readers"));
    return tables.back();
  });
  for (const std::string& t : tables) {
    PostgresQuery("DROP TABLE IF EXISTS " + t + ", " + t + "_config, " + t + "_items");
  }
}

TEST(IndexRecovery, LapseMeasuredByAReaderIsNotWaitedForAgainPostgres) {
  if (!HavePostgres()) GTEST_SKIP() << kNoPostgres;
  const std::string table = UniqueTableName("measured");
  WriterAfterAReaderMeasuredTheLapse({"postgres", table, PostgresDsn()});
  PostgresQuery("DROP TABLE IF EXISTS " + table + ", " + table + "_config, " + table + "_items");
}

TEST(IndexRecovery, TrainingKilledThenOnlyReadersRedis) {
  if (const std::optional<std::string> why = PrivateServer::Unavailable("redis")) {
    GTEST_SKIP() << *why;
  }
  PrivateServer server("redis");
  RunReadersOnlyTable({"redis", "", server.Connection()}, [] { return UniqueName("readers"); });
}

TEST(IndexRecovery, TrainingKilledWhileAnotherClientHoldsTheIndexRedis) {
  if (const std::optional<std::string> why = PrivateServer::Unavailable("redis")) {
    GTEST_SKIP() << *why;
  }
  PrivateServer server("redis");
  RunOpenedBeforeTable({"redis", "", server.Connection()}, [] { return UniqueName("held"); });
}

// ---- The server stopped during the rebuild ------------------------------------------------------

enum class Outage {
  kBackWithinLease,  // the trainer's process lives on; the server is back while it tries to
                     // put the index back
  kBackAfterLease,   // the trainer's process lives on and has given up when the server is back
  kTrainerKilled,    // the trainer's process is killed during the outage
};

// A lease that the restart of a server fits in with room to spare.
constexpr auto kLongLease = std::chrono::seconds(10);
// What a failed training logs when it first could not put the index back.
constexpr char kPuttingBack[] = "putting the index back once the store answers again";

// Trains index `name` in a thread of this process until `stopped_at`, kills the server there and
// lets the training go on into the outage (it fails on the store), and starts the server again:
// while the training still tries to put the index back, or after it gave up.
void TrainInThreadThroughOutage(PrivateServer& server, const Where& at, const std::string& name,
                                const std::string& stopped_at, bool back_within_lease,
                                CoreLogCapture& capture) {
  vorlix::SetTrainingLease(back_within_lease ? std::chrono::milliseconds(kLongLease) : kLease);
  std::mutex mutex;
  std::condition_variable changed;
  bool reached = false, go = false, done = false;
  std::string failure;
  std::thread trainer([&] {
    try {
      auto client = ClientAt(at);
      // The index's logger becomes the keystores' too: the capture sees their failures.
      auto index = client->LoadIndex(name, IndexKey(9), &capture.logger());
      StopTrainingAt(*index, stopped_at, [&] {
        std::unique_lock<std::mutex> lock(mutex);
        reached = true;
        changed.notify_all();
        changed.wait(lock, [&] { return go; });
      });
      index->TrainIndex(QuickTraining(kLists));
    } catch (const std::exception& e) {
      std::lock_guard<std::mutex> lock(mutex);
      failure = e.what();
    }
    std::lock_guard<std::mutex> lock(mutex);
    done = true;
    changed.notify_all();
  });
  {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return reached || done; });
  }
  const bool stopped = reached;
  if (stopped) server.Kill();
  {
    std::lock_guard<std::mutex> lock(mutex);
    go = true;
  }
  changed.notify_all();
  if (stopped && back_within_lease) {
    // Restarted once the training failed and its first attempt to put the index back failed too.
    const auto deadline = std::chrono::steady_clock::now() + kLongLease / 2;
    while (capture.Text().find(kPuttingBack) == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_NE(capture.Text().find(kPuttingBack), std::string::npos) << capture.Text();
    server.Restart();
    trainer.join();
  } else {
    trainer.join();
    if (stopped) server.Restart();
  }
  vorlix::SetTrainingLease(kRecoveringLease);
  ASSERT_TRUE(stopped) << failure;
  EXPECT_NE(failure, "") << "the training went on through the outage";
}

void TrainThroughOutage(PrivateServer& server, const Where& at, IndexType type,
                        const std::string& stopped_at, Outage outage) {
  const std::string name = CreateWithData(at, type);
  CoreLogCapture capture;
  if (outage == Outage::kTrainerKilled) {
    ChildProcess trainer("stopped-trainer", {at.kind, at.where, at.connection, name, stopped_at});
    ASSERT_EQ(trainer.ReadLine(), std::optional<std::string>("stopped"));
    server.Kill();
    trainer.Kill(SIGKILL);
    EXPECT_EQ(trainer.Wait(), 128 + SIGKILL);
    server.Restart();
  } else {
    TrainInThreadThroughOutage(server, at, name, stopped_at,
                               outage == Outage::kBackWithinLease, capture);
    if (testing::Test::HasFatalFailure()) return;
  }
  RecoverAndCheck(at, name, type, stopped_at, capture.logger());

  // How the next writer found the rebuild: a training that saw its server come back put the index
  // back itself (the fence lifted, or the rebuild handed over); otherwise the lease lapsed.
  std::string log;  // the lines about the rebuild
  {
    std::stringstream all(capture.Text());
    for (std::string line; std::getline(all, line);) {
      if (line.find("rebuild") != std::string::npos) log += line + "\n";
    }
  }
  const bool took_over = log.find("taking the rebuild over") != std::string::npos;
  const bool lapsed = log.find("its lease lapsed") != std::string::npos;
  if (outage != Outage::kBackWithinLease) {
    EXPECT_TRUE(lapsed) << log;
  } else if (stopped_at == phase::kFenceUp) {
    EXPECT_FALSE(took_over) << log;
  } else {
    EXPECT_TRUE(took_over && !lapsed) << log;
  }
}

void RunOutageTable(const std::string& kind, const std::function<std::string()>& new_where) {
  if (const std::optional<std::string> why = PrivateServer::Unavailable(kind)) GTEST_SKIP() << *why;
  PrivateServer server(kind);
  struct Case {
    IndexType type;
    const char* stopped_at;
    Outage outage;
  };
  std::vector<Case> cases;
  for (IndexType type : {IndexType::IVFFLAT, IndexType::IVFSQ}) {
    for (const char* at :
         {phase::kFenceUp, phase::kConfigurationStored, phase::kReingestPartlyDone}) {
      for (Outage outage :
           {Outage::kBackWithinLease, Outage::kBackAfterLease, Outage::kTrainerKilled}) {
        cases.push_back({type, at, outage});
      }
    }
  }
  // The types trained once, where a rebuild after the configuration is stored can only be finished.
  for (IndexType type : {IndexType::IVF, IndexType::IVFPQ}) {
    cases.push_back({type, phase::kReingestPartlyDone, Outage::kBackWithinLease});
    cases.push_back({type, phase::kConfigurationStored, Outage::kTrainerKilled});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.stopped_at) + ", type " + std::to_string(static_cast<int>(c.type)) +
                 ", outage " + std::to_string(static_cast<int>(c.outage)));
    TrainThroughOutage(server, {kind, new_where(), server.Connection()}, c.type, c.stopped_at,
                       c.outage);
    if (testing::Test::HasFatalFailure()) return;
  }
}

TEST(IndexRecovery, ServerStoppedDuringRebuildPostgres) {
  RunOutageTable("postgres", [] { return UniqueTableName("outage"); });
}

TEST(IndexRecovery, ServerStoppedDuringRebuildRedis) {
  RunOutageTable("redis", [] { return UniqueName("outage"); });
}

}  // namespace
}  // namespace vorlix_test
