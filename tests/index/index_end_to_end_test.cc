// The whole life of an index, per index type, metric and store: upsert, the untrained exhaustive
// search, item reads, training, trained search quality against brute force, filters, deletes,
// replacement, reload in a fresh client and deletion.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "index/operation_errors.h"
#include "index_test_support.h"

namespace vorlix_test {
namespace {

using vorlix::DistanceMetric;
using vorlix::IndexType;
using vorlix::ItemFields;

constexpr size_t kGroups = 16;
constexpr size_t kDim = 16;
// 16 groups x 63 clusters x 10 points: the 10,000 items training needs, and the 10 nearest
// neighbours of an item are its cluster.
const Clustered& Data() {
  static const Clustered data = MakeClustered(kGroups, 63, 10, kDim, 7);
  return data;
}

using Param = std::tuple<StoreKind, IndexType, DistanceMetric>;

std::string ParamName(const testing::TestParamInfo<Param>& info) {
  static const char* kTypes[] = {"IVF", "IVFPQ", "IVFFLAT", "IVFSQ"};
  static const char* kMetrics[] = {"Cosine", "Euclidean", "SquaredEuclidean"};
  return std::string(StoreName(std::get<0>(info.param))) + "_" +
         kTypes[static_cast<int>(std::get<1>(info.param))] + "_" +
         kMetrics[static_cast<int>(std::get<2>(info.param))];
}

class IndexEndToEnd : public testing::TestWithParam<Param> {
 protected:
  StoreKind store() const { return std::get<0>(GetParam()); }
  IndexType type() const { return std::get<1>(GetParam()); }
  DistanceMetric metric() const { return std::get<2>(GetParam()); }

  vorlix::QueryResult QueryRow(vorlix::EncryptedIndex& index, size_t item, uint64_t top_k,
                               uint64_t n_probes, const std::string& filter = "") {
    vorlix::QueryParams params;
    params.top_k = top_k;
    params.n_probes = n_probes;
    params.filters = filter;
    params.include = {ItemFields::VECTOR, ItemFields::METADATA};
    vorlix::Array2D<float> q = OneRow(Data().row(item));
    return index.Query(q, params);
  }

  static size_t PositionOf(const std::string& id) { return std::stoul(id.substr(4)); }
};

TEST_P(IndexEndToEnd, LifeOfAnIndex) {
  const Clustered& data = Data();
  Site site = MakeSite(store());
  auto client = MakeClient(site);
  const std::string name = UniqueName("e2e");
  const auto key = IndexKey(3);
  auto config = ConfigOf(type(), metric());
  auto index = client->CreateIndex(name, key, *config, std::nullopt, &QuietIndexLogger());
  UpsertItems(*index, data, 0, data.size());
  EXPECT_EQ(index->GetNumVectors(), data.size());
  EXPECT_FALSE(index->is_trained());

  // Untrained: every type keeps the float vector, and an exhaustive search finds each stored
  // vector itself at distance 0.
  for (size_t item : {0u, 1234u, 9999u}) {
    const vorlix::QueryResult r = QueryRow(*index, item, 1, 0);
    ASSERT_EQ(r.counts.at(0), 1u);
    EXPECT_EQ(r.ids[0][0], "item" + std::to_string(item));
    // Zero up to float rounding (a root amplifies it for Euclidean).
    EXPECT_NEAR(r.distances[0][0], 0.0f, metric() == DistanceMetric::Euclidean ? 1e-2f : 1e-4f);
    EXPECT_EQ(r.metadata[0][0], data.Metadata(item));
  }
  {
    const auto got = index->Get({"item5", "missing", "item6"}, {});
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].id, "item5");
    EXPECT_EQ(got[0].vector, data.row(5));
    EXPECT_EQ(got[0].contents, ItemContents("item5"));
    EXPECT_EQ(got[0].metadata, data.Metadata(5));
    EXPECT_EQ(got[1].id, "item6");
  }

  vorlix::TrainParams train;
  train.n_lists = kGroups;
  train.max_iters = 10;
  train.batch_size = 2048;
  index->TrainIndex(train);
  ASSERT_TRUE(index->is_trained());
  EXPECT_EQ(index->quantizer_version(), 1u);
  EXPECT_EQ(index->index_config()->n_lists(), kGroups);
  EXPECT_EQ(index->GetNumVectors(), data.size());

  // Trained search quality on 20 queries, with enough lists probed.
  const std::vector<size_t> queries = {3, 77, 512, 1001, 1666, 2048, 2500, 3333, 4096, 4444,
                                       5005, 5555, 6000, 6789, 7000, 7777, 8192, 8888, 9000, 9876};
  std::map<size_t, std::vector<std::string>> before_reload;
  double hits = 0, total = 0;
  for (size_t item : queries) {
    const vorlix::QueryResult r = QueryRow(*index, item, 10, 4);
    ASSERT_EQ(r.counts.at(0), 10u);
    before_reload[item] = r.ids[0];
    std::set<std::string> unique(r.ids[0].begin(), r.ids[0].end());
    EXPECT_EQ(unique.size(), r.ids[0].size());
    if (type() == IndexType::IVF) {
      // No stored vectors: items rank by their list, so a result counts when it lies in the
      // query's group (the lists are the groups of this data).
      for (const std::string& id : r.ids[0]) {
        hits += data.group[PositionOf(id)] == data.group[item];
        total += 1;
      }
    } else {
      const std::vector<size_t> truth = BruteForce(data, data.row(item), 10, metric());
      std::set<std::string> expected;
      for (size_t t : truth) expected.insert("item" + std::to_string(t));
      for (const std::string& id : r.ids[0]) hits += expected.count(id);
      total += 10;
    }
  }
  // IVF: k-means now and then leaves two groups in one list, which halves the precision of the
  // queries of those two groups only.
  EXPECT_GE(hits / total, type() == IndexType::IVF ? 0.75 : 0.9);

