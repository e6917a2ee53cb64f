// EncryptedIndex: construction, destruction, deletion, accessors, and the synchronisation of the
// in-memory trained state with the stored index configuration and the quantizer cache.
#include "index/encrypted_index.h"

#include <omp.h>

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <utility>

#include "crypto/key_derivation.h"
#include "index/operation_errors.h"
#include "index/operation_guard.h"
#include "index/stored_index_config.h"
#include "telemetry/telemetry_aggregator.h"

namespace vorlix {

namespace crypto = vorlix_encrypted_index::internal::cryptography;
using vorlix_encrypted_index::Client;

namespace {

Logger& OrDefault(Logger* logger) { return logger != nullptr ? *logger : Logger::default_logger(); }

const char* TrainedText(bool trained) { return trained ? "trained" : "untrained"; }

// Wipes a buffer that held a serialised configuration (its quantizers are plaintext).
class BytesWiper {
 public:
  explicit BytesWiper(std::vector<uint8_t>& bytes) : bytes_(bytes) {}
  ~BytesWiper() { crypto::WipeBytes(bytes_); }
  BytesWiper(const BytesWiper&) = delete;
  BytesWiper& operator=(const BytesWiper&) = delete;

 private:
  std::vector<uint8_t>& bytes_;
};

}  // namespace

// ---- Construction and destruction ------------------------------------------------------------

EncryptedIndex::EncryptedIndex(const std::string& index_name,
                               const std::array<uint8_t, 32>& index_key, const IndexConfig& config,
                               vorlix_encrypted_index::NewIndexConfig& record,
                               const std::string& cache_store, Logger* logger,
                               std::shared_ptr<internal::TelemetryAggregator> telemetry)
    : index_name_(index_name),
      index_key_(index_key),
      quantizers_(std::make_unique<Quantizers>()),
      logger_(&OrDefault(logger)),
      telemetry_(std::move(telemetry)),
      cache_key_{cache_store, crypto::ComputeIndexId(index_key, index_name)} {
  RunPublicOperation("EncryptedIndex", telemetry_.get(), [&] {
    log().info("EncryptedIndex created with new index configuration");
    if (index_name_.empty()) {
      log().error(errors::kEmptyIndexName);
      throw std::invalid_argument(errors::kEmptyIndexName);
    }
    if (config.n_lists() == 0) {
      log().error(errors::kZeroLists);
      throw std::invalid_argument(errors::kZeroLists);
    }
    index_config_ = config.clone();
    cpu_threads_ = record.cpu_threads.value_or(0);
    gpu_config_ = record.gpu_config.value_or(0);
    ApplyThreadCount();
    client_ = std::make_unique<Client>(record, log());
    StoreConfig();
  });
}

EncryptedIndex::EncryptedIndex(const std::string& index_name,
                               const std::array<uint8_t, 32>& index_key,
                               vorlix_encrypted_index::ExistingIndexConfig& record,
                               const std::string& cache_store, Logger* logger,
                               std::shared_ptr<internal::TelemetryAggregator> telemetry)
    : index_name_(index_name),
      index_key_(index_key),
      logger_(&OrDefault(logger)),
      telemetry_(std::move(telemetry)),
      cache_key_{cache_store, crypto::ComputeIndexId(index_key, index_name)} {
  RunPublicOperation("EncryptedIndex", telemetry_.get(), [&] {
    cpu_threads_ = record.cpu_threads.value_or(0);
    gpu_config_ = record.gpu_config.value_or(0);
    ApplyThreadCount();
    client_ = std::make_unique<Client>(record, log());
    std::vector<uint8_t> bytes = client_->LoadIndexConfig();
    BytesWiper wiper(bytes);
    AdoptStoredConfig(bytes);
    CacheQuantizers();
    WipeQuantizers();
    const uint64_t n_lists = index_config_->n_lists();
    if (trained_ && client_->vocab_size() != n_lists) {
      log().info("Index is trained, synchronizing vocabulary size from " +
                 std::to_string(static_cast<int32_t>(client_->vocab_size())) + " to " +
                 std::to_string(n_lists));
      client_->ResizeVocabulary(n_lists);
    }
  });
}

EncryptedIndex::~EncryptedIndex() {
  telemetry_.reset();
  client_.reset();
  filtered_quantizers_.reset();
  if (quantizers_) quantizers_->Wipe();
}

// ---- Shared helpers -----------------------------------------------------------------------------

std::unique_lock<std::mutex> EncryptedIndex::Enter() const {
  std::unique_lock<std::mutex> lock(mutex_);
  ApplyThreadCount();
  return lock;
}

void EncryptedIndex::ApplyThreadCount() const {
  // The OpenMP team size is a setting of the calling thread: a thread other than the one that
  // built the client would otherwise run the search mathematics on every core.
  if (cpu_threads_ > 0) omp_set_num_threads(cpu_threads_);
}

void EncryptedIndex::Count(internal::TelemetryEventType type, uint64_t amount) const {
  if (telemetry_ == nullptr || amount == 0) return;
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  telemetry_->AddCount(type, static_cast<int64_t>(amount > kMax ? kMax : amount));
}

template <typename E>
void EncryptedIndex::RequireConnected(LogLevel level) const {
  if (client_ != nullptr) return;
  log().log(level, errors::kNotConnected);
  throw E(errors::kNotConnected);
}

template void EncryptedIndex::RequireConnected<std::runtime_error>(LogLevel) const;
template void EncryptedIndex::RequireConnected<std::logic_error>(LogLevel) const;

// ---- Quantizers and the stored configuration ---------------------------------------------------

QuantizerCacheStamp EncryptedIndex::Stamp() const {
  QuantizerCacheStamp stamp;
  stamp.n_lists = index_config_ ? index_config_->n_lists() : 0;
  stamp.dimension = index_config_ ? index_config_->dimension : 0;
  stamp.trained = trained_;
  stamp.quantizer_version = quantizer_version_;
  return stamp;
}

bool EncryptedIndex::LoadQuantizersFromCache() {
  std::unique_ptr<Quantizers> cached =
      QuantizerCache::Instance().Get(cache_key_, index_key_, Stamp());
  if (cached == nullptr) return false;
  if (quantizers_) quantizers_->Wipe();
  quantizers_ = std::move(cached);
  return true;
}

void EncryptedIndex::CacheQuantizers() {
  if (quantizers_ == nullptr) {
    log().warning("No quantizers to cache");
    return;
  }
  QuantizerCache::Instance().Put(cache_key_, index_key_, Stamp(), *quantizers_);
}

void EncryptedIndex::ObtainQuantizers() {
  if (LoadQuantizersFromCache()) return;
  const uint32_t version = quantizer_version_;
  const bool was_trained = trained_;
  CheckAndReloadQuantizers();
  // The in-memory copy was overwritten with zeros at the end of the previous operation: unless the
  // check above just read it afresh, a trained index reads its quantizers back from the store, so
  // that a miss never puts zeros into use (or into the cache).
  if (trained_ && was_trained && version == quantizer_version_) {
    std::vector<uint8_t> bytes = client_->LoadIndexConfig();
    BytesWiper wiper(bytes);
    AdoptStoredConfig(bytes);
  }
  CacheQuantizers();
}

void EncryptedIndex::WipeQuantizers() {
  if (quantizers_) quantizers_->Wipe();
  filtered_quantizers_.reset();
}

void EncryptedIndex::AdoptStoredConfig(const std::vector<uint8_t>& bytes) {
  StoredIndexState state = DeserializeIndexConfig(bytes);
  auto next = std::make_unique<Quantizers>(std::move(state.quantizers));
  if (quantizers_) quantizers_->Wipe();
  index_name_ = std::move(state.index_name);
  index_config_ = std::move(state.index_config);
  quantizers_ = std::move(next);
  trained_ = state.trained;
  quantizer_version_ = state.quantizer_version;
}

void EncryptedIndex::StoreConfig() {
  std::vector<uint8_t> bytes = SerializeIndexConfig(index_name_, *index_config_, *quantizers_,
                                                    trained_, quantizer_version_);
  BytesWiper wiper(bytes);
  client_->StoreIndexConfig(bytes);
}

void EncryptedIndex::CheckAndReloadQuantizers() {
  try {
    std::vector<uint8_t> bytes = client_->LoadIndexConfig();
    BytesWiper wiper(bytes);
    if (bytes.empty()) return;
    const index_fb::StoredIndexConfig* root = VerifyStoredIndexConfig(bytes);
    if (root == nullptr) {
      log().error("Invalid stored config buffer");
      return;
    }
    const bool stored_trained = root->trained();
    const uint32_t stored_version = root->quantizer_version();

    if (stored_trained != trained_) {
      log().info(std::string("Training status changed. Local: ") + TrainedText(trained_) +
                 ", Stored: " + TrainedText(stored_trained) + ". Reloading config...");
      AdoptStoredConfig(bytes);
      if (stored_trained && client_) {
        const uint64_t n_lists = index_config_->n_lists();
        client_->ResizeVocabulary(n_lists);
        log().info("Resized vocabulary to match n_lists: " + std::to_string(n_lists));
      }
      log().info("Successfully synced training status and quantizers");
      return;
    }
    if (!trained_) return;

    const bool version_differs = stored_version != quantizer_version_;
    if (version_differs) {
      log().info("Quantizer version mismatch detected. Current: " +
                 std::to_string(quantizer_version_) +
                 ", Stored: " + std::to_string(stored_version));
    }
    bool lists_differ = false;
    if (client_ && root->params() != nullptr) {
      const uint64_t expected = IndexConfigFromTable(*root->params())->n_lists();
      if (client_->vocab_size() != expected) {
        lists_differ = true;
        log().info("Vocabulary size mismatch detected. Current: " +
                   std::to_string(static_cast<int32_t>(client_->vocab_size())) +
                   ", Expected: " + std::to_string(expected));
      }
    }
    if (!version_differs && !lists_differ) return;
    if (version_differs) {
      log().info("Reloading quantizers due to version change...");
      AdoptStoredConfig(bytes);
    }
    if (trained_ && client_) {
      const uint64_t n_lists = index_config_->n_lists();
      client_->ResizeVocabulary(n_lists);
      log().info("Resized vocabulary to match n_lists: " + std::to_string(n_lists));
    }
    log().info("Successfully reloaded quantizers with version " +
               std::to_string(quantizer_version_));
  } catch (const std::exception& e) {
    if (std::string(e.what()) != errors::kMemoryConfigItems) {
      log().error(std::string("Failed to check/reload quantizers: ") + e.what());
    }
  }
}

// ---- Deletion and accessors ---------------------------------------------------------------------

void EncryptedIndex::DeleteIndex() {
  RunPublicOperation("DeleteIndex", telemetry_.get(), [&] {
    auto lock = Enter();
    Count(internal::TelemetryEventType::DELETE_INDEX, 1);
    // Sent now, before the index disappears; the flush runs on the aggregator's own thread.
    if (telemetry_) telemetry_->RequestFlush();
    log().info("Deleting Index");
    RequireConnected<std::runtime_error>(LogLevel::CRITICAL);
    QuantizerCache::Instance().Remove(cache_key_);
    WipeQuantizers();
    client_->DeleteIndex(true);
    client_.reset();
    trained_ = false;
    index_name_.clear();
    index_config_.reset();
    index_key_ = crypto::Key{};
    quantizers_ = std::make_unique<Quantizers>();
  });
}

bool EncryptedIndex::is_trained() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return trained_;
}

std::string EncryptedIndex::index_name() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return index_name_;
}

uint32_t EncryptedIndex::quantizer_version() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return quantizer_version_;
}

std::unique_ptr<IndexConfig> EncryptedIndex::index_config() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return index_config_ ? index_config_->clone() : nullptr;
}

}  // namespace vorlix
