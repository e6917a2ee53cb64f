// The rules of a rebuild that concern two owners of one fence, in a store where the owners'
// clocks stop their writes (a fake database back-end that keeps anchors but checks them at no
// write, as S3 does): a client that meets a fence with no training record yet waits out the
// trainer's lease, not its own; a client that took a rebuild over edits the counter map only
// while it is still fenced, as the trainer does; and a trainer whose renewal fails logs why. Two
// clients ("processes") in one test process.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/byte_order.h"
#include "engine/counter_map.h"
#include "index/index_test_support.h"
#include "index/rebuild/training_record.h"
#include "index/training_phase.h"
#include "storage/server_wait.h"
#include "support/fake_index_process.h"
#include "support/log_capture.h"

namespace vorlix_test {
namespace {

using vorlix::IndexType;
namespace phase = vorlix::training_phase;

constexpr uint64_t kLists = 16;
constexpr char kLostFence[] = "This training lost its fence after a pause of ";

// 10,240 items of dimension 8: the fewest that train.
const Clustered& Data() {
  static const Clustered data = MakeClustered(4, 16, 160, 8, 23);
  return data;
}

std::vector<float> NewVector(size_t i) { return Data().Near(i, 401, 5); }

// The namespace of the index store's back-end that holds the counter map.
uint64_t MapNamespace(FakeBackend& backend) {
  std::lock_guard<std::mutex> lock(backend.mutex);
  for (const auto& [ns, items] : backend.data) {
    if (items.contains(vorlix_encrypted_index::kCounterMapKey)) return ns;
  }
  ADD_FAILURE() << "no counter map stored";
  return 0;
}

uint64_t MapVersion(FakeBackend& backend, uint64_t ns) {
  std::lock_guard<std::mutex> lock(backend.mutex);
  const std::vector<unsigned char>& v = backend.data[ns][vorlix_encrypted_index::kCounterMapVersionKey];
  return v.size() == 8 ? vorlix::LoadBigEndian64(v.data()) : 0;
}

struct DefaultLease {
  ~DefaultLease() { vorlix::SetTrainingLease(std::chrono::seconds(30)); }
};

// A training of `index` on a thread of its own, held when it enters `phase` until Finish.
class HeldTraining {
 public:
  HeldTraining(vorlix::EncryptedIndex& index, std::string_view phase) : index_(index) {
    index.set_training_phase_hook_for_testing([this, phase](std::string_view now) {
      if (now != phase) return;
      std::unique_lock<std::mutex> lock(mutex_);
      held_ = true;
      changed_.notify_all();
      changed_.wait(lock, [&] { return resume_; });
    });
    thread_ = std::thread([this] {
      try {
        index_.TrainIndex(QuickTraining(kLists));
        outcome_ = "ok";
      } catch (const std::exception& e) {
        outcome_ = e.what();
      }
    });
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return held_; });
  }
  ~HeldTraining() { Finish(); }
  // Lets the training go on, waits for its end and returns "ok" or the text of its failure.
  std::string Finish() {
    if (thread_.joinable()) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        resume_ = true;
      }
      changed_.notify_all();
      thread_.join();
      index_.set_training_phase_hook_for_testing(nullptr);
    }
    return outcome_;
  }

 private:
  vorlix::EncryptedIndex& index_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false, resume_ = false;
  std::string outcome_;
  std::thread thread_;
};