  // Filters: results from group 3 only, asked from a query in group 5.
  {
    const size_t query = 5;  // group 5
    ASSERT_EQ(data.group[query], 5);
    const vorlix::QueryResult r = QueryRow(*index, query, 10, kGroups, R"({"group":"g3"})");
    ASSERT_GT(r.counts.at(0), 0u);
    size_t in_group = 0;
    for (size_t j = 0; j < r.ids[0].size(); ++j) {
      const size_t position = PositionOf(r.ids[0][j]);
      EXPECT_NE(data.group[position], 5) << r.ids[0][j];
      in_group += data.group[position] == 3;
      EXPECT_EQ(r.metadata[0][j], data.Metadata(position));
    }
    if (type() == IndexType::IVF) {
      EXPECT_GE(in_group, 1u);  // lists are pruned, items not
    } else {
      EXPECT_EQ(in_group, r.ids[0].size());
    }
    const vorlix::QueryResult none = QueryRow(*index, query, 10, kGroups, R"({"group":"g99"})");
    EXPECT_EQ(none.counts.at(0), 0u);
    EXPECT_TRUE(none.ids.at(0).empty());
  }

  // Get of every field after training: contents and metadata survived the re-ingest; the vector
  // is the stored one (IVFFLAT), decoded from its codes (IVFSQ, IVFPQ), or absent (IVF).
  {
    const auto got = index->Get({"item42"}, {});
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].contents, ItemContents("item42"));
    EXPECT_EQ(got[0].metadata, data.Metadata(42));
    const std::vector<float> original = data.row(42);
    if (type() == IndexType::IVF) {
      EXPECT_TRUE(got[0].vector.empty());
    } else {
      ASSERT_EQ(got[0].vector.size(), kDim);
      if (type() == IndexType::IVFPQ) {
        // Codewords approximate the vector (code numbers read as floats would not): its nearest
        // stored item lies in its group.
        const size_t nearest = BruteForce(data, got[0].vector, 1, metric())[0];
        EXPECT_EQ(data.group[nearest], data.group[42]);
      } else {
        const double tolerance = type() == IndexType::IVFFLAT ? 0.0 : 1e-3;
        EXPECT_LE(
            Distance(got[0].vector.data(), original.data(), kDim, DistanceMetric::Euclidean),
            tolerance);
      }
    }
    const auto all_contents = index->Get(Ids("item", 50), {ItemFields::CONTENTS});
    ASSERT_EQ(all_contents.size(), 50u);
    for (const auto& record : all_contents) EXPECT_EQ(record.contents, ItemContents(record.id));
  }

  // Deleted items are never returned; a replaced item is returned once. Whole lists are asked
  // for, so that an IVF index (ranked by list) returns every item of the probed list.
  {
    index->Delete({"item77", "item78"});
    EXPECT_TRUE(index->Get({"item77"}, {}).empty());
    const vorlix::QueryResult r = QueryRow(*index, 77, 2000, 1);
    EXPECT_GT(r.counts[0], 0u);
    for (const std::string& id : r.ids[0]) {
      EXPECT_FALSE(id.empty());
      EXPECT_NE(id, "item77");
      EXPECT_NE(id, "item78");
    }
    vorlix::Array2D<float> again = OneRow(data.row(3));
    index->Upsert({"item3"}, again, {ItemContents("item3")}, {data.Metadata(3)});
    const vorlix::QueryResult replaced = QueryRow(*index, 3, 2000, 1);
    EXPECT_EQ(std::count(replaced.ids[0].begin(), replaced.ids[0].end(), "item3"), 1);
    EXPECT_EQ(index->GetNumVectors(), data.size() + 1);  // postings, not items
  }

  // A fresh client over the same locations opens the same trained index and answers alike.
  {
    auto fresh = MakeClient(site);
    auto loaded = fresh->LoadIndex(name, key, &QuietIndexLogger());
    EXPECT_TRUE(loaded->is_trained());
    EXPECT_EQ(loaded->quantizer_version(), 1u);
    EXPECT_EQ(loaded->index_config()->dimension, kDim);
    for (size_t item : {512u, 6000u}) {
      EXPECT_EQ(QueryRow(*loaded, item, 10, 4).ids[0], before_reload[item]) << item;
    }
  }

  index->DeleteIndex();
  EXPECT_FALSE(index->is_trained());
  EXPECT_EQ(index->index_name(), "");
  EXPECT_THROW(index->DeleteIndex(), std::runtime_error);
  EXPECT_THROW(index->Get({"item1"}, {}), std::runtime_error);
  auto fresh = MakeClient(site);
  EXPECT_THROW(fresh->LoadIndex(name, key, &QuietIndexLogger()), std::runtime_error);
}

INSTANTIATE_TEST_SUITE_P(
    AllTypesAndMetrics, IndexEndToEnd,
    testing::Combine(testing::Values(StoreKind::kThreadSafeMemory, StoreKind::kRocksDB),
                     testing::Values(IndexType::IVF, IndexType::IVFPQ, IndexType::IVFFLAT,
                                     IndexType::IVFSQ),
                     testing::Values(DistanceMetric::Cosine, DistanceMetric::Euclidean,
                                     DistanceMetric::SquaredEuclidean)),
    ParamName);

}  // namespace
}  // namespace vorlix_test
