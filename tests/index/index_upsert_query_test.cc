// Upsert and query of an index: refused batches and queries change nothing, repeated ids, the
// float vectors of untrained indexes, removed and replaced items in results, filters, metadata in
// results, telemetry counts and the GPU flags of a build without CUDA.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "crypto/key_derivation.h"
#include "engine/engine_errors.h"
#include "index/operation_errors.h"
#include "index/quantizer_cache.h"
#include "index_test_support.h"
#include "storage/keystore.h"
#include "telemetry/telemetry_aggregator.h"

namespace vorlix_test {
namespace {

using vorlix::DistanceMetric;
using vorlix::IndexType;
using vorlix::ItemFields;
namespace errors = vorlix::errors;

// Expected error text when a GPU index runs in a build without CUDA. Queries report it bare, while
// upserts report it after errors::kIngestPrefix.
const std::string kCuda = vorlix_encrypted_index::internal::encrypted_index::errors::kCudaRequired;
// Non-finite values used to check that upserts and queries refuse NaN and both signs of infinity.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

vorlix::Array2D<float> Matrix(const std::vector<std::vector<float>>& rows) {
  return vorlix::Array2D<float>(rows);
}

// Each refused batch must leave a fresh index with no vectors and dimension 0. A failed first
// upsert therefore must not fix the width of later batches.
TEST(IndexUpsert, RefusedBatchesStoreNothingAndFixNoDimension) {
  struct Case {
    const char* name;
    std::vector<std::string> ids;
    std::vector<std::vector<float>> rows;
    std::vector<std::vector<uint8_t>> contents;
    std::vector<std::string> metadata;
    std::string text;
  };
  // Each case gives ids, rows, contents, metadata and the expected error text. Empty contents or
  // metadata lists are accepted, as the successful upserts below show. A list of length 1 for two
  // rows is refused.
  const std::vector<Case> cases = {
      {"more ids than rows", {"a", "b", "c"}, {{1, 2}, {3, 4}}, {}, {}, errors::kVectorIdMismatch},
      {"no rows", {}, {}, {}, {}, errors::kEmptyBatch},
      {"NaN", {"a", "b"}, {{1, 2}, {kNaN, 4}}, {}, {}, errors::kNonFiniteVectors},
      {"infinity", {"a", "b"}, {{1, 2}, {3, -kInf}}, {}, {}, errors::kNonFiniteVectors},
      {"contents", {"a", "b"}, {{1, 2}, {3, 4}}, {{1}}, {}, errors::kContentsMismatch},
      {"metadata", {"a", "b"}, {{1, 2}, {3, 4}}, {}, {"{}"}, errors::kMetadataMismatch},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new index per case, so a store left behind by one case cannot satisfy the zero checks of
    // the next.
    OpenIndex open = NewIndex(IndexType::IVFFLAT);
    // An empty row list becomes a default-constructed array, the empty batch that kEmptyBatch
    // expects.
    vorlix::Array2D<float> rows = c.rows.empty() ? vorlix::Array2D<float>() : Matrix(c.rows);
    EXPECT_THROW_TEXT(open.index->Upsert(c.ids, rows, c.contents, c.metadata),
                      std::invalid_argument, c.text);
    EXPECT_EQ(open.index->GetNumVectors(), 0u);
    EXPECT_EQ(open.index->index_config()->dimension, 0u);
  }

  // A good first upsert fixes the dimension at 3. A two-wide batch is then refused with
  // DimensionMismatch(got 2, expected 3), and the stored count stays at 1.
  OpenIndex open = NewIndex(IndexType::IVFFLAT);
  vorlix::Array2D<float> first = Matrix({{1, 2, 3}});
  open.index->Upsert({"a"}, first, {}, {});
  vorlix::Array2D<float> narrow = Matrix({{1, 2}});
  EXPECT_THROW_TEXT(open.index->Upsert({"b"}, narrow, {}, {}), std::invalid_argument,
                    errors::DimensionMismatch(2, 3));
  EXPECT_EQ(open.index->GetNumVectors(), 1u);
}

// Within one batch the first occurrence of an id wins. "a" keeps {1,1}, 'x' and {"n":1}, the third
// row is dropped, and two items remain.
TEST(IndexUpsert, RepeatedIdsStoreTheFirstItem) {
  OpenIndex open = NewIndex(IndexType::IVFFLAT);
  vorlix::Array2D<float> rows = Matrix({{1, 1}, {2, 2}, {3, 3}});
  open.index->Upsert({"a", "b", "a"}, rows, {{'x'}, {'y'}, {'z'}},
                     {"{\"n\":1}", "{}", "{\"n\":3}"});
  EXPECT_EQ(open.index->GetNumVectors(), 2u);
  const auto got = open.index->Get({"a"}, {});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].vector, (std::vector<float>{1, 1}));
  EXPECT_EQ(got[0].contents, std::vector<uint8_t>{'x'});
  EXPECT_EQ(got[0].metadata, "{\"n\":1}");