// A trainer held right after its claim of the stores' fence, before its training record is
// written; a client of a shorter lease meets the fence. It may take the rebuild over only once
// the trainer's lease (known from the anchor the trainer claimed) lapsed: before that the trainer,
// resumed, still writes by its clock. Once it did, the trainer resumes and finds its fence lost.
// The watcher's lease is a fifth of the trainer's, and still long enough for its takeover to
// outlast the stalls of a loaded machine.
TEST(RebuildCoordination, ALapseBeforeTheRecordIsMeasuredWithTheTrainersLease) {
  DefaultLease restore;
  constexpr auto kTrainerLease = std::chrono::seconds(10);
  constexpr auto kWatcherLease = std::chrono::seconds(2);
  const auto site = NewFakeSite(/*anchors=*/true);
  const std::string name = UniqueName("lapse-lease");
  auto trainer = Connect(site, name, IndexType::IVFFLAT, true);
  UpsertItems(*trainer->index, Data(), 0, Data().size(), false);
  auto watcher = Connect(site, name, IndexType::IVFFLAT, false);
  ASSERT_EQ(watcher->index->ListIDs().size(), Data().size());

  vorlix::SetTrainingLease(kTrainerLease);
  HeldTraining training(*trainer->index, phase::kFenceClaimed);
  vorlix::SetTrainingLease(kWatcherLease);
  const auto start = std::chrono::steady_clock::now();
  UpsertNewItems(*watcher->index, 0, 4, Data().dim, NewVector);
  const auto waited = std::chrono::steady_clock::now() - start;
  const std::string outcome = training.Finish();

  EXPECT_GE(waited, kTrainerLease) << "the rebuild was taken from a trainer within its lease";
  EXPECT_EQ(outcome.rfind(kLostFence, 0), 0u) << outcome;
  auto later = Connect(site, name, IndexType::IVFFLAT, false);
  EXPECT_EQ(later->index->ListIDs().size(), Data().size() + 4);
}

// A trainer stops after storing its configuration and hands the rebuild over; a client takes it
// over and, while it deletes the old postings, another client (as far as the store shows) ends
// that rebuild: the map is no longer fenced. The taker's next edit of the map must be refused,
// as a trainer's is, and the taker must end with its fence lost rather than fence the map again.
TEST(RebuildCoordination, ATakeoverEditsTheMapOnlyWhileItIsStillFenced) {
  DefaultLease restore;
  vorlix::SetTrainingLease(std::chrono::seconds(10));
  const auto site = NewFakeSite(/*anchors=*/true);
  const std::string name = UniqueName("taker-edits");
  auto trainer = Connect(site, name, IndexType::IVFFLAT, true);
  UpsertItems(*trainer->index, Data(), 0, Data().size(), false);
  auto taker = Connect(site, name, IndexType::IVFFLAT, false);
  ASSERT_EQ(taker->index->ListIDs().size(), Data().size());

  FakeBackend& index_backend = *site[static_cast<size_t>(BackingStoreType::INDEX)];
  const uint64_t ns = MapNamespace(index_backend);
  std::vector<unsigned char> unfenced;  // the map before the training: one list, no fence
  {
    std::lock_guard<std::mutex> lock(index_backend.mutex);
    unfenced = index_backend.data[ns][vorlix_encrypted_index::kCounterMapKey];
  }

  trainer->index->set_training_phase_hook_for_testing([](std::string_view now) {
    if (now == phase::kConfigurationStored) throw std::runtime_error("the trainer stops here");
  });
  EXPECT_ANY_THROW(trainer->index->TrainIndex(QuickTraining(kLists)));

  uint64_t placed = 0;
  index_backend.before_write = [&](FakeWrite op, uint64_t at) {
    if (placed != 0 || op != FakeWrite::kDelete || at != ns) return;
    std::lock_guard<std::mutex> lock(index_backend.mutex);
    auto& items = index_backend.data[ns];
    std::vector<unsigned char>& version = items[vorlix_encrypted_index::kCounterMapVersionKey];
    placed = vorlix::LoadBigEndian64(version.data()) + 1;
    vorlix::StoreBigEndian64(placed, version.data());
    items[vorlix_encrypted_index::kCounterMapKey] = unfenced;
  };
  try {
    taker->index->ListIDs();
    ADD_FAILURE() << "the takeover went on over a map it no longer held fenced";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find(kLostFence), std::string::npos) << e.what();
  }
  index_backend.before_write = nullptr;
  ASSERT_NE(placed, 0u) << "the takeover deleted no postings";
  EXPECT_EQ(MapVersion(index_backend, ns), placed) << "the taker edited the map after losing it";
}

