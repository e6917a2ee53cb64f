// Client construction and destruction, keys, config items, the parameter table, and the Client's
// forwarders to its counter map and cache coherence.
#include "engine/client.h"

#include <omp.h>

#include <stdexcept>

#include <flatbuffers/flatbuffers.h>

#include "crypto/aes_gcm.h"
#include "crypto/crypto_errors.h"
#include "crypto/key_derivation.h"
#include "crypto/keyed_hash.h"
#include "crypto/random_bytes.h"
#include "engine/engine_errors.h"
#include "engine/index_parameters_generated.h"

namespace vorlix_encrypted_index {

namespace crypto = internal::cryptography;
namespace engine = internal::encrypted_index;
namespace errors = internal::encrypted_index::errors;
using internal::backing_store::GetMapResult;

namespace {

// Gathers a config's six stores in the order Init unpacks them: index, config, contents, vectors,
// metadata, id. It serves both config types because it reads only fields they share by name.
template <typename Config>
std::array<Keystore*, 6> StoresOf(const Config& config) {
  return {config.index_store,   config.config_store,   config.contents_store,
          config.vectors_store, config.metadata_store, config.id_store};
}

vorlix::Logger& DefaultLogger() { return vorlix::Logger::default_logger(); }

// The default logger after a logger-less construction: ERROR on the console, and the core logger.
void ResetDefaultLogger() {
  // Runs after the delegated constructor has finished, so the global logger pointer that Init
  // published is replaced by the reset default logger.
  DefaultLogger().Reset();
  engine::GlobalContext::s_logger.store(&DefaultLogger(), std::memory_order_release);
}

}  // namespace

// ---- Construction --------------------------------------------------------------------------------

void Client::Init(const std::string& name, const std::array<uint8_t, 32>& key,
                  const std::array<Keystore*, 6>& stores, std::optional<int32_t> cpu_threads,
                  std::optional<uint8_t> gpu_config) {
  // Every store is checked before any member is set, so a null store throws kMissingKeystore with
  // nothing opened.
  for (Keystore* store : stores) {
    if (store == nullptr) throw std::invalid_argument(errors::kMissingKeystore);
  }
  index_name_ = name;
  index_key_ = key;
  index_store_ = stores[0];
  config_store_ = stores[1];
  contents_store_ = stores[2];
  vectors_store_ = stores[3];
  metadata_store_ = stores[4];
  id_store_ = stores[5];
  // Absent options fall back to one CPU thread and GPU config 0.
  cpu_threads_ = cpu_threads.value_or(1);
  gpu_config_ = gpu_config.value_or(0);
  // The engine-wide logger pointer now names this client's logger; a client constructed later
  // overwrites it.
  engine::GlobalContext::s_logger.store(&logger_, std::memory_order_release);
  token_cache_ = std::make_unique<engine::cpu::EncryptedTokenCache>();
  // Only the calling thread's default changes; every region of the engine names its team size.
  if (cpu_threads_ > 0) omp_set_num_threads(static_cast<int>(cpu_threads_));
  index_id_ = crypto::ComputeIndexId(index_key_, index_name_);
  // The context holds pointers to the key members, not their values. DeriveKeys fills those keys
  // only after Init returns, and the counter map, caches and ingest pipeline still see them
  // through these pointers.
  ClientContext context;
  context.index_id = index_id_;
  context.index_store = index_store_;
  context.contents_store = contents_store_;
  context.vectors_store = vectors_store_;
  context.metadata_store = metadata_store_;
  context.id_store = id_store_;
  context.index_key = &index_key_;
  context.contents_key = &contents_key_;
  context.vectors_key = &vectors_key_;
  context.metadata_key = &metadata_key_;
  context.id_key = &id_key_;
  context.threads = threads();
  context.logger = &logger_;
  // The counter map is built first because CacheCoherence borrows it by reference. The shape
  // source captures `this`, so each load reads the client's list count and depth as they are at
  // the time of the call.
  counters_ = std::make_unique<CounterMap>(context);
  caches_ = std::make_unique<CacheCoherence>(context, *counters_, salts_, *token_cache_);
  caches_->set_shape_source([this] { return CurrentShape(); });
  ingest_ = std::make_unique<IngestPipeline>(context);
}

Client::Client(NewIndexConfig& config, vorlix::Logger& logger)
    : logger_(logger), salts_(index_key_, name_key_, logger_) {
  // Negative sizes are rejected before Init, so no store is touched for an invalid config.
  if (config.tree_depth < 0) throw std::invalid_argument(errors::kNegativeDepth);
  if (config.vocab_size < 0) throw std::invalid_argument(errors::kNegativeListCount);
  Init(config.index_name, config.index_key, StoresOf(config), config.cpu_threads,
       config.gpu_config);
  CreateNewIndex(config);
}

Client::Client(NewIndexConfig& config) : Client(config, DefaultLogger()) { ResetDefaultLogger(); }

Client::Client(ExistingIndexConfig& config, vorlix::Logger& logger)
    : logger_(logger), salts_(index_key_, name_key_, logger_) {
  Init(config.index_name, config.index_key, StoresOf(config), config.cpu_threads,
       config.gpu_config);
  OpenExistingIndex();
}

Client::Client(ExistingIndexConfig& config) : Client(config, DefaultLogger()) {
  ResetDefaultLogger();
}

void Client::CreateNewIndex(const NewIndexConfig& config) {
  // Widens through int64 to uint64; the constructor has already rejected negative values, so no
  // wraparound occurs.
  tree_depth_ = static_cast<uint64_t>(static_cast<int64_t>(config.tree_depth));
  vocab_size_ = static_cast<uint64_t>(static_cast<int64_t>(config.vocab_size));
  payload_size_ = config.payload_size;
  version_ = kEngineFormatVersion;
  logger_.info("Creating/loading backing stores");
  // On a store that shares its data, an existing parameter item means the name is already in use,
  // and creation fails instead of overwriting it.
  if (index_store_->SharesStoredData() &&
      config_store_->ConfigItemExists(ParameterItemName())) {
    const std::string message = errors::IndexExists(index_name_);
    logger_.error(message);
    throw std::runtime_error(message);
  }
  logger_.info("Backing stores successfully created");
  // Rows and config items that an earlier index under this name and key left behind are deleted
  // before the new parameters are written.
  if (index_store_->SharesStoredData() && LeftBehind()) {
    logger_.warning("Deleting what an earlier index named " + index_name_ + " left behind");
    DeleteRowStores();
    config_store_->DeleteIndex(index_id_);
    contents_store_->DeleteIndex(index_id_);
  }
  // Sixteen random bytes identify this creation in the parameter table; without a working random
  // source, creation stops with kNoRandomBytes.
  incarnation_.assign(16, 0);
  if (!crypto::FillRandomBytes(incarnation_.data(), incarnation_.size())) {
    throw std::runtime_error(errors::kNoRandomBytes);
  }
  // Counters for every list start before the parameter table is stored, so the table never
  // describes an index that has no counter map.
  counters_->Start(vocab_size_);
  created_here_ = true;
  StoreConfig(ParameterItemName(), SerializeIndexConfig());
  DeriveKeys();
  // The row width before the caches: a cached copy keeps the width it was loaded with.
  vectors_store_->SetValueSize(index_id_, payload_size_ + crypto::kEncryptionOverhead);
  EnableCaches(true);
  EagerLoadCaches();
  // Caches of this process may still hold an earlier index of this name and key.
  EnsureCachesCurrent();
  logger_.info("Index successfully created");
}

void Client::OpenExistingIndex() {
  logger_.info("Creating backing stores");
  logger_.info("Backing store successfully created");
  DeserializeIndexConfig(LoadConfig(ParameterItemName()));
  DeriveKeys();
  vectors_store_->SetValueSize(index_id_, payload_size_ + crypto::kEncryptionOverhead);
  EnableCaches(true);
  EagerLoadCaches();
  // Loaded after the caches, so that caches left by earlier clients are brought up to date first.
  LoadMap();
  logger_.info("Index successfully loaded");
}

// A destructor must not throw, so a failed final map store is only logged, and even the logging is
// wrapped so that an exception it raises is swallowed.
Client::~Client() {
  try {
    if (StoresMapOnRelease()) StoreMap();
  } catch (const std::exception& e) {
    try {
      logger_.warning(std::string("Final counter map store failed: ") + e.what());
    } catch (...) {
    }
  } catch (...) {
    try {
      logger_.warning("Final counter map store failed");
    } catch (...) {
    }
  }
}

// Needs index_key_ and index_name_ from Init; each sub-key is derived from that pair, so the same
// key and name always yield the same keys.
void Client::DeriveKeys() {
  crypto::IndexKeys keys = crypto::DeriveIndexKeys(index_key_, index_name_);
  name_key_ = keys.name_key;
  vectors_key_ = keys.vectors_key;
  metadata_key_ = keys.metadata_key;
  contents_key_ = keys.contents_key;
  centroid_metadata_key_ = keys.centroid_metadata_key;
  id_key_ = keys.id_key;
}

// ---- Config items and the parameter table ---------------------------------------------------------

void Client::StoreConfig(const std::string& name, const std::vector<uint8_t>& bytes) {
  if (bytes.empty()) throw std::invalid_argument(errors::kEmptyRow);
  // One row of bytes.size() plaintext bytes; row.cols() includes the encryption overhead.
  vorlix::Array2D<unsigned char> row =
      crypto::EncryptItemsFixed(bytes.data(), 1, bytes.size(), index_key_, threads());
  config_store_->PushConfigItem(name, row.data(), row.cols());
  // parameters_seen_ keeps the ciphertext as stored, not the plaintext, for the parameter item
  // only.
  if (name == ParameterItemName()) parameters_seen_.assign(row.data(), row.data() + row.cols());
}

std::vector<uint8_t> Client::LoadConfig(const std::string& name) {
  vorlix::Array2D<unsigned char> item = config_store_->LoadConfigItem(name);
  // An absent item (zero rows) counts as length 0 and fails the same overhead check as a truncated
  // row.
  const size_t length = item.rows() == 0 ? 0 : item.cols();
  if (length < crypto::kEncryptionOverhead) {
    throw std::runtime_error(crypto::errors::kPayloadTooSmall);
  }
  vorlix::Array2D<unsigned char> plain =
      crypto::DecryptItemsFixed(item.data(), 1, length, index_key_, threads());
  if (name == ParameterItemName()) parameters_seen_.assign(item.data(), item.data() + length);
  return std::vector<uint8_t>(plain.data(), plain.data() + plain.size());
}

void Client::StoreIndexConfig(const std::vector<uint8_t>& bytes) {
  StoreConfig(ConfigItemName(), bytes);
}

std::vector<uint8_t> Client::LoadIndexConfig() { return LoadConfig(ConfigItemName()); }

// Returns the store's tag with the plaintext; StoreIndexConfigIf takes that tag to push only if
// the item is unchanged. parameters_seen_ is not updated here.
std::vector<uint8_t> Client::LoadIndexConfigTagged(std::string* tag) {
  vorlix::Array2D<unsigned char> item = config_store_->LoadConfigItemTagged(ConfigItemName(), tag);
  const size_t length = item.rows() == 0 ? 0 : item.cols();
  if (length < crypto::kEncryptionOverhead) {
    throw std::runtime_error(crypto::errors::kPayloadTooSmall);
  }
  vorlix::Array2D<unsigned char> plain =
      crypto::DecryptItemsFixed(item.data(), 1, length, index_key_, threads());
  return std::vector<uint8_t>(plain.data(), plain.data() + plain.size());
}

bool Client::StoreIndexConfigIf(const std::vector<uint8_t>& bytes, const std::string& tag) {
  if (bytes.empty()) throw std::invalid_argument(errors::kEmptyRow);
  vorlix::Array2D<unsigned char> row =
      crypto::EncryptItemsFixed(bytes.data(), 1, bytes.size(), index_key_, threads());
  // Returns the store's verdict on the conditional push: false when the tag no longer matches.
  return config_store_->PushConfigItemIf(ConfigItemName(), row.data(), row.cols(), tag);
}

std::vector<uint8_t> Client::SerializeIndexConfig() const {
  flatbuffers::FlatBufferBuilder builder(1024);
  auto version = builder.CreateString(version_);
  // FlatBuffers requires vectors and strings to be created before the table builder starts, hence
  // version and incarnation come first. An empty incarnation leaves the field out.
  flatbuffers::Offset<flatbuffers::Vector<uint8_t>> incarnation;
  if (!incarnation_.empty()) incarnation = builder.CreateVector(incarnation_);
  engine::fb::IndexParametersBuilder table(builder);
  if (!incarnation_.empty()) table.add_incarnation(incarnation);
  table.add_index_value_size(index_value_size_);
  table.add_payload_size(payload_size_);
  table.add_vocab_size(vocab_size_);
  table.add_tree_depth(tree_depth_);
  table.add_version(version);
  builder.Finish(table.Finish());
  return std::vector<uint8_t>(builder.GetBufferPointer(),
                              builder.GetBufferPointer() + builder.GetSize());
}

void Client::DeserializeIndexConfig(const std::vector<uint8_t>& bytes) {
  if (bytes.empty()) {
    logger_.error(errors::kIndexConfigEmpty);
    throw std::invalid_argument(errors::kIndexConfigEmpty);
  }
  flatbuffers::Verifier verifier(bytes.data(), bytes.size());
  if (!engine::fb::VerifyIndexParametersBuffer(verifier)) {
    logger_.error(errors::kIndexConfigInvalid);
    throw std::runtime_error(errors::kIndexConfigInvalid);
  }
  const engine::fb::IndexParameters* table = engine::fb::GetIndexParameters(bytes.data());
  tree_depth_ = table->tree_depth();
  vocab_size_ = table->vocab_size();
  payload_size_ = table->payload_size();
  index_value_size_ = table->index_value_size();
  // A table without a version string yields an empty one.
  version_ = table->version() != nullptr ? table->version()->str() : std::string();
  // A table stored by a version that keeps no incarnation leaves the one held.
  std::vector<uint8_t> incarnation = IncarnationOf(bytes).value_or(std::vector<uint8_t>{});
  if (!incarnation.empty()) incarnation_ = std::move(incarnation);
  // The row width follows the payload size just loaded.
  vectors_store_->SetValueSize(index_id_, payload_size_ + crypto::kEncryptionOverhead);
}

// Three outcomes: nullopt for empty or unverifiable bytes, an empty vector when the table has no
// incarnation field, otherwise the stored bytes.
std::optional<std::vector<uint8_t>> Client::IncarnationOf(const std::vector<uint8_t>& table) {
  flatbuffers::Verifier verifier(table.data(), table.size());
  if (table.empty() || !engine::fb::VerifyIndexParametersBuffer(verifier)) return std::nullopt;
  const auto* incarnation = engine::fb::GetIndexParameters(table.data())->incarnation();
  if (incarnation == nullptr) return std::vector<uint8_t>{};
  return std::vector<uint8_t>(incarnation->begin(), incarnation->end());
}

// ---- Counter map ---------------------------------------------------------------------------------

void Client::LoadMap() {
  // A single back-end read feeds both steps, so the caches and the held counters end up at the
  // same snapshot of the map.
  GetMapResult back = counters_->ReadBackEnd();
  caches_->CatchUp(back, CurrentShape());
  counters_->Adopt(back, vocab_size_);
}

bool Client::StoreMap() { return counters_->Store(); }

void Client::DiscardHeldCounters() { counters_->Wipe(counters_->counters().size()); }

std::vector<uint32_t> Client::UpdateMap(std::vector<uint32_t> list_ids) {
  return counters_->CommitBatch(list_ids, vocab_size_, AfterRefusal());
}

void Client::CommitCounters(
    const std::function<void(std::vector<uint32_t>&, size_t)>& change) {
  counters_->Commit(
      vocab_size_,
      [&](std::vector<uint32_t>& counters, size_t stored_lists) {
        change(counters, counters_->StoredListCount(stored_lists));
      },
      AfterRefusal());
}

void Client::set_commit_check(std::function<void(size_t)> check) {
  counters_->set_commit_check(std::move(check));
}

// Makes the salts and seeds available for every list of the current vocabulary.
void Client::GetSaltsAndSeeds() { salts_.For(vocab_size_); }

uint64_t Client::num_vectors() {
  // Reloads the map first, so the result is the sum of the back-end's current counters. The uint64
  // sum cannot overflow however many uint32 counters there are.
  LoadMap();
  uint64_t sum = 0;
  for (uint32_t c : counters_->counters()) sum += c;
  return sum;
}

// ---- RAM caches ----------------------------------------------------------------------------------

void Client::EnableCaches(bool include_metadata) { caches_->Enable(include_metadata); }

void Client::EagerLoadCaches() { caches_->EagerLoad(); }

void Client::ReloadCaches() { caches_->Reload(); }

// Returns false in two cases, when the index store has no cache or when CatchUp found nothing to
// do. Only a real refresh adopts the back-end's entry into the held counters.
bool Client::RefreshCaches() {
  logger_.info("Checking if cache refresh is needed...");
  if (!index_store_->IsCacheEnabled()) {
    logger_.warning("Cache not enabled - cannot refresh");
    return false;
  }
  GetMapResult back = counters_->ReadBackEnd();
  if (!caches_->CatchUp(back, CurrentShape())) {
    logger_.info("Cache is up-to-date - no refresh needed");
    return false;
  }
  counters_->Adopt(back, vocab_size_);
  return true;
}

std::vector<uint64_t> Client::RefreshIndexCacheIncremental(const std::vector<uint32_t>& old_counters,
                                                           const std::vector<uint32_t>& new_counters) {
  return caches_->RefreshIncremental(old_counters, new_counters, CurrentShape());
}

}  // namespace vorlix_encrypted_index
