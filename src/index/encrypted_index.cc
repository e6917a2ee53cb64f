// EncryptedIndex: construction, destruction, deletion, accessors, and the synchronisation of the
// in-memory trained state with the stored index configuration and the quantizer cache.
#include "index/encrypted_index.h"


#include <chrono>
#include <cstdint>
#include <limits>
#include <random>
#include <string_view>
#include <stdexcept>
#include <thread>
#include <utility>

#include "crypto/key_derivation.h"
#include "index/operation_errors.h"
#include "index/operation_guard.h"
#include "index/stored_index_config.h"
#include "index/rebuild/training_record.h"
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
    const ThreadCountScope threads(cpu_threads_);
    client_ = std::make_unique<Client>(record, log());
    client_->set_commit_check([this](size_t stored_lists) { CheckCommit(stored_lists); });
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
    const ThreadCountScope threads(cpu_threads_);
    client_ = std::make_unique<Client>(record, log());
    client_->set_commit_check([this](size_t stored_lists) { CheckCommit(stored_lists); });
    std::vector<uint8_t> bytes = client_->LoadIndexConfig();
    BytesWiper wiper(bytes);
    AdoptStoredConfig(bytes);
    CacheQuantizers();
    WipeQuantizers();
    // A store held by this process alone: a fence left by a training of an earlier process has
    // no owner alive any more, and is finished or undone now.
    if (client_->OneProcessAtATime()) {
      client_->LoadMap();
      if (RebuildUnderway()) {
        AwaitOrTakeOverRebuild();
        WipeQuantizers();
      }
    }
  });
}

EncryptedIndex::~EncryptedIndex() {
  // In a forked child that inherited the object inside an operation of another thread, the engine
  // client may be half-changed and hold locks no thread of the child will release: it is left as
  // it is (the memory goes with the process).
  if (mutex_.lost()) static_cast<void>(client_.release());
  // An index deleted by another object (or made again since) gets nothing from this one: the
  // engine client would store the counters it holds once more.
  if (client_ != nullptr && client_->StoresMapOnRelease()) {
    bool same = !gone_;
    if (same) {
      try {
        same = client_->IsSameIndex();
      } catch (...) {
        // The store cannot tell now: the compare-and-set of the map decides as before.
      }
    }
    if (!same) client_->ForgetIndex();
  }
  telemetry_.reset();
  client_.reset();
  filtered_quantizers_.reset();
  if (quantizers_) quantizers_->Wipe();
}

// ---- Shared helpers -----------------------------------------------------------------------------

