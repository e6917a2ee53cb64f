// The ingest pipeline on its own: when the postings are computed and on how many threads, which
// failure is raised when several steps of one round fail, and that nothing is written after a
// failure. The order of a multi-chunk write over the stores is checked through the Client in
// client_ingest_test.cc.
#include "engine/ingest_pipeline.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crypto/key_derivation.h"
#include "engine/client_test_support.h"
#include "engine/engine_errors.h"
#include "support/error_text.h"

namespace vorlix_test {
namespace {

using vorlix_encrypted_index::ClientContext;
using vorlix_encrypted_index::IngestPipeline;
using vorlix_encrypted_index::kIngestChunkItems;
using vorlix_encrypted_index::internal::encrypted_index::EncryptedTokens;
namespace crypto = vorlix_encrypted_index::internal::cryptography;
namespace errors = vorlix_encrypted_index::internal::encrypted_index::errors;

constexpr uint64_t kIndex = 99;

class IngestPipelineTest : public ClientTestBase {
 protected:
  IngestPipelineTest() : keys_(crypto::DeriveIndexKeys(TestIndexKey(70), "pipeline")) {}

  ClientContext ContextOver(const Stores& stores, int threads) {
    return PartsContext(stores, kIndex, index_key_, keys_, threads);
  }

  // Postings of n items: labels 1..n, values 100 + i.
  static EncryptedTokens Postings(size_t n) {
    EncryptedTokens postings;
    for (size_t i = 0; i < n; ++i) {
      postings.keys.push_back(i + 1);
      postings.values.push_back(100 + i);
    }
    return postings;
  }

  // Writes n items (keys 1000 + i for every store) with `make_postings`; the error text, if any.
  static std::string WriteItems(IngestPipeline& pipeline, size_t n,
                                const IngestPipeline::MakePostings& make_postings) {
    std::vector<uint64_t> item_keys(n);
    for (size_t i = 0; i < n; ++i) item_keys[i] = 1000 + i;
    ItemBatch batch = Batch(Ids("p", n), 4);
    return ErrorOf([&] { pipeline.Write(item_keys, item_keys, item_keys, batch, make_postings); });
  }

  static size_t Held(const Site& site, BackingStoreType role) {
    FakeBackend& backend = BackendOf(site, role);
    std::lock_guard<std::mutex> lock(backend.mutex);
    size_t n = 0;
    for (const auto& entry : backend.data) n += entry.second.size();
    return n;
  }

  crypto::SecretKey index_key_{TestIndexKey(70)};
  crypto::IndexKeys keys_;
};

// Stores written side by side leave the postings to the team minus the three row writers, beside
// the first chunk's rows; stores that spread their writes get them computed first, on the whole
// team, before any row is written.
TEST_F(IngestPipelineTest, PostingsAreComputedOnceOnTheTeamTheStoresLeave) {
  struct Case {
    const char* label;
    bool in_process;
    int threads;
    int team;
  };
  const Case cases[] = {{"persistent stores", false, 8, 5},
                        {"persistent stores, few threads", false, 2, 1},
                        {"in-process stores", true, 8, 8}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.label);
    Site site = NewSite();
    Stores stores = tc.in_process ? InProcessStores() : FakeStores(site, Unique("p"));
    stores.vectors()->SetValueSize(kIndex, 16 + 28);
    IngestPipeline pipeline(ContextOver(stores, tc.threads));
    const size_t n = kIngestChunkItems + 10;
    std::vector<int> teams;
    size_t rows_before_postings = 0;
    const std::string error = WriteItems(pipeline, n, [&](int team) {
      teams.push_back(team);
      rows_before_postings = stores.vectors()->GetTotalSize(kIndex);
      return Postings(n);
    });
    EXPECT_EQ(error, "");
    EXPECT_EQ(teams, std::vector<int>{tc.team});
    if (tc.in_process) {
      EXPECT_EQ(rows_before_postings, 0u);
    }
    EXPECT_EQ(stores.index()->GetTotalSize(kIndex), n);
    EXPECT_EQ(stores.vectors()->GetTotalSize(kIndex), n);
    stores.vectors()->DeleteIndex(kIndex);
    stores.index()->DeleteIndex(kIndex);
    stores.at(BackingStoreType::METADATA)->DeleteIndex(kIndex);
    stores.at(BackingStoreType::ID)->DeleteIndex(kIndex);
  }
}

// The first round runs the first chunk's row writes beside the postings and the second chunk's
// encryption: when several of them fail, the row write's failure is the one raised, and in every
// case no later write starts.
TEST_F(IngestPipelineTest, OneFailureOfARoundIsRaisedAndNothingIsWrittenAfterIt) {
  struct Case {
    const char* label;
    bool rows_fail;
    bool postings_fail;
    bool postings_miscounted;
    std::string error;
  };
  const Case cases[] = {
      {"row write fails", true, false, false, "id store down"},
      {"postings fail", false, true, false, "no postings"},
      {"postings of the wrong count", false, false, true, errors::kBatchPartsMismatch},
      {"both fail", true, true, false, "id store down"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.label);
    Site site = NewSite();
    Stores stores = FakeStores(site, Unique("p"));
    stores.vectors()->SetValueSize(kIndex, 16 + 28);
    std::atomic<int> id_writes{0};
    BackendOf(site, BackingStoreType::ID).before_write = [&](FakeWrite, uint64_t) {
      ++id_writes;
      if (tc.rows_fail) throw std::runtime_error("id store down");
    };
    IngestPipeline pipeline(ContextOver(stores, 4));
    const size_t n = 2 * kIngestChunkItems + 10;
    const std::string error = WriteItems(pipeline, n, [&](int) {
      if (tc.postings_fail) throw std::runtime_error("no postings");
      return Postings(tc.postings_miscounted ? n - 1 : n);
    });
    BackendOf(site, BackingStoreType::ID).before_write = nullptr;
    EXPECT_EQ(error, tc.error);
    // Only the first chunk's rows were written (the failed id write included); no postings.
    EXPECT_EQ(id_writes.load(), 1);
    EXPECT_EQ(Held(site, BackingStoreType::VECTORS), kIngestChunkItems);
    EXPECT_EQ(Held(site, BackingStoreType::METADATA), kIngestChunkItems);
    EXPECT_EQ(Held(site, BackingStoreType::INDEX), 0u);
  }
}

}  // namespace
}  // namespace vorlix_test
