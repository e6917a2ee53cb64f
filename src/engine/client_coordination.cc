// What the Client offers the index layer to keep several writers of one index coherent: the
// change signal of the stored parameter item, the commit check of counter commits, and counter
// edits and posting checks for training.
#include <array>
#include <algorithm>

#include "crypto/aes_gcm.h"
#include "crypto/crypto_errors.h"
#include "crypto/keyed_hash.h"
#include "engine/client.h"
#include "engine/engine_errors.h"
#include "engine/ingest_centroids.h"
#include "engine/query_tokens.h"

namespace vorlix_encrypted_index {

namespace crypto = internal::cryptography;
namespace engine = internal::encrypted_index;

namespace {

// Labels are read and deleted in chunks of this many; 25000 labels, for example, make three store
// calls of 10000, 10000 and 5000.
constexpr size_t kLabelBatch = 10000;

// The stored bytes of a config item (empty when absent).
std::vector<uint8_t> RawConfigItem(Keystore* store, const std::string& name) {
  vorlix::Array2D<unsigned char> item = store->LoadConfigItem(name);
  // A zero-row item reads as empty; otherwise only the first row, cols() bytes, is copied.
  if (item.rows() == 0) return {};
  return std::vector<uint8_t>(item.data(), item.data() + item.cols());
}

// Lays the stored rows of `keys` (one per item) out list by list, input order kept within a list.
void ArrangeByList(Keystore& store, uint64_t index, const std::vector<uint64_t>& keys,
                   const std::vector<uint32_t>& list_ids, size_t n_lists) {
  // A count mismatch leaves the stored rows untouched, with no error.
  if (keys.size() != list_ids.size()) return;
  const std::vector<uint32_t> order = engine::cpu::WalkOrder(list_ids, n_lists);
  // An empty walk order falls back to arranging the keys in the order given.
  if (order.empty()) {
    store.ArrangeRows(index, keys);
    return;
  }
  std::vector<uint64_t> ordered;
  ordered.reserve(order.size());
  // Each index from the walk order picks one key, so ordered has exactly order.size() entries.
  for (uint32_t i : order) ordered.push_back(keys[i]);
  store.ArrangeRows(index, ordered);
}

}  // namespace

// Compares raw stored bytes with the last bytes taken in, without decrypting. A store without
// config items always counts as unchanged, and an absent item reads as empty.
bool Client::ParametersUnchanged() {
  if (!config_store_->KeepsConfigItems()) return true;
  return RawConfigItem(config_store_, ParameterItemName()) == parameters_seen_;
}

// Returns true only when a different stored table was decrypted and applied. parameters_seen_ is
// replaced last, so a throw from decryption, the incarnation check or DeserializeIndexConfig keeps
// the old bytes, and the next call tries again.
bool Client::ReloadParameters() {
  if (!config_store_->KeepsConfigItems()) return false;
  std::vector<uint8_t> stored = RawConfigItem(config_store_, ParameterItemName());
  if (stored == parameters_seen_) return false;
  // A deleted item reads as empty and so also fails here, unlike in IsSameIndex, which answers
  // false.
  if (stored.size() < crypto::kEncryptionOverhead) {
    throw std::runtime_error(crypto::errors::kPayloadTooSmall);
  }
  vorlix::Array2D<unsigned char> plain =
      crypto::DecryptItemsFixed(stored.data(), 1, stored.size(), index_key_, threads());
  std::vector<uint8_t> table(plain.data(), plain.data() + plain.size());
  const std::optional<std::vector<uint8_t>> incarnation = IncarnationOf(table);
  // Only a present, non-empty incarnation that differs throws; a missing or empty one lets the
  // table be applied.
  if (incarnation && !incarnation->empty() && *incarnation != incarnation_) {
    throw std::runtime_error(engine::errors::kIndexReplaced);
  }
  // A new row width retires the cached rows of the old one (Keystore::SetValueSize).
  DeserializeIndexConfig(table);
  parameters_seen_ = std::move(stored);
  return true;
}

bool Client::IsSameIndex() {
  if (!config_store_->KeepsConfigItems()) return true;
  // Existence is checked first so that an absent item gives false instead of a read error; the
  // catch checks again to tell a deletion racing the read from other failures, which are rethrown.
  if (!config_store_->ConfigItemExists(ParameterItemName())) return false;
  std::vector<uint8_t> stored;
  try {
    stored = RawConfigItem(config_store_, ParameterItemName());
  } catch (const std::exception&) {
    if (!config_store_->ConfigItemExists(ParameterItemName())) return false;  // deleted meanwhile
    throw;
  }
  // Identical bytes mean the item is unchanged, so no decryption is needed.
  if (stored == parameters_seen_) return true;
  // Each failure below answers false instead of throwing: a short payload, a failed decryption, or
  // a table with no incarnation.
  if (stored.size() < crypto::kEncryptionOverhead) return false;
  std::vector<uint8_t> table;
  try {
    vorlix::Array2D<unsigned char> plain =
        crypto::DecryptItemsFixed(stored.data(), 1, stored.size(), index_key_, threads());
    table.assign(plain.data(), plain.data() + plain.size());
  } catch (const std::exception&) {
    return false;  // made again under another key
  }
  // A table without one was stored by a version that keeps none: it tells nothing.
  const std::optional<std::vector<uint8_t>> incarnation = IncarnationOf(table);
  // nullopt gives false; an empty incarnation, or one equal to incarnation_, gives true.
  return incarnation && (incarnation->empty() || *incarnation == incarnation_);
}

void Client::StoreParameters() { StoreConfig(ParameterItemName(), SerializeIndexConfig()); }

std::vector<uint8_t> Client::LoadConfigIfPresent(const std::string& name) {
  // Empty is returned for a store without config items, an absent or meanwhile deleted item, or a
  // payload shorter than the encryption overhead; a decryption failure still throws.
  if (!config_store_->KeepsConfigItems() || !config_store_->ConfigItemExists(name)) return {};
  std::vector<uint8_t> stored;
  try {
    stored = RawConfigItem(config_store_, name);
  } catch (const std::exception&) {
    if (!config_store_->ConfigItemExists(name)) return {};  // deleted meanwhile
    throw;
  }
  if (stored.size() < crypto::kEncryptionOverhead) return {};
  vorlix::Array2D<unsigned char> plain =
      crypto::DecryptItemsFixed(stored.data(), 1, stored.size(), index_key_, threads());
  return std::vector<uint8_t>(plain.data(), plain.data() + plain.size());
}

void Client::DeleteConfig(const std::string& name) {
  if (!config_store_->KeepsConfigItems()) return;
  // Deleting an absent item is a no-op.
  if (config_store_->ConfigItemExists(name)) config_store_->DeleteConfigItem(name);
}

void Client::set_vocab_size(size_t n) {
  vocab_size_ = n;
  // Salts and seeds are recomputed at once so they match the new list count.
  GetSaltsAndSeeds();
}

// Only lists whose counter is above zero have postings: counters {0,3,0,1} give lists {1,3}, while
// seeds are computed for all four lists.
std::vector<uint64_t> Client::PostingLabels(const std::vector<uint32_t>& counters) {
  std::vector<uint32_t> lists;
  for (size_t l = 0; l < counters.size(); ++l) {
    if (counters[l] > 0) lists.push_back(static_cast<uint32_t>(l));
  }
  // No list holds a posting, so seed computation is skipped.
  if (lists.empty()) return {};
  const std::vector<engine::SaltsAndSeeds> seeds =
      engine::ComputeAllSaltsAndSeeds(counters.size(), index_key_, name_key_);
  return engine::cpu::GenerateQueryTokens(lists, seeds, counters, tree_depth(), nullptr, threads())
      .keys;
}

// A label counts as missing when the store returns no row at its position or an all-zero row; a
// batch answered with fewer rows than asked marks its whole tail as missing.
std::vector<uint64_t> Client::MissingPostings(const std::vector<uint64_t>& labels) {
  std::vector<uint64_t> missing;
  for (size_t begin = 0; begin < labels.size(); begin += kLabelBatch) {
    const std::vector<uint64_t> batch(labels.begin() + begin,
                                      labels.begin() + std::min(labels.size(), begin + kLabelBatch));
    vorlix::Array2D<unsigned char> entries = index_store_->BatchGetItemsImpl(index_id_, batch);
    for (size_t r = 0; r < batch.size(); ++r) {
      if (r >= entries.rows() ||
          std::all_of(entries.row(r), entries.row(r) + entries.cols(),
                      [](unsigned char c) { return c == 0; })) {
        missing.push_back(batch[r]);
      }
    }
  }
  return missing;
}

void Client::DeletePostings(const std::vector<uint64_t>& labels) {
  for (size_t begin = 0; begin < labels.size(); begin += kLabelBatch) {
    index_store_->BatchDeleteItems(
        index_id_, std::vector<uint64_t>(labels.begin() + begin,
                                         labels.begin() + std::min(labels.size(), begin + kLabelBatch)));
  }
}

// Order matters: the batch is checked, salts and seeds are refreshed, then UpdateMap yields the
// counters that the postings are built from. With rows false only postings are written; with rows
// true UpdateIndexes also writes rows under metadata and id keys derived from the item keys,
// building postings through the callback.
void Client::ReingestItems(ItemBatch& batch, const std::vector<uint32_t>& list_ids, bool rows) {
  logger_.info("Re-ingesting " + std::to_string(batch.ids.size()) + " items");
  CheckBatch(batch, list_ids);
  GetSaltsAndSeeds();
  std::vector<uint32_t> counters = UpdateMap(list_ids);
  // Keys carried from the read of these items, else hashed here.
  const bool carried = !batch.ids.empty() && batch.item_keys.size() == batch.ids.size();
  const std::vector<uint64_t> hashed = carried ? std::vector<uint64_t>() : ItemKeys(batch.ids);
  // The reference binds either to the batch's keys or to the local hashed vector, and both live
  // until the function ends.
  const std::vector<uint64_t>& item_keys = carried ? batch.item_keys : hashed;
  std::vector<uint64_t> labels;
  if (!rows) {
    engine::EncryptedTokens postings = DispatchIngestCentroids(item_keys, list_ids, counters);
    UpdateIndexBackingStore(postings);
    labels = std::move(postings.keys);
  } else {
    UpdateIndexes(item_keys, crypto::DeriveKeystoreKeys(item_keys, metadata_key_),
                  crypto::DeriveKeystoreKeys(item_keys, id_key_), batch, [&](int team) {
                    engine::EncryptedTokens postings =
                        DispatchIngestCentroids(item_keys, list_ids, counters, team);
                    // Copied, not moved, because postings is still returned to UpdateIndexes.
                    labels = postings.keys;
                    return postings;
                  });
  }
  // A query reads the postings and rows of a list in counter order, which is batch order here.
  ArrangeByList(*index_store_, index_id_, labels, list_ids, vocab_size_);
  ArrangeByList(*vectors_store_, index_id_, item_keys, list_ids, vocab_size_);
}

// ---- Write fence of a rebuild --------------------------------------------------------------------

namespace {

// The fixed order is shared by anchors, claims and fences: index store first, then config,
// contents, vectors, metadata and id.
std::array<Keystore*, 6> FencedStores(Keystore* index, Keystore* config, Keystore* contents,
                                      Keystore* vectors, Keystore* metadata, Keystore* id) {
  return {index, config, contents, vectors, metadata, id};
}

}  // namespace

// One anchor per store, in FencedStores order, which is the layout ClaimWriteFence expects.
std::vector<std::vector<uint8_t>> Client::ReadWriteFences() {
  std::vector<std::vector<uint8_t>> anchors;
  for (Keystore* store : FencedStores(index_store_, config_store_, contents_store_, vectors_store_,
                                      metadata_store_, id_store_)) {
    anchors.push_back(store->ReadWriteFence(index_id_));
  }
  return anchors;
}

bool Client::ClaimWriteFence(const std::vector<std::vector<uint8_t>>& expected,
                             const std::shared_ptr<internal::backing_store::WriteFence>& fence) {
  const auto stores = FencedStores(index_store_, config_store_, contents_store_, vectors_store_,
                                   metadata_store_, id_store_);
  if (expected.size() != stores.size()) {
    throw std::invalid_argument("A write fence claim needs the anchor of every keystore");
  }
  // The index store first: of clients that claim from the same anchors, its claim decides.
  for (size_t i = 0; i < stores.size(); ++i) {
    // Returns false at the first store whose claim fails; fences are set only after all six claims
    // succeed.
    if (!stores[i]->ClaimWriteFence(index_id_, expected[i], fence->token())) return false;
  }
  for (Keystore* store : stores) store->SetWriteFence(index_id_, fence);
  return true;
}

void Client::FenceUpsert(std::chrono::milliseconds lease) {
  // Any earlier fence is released first; if the index store does not share stored data,
  // upsert_fence_ stays null.
  upsert_fence_.reset();
  if (!index_store_->SharesStoredData()) return;
  // What the writer read: a training since raised the map's lists above these, or stored a new
  // parameter item.
  const uint64_t lists = vocab_size_;
  const std::vector<uint8_t> parameters = parameters_seen_;
  Keystore* index_store = index_store_;
  Keystore* config_store = config_store_;
  const uint64_t index = index_id_;
  const std::string parameter_item = ParameterItemName();
  // Captures copies, not Client members, so the check reads only what the writer saw when fencing
  // began.
  auto still_unfenced = [=]() {
    const internal::backing_store::GetMapResult map =
        index_store->GetMapImpl(index, kCounterMapKey, kCounterMapVersionKey);
    const size_t width = map.data.rows() == 0 ? 0 : map.data.cols();
    // A map row wider than the overhead plus 4 bytes per known list holds more lists: with 100
    // lists, any width above overhead + 400 counts as fenced; an empty map has width 0.
    if (width > crypto::kEncryptionOverhead + 4 * lists) return false;  // fenced
    return !config_store->KeepsConfigItems() ||
           RawConfigItem(config_store, parameter_item) == parameters;
  };
  upsert_fence_ = std::make_unique<UpsertFence>(
      FencedStores(index_store_, config_store_, contents_store_, vectors_store_, metadata_store_,
                   id_store_),
      index_id_, lease, still_unfenced);
}

void Client::UnfenceUpsert() noexcept { upsert_fence_.reset(); }

bool Client::StoresCheckWriteFence() const {
  for (Keystore* store : FencedStores(index_store_, config_store_, contents_store_, vectors_store_,
                                      metadata_store_, id_store_)) {
    // True only when every one of the six stores checks its write fence.
    if (!store->ChecksWriteFence()) return false;
  }
  return true;
}

void Client::DropWriteFence() noexcept {
  for (Keystore* store : FencedStores(index_store_, config_store_, contents_store_, vectors_store_,
                                      metadata_store_, id_store_)) {
    // Each store is reset on its own; a failure is logged and the loop goes on, so the later
    // stores are still reset.
    try {
      store->SetWriteFence(index_id_, nullptr);
    } catch (const std::exception& e) {
      logger_.warning(std::string("Could not reset a store session after a rebuild: ") + e.what());
    }
  }
}

}  // namespace vorlix_encrypted_index