  // A batch that is compared on several threads: every id repeats, far apart and in no order,
  // and its first item is the one kept.
  constexpr size_t kItems = 20000;
  // Id of row i is (i*7919) mod 3000. Since 7919 and 3000 share no factor, each block of 3000 rows
  // hits every id once, and repeats of an id lie exactly 3000 rows apart. Over 20000 rows each id
  // appears 6 or 7 times. For example, i=0 maps to id 0, i=1 to 1919 and i=2 to 838.
  constexpr size_t kIds = 3000;
  std::vector<std::string> ids(kItems);
  std::vector<std::string> distinct(kIds);
  // -1 marks an id not yet seen. Recorded values are i+1, always at least 1.
  std::vector<float> first(kIds, -1);
  vorlix::Array2D<float> many(kItems, 2);
  for (size_t i = 0; i < kItems; ++i) {
    const size_t id = (i * 7919) % kIds;
    ids[i] = "id-" + std::to_string(id);
    distinct[id] = ids[i];
    // Keeps i+1 of the earliest row for the id, e.g. id 1919 gets 2 from i=1. Column 0 of each row
    // holds its own i+1, so the kept vector shows which occurrence won.
    if (first[id] < 0) first[id] = static_cast<float>(i + 1);
    many.row(i)[0] = static_cast<float>(i + 1);
  }
  OpenIndex large = NewIndex(IndexType::IVFFLAT);
  large.index->Upsert(ids, many, {}, {});
  EXPECT_EQ(large.index->GetNumVectors(), kIds);
  // Results are compared index by index with distinct, so Get must return items in the order
  // requested. Column 1 is never written, so the expected {first, 0} relies on the array starting
  // at zero.
  const auto kept = large.index->Get(distinct, {ItemFields::VECTOR});
  ASSERT_EQ(kept.size(), kIds);
  for (size_t id = 0; id < kIds; ++id) {
    ASSERT_EQ(kept[id].vector, (std::vector<float>{first[id], 0})) << distinct[id];
  }
}

