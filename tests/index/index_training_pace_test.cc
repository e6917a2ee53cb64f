// Trainings that are slow, and trainings back to back, in one process: a training that falls far
// behind its lease in a store this process alone holds keeps its rebuild (no other client can
// take it), and the index reads normally afterwards; a writer that waited for a training gets
// its turn before the next training of the index starts, whether it writes through the
// trainer's own object or another one.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "index/training_phase.h"
#include "index/training_record.h"
#include "index_test_support.h"

namespace vorlix_test {
namespace {

using vorlix::IndexType;
namespace phase = vorlix::training_phase;

constexpr uint64_t kLists = 16;

// 8 groups x 125 clusters x 10 points = 10,000 items of dimension 8: the fewest that train.
const Clustered& Data() {
  static const Clustered data = MakeClustered(8, 125, 10, 8, 23);
  return data;
}

// The lease of the trainings of this process, for the life of the object.
class LeaseScope {
 public:
  explicit LeaseScope(std::chrono::milliseconds lease) : before_(vorlix::TrainingLease()) {
    vorlix::SetTrainingLease(lease);
  }
  ~LeaseScope() { vorlix::SetTrainingLease(before_); }
  LeaseScope(const LeaseScope&) = delete;
  LeaseScope& operator=(const LeaseScope&) = delete;

 private:
  const std::chrono::milliseconds before_;
};

// A starved trainer: it stands still for several leases inside its rebuild, before and after
// storing the new configuration. Nobody can take the rebuild from it, so it must not give up:
// the training succeeds and every item reads back.
TEST(IndexTrainingPace, SlowTrainerKeepsItsRebuildWhereNoOtherClientCanTakeIt) {
  constexpr auto kLease = std::chrono::milliseconds(40);
  const LeaseScope lease(kLease);
  for (StoreKind kind : {StoreKind::kThreadSafeMemory, StoreKind::kRocksDB}) {
    for (const char* at : {phase::kFenceUp, phase::kReingestPartlyDone}) {
      SCOPED_TRACE(std::string(StoreName(kind)) + ", held at " + at);
      OpenIndex open = NewIndex(IndexType::IVFFLAT, vorlix::DistanceMetric::Euclidean, kind);
      UpsertItems(*open.index, Data(), 0, Data().size(), false);
      open.index->set_training_phase_hook_for_testing([at, kLease](std::string_view now) {
        if (now == at) std::this_thread::sleep_for(kLease * 5);
      });
      EXPECT_NO_THROW(open.index->TrainIndex(QuickTraining(kLists)));
      open.index->set_training_phase_hook_for_testing(nullptr);
      EXPECT_TRUE(open.index->is_trained());
      EXPECT_EQ(open.index->ListIDs().size(), Data().size());
      const vorlix::QueryResult found = QueryVector(*open.index, Data().row(7), 5, kLists);
      ASSERT_FALSE(found.ids[0].empty());
      EXPECT_EQ(found.ids[0][0], "item7");
    }
  }
}

// One thread retrains in a loop; a writer starts while the first training holds the fence.
// Whichever training it waited for, it must be through before the training after that one
// starts: counted in trainings started (items read), it returns at most one training after the
// one it started during.
TEST(IndexTrainingPace, WriterBesideARetrainingLoopGetsItsTurn) {
  for (bool same_object : {true, false}) {
    SCOPED_TRACE(same_object ? "the trainer's object" : "another object of the index");
    OpenIndex open = NewIndex(IndexType::IVFFLAT);
    UpsertItems(*open.index, Data(), 0, Data().size(), false);
    std::unique_ptr<vorlix::EncryptedIndex> other;
    if (!same_object) other = open.client->LoadIndex(open.name, open.key, &QuietIndexLogger());
    vorlix::EncryptedIndex& writer_index = same_object ? *open.index : *other;

    std::atomic<int> trainings{0};  // started: their items were read
    std::atomic<int> started_during{-1}, returned_after{-1};
    std::mutex mutex;
    std::condition_variable started;
    bool writing = false;
    std::thread writer;
    open.index->set_training_phase_hook_for_testing([&](std::string_view now) {
      if (now == phase::kItemsRead) ++trainings;
      if (now != phase::kFenceUp || writer.joinable()) return;
      writer = std::thread([&] {
        started_during = trainings.load();
        {
          std::lock_guard<std::mutex> lock(mutex);
          writing = true;
        }
        started.notify_all();
        UpsertNewItems(writer_index, 0, 6, Data().dim, [](size_t i) { return Data().row(i); });
        returned_after = trainings.load();
      });
      std::unique_lock<std::mutex> lock(mutex);
      started.wait(lock, [&] { return writing; });
    });
    constexpr int kMostTrainings = 6;
    for (int t = 0; t < kMostTrainings && returned_after.load() < 0; ++t) {
      open.index->TrainIndex(QuickTraining(kLists));
    }
    ASSERT_TRUE(writer.joinable());
    writer.join();
    open.index->set_training_phase_hook_for_testing(nullptr);
    EXPECT_LE(returned_after.load(), started_during.load() + 1)
        << "trainings kept starting while a writer that waited for one was still waiting";
    EXPECT_EQ(open.index->ListIDs().size(), Data().size() + 6);
  }
}

}  // namespace
}  // namespace vorlix_test
