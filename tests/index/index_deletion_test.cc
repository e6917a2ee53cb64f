// A deletion and a training of the same index by two objects exclude each other. Deleted before
// the training's fence goes up, the training stops with the deleted-during-training error; deleted
// while the fence is up, the deletion waits for the rebuild to end; deleted once the rebuild is
// over, the training has trained and says so. Either way nothing of the
// deleted index is left: the name is made again empty, untrained and usable, and the old objects
// refuse every call (their release stores nothing). And what a deletion that did not end left
// behind is never taken over by the index made again under the name.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "index/index_test_support.h"
#include "index/operation_errors.h"
#include "index/training_phase.h"
#include "support/server_site.h"
#include "storage/keystore.h"
#include "support/temp_dir.h"

namespace vorlix_test {
namespace {

using vorlix::IndexType;
namespace errors = vorlix::errors;
namespace phase = vorlix::training_phase;

// 10,240 items of dimension 8: the fewest that train.
const Clustered& Data() {
  static const Clustered data = MakeClustered(4, 16, 160, 8, 43);
  return data;
}

std::optional<Where> SiteOf(const std::string& kind, const TempDir& dir, std::string* why) {
  if (kind == "rocksdb") return Where{kind, dir.str(), ""};
  return NewServerSite(kind, "deletion", why);
}

// Trains one object of a new index and deletes it through another at training phase `when`:
// kItemsRead (the deletion runs to its end before the fence), kFenceUp (it starts while the fence
// is up, and the training goes on meanwhile) or kFenceLifted (it runs to its end after the
// rebuild, before the training loads the process's caches again).
void DeleteDuringTraining(vorlix::Client& client, const char* when) {
  SCOPED_TRACE(when);
  const std::string name = UniqueName("deltrain");
  const auto key = IndexKey(9);
  const auto flat = ConfigOf(IndexType::IVFFLAT, vorlix::DistanceMetric::Euclidean);
  auto trainer = client.CreateIndex(name, key, *flat, std::nullopt, &QuietIndexLogger());
  UpsertItems(*trainer, Data(), 0, Data().size(), false);
  auto deleter = client.LoadIndex(name, key, &QuietIndexLogger());

  const bool before_fence = std::string_view(when) == phase::kItemsRead;
  const bool in_turn = before_fence || std::string_view(when) == phase::kFenceLifted;
  std::atomic<bool> reingested{false};
  bool deleted_after_rebuild = false;
  std::string deletion_error;
  std::thread deleting;
  trainer->set_training_phase_hook_for_testing([&](std::string_view reached) {
    if (reached == phase::kReingested) reingested = true;
    if (reached != when) return;
    deleting = std::thread([&] {
      try {
        deleter->DeleteIndex();
      } catch (const std::exception& e) {
        deletion_error = e.what();
      }
      deleted_after_rebuild = reingested.load();
    });
    if (in_turn) {
      deleting.join();
    } else {
      // Not needed for the outcome: gives the deletion time to meet the fence.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  });

  if (before_fence) {
    EXPECT_THROW_TEXT(trainer->TrainIndex(QuickTraining(16)), std::runtime_error,
                      errors::DeletedDuringTraining(name));
  } else {
    EXPECT_NO_THROW(trainer->TrainIndex(QuickTraining(16)));
    if (deleting.joinable()) deleting.join();
    EXPECT_TRUE(deleted_after_rebuild) << "the deletion returned while the rebuild was under way";
  }
  EXPECT_EQ(deletion_error, "");

  for (const std::string& listed : client.ListIndexes()) EXPECT_NE(listed, name);
  auto again = client.CreateIndex(name, key, *flat, std::nullopt, &QuietIndexLogger());
  EXPECT_TRUE(again->ListIDs().empty());
  EXPECT_EQ(again->GetNumVectors(), 0u);
  EXPECT_FALSE(again->is_trained());
  // The old objects belong to the deleted index, and releasing them writes nothing.
  EXPECT_THROW_TEXT(trainer->ListIDs(), std::runtime_error, errors::IndexDoesNotExist(name));
  EXPECT_THROW_TEXT(trainer->DeleteIndex(), std::runtime_error, errors::IndexDoesNotExist(name));
  trainer.reset();
  deleter.reset();
  vorlix::Array2D<float> row = OneRow(Data().row(0));
  again->Upsert({"n1"}, row, {}, {});
  EXPECT_EQ(again->ListIDs(), std::vector<std::string>{"n1"});
  again.reset();
  auto loaded = client.LoadIndex(name, key, &QuietIndexLogger());
  EXPECT_EQ(loaded->ListIDs(), std::vector<std::string>{"n1"});
  EXPECT_EQ(QueryVector(*loaded, Data().row(0), 1).ids.at(0).at(0), "n1");
}

void RunBothOrders(const std::string& kind) {
  TempDir dir;
  std::string why;
  const std::optional<Where> at = SiteOf(kind, dir, &why);
  if (!at) GTEST_SKIP() << why;
  auto client = ClientAt(*at);
  for (const char* when : {phase::kItemsRead, phase::kFenceUp, phase::kFenceLifted}) {
    DeleteDuringTraining(*client, when);
  }
}

// What a deletion that did not end leaves behind (rows, postings and the trained counter map of
// an index whose configuration items are gone) is deleted when the name is made again.
void LeftBehindIsNotTakenOver(const std::string& kind) {
  TempDir dir;
  std::string why;
  const std::optional<Where> at = SiteOf(kind, dir, &why);
  if (!at) GTEST_SKIP() << why;
  auto client = ClientAt(*at);
  const std::string name = UniqueName("leftover");
  const auto key = IndexKey(4);
  const auto flat = ConfigOf(IndexType::IVFFLAT, vorlix::DistanceMetric::Euclidean);
  {
    auto index = client->CreateIndex(name, key, *flat, std::nullopt, &QuietIndexLogger());
    UpsertItems(*index, Data(), 0, Data().size(), false);
    index->TrainIndex(QuickTraining(16));
  }
  vorlix::DBConfig config_location = Locations(*at)[1];
  auto config = vorlix_encrypted_index::internal::backing_store::Keystore::CreateKeystore(
      config_location, vorlix_encrypted_index::BackingStoreType::CONFIG);
  config->DeleteConfigItem(name + ".vei");
  config->DeleteConfigItem(name + ".vvs");
  config.reset();

  auto again = client->CreateIndex(name, key, *flat, std::nullopt, &QuietIndexLogger());
  EXPECT_TRUE(again->ListIDs().empty());
  EXPECT_EQ(again->GetNumVectors(), 0u);
  EXPECT_FALSE(again->is_trained());
  vorlix::Array2D<float> row = OneRow(Data().row(0));
  again->Upsert({"n1"}, row, {}, {});
  EXPECT_EQ(again->ListIDs(), std::vector<std::string>{"n1"});
  EXPECT_EQ(QueryVector(*again, Data().row(0), 1).ids.at(0).at(0), "n1");
}

TEST(IndexDeletion, LeftBehindIsNotTakenOverRocksDB) { LeftBehindIsNotTakenOver("rocksdb"); }
TEST(IndexDeletion, LeftBehindIsNotTakenOverPostgres) { LeftBehindIsNotTakenOver("postgres"); }
TEST(IndexDeletion, LeftBehindIsNotTakenOverRedis) { LeftBehindIsNotTakenOver("redis"); }

TEST(IndexDeletion, ExcludesATrainingRocksDB) { RunBothOrders("rocksdb"); }
TEST(IndexDeletion, ExcludesATrainingPostgres) { RunBothOrders("postgres"); }
TEST(IndexDeletion, ExcludesATrainingRedis) { RunBothOrders("redis"); }

}  // namespace
}  // namespace vorlix_test
