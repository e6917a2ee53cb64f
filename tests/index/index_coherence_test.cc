// Several index objects on one index: an object that another one trained behind its back, and
// upserts and trainings of another client at each phase of a training (stopped there through its
// phase hook), then once paced against a whole training. The stored state decides; nothing
// acknowledged is lost and no row of an outdated form reaches a trained index.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "index/index_test_support.h"
#include "index/operation_errors.h"
#include "index/training_phase.h"

namespace vorlix_test {
namespace {

using vorlix::IndexType;
using vorlix::ItemFields;
namespace errors = vorlix::errors;
namespace phase = vorlix::training_phase;

constexpr IndexType kTypes[] = {IndexType::IVF, IndexType::IVFPQ, IndexType::IVFFLAT,
                                IndexType::IVFSQ};
constexpr uint64_t kLists = 16;
// At most this many items are written while one training runs.
constexpr size_t kMaxNewItems = 6000;

// 10,240 items of dimension 8 (pq_dim 8 = dimension for IVFPQ).
const Clustered& Data() {
  static const Clustered data = MakeClustered(4, 16, 160, 8, 71);
  return data;
}

// Items written while the index holds 10,240: "new<i>" with vector `Data().row(i)` plus a small
// shift that grows with each pass over the data, so that each differs from every stored item and
// from every other new item (a writer may add more than 10,240 while a training runs).
std::vector<float> NewVector(size_t i) {
  std::vector<float> v = Data().row(i % Data().size());
  v[i % v.size()] += 0.01f * static_cast<float>(1 + i / Data().size());
  return v;
}

std::string NewMetadata(size_t i) { return "{\"new\":" + std::to_string(i) + "}"; }

void UpsertNew(vorlix::EncryptedIndex& index, size_t first, size_t n) {
  std::vector<std::string> ids;
  std::vector<float> values;
  std::vector<std::vector<uint8_t>> contents;
  std::vector<std::string> metadata;
  for (size_t i = first; i < first + n; ++i) {
    ids.push_back("new" + std::to_string(i));
    const std::vector<float> v = NewVector(i);
    values.insert(values.end(), v.begin(), v.end());
    contents.push_back(ItemContents(ids.back()));
    metadata.push_back(NewMetadata(i));
  }
  vorlix::Array2D<float> rows(values, Data().dim);
  index.Upsert(ids, rows, contents, metadata);
}

// Every item "new<first>".."new<first + n - 1>" is listed, readable with its contents and
// metadata, and found by its own vector when every list is probed.
void ExpectNewItemsKept(vorlix::EncryptedIndex& index, IndexType type, size_t first, size_t n) {
  const std::vector<std::string> listed = index.ListIDs();
  const std::set<std::string> ids(listed.begin(), listed.end());
  const uint64_t lists = index.index_config()->n_lists();
  for (size_t i = first; i < first + n; ++i) {
    const std::string id = "new" + std::to_string(i);
    SCOPED_TRACE(id);
    EXPECT_TRUE(ids.count(id));
    const auto got = index.Get({id}, {});
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].contents, ItemContents(id));
    EXPECT_EQ(got[0].metadata, NewMetadata(i));
    if (type != IndexType::IVF) {  // stored in the trained form and decoded back
      const std::vector<float> expected = NewVector(i);
      ASSERT_EQ(got[0].vector.size(), expected.size());
      const float tolerance = type == IndexType::IVFFLAT ? 0.f : 0.05f;
      for (size_t d = 0; d < expected.size(); ++d) EXPECT_NEAR(got[0].vector[d], expected[d], tolerance);
    }
    // IVF ranks by list distance alone: its whole list may come first.
    const uint64_t top_k = type == IndexType::IVF ? Data().size() + first + n : 50;
    const vorlix::QueryResult r = QueryVector(index, NewVector(i), top_k, lists);
    const std::vector<std::string>& found = r.ids[0];
    if (type == IndexType::IVFFLAT) {
      ASSERT_FALSE(found.empty());
      EXPECT_EQ(found[0], id);
      EXPECT_NEAR(r.distances[0][0], 0.f,
                  SelfDistanceBound(NewVector(i), vorlix::DistanceMetric::Euclidean));
    } else {
      EXPECT_NE(std::find(found.begin(), found.end(), id), found.end());
    }
  }
}

