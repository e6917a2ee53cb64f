// Client construction and destruction, keys, config items, the parameter table, the counter map
// and the RAM caches of an index.
#include "engine/client.h"

#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>
#include <stdexcept>
#include <thread>

#include <absl/container/flat_hash_set.h>
#include <flatbuffers/flatbuffers.h>

#include "crypto/aes_gcm.h"
#include "crypto/crypto_errors.h"
#include "crypto/key_derivation.h"
#include "crypto/keyed_hash.h"
#include "engine/engine_errors.h"
#include "engine/index_parameters_generated.h"
#include "storage/thread_safe_memory_keystore.h"

namespace vorlix_encrypted_index {

namespace crypto = internal::cryptography;
namespace engine = internal::encrypted_index;
namespace errors = internal::encrypted_index::errors;
using internal::backing_store::GetMapResult;

namespace {

template <typename Config>
std::array<Keystore*, 6> StoresOf(const Config& config) {
  return {config.index_store,   config.config_store,   config.contents_store,
          config.vectors_store, config.metadata_store, config.id_store};
}

vorlix::Logger& DefaultLogger() { return vorlix::Logger::default_logger(); }

// The default logger after a logger-less construction: ERROR on the console, and the core logger.
void ResetDefaultLogger() {
  DefaultLogger().Reset();
  engine::GlobalContext::s_logger.store(&DefaultLogger(), std::memory_order_release);
}

bool SameBytes(const vorlix::Array2D<unsigned char>& a, const vorlix::Array2D<unsigned char>& b) {
  return a.size() == b.size() && (a.size() == 0 || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

}  // namespace

// ---- Construction --------------------------------------------------------------------------------

void Client::Init(const std::string& name, const std::array<uint8_t, 32>& key,
                  const std::array<Keystore*, 6>& stores, std::optional<int32_t> cpu_threads,
                  std::optional<uint8_t> gpu_config) {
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
  cpu_threads_ = cpu_threads.value_or(1);
  gpu_config_ = gpu_config.value_or(0);
  engine::GlobalContext::s_logger.store(&logger_, std::memory_order_release);
  token_cache_ = std::make_unique<engine::cpu::EncryptedTokenCache>();
  // Only the calling thread's default changes; every region of the engine names its team size.
  if (cpu_threads_ > 0) omp_set_num_threads(static_cast<int>(cpu_threads_));
  index_id_ = crypto::ComputeIndexId(index_key_, index_name_);
}

Client::Client(NewIndexConfig& config, vorlix::Logger& logger) : logger_(logger) {
  if (config.tree_depth < 0) throw std::invalid_argument(errors::kNegativeDepth);
  if (config.vocab_size < 0) throw std::invalid_argument(errors::kNegativeListCount);
  Init(config.index_name, config.index_key, StoresOf(config), config.cpu_threads,
       config.gpu_config);
  CreateNewIndex(config);
}

Client::Client(NewIndexConfig& config) : Client(config, DefaultLogger()) { ResetDefaultLogger(); }

Client::Client(ExistingIndexConfig& config, vorlix::Logger& logger) : logger_(logger) {
  Init(config.index_name, config.index_key, StoresOf(config), config.cpu_threads,
       config.gpu_config);
  OpenExistingIndex();
}

Client::Client(ExistingIndexConfig& config) : Client(config, DefaultLogger()) {
  ResetDefaultLogger();
}

void Client::CreateNewIndex(const NewIndexConfig& config) {
  tree_depth_ = static_cast<uint64_t>(static_cast<int64_t>(config.tree_depth));
  vocab_size_ = static_cast<uint64_t>(static_cast<int64_t>(config.vocab_size));
  payload_size_ = config.payload_size;
  version_ = kEngineFormatVersion;
  logger_.info("Creating/loading backing stores");
  if (index_store_->GetLocation() != vorlix::Location::MEMORY &&
      config_store_->ConfigItemExists(ParameterItemName())) {
    const std::string message = errors::IndexExists(index_name_);
    logger_.error(message);
    throw std::runtime_error(message);
  }
  logger_.info("Backing stores successfully created");
  counter_map_.assign(vocab_size_, 0);
  StoreConfig(ParameterItemName(), SerializeIndexConfig());
  DeriveKeys();
  EnableCaches(true);
  EagerLoadCaches();
  vectors_store_->SetValueSize(index_id_, payload_size_ + crypto::kEncryptionOverhead);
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

Client::~Client() {
  try {
    if (!deleted_in_full_ && !counters_wiped_) StoreMap();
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
  vorlix::Array2D<unsigned char> row =
      crypto::EncryptItemsFixed(bytes.data(), 1, bytes.size(), index_key_, threads());
  config_store_->PushConfigItem(name, row.data(), row.cols());
  if (name == ParameterItemName()) parameters_seen_.assign(row.data(), row.data() + row.cols());
}

std::vector<uint8_t> Client::LoadConfig(const std::string& name) {
  vorlix::Array2D<unsigned char> item = config_store_->LoadConfigItem(name);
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

std::vector<uint8_t> Client::SerializeIndexConfig() const {
  flatbuffers::FlatBufferBuilder builder(1024);
  auto version = builder.CreateString(version_);
  engine::fb::IndexParametersBuilder table(builder);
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
  version_ = table->version() != nullptr ? table->version()->str() : std::string();
  vectors_store_->SetValueSize(index_id_, payload_size_ + crypto::kEncryptionOverhead);
}

// ---- Counter map ---------------------------------------------------------------------------------

GetMapResult Client::ReadBackEndMap() {
  return index_store_->GetMapImpl(index_id_, kCounterMapKey, kCounterMapVersionKey);
}

std::vector<uint32_t> Client::DecodeMap(const GetMapResult& entry) const {
  const size_t length = entry.data.size();
  if (length == 0) return {};
  // Decryption takes such a row for an absent one and would call it "all counters zero".
  if (length >= 16 && std::all_of(entry.data.data(), entry.data.data() + 16,
                                  [](unsigned char c) { return c == 0; })) {
    logger_.error(errors::kCorruptCounterMap);
    throw std::runtime_error(errors::kCorruptCounterMap);
  }
  vorlix::Array2D<unsigned char> plain =
      crypto::DecryptItemsFixed(entry.data.data(), 1, length, index_key_, threads());
  std::vector<uint32_t> counters(plain.size() / 4);
  for (size_t i = 0; i < counters.size(); ++i) {
    const unsigned char* p = plain.data() + 4 * i;
    counters[i] = static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                  static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
  }
  return counters;
}

std::vector<uint8_t> Client::EncodeMap(const std::vector<uint32_t>& counters) const {
  std::vector<uint8_t> plain(4 * counters.size());
  for (size_t i = 0; i < counters.size(); ++i) {
    for (int b = 0; b < 4; ++b) plain[4 * i + b] = static_cast<uint8_t>(counters[i] >> (8 * b));
  }
  vorlix::Array2D<unsigned char> row =
      crypto::EncryptItemsFixed(plain.data(), 1, plain.size(), index_key_, threads());
  return std::vector<uint8_t>(row.data(), row.data() + row.size());
}

size_t Client::AdoptMap(const GetMapResult& entry) {
  std::vector<uint32_t> counters = DecodeMap(entry);
  counters_wiped_ = false;
  if (entry.data.size() == 0) {
    logger_.warning("No map data found in the backing store. Creating a new map.");
    counter_map_.assign(vocab_size_, 0);
    counter_map_version_ = 0;
    return vocab_size_;
  }
  const size_t stored = counters.size();
  if (counters.size() < vocab_size_) {
    logger_.warning("Stored counter map has " + std::to_string(counters.size()) +
                    " lists, fewer than the index's " + std::to_string(vocab_size_) +
                    "; the missing lists start at 0");
    counters.resize(vocab_size_, 0);
  }
  counter_map_ = std::move(counters);
  counter_map_version_ = entry.version;
  logger_.info("Current counter_map version: " + std::to_string(entry.version));
  return stored;
}

void Client::LoadMap() {
  GetMapResult back = ReadBackEndMap();
  if (index_store_->IsCacheEnabled()) {
    if (!index_store_->IsCacheLoaded(index_id_)) {
      EagerLoadCaches();
    } else {
      SyncCaches(back);
    }
  }
  AdoptMap(back);
}

bool Client::StoreMap() {
  if (counter_map_.empty()) throw std::invalid_argument(errors::kEmptyRow);
  std::vector<uint8_t> row = EncodeMap(counter_map_);
  const bool stored = index_store_->PushMap(index_id_, kCounterMapKey, row.data(), row.size(),
                                            kCounterMapVersionKey, counter_map_version_);
  std::fill(counter_map_.begin(), counter_map_.end(), 0);
  counters_wiped_ = true;
  return stored;
}

int Client::BackOff() const {
  thread_local std::mt19937 generator(std::random_device{}());
  const int ms = 30 + static_cast<int>(generator() % 41);
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  return ms;
}

void Client::GetSaltsAndSeeds() {
  if (!salts_and_seeds_.empty() && salts_and_seeds_.size() == vocab_size_) return;
  if (!salts_and_seeds_.empty()) {
    logger_.info("Regenerating salts_and_seeds due to size mismatch. Current size: " +
                 std::to_string(salts_and_seeds_.size()) +
                 ", Expected: " + std::to_string(vocab_size_));
  }
  salts_and_seeds_ = engine::ComputeAllSaltsAndSeeds(vocab_size_, index_key_, name_key_);
}

uint64_t Client::num_vectors() {
  LoadMap();
  uint64_t sum = 0;
  for (uint32_t c : counter_map_) sum += c;
  return sum;
}

// ---- RAM caches ----------------------------------------------------------------------------------

void Client::EnableCaches(bool include_metadata) {
  index_store_->EnableCache();
  vectors_store_->EnableCache();
  id_store_->EnableCache();
  if (include_metadata) {
    metadata_store_->EnableCache();
    logger_.info("RAM caching enabled on all keystores (including metadata)");
  } else {
    logger_.info("RAM caching enabled on index, vectors, and id keystores (metadata cache disabled)");
  }
}

void Client::PinCachedMap(const GetMapResult& entry) {
  internal::backing_store::ThreadSafeMemoryKeystore* cache = index_store_->GetCache();
  if (cache == nullptr) return;
  if (entry.data.size() > 0) {
    cache->SetMapImpl(index_id_, kCounterMapKey, entry.data.data(), entry.data.size(),
                      kCounterMapVersionKey, entry.version);
  } else {
    // The copy may have picked up a map entry written meanwhile, in the back-end's own form.
    cache->BatchDeleteItemsImpl(index_id_, {kCounterMapKey, kCounterMapVersionKey});
  }
}

void Client::EagerLoadCaches() {
  logger_.info("Eager loading data into RAM caches");
  // The index cache's map entry says how far all four caches are complete, so they are (re)loaded
  // together, and the entry pinned is the one read before the copy: commits made during the copy
  // are fetched by the next freshness check. The removal stamp is pinned the same way (a store
  // may copy it in another form).
  const bool reload = index_store_->IsCacheEnabled() && !index_store_->IsCacheLoaded(index_id_);
  GetMapResult before;
  std::vector<unsigned char> stamp_before;
  if (reload) {
    before = ReadBackEndMap();
    stamp_before = ReadBackEndStamp();
    for (Keystore* store : {vectors_store_, id_store_, metadata_store_}) {
      store->ClearCacheForIndex(index_id_);
    }
  }
  logger_.info("Loading index cache...");
  index_store_->EagerLoadCache(index_id_);
  logger_.info("Loading counter_map into cache...");
  if (reload) {
    PinCachedMap(before);
    PinCachedStamp(stamp_before);
  }
  logger_.info("Loading vectors cache...");
  vectors_store_->EagerLoadCache(index_id_);
  // A load that found no rows copies no value size; the cache must still read rows of the
  // back-end's width.
  if (internal::backing_store::ThreadSafeMemoryKeystore* cache = vectors_store_->GetCache()) {
    cache->SetValueSizeImpl(index_id_, vectors_store_->GetValueSize(index_id_));
  }
  logger_.info("Loading id cache...");
  id_store_->EagerLoadCache(index_id_);
  if (metadata_store_->IsCacheEnabled()) {
    logger_.info("Loading metadata cache...");
    metadata_store_->EagerLoadCache(index_id_);
  } else {
    logger_.info("Metadata cache disabled - skipping metadata cache loading");
  }
  logger_.info("Cache loading complete - ready for queries");
}

void Client::EnsureCachesCurrent() {
  if (!index_store_->IsCacheEnabled()) return;
  if (!index_store_->IsCacheLoaded(index_id_)) {
    EagerLoadCaches();
    return;
  }
  SyncCaches(ReadBackEndMap());
}

bool Client::SyncCaches(const GetMapResult& back) {
  internal::backing_store::ThreadSafeMemoryKeystore* cache = index_store_->GetCache();
  if (cache == nullptr) return false;
  GetMapResult cached = cache->GetMapImpl(index_id_, kCounterMapKey, kCounterMapVersionKey);
  const bool back_has = back.data.size() > 0;
  const bool cached_has = cached.data.size() > 0;
  if (!back_has && !cached_has) return false;
  if (back_has && cached_has && back.version == cached.version && SameBytes(back.data, cached.data)) {
    return false;
  }
  logger_.info("Cache version: " + std::to_string(cached.version) +
               ", Persistent version: " + std::to_string(back.version));
  logger_.info("Cache is stale - refreshing...");
  if (!back_has || (cached_has && back.version < cached.version)) {
    // The map was deleted or rewritten from scratch elsewhere: nothing cached can be trusted.
    ReloadCaches();
    return true;
  }
  if (DropRemovedRows()) return true;
  std::vector<uint32_t> new_counters = DecodeMap(back);
  std::vector<uint32_t> old_counters;
  if (cached_has) {
    try {
      old_counters = DecodeMap(cached);
    } catch (const std::exception&) {
      ReloadCaches();
      return true;
    }
  } else {
    old_counters.assign(new_counters.size(), 0);
  }
  bool regressed = old_counters.size() != new_counters.size() || new_counters.size() > vocab_size_;
  for (size_t l = 0; !regressed && l < new_counters.size(); ++l) {
    regressed = new_counters[l] < old_counters[l];
  }
  if (regressed) {
    ReloadCaches();
    return true;
  }
  CacheRefresh refresh = FetchNewPostings(old_counters, new_counters);
  ApplyRefresh(refresh);
  if (refresh.complete) {
    PinCachedMap(back);
  } else {
    // Some committed counters have no posting yet (a writer is still writing, or failed): the
    // entry records how far the caches are complete and can never equal the back-end's, so the
    // next check resumes from there. Its version is below every version a writer could still
    // expect, so no mirrored push can replace it.
    std::vector<uint8_t> row = EncodeMap(refresh.settled);
    cache->SetMapImpl(index_id_, kCounterMapKey, row.data(), row.size(), kCounterMapVersionKey,
                      back.version - 1);
  }
  logger_.info("Cache refresh complete");
  return true;
}

bool Client::DropRemovedRows() {
  internal::backing_store::ThreadSafeMemoryKeystore* index_cache = index_store_->GetCache();
  const std::vector<unsigned char> stamp = ReadBackEndStamp();
  if (index_cache->BatchGetVariableImpl(index_id_, {kRemovalStampKey}).at(0) == stamp) return false;
  logger_.info("Items were removed elsewhere - dropping them from the RAM caches");
  if (vectors_store_->GetLocation() == vorlix::Location::S3) {
    // Its key listing is served by the cache once loaded, and costs a full download otherwise.
    ReloadCaches();
    return true;
  }
  if (internal::backing_store::ThreadSafeMemoryKeystore* vectors_cache = vectors_store_->GetCache()) {
    // The cache is listed before the back-end: a row another client of this process writes
    // meanwhile reaches the back-end before the cache, so it is never taken for a removed one.
    const std::vector<unsigned long long> cached = vectors_cache->GetAllKeys(index_id_);
    const std::vector<unsigned long long> listed = vectors_store_->GetAllKeys(index_id_);
    const absl::flat_hash_set<uint64_t> stored(listed.begin(), listed.end());
    std::vector<uint64_t> removed;
    for (uint64_t key : cached) {
      if (!stored.contains(key)) removed.push_back(key);
    }
    if (!removed.empty()) {
      vectors_cache->BatchDeleteItemsImpl(index_id_, removed);
      if (auto* cache = id_store_->GetCache()) {
        cache->BatchDeleteItemsImpl(index_id_, crypto::DeriveKeystoreKeys(removed, id_key_));
      }
      if (auto* cache = metadata_store_->GetCache()) {
        cache->BatchDeleteItemsImpl(index_id_, crypto::DeriveKeystoreKeys(removed, metadata_key_));
      }
    }
    logger_.info("Dropped " + std::to_string(removed.size()) + " removed items from the RAM caches");
  }
  PinCachedStamp(stamp);
  return false;
}

std::vector<unsigned char> Client::ReadBackEndStamp() {
  vorlix::Array2D<unsigned char> stamp = index_store_->GetItem(index_id_, kRemovalStampKey);
  return std::vector<unsigned char>(stamp.data(), stamp.data() + stamp.size());
}

void Client::PinCachedStamp(const std::vector<unsigned char>& stamp) {
  internal::backing_store::ThreadSafeMemoryKeystore* cache = index_store_->GetCache();
  if (cache == nullptr) return;
  if (stamp.empty()) {
    cache->BatchDeleteItemsImpl(index_id_, {kRemovalStampKey});
  } else {
    cache->BatchPushVariableImpl(index_id_, {kRemovalStampKey}, {stamp});
  }
}

void Client::ReloadCaches() {
  logger_.info("Reloading the RAM caches of the index");
  for (Keystore* store : {index_store_, vectors_store_, id_store_, metadata_store_}) {
    store->ClearCacheForIndex(index_id_);
  }
  EagerLoadCaches();
}

}  // namespace vorlix_encrypted_index