// The OpenMP team size is a setting of the calling thread: a thread other than the one that built
// the client would otherwise run the search mathematics on every core. It is the application's
// setting too, so it is put back when the call ends.
EncryptedIndex::Entered EncryptedIndex::Enter() const {
  std::unique_lock<InheritableMutex> lock(mutex_);
  return Entered{std::move(lock), ThreadCountScope(cpu_threads_)};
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

// ---- The stored state ------------------------------------------------------------------------

void EncryptedIndex::SyncWithStoredState(bool quantizers) {
  try {
    SyncWithStoredStateUnchecked(quantizers);
  } catch (const std::exception&) {
    // Each store reads a missing item in its own way (an error of its own, or no bytes that the
    // engine then finds too short); the parameter item and its incarnation tell for all of them.
    // A store that cannot answer leaves the first failure, which says more.
    ThrowIfDeleted(false);
    throw;
  }
}

void EncryptedIndex::ThrowIfDeleted(bool training) {
  if (client_ == nullptr) return;  // deleted by this object: its own errors stand
  if (!gone_) {
    try {
      gone_ = !client_->IsSameIndex();
    } catch (const std::exception&) {
      return;
    }
  }
  if (!gone_) return;
  const std::string text = training ? errors::DeletedDuringTraining(index_name_)
                                    : errors::IndexDoesNotExist(index_name_);
  log().error(text);
  throw std::runtime_error(text);
}

void EncryptedIndex::SyncWithStoredStateUnchecked(bool quantizers) {
  if (gone_) ThrowIfDeleted(false);
  if (client_->ReloadParameters()) {
    // Another object or process stored a new configuration (and the parameter item after it).
    std::vector<uint8_t> bytes = client_->LoadIndexConfig();
    BytesWiper wiper(bytes);
    const bool was_trained = trained_;
    const uint32_t version = quantizer_version_;
    AdoptStoredConfig(bytes);
    if (was_trained != trained_) {
      log().info(std::string("Training status changed. Local: ") + TrainedText(was_trained) +
                 ", Stored: " + TrainedText(trained_) + ". Reloading config...");
    } else if (version != quantizer_version_) {
      log().info("Quantizer version mismatch detected. Current: " + std::to_string(version) +
                 ", Stored: " + std::to_string(quantizer_version_));
    }
    CacheQuantizers();
    if (!quantizers) WipeQuantizers();
  } else if (quantizers && trained_ && !LoadQuantizersFromCache()) {
    // The configuration held is the stored one, but its plaintext quantizers were wiped at the
    // end of the last operation and the cache no longer holds them.
    std::vector<uint8_t> bytes = client_->LoadIndexConfig();
    BytesWiper wiper(bytes);
    AdoptStoredConfig(bytes);
    CacheQuantizers();
  }
  client_->LoadMap();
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
  stored_version_ = QuantizerCacheStamp{index_config_->n_lists(), index_config_->dimension,
                                        trained_, quantizer_version_};
  const uint64_t n_lists = index_config_->n_lists();
  if (trained_ && client_->vocab_size() != n_lists) {
    log().info("Index is trained, synchronizing vocabulary size from " +
               std::to_string(static_cast<int32_t>(client_->vocab_size())) + " to " +
               std::to_string(n_lists));
    // The stored counter map was sized by the training; only this object's view changes.
    client_->set_vocab_size(n_lists);
  }
}

void EncryptedIndex::CheckCommit(size_t stored_lists) {
  if (!client_->ParametersUnchanged()) {
    throw vorlix_encrypted_index::CommitRefused(errors::kStoredConfigChanged);
  }
  // No map yet: the first batch of a new index (a trained index always has its map).
  if (stored_lists == 0 ? trained_ : stored_lists != client_->vocab_size()) {
    throw vorlix_encrypted_index::CommitRefused(errors::kIndexBeingRebuilt);
  }
}

size_t EncryptedIndex::LoadedListCount() const {
  return client_->counter_map_version() == 0 ? 0 : client_->get_counter_map().size();
}

void EncryptedIndex::RetryWhileRefused(const std::function<void()>& attempt) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(errors::kBusyWaitSeconds);
  thread_local std::mt19937 generator(std::random_device{}());
  for (;;) {
    try {
      attempt();
      return;
    } catch (const vorlix_encrypted_index::CommitRefused& e) {
      if (std::chrono::steady_clock::now() > deadline) {
        log().error(errors::kIndexBusy);
        throw std::runtime_error(errors::kIndexBusy);
      }
      log().info(std::string(e.what()) + "; trying again");
      if (std::string_view(e.what()) == errors::kIndexBeingRebuilt) AwaitOrTakeOverRebuild();
      std::this_thread::sleep_for(std::chrono::milliseconds(20 + generator() % 31));
    }
  }
}

bool EncryptedIndex::LoadQuantizersFromCache() {
  std::unique_ptr<Quantizers> cached =
      QuantizerCache::Instance().Get(cache_key_, index_key_, stored_version_);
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
  QuantizerCache::Instance().Put(cache_key_, index_key_, stored_version_, *quantizers_);
}

void EncryptedIndex::WipeQuantizers() {
  if (quantizers_) quantizers_->Wipe();
  filtered_quantizers_.reset();
}

void EncryptedIndex::StoreConfigItem() {
  std::vector<uint8_t> bytes = SerializeIndexConfig(index_name_, *index_config_, *quantizers_,
                                                    trained_, quantizer_version_);
  BytesWiper wiper(bytes);
  client_->StoreIndexConfig(bytes);
  stored_version_ = QuantizerCacheStamp{index_config_->n_lists(), index_config_->dimension,
                                        trained_, quantizer_version_};
}

