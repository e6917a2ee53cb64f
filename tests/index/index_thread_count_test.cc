// The clients apply their `cpu_threads` to the OpenMP setting of the calling thread only for the
// length of each call: the application's own setting is the same after every call, failed ones
// included, as before it.
#include <gtest/gtest.h>
#include <omp.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "index_test_support.h"

namespace vorlix_test {
namespace {

TEST(IndexThreadCount, EveryCallLeavesTheApplicationsSettingAsItWas) {
  // Saved so the calling thread's OpenMP setting can be put back for the tests that run after this
  // one.
  const int before = omp_get_max_threads();
  constexpr int kApplication = 3;  // differs from the client's 2 threads
  // Set before the client is made, so the client's construction is checked against it too.
  omp_set_num_threads(kApplication);
  const Clustered data = MakeClustered(16, 63, 10, 16, 11);
  Site site = MakeSite(StoreKind::kRocksDB);
  std::unique_ptr<vorlix::Client> client;
  std::unique_ptr<vorlix::EncryptedIndex> index;
  const std::string name = UniqueName("threads");
  const auto key = IndexKey(5);
  vorlix::QueryParams params;
  params.top_k = 5;
  params.n_probes = 4;
  const vorlix::Array2D<float> batch = Rows(data.values, data.dim, 0, 200);
  // A single row, so both the one-query and the batch paths of Query are checked.
  const vorlix::Array2D<float> one = Rows(data.values, data.dim, 7, 8);

  // The order matters: each call uses what earlier ones left, e.g. CreateIndex needs the client,
  // "Query one" runs after training, and DeleteIndex acts on the object LoadIndex returned.
  const std::vector<std::pair<std::string, std::function<void()>>> calls = {
      {"Client", [&] { client = MakeClient(site, 2); }},
      {"CreateIndex",
       [&] {
         auto config = ConfigOf(vorlix::IndexType::IVFSQ, vorlix::DistanceMetric::Euclidean);
         index = client->CreateIndex(name, key, *config, std::nullopt, &QuietIndexLogger());
       }},
      {"Upsert", [&] { UpsertItems(*index, data, 0, data.size(), false); }},
      {"Query untrained", [&] { index->Query(one, params); }},
      {"TrainIndex",
       [&] {
         vorlix::TrainParams train;
         train.n_lists = 16;
         train.max_iters = 4;
         index->TrainIndex(train);
       }},
      {"Query one", [&] { index->Query(one, params); }},
      {"Query batch", [&] { index->Query(batch, params); }},
      {"failing Query",
       [&] {
         // Three values of width 3 cannot match the index's dimension, so Query throws; the
         // setting must be restored on that path as well.
         const vorlix::Array2D<float> wrong(std::vector<float>(3, 0.f), 3);
         EXPECT_THROW(index->Query(wrong, params), std::invalid_argument);
       }},
      {"Get", [&] { index->Get({"item1", "item2"}, {}); }},
      {"Delete", [&] { index->Delete({"item1"}); }},
      {"is_trained", [&] { EXPECT_TRUE(index->is_trained()); }},
      {"LoadIndex",
       [&] { index = client->LoadIndex(name, key, &QuietIndexLogger()); }},
      {"DeleteIndex", [&] { index->DeleteIndex(); }},
  };
  for (const auto& [label, call] : calls) {
    call();
    // The label names the call that left the setting changed.
    EXPECT_EQ(omp_get_max_threads(), kApplication) << "after " << label;
    // Reset after each check so one call that leaks its threads does not make every later check
    // fail too.
    omp_set_num_threads(kApplication);
  }
  // Restores the value found on entry, not kApplication.
  omp_set_num_threads(before);
}

}  // namespace
}  // namespace vorlix_test
