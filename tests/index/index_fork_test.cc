// A forked child and the index objects it inherits from its parent.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include "common/inheritable_mutex.h"
#include "index/training_phase.h"
#include "index/index_test_support.h"
#include "support/child_process.h"

namespace vorlix_test {
namespace {

// One object trains on another thread, held at a training phase, when the process forks. In the
// child that object refuses at once (it used to wait for good on its lock) and can be destroyed;
// an object of the same store that no thread was using works.
TEST(IndexFork, AnObjectInsideAnOperationAtTheForkRefusesInTheChild) {
  static const Clustered data = MakeClustered(4, 16, 160, 8, 5);  // enough to train
  OpenIndex busy = NewIndex(vorlix::IndexType::IVFFLAT);
  OpenIndex idle = NewIndex(vorlix::IndexType::IVFFLAT);
  UpsertItems(*busy.index, data, 0, data.size(), false);
  UpsertItems(*idle.index, data, 0, data.size(), false);

  std::promise<bool> reached;  // true: the training is held at the phase
  std::promise<void> resume;
  std::shared_future<void> resumed = resume.get_future().share();
  std::atomic<bool> at_phase{false};
  busy.index->set_training_phase_hook_for_testing([&](std::string_view phase) {
    if (phase != vorlix::training_phase::kItemsRead) return;
    at_phase = true;
    reached.set_value(true);
    resumed.wait();
  });
  std::thread trainer([&] {
    try {
      busy.index->TrainIndex(QuickTraining(4));
    } catch (...) {
    }
    if (!at_phase) reached.set_value(false);  // it never reached the phase
  });
  if (!reached.get_future().get()) {
    trainer.join();
    FAIL() << "the training did not reach its phase";
  }

  const int code = InForkedChild([&] {
    std::string refused;
    try {
      QueryVector(*busy.index, std::vector<float>(data.dim, 0.0f), 3);
    } catch (const std::runtime_error& e) {
      refused = e.what();
    }
    if (refused != vorlix::kHeldAtFork) return 1;
    busy.index.reset();
    return QueryVector(*idle.index, std::vector<float>(data.dim, 0.0f), 3).counts[0] == 3 ? 0 : 2;
  });
  EXPECT_EQ(code, 0);

  resume.set_value();
  trainer.join();
  busy.index->set_training_phase_hook_for_testing(nullptr);
  EXPECT_TRUE(busy.index->is_trained());
}

}  // namespace
}  // namespace vorlix_test
