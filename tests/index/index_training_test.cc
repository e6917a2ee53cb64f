// Training: the thresholds, parameter checks that leave the index untouched, retraining, items
// deleted before training, items another writer adds while training runs, and the pure pieces
// (automatic list count, scalar-quantizer ranges).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/interruption.h"
#include "engine/engine_errors.h"
#include "index/operation_errors.h"
#include "index/train_quantizers.h"
#include "index_test_support.h"

namespace vorlix_test {
namespace {

using vorlix::DistanceMetric;
using vorlix::IndexType;
using vorlix::ItemFields;
namespace errors = vorlix::errors;

// 8 groups x 125 clusters x 10 points = 10,000 items of dimension 8.
const Clustered& Data() {
  static const Clustered data = MakeClustered(8, 125, 10, 8, 11);
  return data;
}

// A query for a stored item returns it first.
void ExpectFindsItself(vorlix::EncryptedIndex& index, size_t item) {
  const vorlix::QueryResult r = QueryVector(index, Data().row(item), 10, 8);
  ASSERT_GT(r.counts.at(0), 0u) << item;
  EXPECT_EQ(r.ids[0][0], "item" + std::to_string(item));
}

TEST(IndexTraining, ListCountFromItemsAndDimension) {
  struct Case {
    uint64_t n, d, lists;
  };
  for (const Case& c : std::vector<Case>{{9999, 128, 1},
                                         {10000, 128, 256},
                                         {10000, 129, 256},
                                         {99999, 128, 1024},
                                         {100000, 1536, 2048},
                                         {999999, 128, 4096},
                                         {1000000, 768, 8192},
                                         {100000000, 128, 65536}}) {
    EXPECT_EQ(vorlix::AutomaticListCount(c.n, c.d), c.lists) << c.n << " x " << c.d;
  }
}

TEST(IndexTraining, ScalarQuantizerRanges) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  vorlix::Array2D<float> data(std::vector<std::vector<float>>{
      {1, -2, 5}, {3, nan, 5}, {2, 8, 5}, {-1, 0, 5}});
  const vorlix::SQQuantizer sq = vorlix::TrainScalarQuantizer(data, 8);
  EXPECT_EQ(sq.bits, 8);
  EXPECT_EQ(sq.min, (std::vector<float>{-1, -2, 5}));
  EXPECT_FLOAT_EQ(sq.scale[0], 4.0f / 255);
  EXPECT_FLOAT_EQ(sq.scale[1], 10.0f / 255);
  EXPECT_FLOAT_EQ(sq.scale[2], 1.0f);  // every value equal
  EXPECT_FLOAT_EQ(vorlix::TrainScalarQuantizer(data, 16).scale[0], 4.0f / 65535);
}

TEST(IndexTraining, FewerThanTenThousandPostingsChangeNothing) {
  OpenIndex open = NewIndex(IndexType::IVFFLAT);
  UpsertItems(*open.index, Data(), 0, 9999, false);
  open.index->TrainIndex(QuickTraining(0));
  EXPECT_FALSE(open.index->is_trained());
  EXPECT_EQ(open.index->quantizer_version(), 0u);
  EXPECT_EQ(open.index->index_config()->n_lists(), 1u);
}

// Refused parameters are found before anything is trained or stored.
TEST(IndexTraining, RefusedParametersLeaveTheIndexAsItWas) {
  struct Case {
    const char* name;
    IndexType type;
    uint64_t n_lists;
    size_t pq_dim, pq_bits, sq_bits;
    uint8_t gpu;
    std::string text;
  };
  const std::string cuda = vorlix_encrypted_index::internal::encrypted_index::errors::kCudaRequired;
  const std::vector<Case> cases = {
      {"lists beyond 32 bits", IndexType::IVFFLAT, uint64_t{1} << 32, 0, 0, 0, 0,
       errors::TooManyLists(uint64_t{1} << 32)},
      {"lists beyond half the items", IndexType::IVFFLAT, 5001, 0, 0, 0, 0,
       errors::kTooFewForLists},
      {"pq_bits 0", IndexType::IVFPQ, 4, 4, 0, 0, 0, errors::InvalidPQBits(0)},
      {"pq_bits 64", IndexType::IVFPQ, 4, 4, 64, 0, 0, errors::InvalidPQBits(64)},
      {"pq_dim not dividing", IndexType::IVFPQ, 4, 3, 4, 0, 0,
       "Vector dimension must be divisible by the number of subvectors."},
      {"sq_bits 12", IndexType::IVFSQ, 4, 0, 0, 12, 0, errors::InvalidSQBits(12)},
      {"GPU training", IndexType::IVFFLAT, 4, 0, 0, 0, 2, cuda},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<vorlix::IndexConfig> config;
    if (c.type == IndexType::IVFPQ) {
      config = std::make_unique<vorlix::IndexIVFPQ>(0, DistanceMetric::Euclidean, 1, c.pq_dim,
                                                    c.pq_bits, std::string());
    } else if (c.type == IndexType::IVFSQ) {
      config = std::make_unique<vorlix::IndexIVFSQ>(0, DistanceMetric::Euclidean, 1, c.sq_bits,
                                                    std::string());
    } else {
      config = ConfigOf(c.type, DistanceMetric::Euclidean);
    }
    if (c.type == IndexType::IVFPQ || c.type == IndexType::IVFSQ) {
      // Quantizer settings that training refuses are refused, with training's text, as soon as
      // the index is created or its first vectors size it.
      try {
        OpenIndex open = NewIndex(c.type, DistanceMetric::Euclidean,
                                  StoreKind::kThreadSafeMemory, c.gpu, 2, config.get());
        UpsertItems(*open.index, Data(), 0, Data().size(), false);
        ADD_FAILURE() << "accepted";
      } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()).rfind(c.text, 0), 0u) << e.what();
      }
      continue;
    }
    OpenIndex open = NewIndex(c.type, DistanceMetric::Euclidean, StoreKind::kThreadSafeMemory,
                              c.gpu, 2, config.get());
    UpsertItems(*open.index, Data(), 0, Data().size(), false);
    try {
      open.index->TrainIndex(QuickTraining(c.n_lists));
      ADD_FAILURE() << "trained";
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), c.text);
      EXPECT_TRUE(dynamic_cast<const std::invalid_argument*>(&e) != nullptr || c.gpu != 0);
    }
    EXPECT_FALSE(open.index->is_trained());
    EXPECT_EQ(open.index->quantizer_version(), 0u);
    EXPECT_EQ(open.index->index_config()->n_lists(), 1u);
    ExpectFindsItself(*open.index, 123);
    auto fresh = MakeClient(open.site);
    EXPECT_FALSE(fresh->LoadIndex(open.name, open.key, &QuietIndexLogger())->is_trained());
  }
}

