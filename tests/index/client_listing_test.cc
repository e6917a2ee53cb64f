// Listing the indexes of a client's configuration location. The same road over the server-backed
// locations is exercised from Python (tests/python/test_list_indexes.py).
#include <gtest/gtest.h>

#include <algorithm>

#include "index_test_support.h"

namespace vorlix {
namespace {

using vorlix_test::IndexKey;
using vorlix_test::MakeClient;
using vorlix_test::MakeSite;
using vorlix_test::QuietIndexLogger;
using vorlix_test::StoreKind;
using vorlix_test::UniqueName;

// Checks presence only; the order of names and other names in the listing do not matter.
bool Contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

TEST(ClientListIndexes, ListsCreatedIndexesAndForgetsDeletedOnes) {
  // The exact count is checked only on the RocksDB site. On the memory site the test checks only
  // that these names are present or absent.
  for (StoreKind kind : {StoreKind::kThreadSafeMemory, StoreKind::kRocksDB}) {
    auto site = MakeSite(kind);
    std::vector<std::string> names;
    {
      auto client = MakeClient(site);
      if (kind == StoreKind::kRocksDB) {
        EXPECT_TRUE(client->ListIndexes().empty());
      }
      std::vector<std::unique_ptr<EncryptedIndex>> indexes;
      for (int i = 0; i < 3; ++i) {
        names.push_back(UniqueName("listed"));
        indexes.push_back(client->CreateIndex(names.back(), IndexKey(7), IndexIVFFlat(4, DistanceMetric::Euclidean, 1),
                                              std::nullopt, &QuietIndexLogger()));
      }
      auto listed = client->ListIndexes();
      for (const auto& n : names) EXPECT_TRUE(Contains(listed, n)) << n;
      if (kind == StoreKind::kRocksDB) {
        EXPECT_EQ(listed.size(), 3u);
      }
      // A delete through the index object drops the name from the same client's next listing.
      indexes[1]->DeleteIndex();
      listed = client->ListIndexes();
      EXPECT_FALSE(Contains(listed, names[1]));
      EXPECT_TRUE(Contains(listed, names[0]) && Contains(listed, names[2]));
    }
    // A new client over the same location sees the same two.
    auto again = MakeClient(site)->ListIndexes();
    EXPECT_TRUE(Contains(again, names[0]) && Contains(again, names[2]) && !Contains(again, names[1]))
        << StoreName(kind);
  }
}

}  // namespace
}  // namespace vorlix
