// Helpers of the core client tests: keystore sets (in-process, or over fake persistent back-ends
// that several "processes" share, each with RAM caches of its own), index configurations, item
// batches and readers that turn query results into ids and rows.
#pragma once

#include <algorithm>
#include <array>
#include <functional>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/logger.h"
#include "crypto/aes_gcm.h"
#include "crypto/key_derivation.h"
#include "engine/client.h"
#include "search/coarse_search.h"
#include "search/ranking/named_ranking.h"
#include "search/ranking/rank_ivf_flat_metric.h"
#include "support/fake_persistent_keystore.h"
#include "support/interposed_keystore.h"

namespace vorlix_test {

using vorlix_encrypted_index::Client;
using vorlix_encrypted_index::ExistingIndexConfig;
using vorlix_encrypted_index::ItemBatch;
using vorlix_encrypted_index::NewIndexConfig;
using vorlix_encrypted_index::RetrieveNeighborsResult;

// Fixture base of the client tests: clients point the core logger at their own logger, so it is
// put back after each test for the tests that read the default logger's output.
class ClientTestBase : public testing::Test {
 protected:
  void TearDown() override {
    vorlix_encrypted_index::internal::encrypted_index::GlobalContext::s_logger.store(saved_);
  }

 private:
  vorlix::Logger* saved_ =
      vorlix_encrypted_index::internal::encrypted_index::GlobalContext::s_logger.load();
};

// A logger for clients whose lines nobody reads; it lives as long as the process, since the core
// logger keeps pointing at the logger of the last client built.
inline vorlix::Logger& QuietLogger() {
  static vorlix::Logger* logger = [] {
    auto* l = new vorlix::Logger();
    l->configure("critical", false);
    return l;
  }();
  return *logger;
}

inline std::string Unique(const std::string& prefix) {
  static std::mt19937_64 rng(std::random_device{}());
  return prefix + "-" + std::to_string(rng());
}

inline std::array<uint8_t, 32> TestIndexKey(uint8_t seed) {
  std::array<uint8_t, 32> key;
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(seed * 31 + i + 1);
  return key;
}

// The six keystores of one client, in role order.
struct Stores {
  std::vector<std::unique_ptr<Keystore>> owned;
  Keystore* at(BackingStoreType role) const { return owned.at(static_cast<size_t>(role)).get(); }
  Keystore* index() const { return at(BackingStoreType::INDEX); }
  Keystore* vectors() const { return at(BackingStoreType::VECTORS); }
};

// The back-ends of one site, one per role, shared by every "process" that opens the site.
using Site = std::vector<std::shared_ptr<FakeBackend>>;
inline Site NewSite() {
  Site site;
  for (int i = 0; i < 6; ++i) site.push_back(std::make_shared<FakeBackend>());
  return site;
}
inline FakeBackend& BackendOf(const Site& site, BackingStoreType role) {
  return *site.at(static_cast<size_t>(role));
}

// Keystores of one process over `site`: processes with different names have separate RAM caches.
inline Stores FakeStores(const Site& site, const std::string& process) {
  return Stores{FakePersistentKeystore::MakeSix(site, process)};
}

// Keystores of the THREADSAFEMEMORY location (one process-wide state, no RAM caches).
inline Stores InProcessStores() {
  Stores stores;
  for (int role = 0; role < 6; ++role) {
    vorlix::DBConfig config(vorlix::Location::THREADSAFEMEMORY);
    stores.owned.push_back(Keystore::CreateKeystore(config, static_cast<BackingStoreType>(role)));
  }
  return stores;
}

inline NewIndexConfig NewConfig(const Stores& s, const std::string& name,
                                const std::array<uint8_t, 32>& key, int32_t lists,
                                size_t payload_size, int32_t threads = 2) {
  NewIndexConfig c;
  c.index_name = name;
  c.index_key = key;
  c.index_store = s.owned[0].get();
  c.config_store = s.owned[1].get();
  c.contents_store = s.owned[2].get();
  c.vectors_store = s.owned[3].get();
  c.metadata_store = s.owned[4].get();
  c.id_store = s.owned[5].get();
  c.cpu_threads = threads;
  c.tree_depth = 32;
  c.vocab_size = lists;
  c.payload_size = payload_size;
  return c;
}

inline ExistingIndexConfig OpenConfig(const Stores& s, const std::string& name,
                                      const std::array<uint8_t, 32>& key, int32_t threads = 2) {
  ExistingIndexConfig c;
  c.index_name = name;
  c.index_key = key;
  c.index_store = s.owned[0].get();
  c.config_store = s.owned[1].get();
  c.contents_store = s.owned[2].get();
  c.vectors_store = s.owned[3].get();
  c.metadata_store = s.owned[4].get();
  c.id_store = s.owned[5].get();
  c.cpu_threads = threads;
  return c;
}

inline std::unique_ptr<Client> Create(const Stores& s, const std::string& name,
                                      const std::array<uint8_t, 32>& key, int32_t lists,
                                      size_t payload_size) {
  NewIndexConfig config = NewConfig(s, name, key, lists, payload_size);
  return std::make_unique<Client>(config, QuietLogger());
}

inline std::unique_ptr<Client> Open(const Stores& s, const std::string& name,
                                    const std::array<uint8_t, 32>& key) {
  ExistingIndexConfig config = OpenConfig(s, name, key);
  return std::make_unique<Client>(config, QuietLogger());
}

inline std::vector<std::string> Ids(const std::string& prefix, size_t n, size_t first = 0) {
  std::vector<std::string> ids;
  for (size_t i = 0; i < n; ++i) ids.push_back(prefix + std::to_string(first + i));
  return ids;
}

// The float row an id is given by Batch: recognisable from the id alone.
inline std::vector<float> RowOf(const std::string& id, size_t dim) {
  std::vector<float> row(dim);
  uint32_t h = 2166136261u;
  for (char c : id) h = (h ^ static_cast<uint8_t>(c)) * 16777619u;
  for (size_t d = 0; d < dim; ++d) row[d] = static_cast<float>((h >> (d % 24)) & 0xFF) + 0.5f * d;
  return row;
}

// A batch of float rows (dim floats each; none when dim is 0) with metadata "{"id":"<id>"}".
inline ItemBatch Batch(const std::vector<std::string>& ids, size_t dim, bool metadata = true) {
  ItemBatch batch;
  batch.ids = ids;
  if (dim > 0) {
    std::vector<float> values;
    for (const auto& id : ids) {
      std::vector<float> row = RowOf(id, dim);
      values.insert(values.end(), row.begin(), row.end());
    }
    batch.payload = ids.empty() ? vorlix::Array2D<float>() : vorlix::Array2D<float>(values, dim);
  }
  if (metadata) {
    for (const auto& id : ids) batch.metadata.push_back("{\"id\":\"" + id + "\"}");
  }
  return batch;
}

inline std::vector<float> AsFloats(const unsigned char* bytes, size_t n) {
  std::vector<float> out(n / 4);
  if (!out.empty()) std::memcpy(out.data(), bytes, out.size() * 4);
  return out;
}

// What a query of `lists` finds: id -> row, for the present candidates, plus the count of absent
// candidates.
struct Found {
  std::map<std::string, std::vector<float>> items;
  size_t absent = 0;
  size_t candidates = 0;
};
inline Found Query(Client& client, const std::vector<uint32_t>& lists) {
  RetrieveNeighborsResult result;
  client.RetrieveNeighbors(lists, result);
  Found found;
  found.candidates = result.item_id_shas.size();
  std::vector<uint64_t> keys;
  std::vector<size_t> rows;
  for (size_t i = 0; i < result.item_id_shas.size(); ++i) {
    if (result.present.at(i)) {
      keys.push_back(result.item_id_shas[i]);
      rows.push_back(i);
    } else {
      ++found.absent;
    }
  }
  std::vector<std::string> ids;
  client.RetrieveItemIDs(keys, ids);
  for (size_t k = 0; k < keys.size(); ++k) {
    found.items[ids[k]] = AsFloats(result.vectors.row(rows[k]), result.vectors.cols());
  }
  return found;
}

inline uint64_t IndexIdOf(const std::string& name, const std::array<uint8_t, 32>& key) {
  return vorlix_encrypted_index::internal::cryptography::ComputeIndexId(key, name);
}

// The context a Client hands its parts, over `s` with the keys given (which must outlive it).
inline vorlix_encrypted_index::ClientContext PartsContext(
    const Stores& s, uint64_t index_id,
    const vorlix_encrypted_index::internal::cryptography::SecretKey& index_key,
    const vorlix_encrypted_index::internal::cryptography::IndexKeys& keys, int threads) {
  vorlix_encrypted_index::ClientContext c;
  c.index_id = index_id;
  c.index_store = s.index();
  c.contents_store = s.at(BackingStoreType::CONTENTS);
  c.vectors_store = s.vectors();
  c.metadata_store = s.at(BackingStoreType::METADATA);
  c.id_store = s.at(BackingStoreType::ID);
  c.index_key = &index_key;
  c.contents_key = &keys.contents_key;
  c.vectors_key = &keys.vectors_key;
  c.metadata_key = &keys.metadata_key;
  c.id_key = &keys.id_key;
  c.threads = threads;
  c.logger = &QuietLogger();
  return c;
}

// The counter-map entry as a store (back-end or cache) holds it.
inline vorlix_encrypted_index::internal::backing_store::GetMapResult MapIn(
    Keystore& store, const std::string& name, const std::array<uint8_t, 32>& key) {
  return store.GetMapImpl(IndexIdOf(name, key), vorlix_encrypted_index::kCounterMapKey,
                          vorlix_encrypted_index::kCounterMapVersionKey);
}

inline bool SameEntry(const vorlix_encrypted_index::internal::backing_store::GetMapResult& a,
                      const vorlix_encrypted_index::internal::backing_store::GetMapResult& b) {
  return a.version == b.version && a.data.size() == b.data.size() &&
         (a.data.size() == 0 || std::memcmp(a.data.data(), b.data.data(), a.data.size()) == 0);
}

// The counters of a stored map entry, decrypted under the index key.
inline std::vector<uint32_t> CountersOf(
    const vorlix_encrypted_index::internal::backing_store::GetMapResult& entry,
    const std::array<uint8_t, 32>& key) {
  vorlix::Array2D<unsigned char> plain = vorlix_encrypted_index::internal::cryptography::
      DecryptItemsFixed(entry.data.data(), 1, entry.data.size(), key);
  std::vector<uint32_t> counters(plain.size() / 4);
  if (!counters.empty()) std::memcpy(counters.data(), plain.data(), counters.size() * 4);
  return counters;
}

// A map row of `counters` encrypted under `key`, as the engine stores it.
inline std::vector<unsigned char> EncryptedMapRow(const std::vector<uint32_t>& counters,
                                                  const std::array<uint8_t, 32>& key) {
  std::vector<uint8_t> plain(counters.size() * 4);
  if (!plain.empty()) std::memcpy(plain.data(), counters.data(), plain.size());
  vorlix::Array2D<unsigned char> row = vorlix_encrypted_index::internal::cryptography::
      EncryptItemsFixed(plain.data(), 1, plain.size(), key);
  return std::vector<unsigned char>(row.data(), row.data() + row.size());
}

// ---- An upsert and a removal of one id at once ----------------------------------------------------

// What `reader` shows of item `id` (written by Batch with `dim` floats, its metadata and the
// contents "contents of <id>", into list `list`): "whole" when it is listed, read back by id with
// all three and found by a query of its list with its row; "absent" when none of that; otherwise
// what each read showed.
inline std::string ItemState(Client& reader, const std::string& id, uint32_t list, size_t dim) {
  const std::vector<std::string>& listed_ids = reader.RetrieveAllEmbeddings().ids;
  const bool listed = std::find(listed_ids.begin(), listed_ids.end(), id) != listed_ids.end();
  std::string read = "none";
  const std::vector<vorlix_encrypted_index::RetrievedItem> items = reader.RetrieveItems({id}, {});
  if (!items.empty()) {
    const auto& item = items.front();
    const std::string contents(item.contents.begin(), item.contents.end());
    const bool whole = AsFloats(item.vector.data(), item.vector.size()) == RowOf(id, dim) &&
                       item.metadata == "{\"id\":\"" + id + "\"}" && contents == "contents of " + id;
    read = whole ? "whole" : std::string("vector:") + (item.vector.empty() ? "0" : "1") +
                                 " metadata:" + (item.metadata.empty() ? "0" : "1") +
                                 " contents:" + (contents.empty() ? "0" : "1");
  }
  const Found found = Query(reader, {list});
  auto hit = found.items.find(id);
  const bool queried = hit != found.items.end() && hit->second == RowOf(id, dim);
  if (listed && read == "whole" && queried) return "whole";
  if (!listed && read == "none" && hit == found.items.end()) return "absent";
  return std::string("listed:") + (listed ? "1" : "0") + " get:" + read +
         " query:" + (queried ? "1" : hit == found.items.end() ? "0" : "other row");
}

// The ids a query of `row` over list `list` returns for top_k, ranked and named as an index query
// ranks and names them (exact distances, items without an id row passed over).
inline std::vector<std::string> TopIds(Client& reader, uint32_t list, const std::vector<float>& row,
                                       uint64_t top_k) {
  RetrieveNeighborsResult candidates;
  reader.RetrieveNeighbors({list}, candidates);
  vorlix::CoarseSearchResult coarse;
  coarse.n_queries = 1;
  coarse.probed_centroids = {0};
  coarse.probes = vorlix::Array2D<unsigned int>(1, 1);
  const vorlix::Array2D<float> query(row, row.size());
  vorlix::NamedRanking named = vorlix::RankNamedItems(
      top_k,
      [&](uint64_t k) {
        return vorlix::RankIVFFlatMetric(candidates, {}, coarse, query.view(), k,
                                         vorlix::DistanceMetric::Euclidean, {});
      },
      [&](const vorlix::RankResult& ranked) {
        std::vector<std::string> ids;
        reader.RetrieveItemIDs(ranked.ids.at(0), ids);
        ids.resize(ranked.ids[0].size());
        return std::vector<std::vector<std::string>>{ids};
      });
  std::vector<std::string> top;
  for (size_t j : named.kept.at(0)) top.push_back(named.names[0][j]);
  return top;
}

// Runs an upsert and a removal of one id with one stopped between two store writes while the
// other runs in full, at every such point, for an item new to the index and for one stored
// before, beside a whole item of the same list. `open` gives the six keystores of one client of a
// shared site (a new set per call), `reader` stores whose reads reach the back-end itself. Returns
// one line per interleaving and client (a fresh reader, and the two clients of the interleaving
// with their RAM caches) to which the item ended neither whole nor absent (listing, read by id and
// query disagreeing among themselves) or otherwise than to the fresh reader, or after which a top-1
// query of the item's row did not return the item when whole and the other item when absent
// (empty when none of that), and counts the interleavings run.
inline std::vector<std::string> TornItemsOverInterleavings(
    const std::function<Stores()>& open, const std::function<Stores()>& reader, int* runs) {
  constexpr size_t kDim = 8;
  constexpr uint32_t kLists = 2;
  const std::array<uint8_t, 32> key = TestIndexKey(9);
  const std::string id = "x";
  const std::string neighbour = "y";
  auto upsert = [&](Client& client) {
    ItemBatch batch = Batch({id}, kDim);
    batch.contents = {std::vector<uint8_t>{}};
    const std::string contents = "contents of " + id;
    batch.contents[0].assign(contents.begin(), contents.end());
    client.AddItems(batch, {1});
  };
  auto remove = [&](Client& client) { client.RemoveItems({id}); };
  std::vector<std::string> torn;
  *runs = 0;
  for (bool stored_before : {false, true}) {
    for (bool upsert_stopped : {true, false}) {
      for (int pause = 1;; ++pause) {
        const std::string name = Unique("interleaved");
        Stores plain = open();
        Stores hooked = open();
        std::vector<InterposedKeystore*> interposed;
        for (auto& slot : hooked.owned) {
          auto wrapper = std::make_unique<InterposedKeystore>(std::move(slot));
          wrapper->one_write_at_a_time = true;
          interposed.push_back(wrapper.get());
          slot = std::move(wrapper);
        }
        auto other = Create(plain, name, key, kLists, kDim * sizeof(float));
        {
          ItemBatch whole = Batch({neighbour}, kDim);
          other->AddItems(whole, {1});
        }
        if (stored_before) upsert(*other);
        auto stopped = Open(hooked, name, key);
        int writes = 0;
        bool reached = false;
        for (InterposedKeystore* store : interposed) {
          store->before_write = [&](FakeWrite, BackingStoreType) {
            if (++writes != pause) return;
            reached = true;
            upsert_stopped ? remove(*other) : upsert(*other);
          };
        }
        upsert_stopped ? upsert(*stopped) : remove(*stopped);
        for (InterposedKeystore* store : interposed) store->before_write = nullptr;
        if (!reached) break;
        ++*runs;
        Stores fresh = reader();
        auto reader_client = Open(fresh, name, key);
        // As a fresh reader sees it, and as the two clients do, whose RAM caches lived through the
        // interleaving: each sees it whole or absent, and all three see the same.
        const struct {
          const char* who;
          Client* client;
        } readers[] = {{"a fresh reader", reader_client.get()},
                       {"the stopped client", stopped.get()},
                       {"the other client", other.get()}};
        std::string first_state;
        for (const auto& r : readers) {
          std::string state = ItemState(*r.client, id, 1, kDim);
          const std::vector<std::string> top = TopIds(*r.client, 1, RowOf(id, kDim), 1);
          const std::string nearest = top.empty() ? "nothing" : top.front();
          if ((state == "whole" && nearest != id) || (state == "absent" && nearest != neighbour)) {
            state += ", but a top-1 query returns " + nearest;
          }
          if (first_state.empty()) first_state = state;
          if ((state != "whole" && state != "absent") || state != first_state) {
            torn.push_back(std::string(upsert_stopped ? "upsert" : "removal") +
                           " stopped before write " + std::to_string(pause) +
                           (stored_before ? ", item stored before" : "") + ": " + state + " to " +
                           r.who + (state != first_state ? ", " + first_state + " to a fresh reader" : ""));
          }
        }
      }
    }
  }
  return torn;
}

// Revisions of one item: its row, metadata and contents follow from the id and the revision.
inline std::vector<float> RevisionRow(const std::string& id, int revision, size_t dim) {
  return RowOf(id + "#" + std::to_string(revision), dim);
}
inline std::string RevisionMetadata(const std::string& id, int revision) {
  return "{\"id\":\"" + id + "\",\"rev\":" + std::to_string(revision) + "}";
}
// Odd revisions carry contents, even ones none.
inline std::string RevisionContents(const std::string& id, int revision) {
  return revision % 2 == 1 ? "contents of " + id + "#" + std::to_string(revision) : "";
}
inline void UpsertRevision(Client& client, const std::string& id, int revision, uint32_t list,
                           size_t dim) {
  ItemBatch batch;
  batch.ids = {id};
  batch.payload = vorlix::Array2D<float>(RevisionRow(id, revision, dim), dim);
  batch.metadata = {RevisionMetadata(id, revision)};
  const std::string contents = RevisionContents(id, revision);
  if (!contents.empty()) batch.contents = {std::vector<uint8_t>(contents.begin(), contents.end())};
  client.AddItems(batch, {list});
}
// What `reader` shows of item `id` of list `list` written by UpsertRevision: "whole <revision>"
// when it is listed, read by id with the row, metadata and contents of that revision, and found
// through its list with that row; "absent" when none of these; else what each read showed.
inline std::string RevisionState(Client& reader, const std::string& id, uint32_t list, size_t dim) {
  const std::vector<std::string>& listed_ids = reader.RetrieveAllEmbeddings().ids;
  const bool listed = std::find(listed_ids.begin(), listed_ids.end(), id) != listed_ids.end();
  const std::vector<vorlix_encrypted_index::RetrievedItem> items = reader.RetrieveItems({id}, {});
  const Found found = Query(reader, {list});
  const auto hit = found.items.find(id);
  if (!listed && items.empty() && hit == found.items.end()) return "absent";
  std::string read = "none";
  int revision = -1;
  if (!items.empty()) {
    const auto& item = items.front();
    const std::string contents(item.contents.begin(), item.contents.end());
    const std::string prefix = "{\"id\":\"" + id + "\",\"rev\":";
    if (item.metadata.rfind(prefix, 0) == 0) revision = std::atoi(item.metadata.c_str() + prefix.size());
    const bool whole = revision >= 0 && item.metadata == RevisionMetadata(id, revision) &&
                       AsFloats(item.vector.data(), item.vector.size()) ==
                           RevisionRow(id, revision, dim) &&
                       contents == RevisionContents(id, revision);
    read = whole ? std::to_string(revision)
                 : "metadata of " + std::to_string(revision) + ", vector:" +
                       (item.vector.empty() ? "0" : "other") + " contents:" +
                       (contents.empty() ? "0" : contents);
  }
  const bool queried = revision >= 0 && hit != found.items.end() &&
                       hit->second == RevisionRow(id, revision, dim);
  if (listed && read == std::to_string(revision) && queried) return "whole " + read;
  return std::string("listed:") + (listed ? "1" : "0") + " get:" + read +
         " query:" + (queried ? "1" : hit == found.items.end() ? "0" : "other row");
}

// What one read by id shows of item `id` written by UpsertRevision: "absent", "whole <revision>"
// (row, metadata and contents of that revision), or what the read returned otherwise.
inline std::string ReadRevision(Client& reader, const std::string& id, size_t dim) {
  const std::vector<vorlix_encrypted_index::RetrievedItem> items = reader.RetrieveItems({id}, {});
  if (items.empty()) return "absent";
  const auto& item = items.front();
  const std::string contents(item.contents.begin(), item.contents.end());
  const std::string prefix = "{\"id\":\"" + id + "\",\"rev\":";
  const int revision = item.metadata.rfind(prefix, 0) == 0
                           ? std::atoi(item.metadata.c_str() + prefix.size())
                           : -1;
  const bool whole = revision >= 0 && item.metadata == RevisionMetadata(id, revision) &&
                     AsFloats(item.vector.data(), item.vector.size()) ==
                         RevisionRow(id, revision, dim) &&
                     contents == RevisionContents(id, revision);
  if (whole) return "whole " + std::to_string(revision);
  int row_revision = -1;
  for (int r = 0; r < 5; ++r) {
    if (AsFloats(item.vector.data(), item.vector.size()) == RevisionRow(id, r, dim)) row_revision = r;
  }
  return "metadata of " + std::to_string(revision) + ", row of " + std::to_string(row_revision) +
         ", contents:" + (contents.empty() ? "none" : contents);
}

// Two upserts of one id from two "processes" (revisions of their own: with contents or without,
// the item stored before or new), both stopped at their store writes: the first before its write
// p, where the second runs in full, itself stopped before each of its writes. At each of these
// points, before each later write of the first, and after the second ended, a third process (one
// reader kept over the run, as a service that had the index open) reads the item by id. Every
// read must show the item absent or whole as one write stored it (the earlier revision, or either
// writer's), never rows of two writes. Re-reads of a mixed item run at once (no pause): the
// writers are stopped while the reader waits. Returns one line per read that showed anything
// else; counts the reads. `all_pairs` false runs only the pair with contents on the second
// writer's side over an item stored before (for slow stores).
inline std::vector<std::string> MixedReadsOverTwoUpserts(const std::function<Stores()>& open,
                                                         int* reads, bool all_pairs = true) {
  constexpr size_t kDim = 8;
  constexpr uint32_t kLists = 2;
  const std::array<uint8_t, 32> key = TestIndexKey(11);
  const std::string id = "x";
  const std::pair<int, int> kRevisions[] = {{1, 3}, {2, 3}, {1, 4}};
  std::vector<std::string> mixed;
  *reads = 0;
  auto hooked = [&](Stores& stores) {
    std::vector<InterposedKeystore*> interposed;
    for (auto& slot : stores.owned) {
      auto wrapper = std::make_unique<InterposedKeystore>(std::move(slot));
      wrapper->one_write_at_a_time = true;
      interposed.push_back(wrapper.get());
      slot = std::move(wrapper);
    }
    return interposed;
  };
  for (bool stored_before : {false, true}) {
    if (!all_pairs && !stored_before) continue;
    for (const auto& [first_revision, second_revision] : kRevisions) {
      if (!all_pairs && first_revision != 2) continue;
      for (int pause = 1;; ++pause) {
        const std::string name = Unique("mixed-reads");
        Stores first_stores = open(), second_stores = open(), reader_stores = open();
        const std::vector<InterposedKeystore*> first_hooks = hooked(first_stores);
        const std::vector<InterposedKeystore*> second_hooks = hooked(second_stores);
        auto second = Create(second_stores, name, key, kLists, kDim * sizeof(float));
        if (stored_before) UpsertRevision(*second, id, 0, 1, kDim);
        auto first = Open(first_stores, name, key);
        auto reader = Open(reader_stores, name, key);
        reader->set_mixed_item_reread_hook_for_testing([] {});
        ReadRevision(*reader, id, kDim);
        auto read = [&](const std::string& when) {
          ++*reads;
          const std::string state = ReadRevision(*reader, id, kDim);
          const bool fine = state == "absent" || (stored_before && state == "whole 0") ||
                            state == "whole " + std::to_string(first_revision) ||
                            state == "whole " + std::to_string(second_revision);
          if (!fine) {
            mixed.push_back("revision " + std::to_string(first_revision) + " stopped before write " +
                            std::to_string(pause) + ", revision " +
                            std::to_string(second_revision) + " " + when +
                            (stored_before ? ", item stored before" : "") + ": " + state);
          }
        };
        int first_writes = 0, second_writes = 0;
        bool reached = false, second_running = false;
        for (InterposedKeystore* store : second_hooks) {
          store->before_write = [&](FakeWrite, BackingStoreType) {
            if (second_running) read("before its write " + std::to_string(++second_writes));
          };
        }
        for (InterposedKeystore* store : first_hooks) {
          store->before_write = [&](FakeWrite, BackingStoreType) {
            if (++first_writes > pause) read("the first before its write " + std::to_string(first_writes));
            if (first_writes != pause) return;
            reached = true;
            second_running = true;
            UpsertRevision(*second, id, second_revision, 1, kDim);
            second_running = false;
            read("ended");
          };
        }
        UpsertRevision(*first, id, first_revision, 1, kDim);
        for (InterposedKeystore* store : first_hooks) store->before_write = nullptr;
        for (InterposedKeystore* store : second_hooks) store->before_write = nullptr;
        if (!reached) break;
        read("ended, and the first too");
      }
    }
  }
  return mixed;
}

// Runs two upserts of one id (revisions of their own: with contents or without, and the item
// stored before or new) with one stopped before each of its store writes while the other runs in
// full, at every such point, as TornItemsOverInterleavings does for an upsert and a removal.
// Returns one line per interleaving and client (a fresh reader, and the two clients with their
// RAM caches) to which the item is not whole as one of the two upserts wrote it, or otherwise than
// to the fresh reader; counts the interleavings run. `all_pairs` false runs only the pair with
// contents on the other side (for slow stores).
inline std::vector<std::string> TornItemsOverTwoUpserts(const std::function<Stores()>& open,
                                                        const std::function<Stores()>& reader,
                                                        int* runs, bool all_pairs = true) {
  constexpr size_t kDim = 8;
  constexpr uint32_t kLists = 2;
  const std::array<uint8_t, 32> key = TestIndexKey(10);
  const std::string id = "x";
  // (stopped revision, other revision): contents on both sides, on one side only.
  const std::pair<int, int> kRevisions[] = {{1, 3}, {2, 3}, {1, 4}};
  std::vector<std::string> torn;
  *runs = 0;
  for (bool stored_before : {false, true}) {
    for (const auto& [stopped_revision, other_revision] : kRevisions) {
      if (!all_pairs && stopped_revision != 2) continue;
      for (int pause = 1;; ++pause) {
        const std::string name = Unique("two-upserts");
        Stores plain = open();
        Stores hooked = open();
        std::vector<InterposedKeystore*> interposed;
        for (auto& slot : hooked.owned) {
          auto wrapper = std::make_unique<InterposedKeystore>(std::move(slot));
          wrapper->one_write_at_a_time = true;
          interposed.push_back(wrapper.get());
          slot = std::move(wrapper);
        }
        auto other = Create(plain, name, key, kLists, kDim * sizeof(float));
        if (stored_before) UpsertRevision(*other, id, 0, 1, kDim);
        auto stopped = Open(hooked, name, key);
        int writes = 0;
        bool reached = false;
        for (InterposedKeystore* store : interposed) {
          store->before_write = [&](FakeWrite, BackingStoreType) {
            if (++writes != pause) return;
            reached = true;
            UpsertRevision(*other, id, other_revision, 1, kDim);
          };
        }
        UpsertRevision(*stopped, id, stopped_revision, 1, kDim);
        for (InterposedKeystore* store : interposed) store->before_write = nullptr;
        if (!reached) break;
        ++*runs;
        Stores fresh = reader();
        auto reader_client = Open(fresh, name, key);
        const struct {
          const char* who;
          Client* client;
        } readers[] = {{"a fresh reader", reader_client.get()},
                       {"the stopped client", stopped.get()},
                       {"the other client", other.get()}};
        std::string first_state;
        for (const auto& r : readers) {
          const std::string state = RevisionState(*r.client, id, 1, kDim);
          if (first_state.empty()) first_state = state;
          const bool whole = state == "whole " + std::to_string(stopped_revision) ||
                             state == "whole " + std::to_string(other_revision);
          if (!whole || state != first_state) {
            torn.push_back("revision " + std::to_string(stopped_revision) +
                           " stopped before write " + std::to_string(pause) + " for revision " +
                           std::to_string(other_revision) +
                           (stored_before ? ", item stored before" : "") + ": " + state + " to " +
                           r.who +
                           (state != first_state ? ", " + first_state + " to a fresh reader" : ""));
          }
        }
      }
    }
  }
  return torn;
}

}  // namespace vorlix_test