// Before training, indexes of all four types must return the exact float vectors that were
// upserted, and must rank them by true distance.
TEST(IndexUpsert, UntrainedIndexesOfEveryTypeKeepFloatVectors) {
  for (IndexType type : {IndexType::IVF, IndexType::IVFPQ, IndexType::IVFFLAT, IndexType::IVFSQ}) {
    SCOPED_TRACE(static_cast<int>(type));
    // pq_dim 0: taken from the first upsert.
    const vorlix::IndexIVFPQ pq(0, DistanceMetric::Euclidean, 1, 0, 8, std::string());
    // Only the IVFPQ index receives the PQ configuration; the other types get nullptr.
    OpenIndex open = NewIndex(type, DistanceMetric::Euclidean, StoreKind::kThreadSafeMemory, 0, 2,
                              type == IndexType::IVFPQ ? &pq : nullptr);
    vorlix::Array2D<float> rows = Matrix({{0.5f, -1, 2, 8}, {3, 4, 5, 6}});
    open.index->Upsert({"a", "b"}, rows, {}, {});
    // Asked in the order "b", "a", so the results must follow the request, not the upsert order.
    const auto got = open.index->Get({"b", "a"}, {ItemFields::VECTOR});
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].vector, (std::vector<float>{3, 4, 5, 6}));
    EXPECT_EQ(got[1].vector, (std::vector<float>{0.5f, -1, 2, 8}));
    // The stored vector ranks: a query at "a" finds it at distance 0.
    const vorlix::QueryResult r = QueryVector(*open.index, {0.5f, -1, 2, 8}, 2);
    ASSERT_EQ(r.counts[0], 2u);
    EXPECT_EQ(r.ids[0][0], "a");
    EXPECT_FLOAT_EQ(r.distances[0][0], 0.0f);
    if (type == IndexType::IVFPQ) {
      // The detected pq_dim was stored.
      EXPECT_EQ(open.index->index_config()->pq_dim(), 4u);
      // A fresh client loads the index again, to show pq_dim 4, the width of the first upsert, was
      // persisted and not only held in memory.
      auto fresh = MakeClient(open.site);
      auto loaded = fresh->LoadIndex(open.name, open.key, &QuietIndexLogger());
      EXPECT_EQ(loaded->index_config()->pq_dim(), 4u);
    }
  }
}

// A query on an index with no upserts fails with runtime_error, because its dimension is unset.
// Malformed queries on a sized index fail with invalid_argument.
TEST(IndexQuery, RefusedQueries) {
  OpenIndex fresh = NewIndex(IndexType::IVFFLAT);
  EXPECT_THROW_TEXT(QueryVector(*fresh.index, {1, 2}, 1), std::runtime_error,
                    errors::kDimensionUnset);

  OpenIndex open = NewIndex(IndexType::IVFFLAT);
  vorlix::Array2D<float> rows = Matrix({{1, 2}});
  open.index->Upsert({"a"}, rows, {}, {});
  vorlix::QueryParams params;
  vorlix::Array2D<float> none;
  // A query matrix with no rows.
  EXPECT_THROW_TEXT(open.index->Query(none, params), std::invalid_argument, errors::kEmptyQueries);
  EXPECT_THROW_TEXT(QueryVector(*open.index, {1, kNaN}, 1), std::invalid_argument,
                    errors::kNonFiniteQueries);
  EXPECT_THROW_TEXT(QueryVector(*open.index, {kInf, 1}, 1), std::invalid_argument,
                    errors::kNonFiniteQueries);
  // Three-wide query against a two-wide index; the mismatch text lists the got width first.
  EXPECT_THROW_TEXT(QueryVector(*open.index, {1, 2, 3}, 1), std::invalid_argument,
                    errors::DimensionMismatch(3, 2));
}

