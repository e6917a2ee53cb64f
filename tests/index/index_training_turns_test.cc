// Trainings back to back in one process: a writer that waited for a training gets its turn
// before the next training of the index starts, whether it writes through the trainer's own
// object or another one.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "index/training_phase.h"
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

// One thread retrains in a loop; a writer starts while the first training holds the fence.
// Whichever training it waited for, it must be through before the training after that one
// starts: counted in trainings started (items read), it returns at most one training after the
// one it started during.
TEST(IndexTrainingTurns, WriterBesideARetrainingLoopGetsItsTurn) {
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
