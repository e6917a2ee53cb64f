// An upsert that committed its counters before a training raised its fence, and writes its rows
// only while the training runs: the writer is held by a seam right after its counter commit until
// another client's training has returned. Whatever the store, the acknowledged items (new ones, or
// new versions of stored ones) must then be listed, read back in the trained form and found by a
// query, from the trainer's object (which used the index before) and from the writer's.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "index/index_test_support.h"
#include "index/rebuild/training_record.h"
#include "support/server_site.h"

namespace vorlix_test {
namespace {

using vorlix::IndexType;

constexpr uint64_t kLists = 16;
constexpr size_t kNewItems = 40;

// 10,240 items of dimension 8: the fewest that train.
const Clustered& Data() {
  static const Clustered data = MakeClustered(4, 16, 160, 8, 43);
  return data;
}

std::vector<float> NewVector(size_t i) { return Data().Near(i, 7, 5); }

// The writer's ids: new ones, or those of stored items (written without contents), replaced.
std::vector<std::string> WriterIds(bool replaces) {
  return Ids(replaces ? "item" : "new", kNewItems);
}

void UpsertWriterItems(vorlix::EncryptedIndex& index, bool replaces) {
  const std::vector<std::string> ids = WriterIds(replaces);
  std::vector<float> values;
  std::vector<std::vector<uint8_t>> contents;
  for (size_t i = 0; i < kNewItems; ++i) {
    const std::vector<float> v = NewVector(i);
    values.insert(values.end(), v.begin(), v.end());
    contents.push_back(ItemContents(ids[i]));
  }
  vorlix::Array2D<float> rows(values, Data().dim);
  index.Upsert(ids, rows, contents, std::vector<std::string>(kNewItems, "{\"new\":true}"));
}

// Where the two clients of a case meet: an in-process site, or a server's.
struct Shared {
  std::string kind;
  Site local;
  Where at;
  std::unique_ptr<vorlix::Client> NewClient() const {
    return at.kind.empty() ? MakeClient(local) : ClientAt(at);
  }
};

std::optional<Shared> SharedSite(const std::string& kind, std::string* why) {
  Shared shared;
  shared.kind = kind;
  if (kind == "memory") {
    shared.local = MakeSite(StoreKind::kThreadSafeMemory);
  } else if (kind == "rocksdb") {
    shared.local = MakeSite(StoreKind::kRocksDB);
  } else {
    const std::optional<Where> at = NewServerSite(kind, "upsert_fence", why);
    if (!at) return std::nullopt;
    shared.at = *at;
  }
  return shared;
}

// The lease of this process's trainings and writers, put back afterwards.
class LeaseScope {
 public:
  explicit LeaseScope(std::chrono::milliseconds lease) : before_(vorlix::TrainingLease()) {
    vorlix::SetTrainingLease(lease);
  }
  ~LeaseScope() { vorlix::SetTrainingLease(before_); }