// Removed items keep their postings; a query must skip them, and a replaced item (two postings,
// one row) must come back once.
TEST(IndexQuery, RemovedAndReplacedItemsInResults) {
  // After "b" is deleted, a top_k 3 query at b's position returns only "a" (distance 10) and "c"
  // (distance 15). Both counts and distances shrink to 2 rather than padding to top_k.
  OpenIndex open = NewIndex(IndexType::IVFFLAT);
  vorlix::Array2D<float> rows = Matrix({{0, 0}, {10, 0}, {25, 0}});
  open.index->Upsert({"a", "b", "c"}, rows, {}, {});
  open.index->Delete({"b"});
  const vorlix::QueryResult near_b = QueryVector(*open.index, {10, 0}, 3);
  EXPECT_EQ(near_b.ids[0], (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(near_b.counts[0], 2u);
  EXPECT_EQ(near_b.distances[0].size(), 2u);

  vorlix::Array2D<float> again = Matrix({{0, 0}});
  // Upserting "a" again adds a posting. GetNumVectors counts 4 postings, the three first ones
  // including deleted "b" plus the new one, while ListIDs has only "a" and "c". The query still
  // returns "a" once.
  open.index->Upsert({"a"}, again, {}, {});
  const vorlix::QueryResult near_a = QueryVector(*open.index, {0, 0}, 3);
  EXPECT_EQ(near_a.ids[0], (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(open.index->GetNumVectors(), 4u);
  EXPECT_EQ(open.index->ListIDs().size(), 2u);
}

TEST(IndexQuery, FiltersAndMetadataInResults) {
  OpenIndex open = NewIndex(IndexType::IVFFLAT);
  vorlix::Array2D<float> rows = Matrix({{0, 0}, {1, 0}, {2, 0}});
  open.index->Upsert({"a", "b", "c"}, rows, {},
                     {R"({"colour":"red"})", "", R"({"colour":"blue"})"});
  vorlix::QueryParams params;
  params.top_k = 3;
  vorlix::Array2D<float> two = Matrix({{0, 0}, {2, 0}});

  // Without METADATA in include, metadata still has one entry per query, but those entries are
  // empty.
  const vorlix::QueryResult plain = open.index->Query(two, params);
  ASSERT_EQ(plain.metadata.size(), 2u);
  EXPECT_TRUE(plain.metadata[0].empty());

  params.include = {ItemFields::METADATA};
  const vorlix::QueryResult with = open.index->Query(two, params);
  // Query (0,0) ranks a, b, c at distances 0, 1, 2; metadata follows the same order.
  EXPECT_EQ(with.ids[0], (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(with.metadata[0], (std::vector<std::string>{R"({"colour":"red"})", "",
                                                        R"({"colour":"blue"})"}));

  // An $eq filter on "blue" keeps only "c" for both queries, and its metadata comes with it.
  params.filters = R"({"colour":{"$eq":"blue"}})";
  const vorlix::QueryResult blue = open.index->Query(two, params);
  for (size_t q = 0; q < 2; ++q) {
    EXPECT_EQ(blue.ids[q], std::vector<std::string>{"c"});
    EXPECT_EQ(blue.metadata[q], std::vector<std::string>{R"({"colour":"blue"})"});
  }

  // A bare value matching no item still yields one entry per query: n_queries 2, with empty ids
  // and distances and zero counts.
  params.filters = R"({"colour":"green"})";
  const vorlix::QueryResult green = open.index->Query(two, params);
  EXPECT_EQ(green.n_queries, 2u);
  for (size_t q = 0; q < 2; ++q) {
    EXPECT_TRUE(green.ids[q].empty());
    EXPECT_TRUE(green.distances[q].empty());
    EXPECT_EQ(green.counts[q], 0u);
  }
  // An unknown operator in the filter is refused with invalid_argument.
  params.filters = R"({"colour":{"$bogus":1}})";
  EXPECT_THROW(open.index->Query(two, params), std::invalid_argument);
}

// Counts reach the aggregator as 64-bit products, saturated rather than wrapped; failed
// operations add nothing.
TEST(IndexTelemetry, OperationCounts) {
  using vorlix::internal::TelemetryEventType;
  // The aggregator is shared with the index, so its pending counts show what each operation added.
  auto telemetry = std::make_shared<vorlix::internal::TelemetryAggregator>("key");
  std::vector<std::unique_ptr<vorlix_encrypted_index::internal::backing_store::Keystore>> stores;
  vorlix_encrypted_index::NewIndexConfig record;
  record.index_name = UniqueName("counted");
  record.index_key = IndexKey(4);
  // Six stores, one per BackingStoreType value 0 to 5, assigned below to the record's slots in
  // that same order.
  for (int role = 0; role < 6; ++role) {
    vorlix::DBConfig config(vorlix::Location::THREADSAFEMEMORY);
    stores.push_back(vorlix_encrypted_index::internal::backing_store::Keystore::CreateKeystore(
        config, static_cast<vorlix_encrypted_index::BackingStoreType>(role)));
  }
  record.index_store = stores[0].get();
  record.config_store = stores[1].get();
  record.contents_store = stores[2].get();
  record.vectors_store = stores[3].get();
  record.metadata_store = stores[4].get();
  record.id_store = stores[5].get();
  record.cpu_threads = 2;
  const vorlix::IndexIVFFlat config(0, DistanceMetric::Euclidean, 1, std::string());
  // Built directly rather than through NewIndex, so that this aggregator can be passed in.
  vorlix::EncryptedIndex index(record.index_name, record.index_key, config, record, "test-store",
                               &QuietIndexLogger(), telemetry);

  vorlix::Array2D<float> rows = Matrix({{1, 1}, {2, 2}, {1, 1}});
  index.Upsert({"a", "b", "a"}, rows, {}, {});
  vorlix::Array2D<float> bad = Matrix({{kNaN, 1}});
  EXPECT_THROW(index.Upsert({"c"}, bad, {}, {}), std::invalid_argument);
  // The three-row batch counts 3, including the repeated "a". The refused NaN batch adds nothing.
  EXPECT_EQ(telemetry->PendingCount(TelemetryEventType::UPSERT), 3);

  vorlix::QueryParams params;
  params.top_k = 10;
  vorlix::Array2D<float> two = Matrix({{1, 1}, {2, 2}});
  index.Query(two, params);
  // Two queries times top_k 10 gives 20.
  EXPECT_EQ(telemetry->PendingCount(TelemetryEventType::QUERY), 20);
  params.top_k = (uint64_t{1} << 32) + 1;  // 2 x top_k wraps to 2 in 32 bits
  index.Query(two, params);
  // 20 + 2 x (2^32 + 1) is above the int32 maximum, so the pending count clamps there. A 32-bit
  // wrap would have given 22.
  EXPECT_EQ(telemetry->PendingCount(TelemetryEventType::QUERY),
            std::numeric_limits<int32_t>::max());

  // GET counts each requested id, including the absent "zzz", giving 2. DELETE counts its one id.
  index.Get({"a", "zzz"}, {});
  index.Delete({"b"});
  EXPECT_EQ(telemetry->PendingCount(TelemetryEventType::GET), 2);
  EXPECT_EQ(telemetry->PendingCount(TelemetryEventType::DELETE), 1);
  index.DeleteIndex();
  EXPECT_EQ(telemetry->PendingCount(TelemetryEventType::DELETE_INDEX), 1);
}

// With gpu=1 the upsert already fails, with the ingest prefix. With gpu=4 the upsert succeeds and
// only the query fails, with the bare CUDA text.
TEST(IndexGpu, FlagsOfABuildWithoutCuda) {
  {
    OpenIndex open = NewIndex(IndexType::IVFFLAT, DistanceMetric::Euclidean,
                              StoreKind::kThreadSafeMemory, /*gpu=*/1);
    vorlix::Array2D<float> rows = Matrix({{1, 1}});
    EXPECT_THROW_TEXT(open.index->Upsert({"a"}, rows, {}, {}), std::runtime_error,
                      std::string(errors::kIngestPrefix) + kCuda);
  }
  {
    OpenIndex open = NewIndex(IndexType::IVFFLAT, DistanceMetric::Euclidean,
                              StoreKind::kThreadSafeMemory, /*gpu=*/4);
    vorlix::Array2D<float> rows = Matrix({{1, 1}});
    open.index->Upsert({"a"}, rows, {}, {});
    EXPECT_THROW_TEXT(QueryVector(*open.index, {1, 1}, 1), std::runtime_error, kCuda);
  }
}

}  // namespace
}  // namespace vorlix_test
