// The client and the life of an index object: creation checks, configurations handed on, loading,
// deletion, two objects of one index, the quantizer cache, the OpenMP thread count of calling
// threads, and concurrent use of one index object.
#include <gtest/gtest.h>

#include <omp.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "crypto/key_derivation.h"
#include "index/operation_errors.h"
#include "index/quantizer_cache.h"
#include "index_test_support.h"

namespace vorlix_test {
namespace {

using vorlix::DistanceMetric;
using vorlix::IndexType;
namespace errors = vorlix::errors;

// 8 groups x 125 clusters x 10 points = 10,000 items of dimension 8.
const Clustered& Data() {
  static const Clustered data = MakeClustered(8, 125, 10, 8, 17);
  return data;
}

// Each bad argument is refused with std::invalid_argument carrying the exact error text. Then a
// 255-character name is accepted, one character short of the 256 refused above. A second creation
// under a taken name fails with std::runtime_error naming the index.
TEST(IndexClient, CreateIndexChecks) {
  Site site = MakeSite(StoreKind::kThreadSafeMemory);
  auto client = MakeClient(site);
  const vorlix::IndexIVFFlat flat(4, DistanceMetric::Cosine, 1, std::string());
  const auto key = IndexKey(1);
  std::array<uint8_t, 32> zero{};
  // Zero lists is its own error, kZeroLists. The other cases use a configuration with one list so
  // that only the named field is wrong.
  vorlix::IndexIVFFlat no_lists(4, DistanceMetric::Cosine, 0, std::string());
  vorlix::IndexIVFFlat bad_type(4, DistanceMetric::Cosine, 1, std::string());
  // The cast stores a type value that the client must refuse with kBadIndexType rather than act
  // on.
  bad_type.index_type = static_cast<IndexType>(4);
  vorlix::IndexIVFFlat bad_metric(4, static_cast<DistanceMetric>(3), 1, std::string());
  struct Case {
    std::string name;
    std::array<uint8_t, 32> key;
    const vorlix::IndexConfig* config;
    std::string text;
  };
  // Every case expects the same exception type; the SCOPED_TRACE text shows which expected message
  // failed.
  for (const Case& c : std::vector<Case>{
           {std::string(256, 'n'), zero, &flat, errors::kIndexNameTooLong},
           {"", zero, &flat, errors::kEmptyIndexName},
           {std::string("a\0b", 3), zero, &flat, errors::kIndexNameHasNul},
           {std::string(1, '\0'), zero, &flat, errors::kIndexNameHasNul},
           {"x", zero, &flat, errors::kEmptyIndexKey},
           {"x", key, &no_lists, errors::kZeroLists},
           {"x", key, &bad_type, errors::kBadIndexType},
           {"x", key, &bad_metric, errors::kBadMetric}}) {
    SCOPED_TRACE(c.text);
    EXPECT_THROW_TEXT(client->CreateIndex(c.name, c.key, *c.config, std::nullopt,
                                          &QuietIndexLogger()),
                      std::invalid_argument, c.text);
  }
  std::array<uint8_t, 32> one{};
  one[31] = 1;
  // The name is padded up to exactly 255 characters. If UniqueName returns 250 characters, five
  // 'n's are appended. This holds only while UniqueName returns at most 255 characters.
  const std::string longest = UniqueName(std::string(240, 'n'));
  EXPECT_NO_THROW(client->CreateIndex(longest + std::string(255 - longest.size(), 'n'), one, flat,
                                      std::nullopt, &QuietIndexLogger()));

  const std::string name = UniqueName("twice");
  // The first creation must succeed so that the second, identical call meets the existing name.
  client->CreateIndex(name, key, flat, std::nullopt, &QuietIndexLogger());
  EXPECT_THROW_TEXT(client->CreateIndex(name, key, flat, std::nullopt, &QuietIndexLogger()),
                    std::runtime_error, "Index name " + name + " already exists");
}

// A metric passed to CreateIndex overrides the configuration's metric. With it, the expected list
// count drops from the configured 256 to 1; without it, 256 is kept. With no configuration at all,
// the defaults are IVFSQ, 16-bit, dimension 0 and Euclidean.
TEST(IndexClient, ConfigurationHandedOn) {
  Site site = MakeSite(StoreKind::kThreadSafeMemory);
  auto client = MakeClient(site);
  const vorlix::IndexIVFFlat lists(4, DistanceMetric::Cosine, 256, std::string());
  auto with_metric = client->CreateIndex(UniqueName("m"), IndexKey(1), lists,
                                         DistanceMetric::SquaredEuclidean, &QuietIndexLogger());
  EXPECT_EQ(with_metric->index_config()->n_lists(), 1u);
  EXPECT_EQ(with_metric->index_config()->metric, DistanceMetric::SquaredEuclidean);
  auto without = client->CreateIndex(UniqueName("m"), IndexKey(1), lists, std::nullopt,
                                     &QuietIndexLogger());
  EXPECT_EQ(without->index_config()->n_lists(), 256u);

  // This overload takes no configuration, so every field checked below comes from the client's
  // defaults.
  auto by_default =
      client->CreateIndex(UniqueName("d"), IndexKey(1), std::nullopt, &QuietIndexLogger());
  const auto config = by_default->index_config();
  EXPECT_EQ(config->index_type, IndexType::IVFSQ);
  EXPECT_EQ(config->sq_bits(), 16u);
  EXPECT_EQ(config->dimension, 0u);
  EXPECT_EQ(config->metric, DistanceMetric::Euclidean);
}

// A client whose second location is MEMORY refuses every load with kMemoryLoad, and an empty name
// is refused before any lookup.
TEST(IndexClient, LoadIndexChecks) {
  const vorlix::DBConfig memory(vorlix::Location::MEMORY);
  const vorlix::DBConfig shared(vorlix::Location::THREADSAFEMEMORY);
  vorlix::Client over_memory("k", shared, memory, shared);
  EXPECT_THROW_TEXT(over_memory.LoadIndex("x", IndexKey(1), &QuietIndexLogger()),
                    std::invalid_argument, errors::kMemoryLoad);
  vorlix::Client client("k", shared, shared, shared);
  EXPECT_THROW_TEXT(client.LoadIndex("", IndexKey(1), &QuietIndexLogger()),
                    std::invalid_argument, errors::kEmptyIndexName);

  // NewIndex builds its own site, yet the client above must find the index over THREADSAFEMEMORY.
  // The test therefore relies on that store being shared by clients within one process.
  OpenIndex open = NewIndex(IndexType::IVFFLAT);
  vorlix::Array2D<float> rows = OneRow({1, 2, 3});
  open.index->Upsert({"a"}, rows, {}, {});
  // A wrong key fails with std::runtime_error. The right key then reads back the exact row
  // upserted above.
  EXPECT_THROW(client.LoadIndex(open.name, IndexKey(77), &QuietIndexLogger()), std::runtime_error);
  auto loaded = client.LoadIndex(open.name, open.key, &QuietIndexLogger());
  EXPECT_EQ(loaded->index_name(), open.name);
  EXPECT_EQ(loaded->Get({"a"}, {})[0].vector, (std::vector<float>{1, 2, 3}));
}

// Whatever the store, opening a missing index or opening one with another key says so in the
// same words; a name the stores cannot keep is refused; none of it disturbs the stored index.
TEST(IndexClient, LoadIndexNamesTheCause) {
  // Both stores are expected to produce identical messages, so callers can match on the text
  // whatever the backend.
  for (StoreKind kind : {StoreKind::kThreadSafeMemory, StoreKind::kRocksDB}) {
    SCOPED_TRACE(StoreName(kind));
    Site site = MakeSite(kind);
    auto client = MakeClient(site);
    const std::string name = UniqueName("cause");
    vorlix::Array2D<float> rows = OneRow({1, 2, 3});
    client->CreateIndex(name, IndexKey(1), std::nullopt, &QuietIndexLogger())
        ->Upsert({"a"}, rows, {}, {});
    // This snapshot is compared again after the failed opens, to show that none of them created,
    // renamed or removed an index.
    const std::vector<std::string> listed = client->ListIndexes();

    const std::string missing = UniqueName("missing");
    EXPECT_THROW_TEXT(client->LoadIndex(missing, IndexKey(1), &QuietIndexLogger()),
                      std::runtime_error, errors::IndexDoesNotExist(missing));
    // The name with a trailing NUL is refused as invalid_argument, not reported as a missing
    // index.
    EXPECT_THROW_TEXT(client->LoadIndex(name + std::string(1, '\0'), IndexKey(1),
                                        &QuietIndexLogger()),
                      std::invalid_argument, errors::kIndexNameHasNul);
    // Only the start and end of the message are fixed; the middle part is left unchecked.
    try {
      client->LoadIndex(name, IndexKey(2), &QuietIndexLogger());
      ADD_FAILURE() << "another key opened the index";
    } catch (const std::runtime_error& e) {
      const std::string text = e.what();
      EXPECT_TRUE(text.starts_with("Decryption failed for ")) << text;
      EXPECT_TRUE(text.ends_with(": the given key does not open index '" + name + "'.")) << text;
    }

    EXPECT_EQ(client->ListIndexes(), listed);
    auto loaded = client->LoadIndex(name, IndexKey(1), &QuietIndexLogger());
    EXPECT_EQ(loaded->Get({"a"}, {})[0].vector, (std::vector<float>{1, 2, 3}));
  }
}

// After DeleteIndex the object is detached: it has an empty name, is untrained and has no
// configuration. Every later call throws kNotConnected. Upsert throws it as std::logic_error, the
// others as std::runtime_error.
TEST(IndexLifecycle, DeletedIndexIsNotConnected) {
  OpenIndex open = NewIndex(IndexType::IVFFLAT);
  vorlix::Array2D<float> rows = OneRow({1, 2});
  open.index->Upsert({"a"}, rows, {}, {});
  open.index->DeleteIndex();
  EXPECT_EQ(open.index->index_name(), "");
  EXPECT_FALSE(open.index->is_trained());
  EXPECT_EQ(open.index->index_config(), nullptr);
  vorlix::Array2D<float> more = OneRow({1, 2});
  EXPECT_THROW_TEXT(open.index->Upsert({"b"}, more, {}, {}), std::logic_error,
                    errors::kNotConnected);
  EXPECT_THROW_TEXT(QueryVector(*open.index, {1, 2}, 1), std::runtime_error, errors::kNotConnected);
  EXPECT_THROW_TEXT(open.index->Get({"a"}, {}), std::runtime_error, errors::kNotConnected);
  EXPECT_THROW_TEXT(open.index->Delete({"a"}), std::runtime_error, errors::kNotConnected);
  EXPECT_THROW_TEXT(open.index->ListIDs(), std::runtime_error, errors::kNotConnected);
  EXPECT_THROW_TEXT(open.index->GetNumVectors(), std::runtime_error, errors::kNotConnected);
  EXPECT_THROW_TEXT(open.index->TrainIndex(QuickTraining(0)), std::runtime_error,
                    errors::kNotConnected);
  EXPECT_THROW_TEXT(open.index->DeleteIndex(), std::runtime_error, errors::kNotConnected);
  // The name is free again.
  EXPECT_NO_THROW(open.client->CreateIndex(open.name, open.key, *ConfigOf(IndexType::IVF,
                                                                          DistanceMetric::Cosine),
                                           std::nullopt, &QuietIndexLogger()));
}

// A second object of the index, opened before the first trained it, follows the stored state (its
// descriptions before any data call); an object whose cache entry is gone reads its quantizers
// back rather than using wiped ones.
TEST(IndexLifecycle, ObjectsOfOneIndexFollowTheStoredState) {
  OpenIndex open = NewIndex(IndexType::IVFSQ);
  UpsertItems(*open.index, Data(), 0, Data().size(), false);
  // The second object is loaded while the index is untrained. After the first object trains, it
  // must report the trained state without being reopened.
  auto second = open.client->LoadIndex(open.name, open.key, &QuietIndexLogger());
  EXPECT_FALSE(second->is_trained());
  open.index->TrainIndex(QuickTraining(8));

  EXPECT_TRUE(second->is_trained());
  // The first training is expected to set quantizer version 1 and the eight lists requested.
  EXPECT_EQ(second->quantizer_version(), 1u);
  EXPECT_EQ(second->index_config()->n_lists(), 8u);
  // This query asks for the top 10 while probing 2 lists. A clustered point's nearest neighbour is
  // itself, so item2024 must come first.
  const vorlix::QueryResult r = QueryVector(*second, Data().row(2024), 10, 2);
  ASSERT_EQ(r.counts[0], 10u);
  EXPECT_EQ(r.ids[0][0], "item2024");

  // The key combines the config store's identity with an index id derived from the key and name.
  // Removing it forces the next call to read the quantizers from the store.
  const vorlix::QuantizerCacheKey key{vorlix::ConfigStoreIdentity(open.site.config, nullptr, true),
                                      vorlix_encrypted_index::internal::cryptography::
                                          ComputeIndexId(open.key, open.name)};
  // Two rounds are run: the first rebuilds the entry after removal, and the second removes that
  // rebuilt entry and reloads again.
  for (int round = 0; round < 2; ++round) {
    vorlix::QuantizerCache::Instance().Remove(key);
    const vorlix::QueryResult again = QueryVector(*open.index, Data().row(777), 10, 2);
    ASSERT_EQ(again.counts[0], 10u);
    EXPECT_EQ(again.ids[0][0], "item777");
    const auto got = open.index->Get({"item777"}, {});
    ASSERT_EQ(got.size(), 1u);
    // IVFSQ stores quantized values, so the read-back vector is compared within 1e-3 rather than
    // exactly.
    EXPECT_NEAR(got[0].vector[0], Data().row(777)[0], 1e-3);
  }
}

// The OpenMP team size is a per-thread setting: a thread that never built the client gets the
// client's count for the length of its index operation (seen here from inside training), and its
// own setting back afterwards.
TEST(IndexLifecycle, ThreadCountAppliedOnCallingThread) {
  // With one processor, `before` could not exceed 1, and the test would not tell the thread's own
  // setting from the client's.
  if (omp_get_num_procs() < 2) GTEST_SKIP() << "needs two processors";
  // The client is built with one thread, so `during` must be 1 whatever the calling thread asked
  // for.
  OpenIndex open = NewIndex(IndexType::IVFFLAT, DistanceMetric::Euclidean,
                            StoreKind::kThreadSafeMemory, 0, /*threads=*/1);
  UpsertItems(*open.index, Data(), 0, Data().size(), false);
  int before = 0, during = 0, after = 0;
  // The hook runs inside training on the calling thread and records the team size in effect there.
  open.index->set_training_read_hook_for_testing([&] { during = omp_get_max_threads(); });
  std::thread caller([&] {
    // The caller raises its own setting above the client's count. A leak in either direction then
    // shows up as `during` or `after` being wrong.
    omp_set_num_threads(omp_get_num_procs());
    before = omp_get_max_threads();
    open.index->TrainIndex(QuickTraining(8));
    after = omp_get_max_threads();
  });
  caller.join();
  EXPECT_GT(before, 1);
  EXPECT_EQ(during, 1);
  EXPECT_EQ(after, before);
}

// One index object used by two threads at once: one upserts, one queries. The per-index lock
// serialises them (run under the sanitizer build).
TEST(IndexLifecycle, ConcurrentQueriesAndUpsertsOnOneObject) {
  // The index is trained before the threads start, so the queries run against a trained index
  // while the upserts go on.
  OpenIndex open = NewIndex(IndexType::IVFSQ);
  UpsertItems(*open.index, Data(), 0, Data().size(), false);
  open.index->TrainIndex(QuickTraining(8));
  // The extra data is 8 groups x 10 clusters x 10 points, 800 items. The writer consumes all of it
  // in 20 batches of 40, so the final count is 10,000 + 800 = 10,800.
  const Clustered extra = MakeClustered(8, 10, 10, 8, 23);
  std::atomic<int> failures{0};
  std::thread writer([&] {
    try {
      for (size_t batch = 0; batch < 20; ++batch) {
        // The batch offset keeps the ids distinct (extra0 to extra799), so no upsert replaces an
        // earlier one and the count adds up.
        std::vector<std::string> ids = Ids("extra", 40, batch * 40);
        vorlix::Array2D<float> rows = Rows(extra.values, 8, batch * 40, batch * 40 + 40);
        open.index->Upsert(ids, rows, {}, {});
      }
    } catch (...) {
      ++failures;
    }
  });
  // The reader queries items 0, 97, and so on up to 3,783, each by its own vector. It asks for 5
  // results from 2 probed lists and expects the item itself first.
  std::thread reader([&] {
    try {
      for (size_t i = 0; i < 40; ++i) {
        const vorlix::QueryResult r = QueryVector(*open.index, Data().row(i * 97), 5, 2);
        // A wrong result and an exception both count as a failure. The atomic counter lets both
        // threads record them without a lock.
        if (r.counts.at(0) != 5 || r.ids[0][0] != "item" + std::to_string(i * 97)) ++failures;
      }
    } catch (...) {
      ++failures;
    }
  });
  writer.join();
  reader.join();
  EXPECT_EQ(failures.load(), 0);
  // The exact count shows that no concurrent upsert was lost or duplicated.
  EXPECT_EQ(open.index->GetNumVectors(), Data().size() + 800);
}

}  // namespace
}  // namespace vorlix_test
