// Several index objects on one index: an object that another one trained behind its back, and
// upserts running while another client trains. The stored state decides; nothing acknowledged is
// lost and no row of an outdated form reaches a trained index.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "index/index_test_support.h"
#include "index/operation_errors.h"

namespace vorlix_test {
namespace {

using vorlix::IndexType;
using vorlix::ItemFields;
namespace errors = vorlix::errors;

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
      EXPECT_NEAR(r.distances[0][0], 0.f, 1e-4);
    } else {
      EXPECT_NE(std::find(found.begin(), found.end(), id), found.end());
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
// item survives the rebuild.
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
