// A training whose write of the new configuration reports a failure although the store kept it
// (its reply was lost), over a fake database back-end shared by two clients ("processes", each
// with keystores and RAM caches of its own). What the store holds decides: the trainer reads the
// configuration back and goes on when it finds the new one; when it cannot read it back within
// its lease it leaves the fence to the other client, which finds the new configuration and
// finishes the rebuild. Either way the index ends trained, every item is listed, read back and
// found by its own vector with every list probed, as both clients and a client opened afterwards
// see it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/client.h"
#include "index/index_test_support.h"
#include "index/rebuild/training_record.h"
#include "support/fake_persistent_keystore.h"
#include "support/fake_index_process.h"
#include "support/interposed_keystore.h"

namespace vorlix_test {
namespace {

using vorlix::IndexType;
using vorlix_encrypted_index::BackingStoreType;

constexpr uint64_t kLists = 16;
// The fake store checks no anchors: the trainer's own clock stops it once its renewals are a
// lease late, so the lease must outlast a loaded machine's stalls (a sanitizer build beside other
// work). The cases that wait it out wait one lease each.
constexpr auto kLease = std::chrono::seconds(10);

const Clustered& Data() {
  static const Clustered data = MakeClustered(4, 16, 160, 8, 17);
  return data;
}

// Every item is listed, read back with its metadata, and (a sample) found by its own vector with
// every list probed; the index is trained at quantizer version 1.
void ExpectTrainedWithEveryItem(vorlix::EncryptedIndex& index, IndexType type) {
  EXPECT_TRUE(index.is_trained());
  EXPECT_EQ(index.quantizer_version(), 1u);
  const std::vector<std::string> listed = index.ListIDs();
  EXPECT_EQ(listed.size(), Data().size());
  std::vector<std::string> sample;
  for (size_t i = 0; i < Data().size(); i += 97) sample.push_back("item" + std::to_string(i));
  const auto got = index.Get(sample, {});
  ASSERT_EQ(got.size(), sample.size());
  size_t missed = 0;
  for (size_t k = 0; k < sample.size(); ++k) {
    const size_t i = k * 97;
    EXPECT_EQ(got[k].metadata, Data().Metadata(i));
    const uint64_t top_k = type == IndexType::IVF ? Data().size() : 20;
    const vorlix::QueryResult q = QueryVector(index, Data().row(i), top_k, kLists);
    if (std::find(q.ids[0].begin(), q.ids[0].end(), sample[k]) == q.ids[0].end()) ++missed;
  }
  EXPECT_EQ(missed, 0u) << "items found by no query of their own vector";
}

struct Case {
  const char* label;
  IndexType type;
  // Reads of the stored configuration that fail after the lost reply: a number, or every one
  // until the training has ended (kAll).
  int failing_reads;
};
constexpr int kAll = -1;

TEST(IndexLostReply, NewConfigurationKeptByTheStoreIsSettledFromIt) {
  vorlix::SetTrainingLease(kLease);
  const Case cases[] = {
      {"reply lost, read back at once", IndexType::IVFSQ, 0},
      {"reply lost, read back at once", IndexType::IVFFLAT, 0},
      {"reply lost, read back at once", IndexType::IVFPQ, 0},
      {"reply lost, read back after failed reads", IndexType::IVFSQ, 3},
      {"reply lost, not readable within the lease", IndexType::IVFSQ, kAll},
      {"reply lost, not readable within the lease", IndexType::IVF, kAll},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.label) + ", type " + std::to_string(static_cast<int>(c.type)));
    std::vector<std::shared_ptr<FakeBackend>> site;
    for (int i = 0; i < 6; ++i) site.push_back(std::make_shared<FakeBackend>());
    const std::string name = UniqueName("lost-reply");
    auto trainer = Connect(site, name, c.type, true);
    UpsertItems(*trainer->index, Data(), 0, Data().size(), false);
    auto other = Connect(site, name, c.type, false);
    EXPECT_EQ(other->index->ListIDs().size(), Data().size());

    const std::string configuration = name + ".vvs";
    bool lost = false;
    int failing = 0;
    bool unreadable = false;
    trainer->config->after_config_write = [&](const std::string& item) {
      if (item != configuration || lost || !trainer->index) return;
      lost = true;
      failing = c.failing_reads;
      unreadable = c.failing_reads == kAll;
      throw std::runtime_error("connection lost before the reply");
    };
    trainer->config->before_config_read = [&](const std::string& item) {
      if (item != configuration) return;
      if (unreadable || failing > 0) {
        if (failing > 0) --failing;
        throw std::runtime_error("connection refused");
      }
    };
    bool failed = false;
    try {
      trainer->index->TrainIndex(QuickTraining(kLists));
    } catch (const std::exception&) {
      failed = true;
    }
    unreadable = false;
    trainer->config->after_config_write = nullptr;
    trainer->config->before_config_read = nullptr;
    ASSERT_TRUE(lost);
    // Read back in time, the stored configuration is the new one: the training goes on.
    EXPECT_EQ(failed, c.failing_reads == kAll);

    // The other client's next write finishes a rebuild left to it.
    UpsertItems(*other->index, Data(), 0, 1, false);
    {
      SCOPED_TRACE("the other client");
      ExpectTrainedWithEveryItem(*other->index, c.type);
    }
    {
      SCOPED_TRACE("the trainer");
      ExpectTrainedWithEveryItem(*trainer->index, c.type);
    }
    {
      SCOPED_TRACE("a client opened afterwards");
      auto later = Connect(site, name, c.type, false);
      ExpectTrainedWithEveryItem(*later->index, c.type);
    }
  }
}

}  // namespace
}  // namespace vorlix_test