void EncryptedIndex::StoreConfig() {
  StoreConfigItem();
  client_->StoreParameters();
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
    if (client_->KeepsConfigItems()) {
      try {
        WithdrawFromOthers();
      } catch (const std::exception&) {
        ThrowIfDeleted(false);
        throw;
      }
    }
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

void EncryptedIndex::WithdrawFromOthers() {
  if (!client_->IsSameIndex()) {
    // Made again by another client: that index is not this object's to delete.
    if (client_->ParametersStored()) {
      gone_ = true;
      ThrowIfDeleted(false);
    }
    return;  // deleted by another object: whatever is left goes
  }
  // 1. A rebuild under way ends first (one whose trainer stopped is finished or undone here).
  RetryWhileRefused([&] {
    SyncWithStoredState(false);
    RefuseWhileRebuilding();
  });
  // 2. The mark goes, then the counter map is committed unchanged. A fence met there was raised
  // before the mark went: its training ends (stopped by the missing mark, or finished, storing
  // the mark anew), or it lapses when neither its record nor the map changed for a lease.
  struct {
    bool seen = false;
    std::vector<uint8_t> record;  // the stored training record (empty: none)
    uint64_t map_version = 0;
    std::chrono::steady_clock::time_point since;
  } watch;
  bool lapsed = false;
  std::vector<uint32_t> counters;
  for (bool first = true;; first = false) {
    // Only this index's mark: a name made again meanwhile is another index.
    if (first || client_->IsSameIndex()) client_->WithdrawParameters();
    bool fenced = false;
    try {
      client_->CommitCounters([&](std::vector<uint32_t>& stored, size_t stored_lists) {
        fenced = stored_lists > client_->vocab_size();
        if (fenced && !lapsed) {
          throw vorlix_encrypted_index::CommitRefused(errors::kIndexBeingRebuilt);
        }
        counters = stored;
      });
    } catch (const vorlix_encrypted_index::CommitRefused&) {
      // The new lists of a training that stored them.
      if (client_->IsSameIndex()) SyncWithStoredState(false);
      std::vector<uint8_t> record = client_->LoadConfigIfPresent(TrainingRecordName(index_name_));
      const uint64_t version = client_->counter_map_version();
      const auto now = std::chrono::steady_clock::now();
      if (!watch.seen || watch.record != record || watch.map_version != version) {
        watch.seen = true;
        watch.record = std::move(record);
        watch.map_version = version;
        watch.since = now;
      } else if (now - watch.since >= TrainingLease()) {
        lapsed = true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    if (fenced) {
      log().warning("Deleting the index under the fence of a training whose lease lapsed");
      counters.clear();
    }
    if (!client_->IsSameIndex()) break;  // a training that ended may have stored it anew
  }
  // 3. The writers whose commits are in that map have written their rows.
  if (!counters.empty()) {
    WaitForPostings(*client_, client_->PostingLabels(counters),
                    std::chrono::steady_clock::now() + TrainingLease());
  }
}

EncryptedIndex::Entered EncryptedIndex::EnterSynced() {
  Entered lock = Enter();
  if (client_ != nullptr) SyncWithStoredState(false);
  return lock;
}

bool EncryptedIndex::is_trained() {
  auto lock = EnterSynced();
  return trained_;
}

std::string EncryptedIndex::index_name() {
  auto lock = EnterSynced();
  return index_name_;
}

uint32_t EncryptedIndex::quantizer_version() {
  auto lock = EnterSynced();
  return quantizer_version_;
}

std::unique_ptr<IndexConfig> EncryptedIndex::index_config() {
  auto lock = EnterSynced();
  return index_config_ ? index_config_->clone() : nullptr;
}

bool EncryptedIndex::connected() const {
  std::lock_guard<InheritableMutex> lock(mutex_);
  return client_ != nullptr;
}

}  // namespace vorlix
