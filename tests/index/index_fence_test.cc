// A training paused past its lease (SIGSTOP: a VM pause, swap or a debugger do the same) while
// another process takes its rebuild over, upserts and deletes: once resumed (SIGCONT) the paused
// trainer must write nothing more and its training must fail with the lost-fence error, never
// return success. Afterwards every acknowledged item is listed, read back whole and found by its
// own vector with every list probed, and the deleted items stay deleted. Over the stores that
// several processes share: PostgreSQL, Redis and S3.
//
// The pause comes at fixed phases of the rebuild (the trainer stops itself there), and at random
// instants from outside, in a bounded number of trials per store. In a store that one process
// holds (RocksDB), where no other client can take the rebuild, a paused trainer goes on instead.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "index/index_test_support.h"
#include "index/training_phase.h"
#include "index/rebuild/training_record.h"
#include "storage/keystore.h"
#include "support/child_process.h"
#include "support/log_capture.h"
#include "support/server_site.h"

namespace vorlix_test {
namespace {

using vorlix::IndexType;
namespace phase = vorlix::training_phase;

constexpr uint64_t kLists = 16;
// The lease of the trainings of a store: short, but on S3, where the owner stops by its own clock
// a sixth of its lease early, long enough for the test server's slower requests on a loaded
// machine (its renewals share the single-threaded server with the other tests' requests).
std::chrono::milliseconds LeaseOf(const std::string& kind) {
  return std::chrono::milliseconds(kind == "s3" ? 6000 : 300);
}
// The lease of this process's own takeovers and trainings where a child process is the trainer
// that is paused: long enough for the stalls of a loaded machine. A fence met is watched for its
// owner's lease (from its record or its claim), not for this one.
constexpr auto kOwnLease = std::chrono::seconds(10);
constexpr char kLostFence[] = "This training lost its fence after a pause of ";
constexpr char kLostFenceEnd[] = " s; another client finished or rolled back the rebuild";
// What a renewal that could not renew the lease logs first.
constexpr char kNotRenewed[] = "The lease of the training could not be renewed: ";

// 10,240 items of dimension 8: the fewest that train.
const Clustered& Data() {
  static const Clustered data = MakeClustered(4, 16, 160, 8, 29);
  return data;
}

// A fresh site of `kind`, or std::nullopt (with the reason) when its server is absent.
std::optional<Where> NewSite(const std::string& kind, std::string* why) {
  return NewServerSite(kind, "fence", why);
}

// args: kind, where, connection, index name, phase ("" for none). Trains the index; at `phase`
// it reports "paused" and stops itself (SIGSTOP, every thread); without a phase it reports
// "training" first and is stopped from outside. Reports "ok", or "error <text>".
const bool kPausedTrainer = RegisterChildRole("paused-trainer", [](const ChildArgs& args) {
  vorlix::SetTrainingLease(LeaseOf(args[0]));
  auto client = ClientAt({args[0], args[1], args[2]});
  auto index = client->LoadIndex(args[3], IndexKey(5), &QuietIndexLogger());
  const std::string at = args[4];
  if (!at.empty()) {
    index->set_training_phase_hook_for_testing([at](std::string_view now) {
      if (now != at) return;
      SendToParent("paused");
      raise(SIGSTOP);
    });
  } else {
    SendToParent("training");
  }
  try {
    index->TrainIndex(QuickTraining(kLists));
    SendToParent("ok");
  } catch (const std::exception& e) {
    SendToParent(std::string("error ") + e.what());
  }
  return 0;
});

std::vector<float> NewVector(size_t i) { return Data().Near(i, 331, 5); }

void UpsertNew(vorlix::EncryptedIndex& index, size_t first, size_t n) {
  UpsertNewItems(index, first, n, Data().dim, NewVector);
}

// The items deleted while the trainer is paused: every 97th.
std::vector<std::string> Deleted() {
  std::vector<std::string> ids;
  for (size_t i = 5; i < Data().size(); i += 97) ids.push_back("item" + std::to_string(i));
  return ids;
}

// Every acknowledged item but the deleted ones is listed and read back whole; every new item and
// a sample of the others is found by its own vector with every list probed.
void ExpectEveryItemKept(const Where& at, const std::string& name, IndexType type,
                         size_t new_items) {
  auto client = ClientAt(at);
  auto index = client->LoadIndex(name, IndexKey(5), &QuietIndexLogger());
  const std::vector<std::string> deleted_list = Deleted();
  const std::set<std::string> deleted(deleted_list.begin(), deleted_list.end());
  std::map<std::string, std::pair<std::vector<float>, std::string>> expected;
  for (size_t i = 0; i < Data().size(); ++i) {
    const std::string id = "item" + std::to_string(i);
    if (deleted.count(id) == 0) expected[id] = {Data().row(i), Data().Metadata(i)};
  }
  for (size_t i = 0; i < new_items; ++i) {
    expected["new" + std::to_string(i)] = {NewVector(i), "{\"new\":true}"};
  }
  std::vector<std::string> ids;
  for (const auto& [id, item] : expected) ids.push_back(id);
  const std::vector<std::string> listed = index->ListIDs();
  EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()),
            std::set<std::string>(ids.begin(), ids.end()));
  const auto got = index->Get(ids, {});
  ASSERT_EQ(got.size(), ids.size());
  const float tolerance = type == IndexType::IVFFLAT ? 0.f : 0.05f;
  const uint64_t lists = index->index_config()->n_lists();
  size_t wrong = 0, unfound = 0;
  for (const vorlix::ItemRecord& r : got) {
    SCOPED_TRACE(r.id);
    ASSERT_EQ(expected.count(r.id), 1u);
    const auto& [vector, metadata] = expected[r.id];
    EXPECT_EQ(r.metadata, metadata);
    if (r.id.rfind("new", 0) == 0) {
      EXPECT_EQ(r.contents, ItemContents(r.id));
    }
    bool close = r.vector.size() == vector.size();
    for (size_t d = 0; close && d < vector.size(); ++d) {
      close = std::abs(r.vector[d] - vector[d]) <= tolerance;
    }
    wrong += close ? 0 : 1;
    if (r.id.rfind("new", 0) != 0 && std::hash<std::string>()(r.id) % 199 != 0) continue;
    const vorlix::QueryResult q = QueryVector(*index, vector, 50, lists);
    if (std::find(q.ids[0].begin(), q.ids[0].end(), r.id) == q.ids[0].end()) ++unfound;
  }
  EXPECT_EQ(wrong, 0u) << "items read back with another vector";
  EXPECT_EQ(unfound, 0u) << "items found by no query";
  // Deleted items stay deleted: not listed (above), not read, not found.
  EXPECT_TRUE(index->Get(deleted_list, {}).empty());
}