TEST(IndexTraining, RetrainingByType) {
  for (IndexType type : {IndexType::IVF, IndexType::IVFPQ, IndexType::IVFFLAT, IndexType::IVFSQ}) {
    SCOPED_TRACE(static_cast<int>(type));
    OpenIndex open = NewIndex(type);
    UpsertItems(*open.index, Data(), 0, Data().size());
    open.index->TrainIndex(QuickTraining(8));
    ASSERT_TRUE(open.index->is_trained());
    if (type == IndexType::IVF || type == IndexType::IVFPQ) {
      EXPECT_THROW_TEXT(open.index->TrainIndex(QuickTraining(8)), std::runtime_error,
                        errors::kRetrainRefused);
      EXPECT_EQ(open.index->quantizer_version(), 1u);
      continue;
    }
    // Retraining reads the stored form back (IVFSQ: its codes, decoded with the old quantizer).
    open.index->TrainIndex(QuickTraining(16));
    EXPECT_EQ(open.index->quantizer_version(), 2u);
    EXPECT_EQ(open.index->index_config()->n_lists(), 16u);
    EXPECT_EQ(open.index->GetNumVectors(), Data().size());
    ExpectFindsItself(*open.index, 4321);
    const auto got = open.index->Get({"item4321"}, {});
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].contents, ItemContents("item4321"));
    const std::vector<float> original = Data().row(4321);
    for (size_t d = 0; d < original.size(); ++d) EXPECT_NEAR(got[0].vector[d], original[d], 1e-3);
  }
}

// A stop asked for at a stop point (in k-means, or the last one, just before the fence) ends the
// training with Interrupted and leaves the index as it was, stored state included: another object
// sees it untrained and trains it at once. The asks of one slice's training are counted once.
TEST(IndexTraining, AStopBeforeTheRebuildLeavesTheIndexAsItWas) {
  size_t total = 0;
  {
    OpenIndex open = NewIndex(IndexType::IVFFLAT);
    UpsertItems(*open.index, Data(), 0, Data().size(), false);
    vorlix::TrainParams params = QuickTraining(8);
    params.stop_requested = [&] { return ++total, false; };
    open.index->TrainIndex(params);
    ASSERT_TRUE(open.index->is_trained());
    ASSERT_GT(total, 5u);  // at least one ask per iteration
  }
  for (size_t stop_at : {size_t{1}, total - 1, total}) {
    SCOPED_TRACE(stop_at);
    OpenIndex open = NewIndex(IndexType::IVFFLAT);
    UpsertItems(*open.index, Data(), 0, Data().size(), false);
    vorlix::TrainParams params = QuickTraining(8);
    size_t asked = 0;
    params.stop_requested = [&] { return ++asked >= stop_at; };
    EXPECT_THROW(open.index->TrainIndex(params), vorlix::Interrupted);
    EXPECT_EQ(asked, stop_at);
    EXPECT_FALSE(open.index->is_trained());
    EXPECT_EQ(open.index->quantizer_version(), 0u);
    EXPECT_EQ(open.index->index_config()->n_lists(), 1u);
    ExpectFindsItself(*open.index, 77);
    auto other_client = MakeClient(open.site);
    auto other = other_client->LoadIndex(open.name, open.key, &QuietIndexLogger());
    EXPECT_FALSE(other->is_trained());
    other->TrainIndex(QuickTraining(8));
    EXPECT_TRUE(other->is_trained());
    ExpectFindsItself(*other, 77);
  }
}

