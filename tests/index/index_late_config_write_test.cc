// A training whose write of the new configuration reports a failure while the write itself is
// still on its way to the server: a PostgreSQL COMMIT, a Redis command or an S3 PUT held back by
// the store's seam (hold_next_config_write_for_testing) and delivered later, as a slow network
// would. The trainer settles the failure from what is stored. Whenever the held write arrives,
// the store must end up with the configuration the trainer decided on: arrived with the lost
// reply, the new one and a trained index; arrived only after the training had ended (the trainer
// found the old one and gave the rebuild up), refused, and the index stays as it was. Either way
// every item is read back and found by its own vector, by the trainer's own index object and by a
// client opened afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "index/index_test_support.h"
#include "storage/keystore.h"
#include "storage/postgres/postgres_keystore.h"
#include "storage/redis/redis_keystore.h"
#include "storage/s3/s3_keystore.h"
#include "support/server_site.h"

namespace vorlix_test {
namespace {

using vorlix::IndexType;
using vorlix_encrypted_index::BackingStoreType;
using vorlix_encrypted_index::internal::backing_store::HeldConfigWrite;
using vorlix_encrypted_index::internal::backing_store::Keystore;
using vorlix_encrypted_index::internal::backing_store::PostgresKeystore;
using vorlix_encrypted_index::internal::backing_store::RedisKeystore;
using vorlix_encrypted_index::internal::backing_store::S3Keystore;

constexpr uint64_t kLists = 16;
// Long enough that no server session time-out of a fenced owner (half the lease) ends the held
// write before the test delivers it, on a loaded machine too.
constexpr auto kLease = std::chrono::seconds(20);

// 10,240 items of dimension 8: the fewest that train.
const Clustered& Data() {
  static const Clustered data = MakeClustered(4, 16, 160, 8, 41);
  return data;
}

std::optional<Where> NewSite(const std::string& kind, std::string* why) {
  return NewServerSite(kind, "late", why);
}

// The trainer: an index over six keystores of its own, so that the test reaches its config store.
struct Trainer {
  std::vector<std::unique_ptr<Keystore>> stores;
  std::unique_ptr<vorlix::EncryptedIndex> index;

  ~Trainer() { index.reset(); }