std::string CreateWithData(const Where& at, IndexType type) {
  const std::string name = UniqueName("fence");
  auto client = ClientAt(at);
  auto config = ConfigOf(type, vorlix::DistanceMetric::Euclidean);
  auto index = client->CreateIndex(name, IndexKey(5), *config, std::nullopt, &QuietIndexLogger());
  UpsertItems(*index, Data(), 0, Data().size(), false);
  return name;
}

// While the trainer is paused: another client upserts (it meets the fence, waits out the lease
// and takes the rebuild over), deletes and upserts again.
void WriteWhilePaused(const Where& at, const std::string& name) {
  auto client = ClientAt(at);
  auto index = client->LoadIndex(name, IndexKey(5), &QuietIndexLogger());
  UpsertNew(*index, 0, 6);
  index->Delete(Deleted());
  UpsertNew(*index, 6, 6);
}

// What the resumed trainer reported: "ok", or the error text after "error ".
std::string Outcome(ChildProcess& trainer) {
  const std::optional<std::string> line = trainer.ReadLine();
  EXPECT_EQ(trainer.Wait(), 0);
  return line.value_or("no report");
}

void ExpectLostFence(const std::string& outcome) {
  EXPECT_EQ(outcome.rfind(std::string("error ") + kLostFence, 0), 0u) << outcome;
  EXPECT_NE(outcome.find(kLostFenceEnd), std::string::npos) << outcome;
}

// The trainer stops itself at `at`, the other client writes, the trainer resumes.
void PauseAtPhase(const Where& at, IndexType type, const char* when) {
  const std::string name = CreateWithData(at, type);
  ChildProcess trainer("paused-trainer", {at.kind, at.where, at.connection, name, when});
  ASSERT_EQ(trainer.ReadLine(), std::optional<std::string>("paused"));
  WriteWhilePaused(at, name);
  trainer.Kill(SIGCONT);
  ExpectLostFence(Outcome(trainer));
  ExpectEveryItemKept(at, name, type, 12);
}