// Postings of deleted items count towards the 10,000 but are not items: the list count and its
// threshold follow the items actually read.
TEST(IndexTraining, DeletedItemsDoNotCountAsTrainingItems) {
  const Clustered data = MakeClustered(8, 150, 10, 8, 5);  // 12,000 items
  OpenIndex open = NewIndex(IndexType::IVFFLAT);
  UpsertItems(*open.index, data, 0, data.size(), false);
  std::vector<std::string> removed;
  for (size_t i = 1000; i < data.size(); ++i) removed.push_back("item" + std::to_string(i));
  open.index->Delete(removed);
  ASSERT_EQ(open.index->GetNumVectors(), 12000u);

  EXPECT_THROW_TEXT(open.index->TrainIndex(QuickTraining(501)), std::invalid_argument,
                    errors::kTooFewForLists);
  EXPECT_FALSE(open.index->is_trained());

  open.index->TrainIndex(QuickTraining(0));
  ASSERT_TRUE(open.index->is_trained());
  EXPECT_EQ(open.index->index_config()->n_lists(), 1u);  // 1,000 items read
  EXPECT_EQ(open.index->GetNumVectors(), 1000u);
  EXPECT_EQ(open.index->ListIDs().size(), 1000u);
  const vorlix::QueryResult r = QueryVector(*open.index, data.row(5000), 50, 1);
  ASSERT_EQ(r.counts[0], 50u);
  for (const std::string& id : r.ids[0]) EXPECT_LT(std::stoul(id.substr(4)), 1000u) << id;
}

// Another writer (a second index object over the same stores) adds items and replaces one while
// training reads: every item ends up stored once, findable, with its contents.
TEST(IndexTraining, ItemsAddedDuringTrainingAreKept) {
  for (IndexType type : {IndexType::IVFFLAT, IndexType::IVFSQ, IndexType::IVF}) {
    SCOPED_TRACE(static_cast<int>(type));
    const Clustered data = MakeClustered(8, 130, 10, 8, 13);  // 10,400 items
    OpenIndex open = NewIndex(type);
    UpsertItems(*open.index, data, 0, 10000);
    auto other_client = MakeClient(open.site);
    auto other = other_client->LoadIndex(open.name, open.key, &QuietIndexLogger());
    bool ran = false;
    open.index->set_training_read_hook_for_testing([&] {
      ran = true;
      UpsertItems(*other, data, 10000, 400);
      vorlix::Array2D<float> moved = OneRow(data.row(10399));
      other->Upsert({"item7"}, moved, {ItemContents("item7")}, {data.Metadata(10399)});
    });
    open.index->TrainIndex(QuickTraining(8));
    ASSERT_TRUE(ran);
    ASSERT_TRUE(open.index->is_trained());
    EXPECT_EQ(open.index->GetNumVectors(), 10400u);  // each item ingested once
    const std::vector<std::string> ids = open.index->ListIDs();
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 10400u);
    const auto contents = open.index->Get(Ids("item", 10400), {ItemFields::CONTENTS});
    ASSERT_EQ(contents.size(), 10400u);
    for (const auto& record : contents) EXPECT_EQ(record.contents, ItemContents(record.id));
    if (type != IndexType::IVF) {
      const vorlix::QueryResult r = QueryVector(*open.index, data.row(10200), 1, 8);
      EXPECT_EQ(r.ids[0], std::vector<std::string>{"item10200"});
      const vorlix::QueryResult moved = QueryVector(*open.index, data.row(10399), 2, 8);
      EXPECT_EQ(std::set<std::string>(moved.ids[0].begin(), moved.ids[0].end()),
                (std::set<std::string>{"item7", "item10399"}));
    }
  }
}

}  // namespace
}  // namespace vorlix_test