// A client that had the index open takes over a rebuild whose trainer stopped once the old
// postings were deleted. Before the training, another client wrote some items again (new
// metadata). The taker's caches still held their earlier rows, and with the old postings gone its
// freshness check could not tell: where the re-ingest writes rows again (every type but IVFFlat)
// it wrote the earlier metadata over the acknowledged one, and the taker went on reading the
// earlier rows from its caches.
void TakeoverKeepsWhatAnotherClientWroteBeforeTheFence(IndexType type) {
  SCOPED_TRACE("type " + std::to_string(static_cast<int>(type)));
  const auto site = NewFakeSite(/*anchors=*/true);
  const std::string name = UniqueName("taker-reads");
  auto trainer = Connect(site, name, type, true);
  UpsertItems(*trainer->index, Data(), 0, Data().size(), false);
  auto taker = Connect(site, name, type, false);
  ASSERT_EQ(taker->index->ListIDs().size(), Data().size());

  constexpr size_t kAgain = 50;
  const std::vector<std::string> again = Ids("item", kAgain);
  const std::string newer = "{\"written\":\"again\"}";
  auto writer = Connect(site, name, type, false);
  vorlix::Array2D<float> rows = Rows(Data().values, Data().dim, 0, kAgain);
  writer->index->Upsert(again, rows, {}, std::vector<std::string>(kAgain, newer));

  trainer->index->set_training_phase_hook_for_testing([](std::string_view now) {
    if (now == phase::kParametersStored) throw std::runtime_error("the trainer stops here");
  });
  EXPECT_ANY_THROW(trainer->index->TrainIndex(QuickTraining(kLists)));
  ASSERT_EQ(taker->index->ListIDs().size(), Data().size());  // takes the rebuild over

  auto later = Connect(site, name, type, false);
  for (auto* client : {taker.get(), later.get()}) {
    SCOPED_TRACE(client == taker.get() ? "the taker" : "a client opened afterwards");
    const std::vector<vorlix::ItemRecord> got = client->index->Get(again, {});
    ASSERT_EQ(got.size(), kAgain);
    size_t older = 0;
    for (const vorlix::ItemRecord& item : got) older += item.metadata != newer;
    EXPECT_EQ(older, 0u) << "items whose acknowledged metadata the takeover wrote over";
  }
}

TEST(RebuildCoordination, ATakeoverKeepsWhatAnotherClientWroteBeforeTheFence) {
  DefaultLease restore;
  vorlix::SetTrainingLease(std::chrono::seconds(10));
  for (IndexType type : {IndexType::IVF, IndexType::IVFSQ, IndexType::IVFFLAT}) {
    TakeoverKeepsWhatAnotherClientWroteBeforeTheFence(type);
  }
}

