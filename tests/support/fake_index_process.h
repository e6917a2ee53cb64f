// Clients ("processes") of one index over a fake database back-end (support/
// fake_persistent_keystore.h): each with keystores and RAM caches of its own, sharing the stored
// data, as clients of a server store in several processes do. For index tests that interleave a
// training, a takeover and other clients through the back-end's hooks, in one test process.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "index/index_test_support.h"
#include "support/fake_persistent_keystore.h"
#include "support/interposed_keystore.h"

namespace vorlix_test {

// One client of the shared back-end: its six keystores (some interposed, see Interpose) and index.
struct Process {
  std::vector<std::unique_ptr<Keystore>> stores;
  InterposedKeystore* config = nullptr;       // the config store's wrapper (kConfig)
  std::vector<InterposedKeystore*> interposed;  // every store's wrapper (kEveryStoreOneWriteAtATime)
  std::unique_ptr<vorlix::EncryptedIndex> index;

  ~Process() { index.reset(); }
};

template <typename Record>
inline void FillRecord(Process& p, Record& record) {
  record.index_store = p.stores[static_cast<size_t>(BackingStoreType::INDEX)].get();
  record.config_store = p.stores[static_cast<size_t>(BackingStoreType::CONFIG)].get();
  record.contents_store = p.stores[static_cast<size_t>(BackingStoreType::CONTENTS)].get();
  record.vectors_store = p.stores[static_cast<size_t>(BackingStoreType::VECTORS)].get();
  record.metadata_store = p.stores[static_cast<size_t>(BackingStoreType::METADATA)].get();
  record.id_store = p.stores[static_cast<size_t>(BackingStoreType::ID)].get();
  record.cpu_threads = 2;
}

// Which keystores of a Process sit behind an InterposedKeystore.
enum class Interpose {
  kNone,
  kConfig,                      // the config store (Process::config)
  kEveryStoreOneWriteAtATime,   // all six, each taking one write at a time (Process::interposed)
};

// A client of `site` (creating the index `name` of `type` when `create`), whose index logs to
// `log` (QuietIndexLogger when null; it must outlive the client).
inline std::unique_ptr<Process> Connect(const std::vector<std::shared_ptr<FakeBackend>>& site,
                                        const std::string& name, vorlix::IndexType type,
                                        bool create, Interpose interpose = Interpose::kConfig,
                                        vorlix::Logger* log = nullptr) {
  if (log == nullptr) log = &QuietIndexLogger();
  auto p = std::make_unique<Process>();
  const std::string identity = UniqueName("process");
  p->stores = FakePersistentKeystore::MakeSix(site, identity);
  if (interpose == Interpose::kConfig) {
    auto& slot = p->stores[static_cast<size_t>(BackingStoreType::CONFIG)];
    auto interposed = std::make_unique<InterposedKeystore>(std::move(slot));
    p->config = interposed.get();
    slot = std::move(interposed);
  } else if (interpose == Interpose::kEveryStoreOneWriteAtATime) {
    for (auto& slot : p->stores) {
      auto wrapper = std::make_unique<InterposedKeystore>(std::move(slot));
      wrapper->one_write_at_a_time = true;
      p->interposed.push_back(wrapper.get());
      slot = std::move(wrapper);
    }
  }
  if (create) {
    vorlix_encrypted_index::NewIndexConfig record;
    record.index_name = name;
    record.index_key = IndexKey(9);
    FillRecord(*p, record);
    record.tree_depth = 32;
    record.vocab_size = 1;
    record.payload_size = 0;
    auto config = ConfigOf(type, vorlix::DistanceMetric::Euclidean);
    p->index = std::make_unique<vorlix::EncryptedIndex>(name, IndexKey(9), *config, record,
                                                        identity, log, nullptr);
  } else {
    vorlix_encrypted_index::ExistingIndexConfig record;
    record.index_name = name;
    record.index_key = IndexKey(9);
    FillRecord(*p, record);
    p->index = std::make_unique<vorlix::EncryptedIndex>(name, IndexKey(9), record, identity, log,
                                                        nullptr);
  }
  return p;
}

// Six fresh back-ends, one per role; with `anchors`, they keep write-fence anchors.
inline std::vector<std::shared_ptr<FakeBackend>> NewFakeSite(bool anchors = false) {
  std::vector<std::shared_ptr<FakeBackend>> site;
  for (int i = 0; i < 6; ++i) {
    site.push_back(std::make_shared<FakeBackend>());
    site.back()->keeps_anchors = anchors;
  }
  return site;
}

}  // namespace vorlix_test