// The phases of a training in the order its hook sees them.
const std::vector<std::string> kAllPhases = {
    phase::kItemsRead,         phase::kFenceUp,           phase::kConfigurationStored,
    phase::kOldPostingsPartlyDeleted, phase::kParametersStored, phase::kReingestPartlyDone,
    phase::kReingested};

// A logger whose lines land in a file, for the index objects of other clients: a call waiting
// for a training logs "<reason>; trying again" at each refused attempt, which tells a test that
// the call reached the fence. Lives as long as the process (the layers keep pointing at the
// logger of the last index opened).
class RefusalWatch {
 public:
  static RefusalWatch& Instance() {
    static RefusalWatch* watch = new RefusalWatch();
    return *watch;
  }
  vorlix::Logger& logger() { return logger_; }

  // The refused attempts logged so far.
  size_t Refusals() const {
    std::ifstream in(path_);
    size_t count = 0;
    for (std::string line; std::getline(in, line);) {
      count += line.find("; trying again") != std::string::npos;
    }
    return count;
  }

  // Waits until more than `seen` refusals are logged (true) or `done` holds (false). Throws after
  // two minutes.
  bool AwaitRefusalOrDone(size_t seen, const std::function<bool()>& done) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    for (;;) {
      if (Refusals() > seen) return true;
      if (done()) return Refusals() > seen;
      if (std::chrono::steady_clock::now() > deadline) {
        throw std::runtime_error("neither refused nor done");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

 private:
  RefusalWatch()
      : path_((std::filesystem::temp_directory_path() /
               ("vorlix_refusals_" + std::to_string(std::random_device{}()) + ".log"))
                  .string()) {
    logger_.configure("info", true, path_);
  }

  std::string path_;
  vorlix::Logger logger_;
};

// What a training and another client's call made at one of its phases threw ("" for nothing),
// whether the call ended, whether it was seen refused (held at the fence), and the phases the
// training passed (those reached once per attempt).
struct TrainingWithCall {
  std::string trained, acted;
  bool acted_done = false;
  bool refused = false;
  std::vector<std::string> phases;
};

// Trains `trainer` and makes another client's call `act` once when the training reaches `at`: at
// kItemsRead at once on the training thread (no fence yet: nothing waits); at a later phase on a
// thread of its own, the training held there until the call is seen refused or has ended. The
// other client logs through RefusalWatch's logger.
TrainingWithCall TrainWithCallAt(vorlix::EncryptedIndex& trainer, const std::string& at,
                                 const std::function<void()>& act) {
  RefusalWatch& watch = RefusalWatch::Instance();
  TrainingWithCall run;
  std::atomic<bool> acted_done{false};
  auto call = [&] {
    try {
      act();
    } catch (const std::exception& e) {
      run.acted = e.what();
    }
    acted_done = true;
  };
  std::thread acting;
  trainer.set_training_phase_hook_for_testing([&](std::string_view reached) {
    // Reached once per chunk of rows on the writing thread, between the fence and its record (no
    // other client can act there), or once the rebuild is over: not one of the ordered phases.
    if (reached == phase::kReingestRowsWritten || reached == phase::kFenceRaised ||
        reached == phase::kFenceClaimed || reached == phase::kFenceLifted) {
      return;
    }
    run.phases.emplace_back(reached);
    if (reached != at || acting.joinable() || acted_done) return;
    if (reached == phase::kItemsRead) return call();
    const size_t seen = watch.Refusals();
    acting = std::thread(call);
    run.refused = watch.AwaitRefusalOrDone(seen, [&] { return acted_done.load(); });
  });
  try {
    trainer.TrainIndex(QuickTraining(kLists));
  } catch (const std::exception& e) {
    run.trained = e.what();
  }
  if (acting.joinable()) acting.join();
  trainer.set_training_phase_hook_for_testing(nullptr);
  run.acted_done = acted_done;
  return run;
}

// What another client does while one trains.
enum class Actor { kUpsert, kTrain };

// Another client upserts at each phase of a training, or trains after it read the items: before
// the fence the call runs at once; from the fence on it waits (it is seen refused) and goes on
// after the rebuild. Every acknowledged item ends up stored once, whole and findable, and of two
// trainings of an IVF or IVFPQ index exactly one succeeds.
TEST(IndexCoherence, AnotherClientAtEachTrainingPhase) {
  struct Case {
    const char* at;
    Actor actor;
  };
  std::vector<Case> cases;
  for (const std::string& at : kAllPhases) cases.push_back({at.c_str(), Actor::kUpsert});
  cases.push_back({phase::kItemsRead, Actor::kTrain});
  RefusalWatch& watch = RefusalWatch::Instance();
  for (IndexType type : kTypes) {
    for (const Case& c : cases) {
      const char* at = c.at;
      const Actor actor = c.actor;
      SCOPED_TRACE(std::string(at) + (actor == Actor::kUpsert ? ", upsert" : ", train") +
                   ", type " + std::to_string(static_cast<int>(type)));
      OpenIndex open = NewIndex(type);
      UpsertItems(*open.index, Data(), 0, Data().size(), false);
      UpsertNew(*open.index, 0, 6);
      auto other_client = MakeClient(open.site);
      auto other = other_client->LoadIndex(open.name, open.key, &watch.logger());

      const TrainingWithCall run = TrainWithCallAt(*open.index, at, [&] {
        if (actor == Actor::kUpsert) {
          UpsertNew(*other, 6, 6);
        } else {
          other->TrainIndex(QuickTraining(kLists));
        }
      });
      const std::string& trained = run.trained;
      const std::string& acted = run.acted;
      const std::vector<std::string>& phases = run.phases;
      ASSERT_TRUE(run.acted_done);

      const bool once = type == IndexType::IVF || type == IndexType::IVFPQ;
      if (actor == Actor::kUpsert) {
        EXPECT_EQ(trained, "");
        EXPECT_EQ(acted, "");
        // From the fence on, the writer is held until the rebuild ends.
        EXPECT_EQ(run.refused, at != std::string(phase::kItemsRead));
      } else if (once) {
        EXPECT_EQ((std::multiset<std::string>{trained, acted}),
                  (std::multiset<std::string>{"", errors::kRetrainRefused}));
      } else {
        EXPECT_EQ(trained, "");
        EXPECT_EQ(acted, "");
      }
      if (trained.empty()) {
        // Every phase once, in order, after any attempt that started over.
        ASSERT_GE(phases.size(), kAllPhases.size());
        EXPECT_EQ(std::vector<std::string>(phases.end() - kAllPhases.size(), phases.end()),
                  kAllPhases);
      }
      auto fresh_client = MakeClient(open.site);
      EXPECT_EQ(fresh_client->LoadIndex(open.name, open.key, &QuietIndexLogger())
                    ->quantizer_version(),
                actor == Actor::kTrain && !once ? 2u : 1u);
      const size_t added = actor == Actor::kUpsert ? 12 : 6;
      EXPECT_EQ(open.index->GetNumVectors(), Data().size() + added);  // each item once
      EXPECT_EQ(open.index->ListIDs().size(), Data().size() + added);
      ExpectNewItemsKept(*open.index, type, 0, added);
    }
  }
}

// Another client deletes items at each phase of a training: before the fence the delete runs at
// once (the training has read them already); from the fence on it waits (it is seen refused) and
// goes on after the rebuild. Either way the rebuild never writes a deleted item back: afterwards
// no deleted id is listed, returned by Get or found by a query probing every list, and every
// other item is still listed.
TEST(IndexCoherence, DeletesAtEachTrainingPhaseStayDeleted) {
  RefusalWatch& watch = RefusalWatch::Instance();
  // Spread over the data, so that both halves of a re-ingest hold some of them.
  std::vector<std::string> deleted;
  std::vector<size_t> deleted_rows;
  for (size_t i = 7; i < Data().size(); i += 397) {
    deleted.push_back("item" + std::to_string(i));
    deleted_rows.push_back(i);
  }
  for (IndexType type : kTypes) {
    for (const std::string& at : kAllPhases) {
      SCOPED_TRACE(at + ", type " + std::to_string(static_cast<int>(type)));
      OpenIndex open = NewIndex(type);
      UpsertItems(*open.index, Data(), 0, Data().size());
      auto other_client = MakeClient(open.site);
      auto other = other_client->LoadIndex(open.name, open.key, &watch.logger());

      const TrainingWithCall run =
          TrainWithCallAt(*open.index, at, [&] { other->Delete(deleted); });
      ASSERT_TRUE(run.acted_done);
      EXPECT_EQ(run.trained, "");
      EXPECT_EQ(run.acted, "");
      EXPECT_EQ(run.refused, at != phase::kItemsRead);

      // Read through an object that holds nothing of either.
      auto fresh_client = MakeClient(open.site);
      auto fresh = fresh_client->LoadIndex(open.name, open.key, &QuietIndexLogger());
      ASSERT_TRUE(fresh->is_trained());
      const std::vector<std::string> listed = fresh->ListIDs();
      const std::set<std::string> ids(listed.begin(), listed.end());
      EXPECT_EQ(ids.size(), Data().size() - deleted.size());
      for (const std::string& id : deleted) EXPECT_FALSE(ids.count(id)) << id;
      EXPECT_TRUE(fresh->Get(deleted, {}).empty());
      // IVF ranks by list distance alone: its whole list may come first.
      const uint64_t top_k = type == IndexType::IVF ? Data().size() : 50;
      for (size_t row : deleted_rows) {
        const vorlix::QueryResult r = QueryVector(*fresh, Data().row(row), top_k, kLists);
        const std::vector<std::string>& found = r.ids[0];
        EXPECT_EQ(std::find(found.begin(), found.end(), "item" + std::to_string(row)), found.end());
      }
    }
  }
}

// A training stopped by a failure at a phase puts the commit check back, whatever it threw:
// before the new configuration is stored it lifts its fence, the index is as it was and trains
// again; after it, it hands the rebuild over, and it is finished at once, without waiting for a
// lease: by the first writer that meets the fence (refused once), or already by the client that
// loads the index in between (the in-process store is this process's alone, and no training of
// it runs). Either way no writer waits after that and every item is kept.
TEST(IndexCoherence, TrainingStoppedAtAPhaseReleasesWriters) {
  struct StopTraining {};
  RefusalWatch& watch = RefusalWatch::Instance();
  const IndexType type = IndexType::IVFFLAT;
  for (const char* at : {phase::kItemsRead, phase::kFenceUp, phase::kParametersStored,
                         phase::kReingestPartlyDone, phase::kReingested}) {
    SCOPED_TRACE(at);
    const bool stored = at != std::string(phase::kItemsRead) && at != std::string(phase::kFenceUp);
    OpenIndex open = NewIndex(type);
    UpsertItems(*open.index, Data(), 0, Data().size(), false);
    auto writer_client = MakeClient(open.site);
    auto writer = writer_client->LoadIndex(open.name, open.key, &watch.logger());
    auto trainer = open.client->LoadIndex(open.name, open.key, &watch.logger());
    trainer->set_training_phase_hook_for_testing([&](std::string_view reached) {
      if (reached == at) throw StopTraining{};
    });
    EXPECT_THROW(trainer->TrainIndex(QuickTraining(kLists)), StopTraining);
    EXPECT_EQ(trainer->is_trained(), stored);
    EXPECT_EQ(trainer->quantizer_version(), stored ? 1u : 0u);
    auto fresh_client = MakeClient(open.site);
    EXPECT_EQ(fresh_client->LoadIndex(open.name, open.key, &QuietIndexLogger())->is_trained(),
              stored);

    const size_t seen = watch.Refusals();
    UpsertNew(*writer, 0, 6);
    UpsertNew(*trainer, 6, 6);
    EXPECT_LE(watch.Refusals(), seen + (stored ? 1 : 0));
    ExpectNewItemsKept(*trainer, type, 0, 12);

    if (!stored) {
      trainer->set_training_phase_hook_for_testing(nullptr);
      trainer->TrainIndex(QuickTraining(kLists));
      EXPECT_EQ(trainer->quantizer_version(), 1u);
      ExpectNewItemsKept(*writer, type, 0, 12);
    }
  }
}

// An object that opened the index before another object trained it upserts, queries and trains
// by the stored state: the new quantizers encode its rows, and the retraining rule is the stored
// one. A client that loads the index afterwards reads every list.
TEST(IndexCoherence, ObjectTrainedByAnotherFollowsTheStoredState) {
  for (IndexType type : kTypes) {
    SCOPED_TRACE(static_cast<int>(type));
    OpenIndex open = NewIndex(type);
    UpsertItems(*open.index, Data(), 0, Data().size(), false);
    auto stale = open.client->LoadIndex(open.name, open.key, &QuietIndexLogger());
    QueryVector(*stale, Data().row(3), 5);  // opened and used while untrained

    open.index->TrainIndex(QuickTraining(kLists));
    ASSERT_TRUE(open.index->is_trained());

    UpsertNew(*stale, 0, 20);
    EXPECT_TRUE(stale->is_trained());
    EXPECT_EQ(stale->index_config()->n_lists(), kLists);
    ExpectNewItemsKept(*stale, type, 0, 20);

    auto later_client = MakeClient(open.site);
    auto later = later_client->LoadIndex(open.name, open.key, &QuietIndexLogger());
    for (uint32_t probe = 1; probe <= kLists; ++probe) {
      const vorlix::QueryResult r = QueryVector(*later, Data().row(probe * 97), 10, probe);
      EXPECT_EQ(r.counts[0], 10u);
    }
    ExpectNewItemsKept(*later, type, 0, 20);
    EXPECT_EQ(later->GetNumVectors(), Data().size() + 20);

    if (type == IndexType::IVF || type == IndexType::IVFPQ) {
      EXPECT_THROW_TEXT(stale->TrainIndex(QuickTraining(kLists)), std::runtime_error,
                        errors::kRetrainRefused);
      EXPECT_EQ(later->quantizer_version(), 1u);
    } else {
      stale->TrainIndex(QuickTraining(kLists));
      EXPECT_EQ(stale->quantizer_version(), 2u);
      ExpectNewItemsKept(*open.index, type, 0, 20);
      const auto got = open.index->Get({"item4321"}, {ItemFields::VECTOR});
      ASSERT_EQ(got.size(), 1u);
      const std::vector<float> original = Data().row(4321);
      for (size_t d = 0; d < original.size(); ++d) {
        EXPECT_NEAR(got[0].vector[d], original[d], 2e-3);
      }
    }
  }
}

// One client trains while another upserts small batches until training ends: every acknowledged
// item survives the rebuild. The one paced stress test: the phases are met case by case above,
// this meets whatever falls between them.
TEST(IndexCoherence, UpsertsDuringTrainingAreKept) {
  for (IndexType type : kTypes) {
    SCOPED_TRACE(static_cast<int>(type));
    OpenIndex open = NewIndex(type);
    UpsertItems(*open.index, Data(), 0, Data().size(), false);
    auto writer_client = MakeClient(open.site);
    auto writer = writer_client->LoadIndex(open.name, open.key, &QuietIndexLogger());

    std::atomic<bool> training{true};
    size_t acknowledged = 0;
    std::string failure;
    std::thread upserts([&] {
      try {
        // Paced and bounded, so that checking every new item afterwards stays short however
        // long the training takes on a busy machine.
        while (training.load() && acknowledged < kMaxNewItems) {
          UpsertNew(*writer, acknowledged, 3);
          acknowledged += 3;
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
      } catch (const std::exception& e) {
        failure = e.what();
      }
    });
    try {
      open.index->TrainIndex(QuickTraining(kLists));
    } catch (...) {
      training = false;
      upserts.join();
      throw;
    }
    training = false;
    upserts.join();
    ASSERT_EQ(failure, "");
    ASSERT_TRUE(open.index->is_trained());
    ASSERT_GT(acknowledged, 0u);
    EXPECT_GE(open.index->GetNumVectors(), Data().size() + acknowledged);
    ExpectNewItemsKept(*open.index, type, 0, acknowledged);
  }
}

}  // namespace
}  // namespace vorlix_test