// A trainer is held once its fence is up while its renewal thread runs; at that thread's next read
// of the training record one cause of a lost lease is made, and the renewal's log line must name
// that cause (it used to say that another client holds the rebuild whatever happened):
//   - another client deleted the record (as one that finished or rolled the rebuild back does);
//   - the read waits on a server that never answers, under the server-wait rule of the stores
//     (storage/server_wait.h), until the lease ends it;
//   - the read is held past the lease, as a paused or starved process is: the owner's clock
//     refuses the record write that follows (as on S3; the config store checks it here).
TEST(RebuildCoordination, ALostRenewalLogsItsCause) {
  DefaultLease restore;
  using Clock = std::chrono::steady_clock;
  namespace backing_store = vorlix_encrypted_index::internal::backing_store;
  const struct {
    const char* cause;
    const char* logged;
  } cases[] = {
      {"record deleted", "the training record is gone from the store"},
      {"silent server", "ran out while waiting on the server"},
      {"paused", "ran out by this process's clock"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cause);
    const std::string cause = c.cause;
    constexpr auto kLease = std::chrono::seconds(5);
    vorlix::SetTrainingLease(kLease);
    SearchLogCapture capture("error");
    const auto site = NewFakeSite(/*anchors=*/true);
    const std::string name = UniqueName("renewal-cause");
    const std::string record = vorlix::TrainingRecordName(name);
    auto trainer = Connect(site, name, IndexType::IVFFLAT, true, Interpose::kConfig,
                           &capture.logger());
    UpsertItems(*trainer->index, Data(), 0, Data().size(), false);
    auto other = Connect(site, name, IndexType::IVFFLAT, false);

    trainer->config->clock_checks_config_writes = true;
    std::atomic<bool> armed{false};
    trainer->config->before_config_read = [&](const std::string& read) {
      if (read != record || !armed.exchange(false)) return;
      if (cause == "silent server") {
        const Clock::time_point started = Clock::now();
        for (;;) {
          std::this_thread::sleep_until(
              backing_store::WaitEnd(started + std::chrono::hours(1), started));
          if (backing_store::WaitFenceRanOut(started)) {
            throw backing_store::FenceLost(backing_store::kWaitOutlastedLease);
          }
        }
      }
      if (cause == "paused") std::this_thread::sleep_for(kLease + kLease / 2);
    };
    HeldTraining training(*trainer->index, phase::kFenceUp);
    if (cause == "record deleted") {
      other->config->DeleteConfigItem(record);
    } else {
      armed = true;
    }
    // Generous: the renewal comes every third of the lease, then waits a lease or more.
    const auto deadline = Clock::now() + std::chrono::seconds(120);
    std::string logged;
    while (Clock::now() < deadline) {
      logged = capture.Text();
      if (logged.find("could not be renewed") != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const std::string outcome = training.Finish();

    EXPECT_NE(logged.find(c.logged), std::string::npos) << logged;
    EXPECT_EQ(logged.find("another client holds the rebuild"), std::string::npos) << logged;
    EXPECT_EQ(outcome.rfind(kLostFence, 0), 0u) << outcome;
  }
}

// A trainer stops after storing its configuration and hands the rebuild over, in a store with no
// anchors to claim (as a store only one process holds): two clients take it over at once, the
// second held right after its claim while the first finishes the whole rebuild. The second's look
// is then stale: it must find the rebuild ended and answer its call, writing nothing (it used to
// store its training record again once the rebuild had ended).
TEST(RebuildCoordination, ATakerWhoseLookIsStaleAnswersItsCall) {
  DefaultLease restore;
  vorlix::SetTrainingLease(std::chrono::seconds(10));
  const auto site = NewFakeSite(/*anchors=*/false);
  const std::string name = UniqueName("stale-taker");
  auto trainer = Connect(site, name, IndexType::IVFFLAT, true);
  UpsertItems(*trainer->index, Data(), 0, Data().size(), false);
  auto first = Connect(site, name, IndexType::IVFFLAT, false);
  auto second = Connect(site, name, IndexType::IVFFLAT, false);
  ASSERT_EQ(first->index->ListIDs().size(), Data().size());
  ASSERT_EQ(second->index->ListIDs().size(), Data().size());
  trainer->index->set_training_phase_hook_for_testing([](std::string_view now) {
    if (now == phase::kConfigurationStored) throw std::runtime_error("the trainer stops here");
  });
  EXPECT_ANY_THROW(trainer->index->TrainIndex(QuickTraining(kLists)));

  bool first_done = false;
  second->index->set_training_phase_hook_for_testing([&](std::string_view now) {
    if (now != phase::kFenceClaimed || first_done) return;
    first_done = true;
    EXPECT_EQ(first->index->ListIDs().size(), Data().size()) << "the first taker did not finish";
  });
  EXPECT_EQ(second->index->ListIDs().size(), Data().size());
  EXPECT_TRUE(first_done) << "the second client took nothing over";
  auto later = Connect(site, name, IndexType::IVFFLAT, false);
  EXPECT_EQ(later->index->ListIDs().size(), Data().size());
  size_t record_left = 0;
  try {
    record_left = later->stores[static_cast<size_t>(BackingStoreType::CONFIG)]
                      ->LoadConfigItem(vorlix::TrainingRecordName(name))
                      .size();
  } catch (const std::exception&) {
    // No record: as it should be.
  }
  EXPECT_EQ(record_left, 0u) << "the stale taker wrote a training record after the rebuild ended";
}

}  // namespace
}  // namespace vorlix_test