void RunPhaseTable(const std::string& kind) {
  vorlix::SetTrainingLease(kOwnLease);
  const struct {
    IndexType type;
    const char* at;
  } cases[] = {
      // Before the new configuration is stored: the takeover rolls back, and the resumed
      // trainer would store its configuration over the old postings; paused before it claimed
      // the stores' fence, it would claim it after the takeover.
      {IndexType::IVFFLAT, phase::kFenceRaised},
      // Held up right after its claim was acknowledged: its lease still counts from before the
      // pause; it would otherwise store its configuration over the rolled-back index and raise
      // the fence again.
      {IndexType::IVFFLAT, phase::kFenceClaimed},
      {IndexType::IVFFLAT, phase::kFenceUp},
      // After it: the takeover finishes, and the resumed trainer would write the rest of its
      // re-ingest, the deleted items among it, and lift the fence again.
      {IndexType::IVFFLAT, phase::kReingestPartlyDone},
      {IndexType::IVFSQ, phase::kParametersStored},
  };
  for (const auto& c : cases) {
    std::string why;
    const std::optional<Where> site = NewSite(kind, &why);
    if (!site) GTEST_SKIP() << why;
    SCOPED_TRACE(std::string(c.at) + ", type " + std::to_string(static_cast<int>(c.type)));
    PauseAtPhase(*site, c.type, c.at);
  }
}

// Random instants: the trainer is stopped from outside at a random moment of its training, held
// past its lease while the other client writes, and resumed. It either finished, or trained
// after the writes (the pause fell before its fence), or lost its fence; never anything else,
// and the index keeps every acknowledged item either way. IVFFlat, whose rows have one form
// before and after a training, so that the trial is about the fence alone.
void RunRandomPauses(const std::string& kind, int trials) {
  vorlix::SetTrainingLease(kOwnLease);
  std::mt19937 rng(std::random_device{}());
  for (int trial = 0; trial < trials; ++trial) {
    std::string why;
    const std::optional<Where> site = NewSite(kind, &why);
    if (!site) GTEST_SKIP() << why;
    const IndexType type = IndexType::IVFFLAT;
    const int delay_ms = std::uniform_int_distribution<int>(0, 1500)(rng);
    SCOPED_TRACE("trial " + std::to_string(trial) + ", pause after " + std::to_string(delay_ms) +
                 " ms, type " + std::to_string(static_cast<int>(type)));
    const std::string name = CreateWithData(*site, type);
    ChildProcess trainer("paused-trainer", {site->kind, site->where, site->connection, name, ""});
    ASSERT_EQ(trainer.ReadLine(), std::optional<std::string>("training"));
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    trainer.Kill(SIGSTOP);
    WriteWhilePaused(*site, name);
    trainer.Kill(SIGCONT);
    const std::string outcome = Outcome(trainer);
    if (outcome != "ok") ExpectLostFence(outcome);
    ExpectEveryItemKept(*site, name, type, 12);
    if (testing::Test::HasFailure()) return;
  }
}

