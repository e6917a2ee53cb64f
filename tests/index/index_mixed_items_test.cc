// Reads while two upserts of one id overlap, from two "processes" over a fake database back-end
// (each with keystores and RAM caches of its own), both stopped at their store writes, and a
// third process reading at every point (and before each later write of the first): a query with
// metadata, queries filtered on each writer's metadata, and a read by id each show the item
// whole as one write stored it (the earlier one, or either writer's) or not at all, never the
// vector of one write with the metadata of another.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "engine/client.h"
#include "index/index_test_support.h"
#include "support/fake_index_process.h"
#include "support/fake_persistent_keystore.h"
#include "support/interposed_keystore.h"

namespace vorlix_test {
namespace {

using vorlix::IndexType;
using vorlix_encrypted_index::BackingStoreType;

constexpr size_t kDim = 4;
const std::string kId = "x";

// Revision r of the item: its vector, metadata and (odd revisions) contents.
std::vector<float> RevisionVector(int r) { return {static_cast<float>(r + 1), 0.5f, 0, 0}; }
std::string RevisionMetadata(int r) { return "{\"rev\":" + std::to_string(r) + "}"; }
std::vector<uint8_t> RevisionContents(int r) {
  if (r % 2 == 0) return {};
  const std::string text = "contents of revision " + std::to_string(r);
  return std::vector<uint8_t>(text.begin(), text.end());
}
const std::vector<float> kQuery = {0, 0, 0, 1};

int RevisionOf(const std::string& metadata) {
  const std::string prefix = "{\"rev\":";
  return metadata.rfind(prefix, 0) == 0 ? std::atoi(metadata.c_str() + prefix.size()) : -1;
}

// The revision whose vector lies at `distance` from kQuery (-1 for none of 0..4).
int RevisionAtDistance(float distance) {
  for (int r = 0; r <= 4; ++r) {
    const std::vector<float> v = RevisionVector(r);
    if (std::abs(Distance(kQuery.data(), v.data(), kDim, vorlix::DistanceMetric::Euclidean) -
                 distance) < 1e-3) {
      return r;
    }
  }
  return -1;
}

// A client of `site`, its stores behind InterposedKeystores (writes one at a time) when `hooked`.
std::unique_ptr<Process> Connect(const std::vector<std::shared_ptr<FakeBackend>>& site,
                                 const std::string& name, bool create, bool hooked) {
  return vorlix_test::Connect(site, name, IndexType::IVFFLAT, create,
                 hooked ? Interpose::kEveryStoreOneWriteAtATime : Interpose::kNone);
}

void UpsertRevision(vorlix::EncryptedIndex& index, int r) {
  vorlix::Array2D<float> rows = OneRow(RevisionVector(r));
  const std::vector<uint8_t> contents = RevisionContents(r);
  index.Upsert({kId}, rows, contents.empty() ? std::vector<std::vector<uint8_t>>{}
                                             : std::vector<std::vector<uint8_t>>{contents},
               {RevisionMetadata(r)});
}

// What the reader shows of the item: "" when every read shows it absent or whole as one
// revision in `allowed`, else a description of each read that does not.
std::string MixedRead(vorlix::EncryptedIndex& reader, const std::vector<int>& allowed) {
  auto fine = [&](int r) { return std::find(allowed.begin(), allowed.end(), r) != allowed.end(); };
  std::string wrong;
  const std::vector<vorlix::ItemRecord> got = reader.Get({kId}, {});
  if (!got.empty()) {
    const int r = RevisionOf(got[0].metadata);
    if (!fine(r) || got[0].vector != RevisionVector(r) || got[0].contents != RevisionContents(r)) {
      wrong += "get: metadata of revision " + std::to_string(r) + " with another vector or contents; ";
    }
  }
  // Unfiltered (-1), and filtered on the metadata of each revision.
  std::vector<int> filters = {-1};
  filters.insert(filters.end(), allowed.begin(), allowed.end());
  for (const int filtered_revision : filters) {
    const bool filtered = filtered_revision >= 0;
    vorlix::QueryParams params;
    params.top_k = 3;
    params.n_probes = 1;
    params.include = {vorlix::ItemFields::METADATA};
    if (filtered) params.filters = R"({"rev":{"$eq":)" + std::to_string(filtered_revision) + "}}";
    vorlix::Array2D<float> q = OneRow(kQuery);
    const vorlix::QueryResult result = reader.Query(q, params);
    for (size_t j = 0; j < result.ids[0].size(); ++j) {
      if (result.ids[0][j] != kId) continue;
      const int r = RevisionOf(result.metadata[0][j]);
      const int ranked = RevisionAtDistance(result.distances[0][j]);
      if (!fine(r) || ranked != r || (filtered && r != filtered_revision)) {
        wrong += (filtered ? "query filtered on revision " + std::to_string(filtered_revision)
                           : std::string("query")) +
                 ": metadata of revision " +
                 std::to_string(r) + ", distance of revision " + std::to_string(ranked) + "; ";
      }
    }
  }
  return wrong;
}

TEST(IndexMixedItems, ReadsDuringTwoUpsertsOfOneIdSeeItWholeOrAbsent) {
  struct Case {
    int before;  // revision stored before, or -1
    int first, second;
  } cases[] = {{-1, 1, 2}, {-1, 2, 3}, {0, 1, 2}, {0, 2, 4}};
  int reads = 0;
  std::vector<std::string> mixed;
  for (const Case& c : cases) {
    for (int pause = 1;; ++pause) {
      const std::vector<std::shared_ptr<FakeBackend>> site = NewFakeSite();
      const std::string name = UniqueName("mixed");
      auto second = Connect(site, name, true, true);
      vorlix::Array2D<float> neighbour = OneRow({0, 0, 0, 9});
      second->index->Upsert({"neighbour"}, neighbour, {}, {"{\"other\":1}"});
      if (c.before >= 0) UpsertRevision(*second->index, c.before);
      auto first = Connect(site, name, false, true);
      auto reader = Connect(site, name, false, false);
      reader->index->set_mixed_item_reread_hook_for_testing([] {});
      std::vector<int> allowed = {c.first, c.second};
      if (c.before >= 0) allowed.push_back(c.before);
      MixedRead(*reader->index, allowed);  // the reader used the index before
      auto read = [&](const std::string& when) {
        ++reads;
        const std::string state = MixedRead(*reader->index, allowed);
        if (!state.empty()) {
          mixed.push_back("revisions " + std::to_string(c.first) + "/" + std::to_string(c.second) +
                          (c.before >= 0 ? " over " + std::to_string(c.before) : "") +
                          ", the first stopped before write " + std::to_string(pause) + ", " +
                          when + ": " + state);
        }
      };
      int first_writes = 0, second_writes = 0;
      bool reached = false, second_running = false;
      for (InterposedKeystore* store : second->interposed) {
        store->before_write = [&](FakeWrite, BackingStoreType) {
          if (second_running) read("the second before its write " + std::to_string(++second_writes));
        };
      }
      for (InterposedKeystore* store : first->interposed) {
        store->before_write = [&](FakeWrite, BackingStoreType) {
          if (++first_writes > pause) read("the first before its write " + std::to_string(first_writes));
          if (first_writes != pause) return;
          reached = true;
          second_running = true;
          UpsertRevision(*second->index, c.second);
          second_running = false;
          read("the second ended");
        };
      }
      UpsertRevision(*first->index, c.first);
      for (Process* p : {first.get(), second.get()}) {
        for (InterposedKeystore* store : p->interposed) store->before_write = nullptr;
      }
      if (!reached) break;
      read("both ended");
    }
  }
  EXPECT_GE(reads, 100);
  EXPECT_EQ(mixed, std::vector<std::string>{});
}

}  // namespace
}  // namespace vorlix_test