 private:
  const std::chrono::milliseconds before_;
};

// Every item of the writer is listed, read back whole and found by its own vector with every list
// probed (one read and one query of all of them: reads of S3 are slow).
void ExpectWriterItemsFound(vorlix::EncryptedIndex& index, IndexType type, bool replaces) {
  const std::vector<std::string> listed = index.ListIDs();
  const std::set<std::string> ids(listed.begin(), listed.end());
  EXPECT_EQ(listed.size(), Data().size() + (replaces ? 0 : kNewItems));
  const std::vector<std::string> wanted = WriterIds(replaces);
  const std::vector<vorlix::ItemRecord> got = index.Get(wanted, {});
  ASSERT_EQ(got.size(), kNewItems);
  std::vector<float> queries;
  for (size_t i = 0; i < kNewItems; ++i) {
    const std::vector<float> v = NewVector(i);
    queries.insert(queries.end(), v.begin(), v.end());
  }
  vorlix::QueryParams params;
  params.top_k = 20;
  params.n_probes = kLists;
  vorlix::Array2D<float> rows(queries, Data().dim);
  const vorlix::QueryResult found = index.Query(rows, params);
  ASSERT_EQ(found.ids.size(), kNewItems);
  const float tolerance = type == IndexType::IVFFLAT ? 0.f : 0.05f;
  for (size_t i = 0; i < kNewItems; ++i) {
    const std::string& id = wanted[i];
    SCOPED_TRACE(id);
    EXPECT_TRUE(ids.count(id));
    EXPECT_EQ(got[i].id, id);
    EXPECT_EQ(got[i].contents, ItemContents(id));
    EXPECT_EQ(got[i].metadata, "{\"new\":true}");
    const std::vector<float> expected = NewVector(i);
    ASSERT_EQ(got[i].vector.size(), expected.size());
    for (size_t d = 0; d < expected.size(); ++d) {
      EXPECT_NEAR(got[i].vector[d], expected[d], tolerance);
    }
    EXPECT_TRUE(std::find(found.ids[i].begin(), found.ids[i].end(), id) != found.ids[i].end())
        << "not found by a query";
  }
}

void WriterHeldAcrossTraining(const std::string& kind, IndexType type, bool replaces) {
  std::string why;
  std::optional<Shared> shared = SharedSite(kind, &why);
  if (!shared) GTEST_SKIP() << why;
  // Where clocks decide, the training waits one lease for the held writer; long enough that a
  // loaded machine (and the S3 test server's slower requests) leaves the trainer its own lease.
  LeaseScope lease(std::chrono::milliseconds(kind == "s3" ? 10000 : 3000));
  auto trainer_client = shared->NewClient();
  const std::string name = UniqueName("held");
  auto trainer = trainer_client->CreateIndex(
      name, IndexKey(3), *ConfigOf(type, vorlix::DistanceMetric::Euclidean), std::nullopt,
      &QuietIndexLogger());
  UpsertItems(*trainer, Data(), 0, Data().size(), false);

  auto writer_client = shared->NewClient();
  auto writer = writer_client->LoadIndex(name, IndexKey(3), &QuietIndexLogger());
  std::promise<void> committed, trained;
  std::shared_future<void> training_done = trained.get_future().share();
  std::atomic<bool> held{false};
  writer->set_upsert_committed_hook_for_testing([&] {
    if (held.exchange(true)) return;  // the first attempt only
    committed.set_value();
    training_done.wait_for(std::chrono::minutes(3));
  });
  std::string failure;
  std::thread upsert([&] {
    try {
      UpsertWriterItems(*writer, replaces);
    } catch (const std::exception& e) {
      failure = e.what();
    }
  });
  const bool reached = committed.get_future().wait_for(std::chrono::minutes(3)) ==
                       std::future_status::ready;
  try {
    if (reached) trainer->TrainIndex(QuickTraining(kLists));
  } catch (...) {
    trained.set_value();
    upsert.join();
    throw;
  }
  trained.set_value();
  upsert.join();
  ASSERT_TRUE(reached);
  ASSERT_EQ(failure, "");
  ASSERT_TRUE(trainer->is_trained());
  {
    SCOPED_TRACE("trainer's object");
    ExpectWriterItemsFound(*trainer, type, replaces);
  }
  {
    SCOPED_TRACE("writer's object");
    ExpectWriterItemsFound(*writer, type, replaces);
  }
}

class UpsertFence : public ::testing::TestWithParam<std::tuple<std::string, IndexType, bool>> {};

TEST_P(UpsertFence, WriterHeldAfterItsCommitKeepsItsItems) {
  WriterHeldAcrossTraining(std::get<0>(GetParam()), std::get<1>(GetParam()),
                           std::get<2>(GetParam()));
}

// IVFSQ rows change width in the rebuild; IVFFLAT rows keep it. A writer that replaces stored
// items deletes their rows first.
INSTANTIATE_TEST_SUITE_P(
    Stores, UpsertFence,
    ::testing::Combine(::testing::Values("memory", "rocksdb", "postgres", "redis", "s3"),
                       ::testing::Values(IndexType::IVFSQ, IndexType::IVFFLAT),
                       ::testing::Bool()),
    [](const auto& info) {
      return std::get<0>(info.param) +
             (std::get<1>(info.param) == IndexType::IVFSQ ? "_IVFSQ" : "_IVFFLAT") +
             (std::get<2>(info.param) ? "_replacing" : "_adding");
    });

}  // namespace
}  // namespace vorlix_test