// Renewal is compare-and-set on the owner: a renewal that finds the training record gone (or
// naming another owner) does not write it back; the training stops and reports the lost fence.
void RecordGoneUnderRenewal(const std::string& kind) {
  vorlix::SetTrainingLease(LeaseOf(kind));
  std::string why;
  const std::optional<Where> site = NewSite(kind, &why);
  if (!site) GTEST_SKIP() << why;
  const std::string name = CreateWithData(*site, IndexType::IVFFLAT);
  // The trainer's log: its renewals report there what they found.
  CoreLogCapture capture("error");
  auto client = ClientAt(*site);
  auto index = client->LoadIndex(name, IndexKey(5), &capture.logger());
  vorlix::DBConfig config_location = Locations(*site)[1];
  auto config_store = vorlix_encrypted_index::internal::backing_store::Keystore::CreateKeystore(
      config_location, vorlix_encrypted_index::BackingStoreType::CONFIG);
  index->set_training_phase_hook_for_testing([&](std::string_view now) {
    if (now != phase::kParametersStored) return;
    // The record as stored (ciphertext), kept away until a renewal (one comes every third of
    // the lease) has failed, and put back as it was: the trainer stopped there, as far as the
    // store can tell. The wait is for the renewal, not for a lease: a loaded machine can hold the
    // renewing thread for longer than that. A renewal that read the record just before it went
    // writes it back (only a claim of the stores' fence, which this test does not make, would
    // refuse that write), so it is taken away again until a renewal finds it gone.
    const std::string record = vorlix::TrainingRecordName(name);
    const vorlix::Array2D<unsigned char> stored = config_store->LoadConfigItem(record);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    do {
      config_store->DeleteConfigItem(record);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (capture.Text().find(kNotRenewed) == std::string::npos &&
             std::chrono::steady_clock::now() < give_up);
    config_store->PushConfigItem(record, stored.data(), stored.size());
  });
  try {
    index->TrainIndex(QuickTraining(kLists));
    ADD_FAILURE() << "the training went on after its record was gone";
  } catch (const std::exception& e) {
    ExpectLostFence(std::string("error ") + e.what());
  }
  index->set_training_phase_hook_for_testing(nullptr);
  index.reset();
  // The stopped rebuild is taken over by the next writer once its lease lapsed.
  WriteWhilePaused(*site, name);
  ExpectEveryItemKept(*site, name, IndexType::IVFFLAT, 12);
}

TEST(IndexFence, RenewalFindsTheRecordGoneRedis) { RecordGoneUnderRenewal("redis"); }
TEST(IndexFence, RenewalFindsTheRecordGonePostgres) { RecordGoneUnderRenewal("postgres"); }

TEST(IndexFence, PausedTrainerLosesItsFencePostgres) { RunPhaseTable("postgres"); }
TEST(IndexFence, PausedTrainerLosesItsFenceRedis) { RunPhaseTable("redis"); }
TEST(IndexFence, PausedTrainerLosesItsFenceS3) { RunPhaseTable("s3"); }

// A paused trainer that lost its fence leaves nothing behind when it ends: its engine client held
// the counter map as read at its last refused commit, padded to the trainer's lists, and stored
// it when the process ended (with its fence dropped by then). Here the other client took the
// rebuild over and retrained with fewer lists: the held map would be stored over the retrained
// one, and a fresh client would find the index fenced with no trainer left.
void NothingLeftAfterALostFence(const std::string& kind) {
  vorlix::SetTrainingLease(kOwnLease);
  std::string why;
  const std::optional<Where> site = NewSite(kind, &why);
  if (!site) GTEST_SKIP() << why;
  const std::string name = CreateWithData(*site, IndexType::IVFFLAT);
  ChildProcess trainer("paused-trainer",
                       {site->kind, site->where, site->connection, name, phase::kReingestPartlyDone});
  ASSERT_EQ(trainer.ReadLine(), std::optional<std::string>("paused"));
  {
    auto client = ClientAt(*site);
    auto index = client->LoadIndex(name, IndexKey(5), &QuietIndexLogger());
    UpsertNew(*index, 0, 6);  // takes the rebuild over once the lease lapsed
    index->TrainIndex(QuickTraining(kLists / 2));
  }
  trainer.Kill(SIGCONT);
  ExpectLostFence(Outcome(trainer));
  auto client = ClientAt(*site);
  auto index = client->LoadIndex(name, IndexKey(5), &QuietIndexLogger());
  EXPECT_EQ(index->index_config()->n_lists(), kLists / 2);
  EXPECT_EQ(index->ListIDs().size(), Data().size() + 6);
}

TEST(IndexFence, NothingLeftAfterALostFencePostgres) { NothingLeftAfterALostFence("postgres"); }
TEST(IndexFence, NothingLeftAfterALostFenceRedis) { NothingLeftAfterALostFence("redis"); }

// In a store that one process holds (RocksDB) nobody can take a rebuild from its trainer: one
// held up far past its lease (stopped with every thread, as a starved process is) goes on when
// it resumes, and the index then reads normally.
TEST(IndexFence, PausedTrainerKeepsItsRebuildRocksDB) {
  vorlix::SetTrainingLease(LeaseOf("rocksdb"));
  for (const char* at : {phase::kFenceUp, phase::kReingestPartlyDone}) {
    SCOPED_TRACE(at);
    TempDir dir;
    const Where site{"rocksdb", dir.str(), ""};
    const std::string name = CreateWithData(site, IndexType::IVFFLAT);
    {
      ChildProcess trainer("paused-trainer", {site.kind, site.where, site.connection, name, at});
      ASSERT_EQ(trainer.ReadLine(), std::optional<std::string>("paused"));
      std::this_thread::sleep_for(LeaseOf("rocksdb") * 4);
      trainer.Kill(SIGCONT);
      EXPECT_EQ(Outcome(trainer), "ok");
    }
    auto client = ClientAt(site);
    auto index = client->LoadIndex(name, IndexKey(5), &QuietIndexLogger());
    EXPECT_TRUE(index->is_trained());
    EXPECT_EQ(index->ListIDs().size(), Data().size());
  }
}

TEST(IndexFence, RandomPausesPostgres) { RunRandomPauses("postgres", 4); }
TEST(IndexFence, RandomPausesRedis) { RunRandomPauses("redis", 4); }
TEST(IndexFence, RandomPausesS3) { RunRandomPauses("s3", 3); }

}  // namespace
}  // namespace vorlix_test