  void HoldNextWrite(const std::string& item, HeldConfigWrite hold) {
    Keystore* config = stores[static_cast<size_t>(BackingStoreType::CONFIG)].get();
    if (auto* pg = dynamic_cast<PostgresKeystore*>(config)) {
      pg->hold_next_config_write_for_testing(item, std::move(hold));
    } else if (auto* redis = dynamic_cast<RedisKeystore*>(config)) {
      redis->hold_next_config_write_for_testing(item, std::move(hold));
    } else {
      dynamic_cast<S3Keystore&>(*config).hold_next_config_write_for_testing(item, std::move(hold));
    }
  }
};

std::unique_ptr<Trainer> CreateTrainer(const Where& at, const std::string& name, IndexType type) {
  auto t = std::make_unique<Trainer>();
  std::vector<vorlix::DBConfig> l = Locations(at);
  // Roles in order: index, config, contents, vectors, metadata, id.
  const size_t location_of_role[6] = {0, 1, 2, 0, 0, 0};
  for (size_t role = 0; role < 6; ++role) {
    t->stores.push_back(Keystore::CreateKeystore(l[location_of_role[role]],
                                                 static_cast<BackingStoreType>(role)));
  }
  vorlix_encrypted_index::NewIndexConfig record;
  record.index_name = name;
  record.index_key = IndexKey(5);
  record.index_store = t->stores[0].get();
  record.config_store = t->stores[1].get();
  record.contents_store = t->stores[2].get();
  record.vectors_store = t->stores[3].get();
  record.metadata_store = t->stores[4].get();
  record.id_store = t->stores[5].get();
  record.cpu_threads = 2;
  record.tree_depth = 32;
  record.vocab_size = 1;
  record.payload_size = 0;
  auto config = ConfigOf(type, vorlix::DistanceMetric::Euclidean);
  t->index = std::make_unique<vorlix::EncryptedIndex>(name, IndexKey(5), *config, record,
                                                      UniqueName("trainer"), &QuietIndexLogger(),
                                                      nullptr);
  return t;
}

// Every item is listed and read back with its metadata, and a sample is found by its own vector
// with every list probed; the index is trained or not as expected.
void ExpectEveryItemServed(vorlix::EncryptedIndex& index, IndexType type, bool trained) {
  EXPECT_EQ(index.is_trained(), trained);
  EXPECT_EQ(index.ListIDs().size(), Data().size());
  std::vector<std::string> sample;
  for (size_t i = 0; i < Data().size(); i += 211) sample.push_back("item" + std::to_string(i));
  const auto got = index.Get(sample, {});
  ASSERT_EQ(got.size(), sample.size());
  size_t missed = 0;
  for (size_t k = 0; k < sample.size(); ++k) {
    const size_t i = k * 211;
    EXPECT_EQ(got[k].metadata, Data().Metadata(i));
    const uint64_t top_k = type == IndexType::IVF ? Data().size() : 20;
    const vorlix::QueryResult q =
        QueryVector(index, Data().row(i), top_k, index.index_config()->n_lists());
    if (std::find(q.ids[0].begin(), q.ids[0].end(), sample[k]) == q.ids[0].end()) ++missed;
  }
  EXPECT_EQ(missed, 0u) << "items found by no query of their own vector";
}

enum class Arrives { kWithTheLostReply, kAfterTheTraining };

void RunLateWriteTable(const std::string& kind) {
  vorlix::SetTrainingLease(kLease);
  struct Case {
    IndexType type;
    Arrives arrives;
  };
  const Case cases[] = {
      {IndexType::IVFSQ, Arrives::kWithTheLostReply},
      {IndexType::IVFSQ, Arrives::kAfterTheTraining},
      {IndexType::IVFPQ, Arrives::kAfterTheTraining},
  };
  for (const Case& c : cases) {
    const bool late = c.arrives == Arrives::kAfterTheTraining;
    SCOPED_TRACE(std::string(late ? "arrives after the training" : "arrives with the lost reply") +
                 ", type " + std::to_string(static_cast<int>(c.type)));
    std::string why;
    const std::optional<Where> at = NewSite(kind, &why);
    if (!at) GTEST_SKIP() << why;
    const std::string name = UniqueName("late-config");
    auto trainer = CreateTrainer(*at, name, c.type);
    UpsertItems(*trainer->index, Data(), 0, Data().size(), false);

    std::function<bool()> deliver;
    std::optional<bool> delivered;
    trainer->HoldNextWrite(name + ".vvs", [&](std::function<bool()> send) {
      if (late) {
        deliver = std::move(send);
      } else {
        delivered = send();
      }
    });
    bool failed = false;
    try {
      trainer->index->TrainIndex(QuickTraining(kLists));
    } catch (const std::exception&) {
      failed = true;
    }
    if (late) {
      ASSERT_TRUE(deliver) << "the configuration write was not held";
      delivered = deliver();
      deliver = nullptr;
    }
    ASSERT_TRUE(delivered.has_value());
    // With the lost reply the store holds the new configuration and the training goes on; after
    // it the trainer found the old one and gave up, and the late write must be refused.
    EXPECT_EQ(*delivered, !late);
    EXPECT_EQ(failed, late);
    {
      SCOPED_TRACE("the trainer's own index");
      ExpectEveryItemServed(*trainer->index, c.type, !late);
    }
    {
      SCOPED_TRACE("a client opened afterwards");
      auto client = ClientAt(*at);
      auto index = client->LoadIndex(name, IndexKey(5), &QuietIndexLogger());
      ExpectEveryItemServed(*index, c.type, !late);
    }
  }
}

TEST(IndexLateConfigWrite, SettledDecisionIsWhatTheStoreKeepsPostgres) {
  RunLateWriteTable("postgres");
}
TEST(IndexLateConfigWrite, SettledDecisionIsWhatTheStoreKeepsRedis) { RunLateWriteTable("redis"); }
TEST(IndexLateConfigWrite, SettledDecisionIsWhatTheStoreKeepsS3) { RunLateWriteTable("s3"); }

}  // namespace
}  // namespace vorlix_test
