#include "index/client.h"

#include <stdexcept>
#include <utility>

#include "common/parallel.h"
#include "common/shared_work.h"
#include "common/utf8.h"
#include "crypto/secret_key.h"
#include "storage/index_listing.h"
#include "storage/postgres/postgres_keystore.h"
#include "index/operation_errors.h"
#include "index/operation_guard.h"
#include "index/quantizer_cache.h"
#include "index/train_quantizers.h"
#include "telemetry/telemetry_aggregator.h"

namespace vorlix {

using vorlix_encrypted_index::BackingStoreType;

namespace {

constexpr size_t kMaxIndexNameBytes = 255;
// The engine's parameter item of an index: the first item opening an index reads.
constexpr char kParameterItemSuffix[] = ".vei";
// How every failed authenticated decryption begins (crypto/crypto_errors.h, DecryptionFailed).
constexpr char kDecryptionFailedPrefix[] = "Decryption failed for ";

// The logger of an index: the caller's, or else the process logger (Logger::instance()) as the
// program configured it. The chosen one becomes the logger of the user-facing layer.
Logger& ChooseLogger(Logger* logger) {
  Logger* chosen = logger != nullptr ? logger : &Logger::instance();
  s_logger.store(chosen);
  return *chosen;
}

// Stores keep names as C strings, file names or object keys: a NUL would cut the name short or
// break the listing of the whole location.
void RefuseNul(const std::string& index_name) {
  if (index_name.find('\0') != std::string::npos) {
    throw std::invalid_argument(errors::kIndexNameHasNul);
  }
}

// The name as a message may show it: itself when it is UTF-8 (every name made through CreateIndex
// is), else with each byte outside ASCII written as \xNN.
std::string ShownIndexName(const std::string& index_name) {
  if (IsValidUtf8(index_name)) return index_name;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string shown;
  for (char c : index_name) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80) {
      shown.push_back(c);
    } else {
      shown += {'\\', 'x', kHex[byte >> 4], kHex[byte & 0xF]};
    }
  }
  return shown;
}

}  // namespace

Client::Client(std::string api_key, DBConfig index_location, DBConfig config_location,
               DBConfig items_location, int32_t cpu_threads, uint8_t gpu_config)
    : index_location_(std::move(index_location)),
      config_location_(std::move(config_location)),
      items_location_(std::move(items_location)),
      vectors_location_(index_location_.location, index_location_.table_name,
                        index_location_.connection_string),
      metadata_location_(index_location_.location, index_location_.table_name,
                         index_location_.connection_string),
      id_location_(index_location_.location, index_location_.table_name,
                   index_location_.connection_string),
      api_key_(std::move(api_key)),
      cpu_threads_(cpu_threads),
      gpu_config_(gpu_config) {
  vorlix_encrypted_index::internal::backing_store::CheckPostgresRoleTables(
      index_location_, config_location_, items_location_);
  telemetry_ = std::make_shared<internal::TelemetryAggregator>(api_key_);
  DBConfig* locations[6] = {&index_location_,   &config_location_,   &items_location_,
                            &vectors_location_, &metadata_location_, &id_location_};
  for (size_t role = 0; role < keystores_.size(); ++role) {
    keystores_[role] =
        Keystore::CreateKeystore(*locations[role], static_cast<BackingStoreType>(role));
  }
  // The threads of the parallel steps are started now, while memory is to be had, rather than
  // by the first call that needs them (common/shared_work.h).
  const ThreadCountScope threads(cpu_threads_);
  StartHelpers(0);
}

Client::~Client() {
  for (size_t role = keystores_.size(); role > 0; --role) keystores_[role - 1].reset();
  telemetry_.reset();
  vorlix_encrypted_index::internal::cryptography::WipeBytes(api_key_.data(), api_key_.size());
}

template <typename Record>
void Client::FillStores(Record& record) const {
  record.index_store = store(BackingStoreType::INDEX);
  record.config_store = store(BackingStoreType::CONFIG);
  record.contents_store = store(BackingStoreType::CONTENTS);
  record.vectors_store = store(BackingStoreType::VECTORS);
  record.metadata_store = store(BackingStoreType::METADATA);
  record.id_store = store(BackingStoreType::ID);
  record.cpu_threads = cpu_threads_;
  record.gpu_config = gpu_config_;
}

std::unique_ptr<EncryptedIndex> Client::CreateIndex(const std::string& index_name,
                                                    const std::array<uint8_t, 32>& index_key,
                                                    const IndexConfig& config,
                                                    std::optional<DistanceMetric> metric,
                                                    Logger* logger) {
  const ThreadCountScope threads(cpu_threads_);
  Logger& chosen = ChooseLogger(logger);
  telemetry_->AddCount(internal::TelemetryEventType::CREATE_INDEX, 1);

  if (index_name.size() > kMaxIndexNameBytes) {
    throw std::invalid_argument(errors::kIndexNameTooLong);
  }
  if (index_name.empty()) throw std::invalid_argument(errors::kEmptyIndexName);
  if (!IsValidUtf8(index_name)) throw std::invalid_argument(errors::kIndexNameNotUtf8);
  RefuseNul(index_name);
  bool all_zero = true;
  for (uint8_t byte : index_key) all_zero = all_zero && byte == 0;
  if (all_zero) throw std::invalid_argument(errors::kEmptyIndexKey);
  if (config.n_lists() == 0) throw std::invalid_argument(errors::kZeroLists);
  if (static_cast<uint32_t>(config.index_type) > static_cast<uint32_t>(IndexType::IVFSQ)) {
    throw std::invalid_argument(errors::kBadIndexType);
  }
  if (static_cast<uint32_t>(metric.value_or(config.metric)) >
      static_cast<uint32_t>(DistanceMetric::SquaredEuclidean)) {
    throw std::invalid_argument(errors::kBadMetric);
  }
  CheckQuantizerSettings(config, config.dimension);

  vorlix_encrypted_index::NewIndexConfig record;
  record.index_name = index_name;
  record.index_key = index_key;
  FillStores(record);
  record.tree_depth = 32;
  record.vocab_size = 1;
  record.payload_size = 4 * config.dimension;

  std::unique_ptr<IndexConfig> handed_on = config.clone();
  if (metric.has_value()) {
    handed_on->metric = *metric;
    handed_on->set_n_lists(1);
  }
  return std::make_unique<EncryptedIndex>(
      index_name, index_key, *handed_on, record,
      ConfigStoreIdentity(config_location_, store(BackingStoreType::CONFIG),
                          store(BackingStoreType::CONFIG)->SharesStoredData()), &chosen,
      telemetry_);
}

std::unique_ptr<EncryptedIndex> Client::CreateIndex(const std::string& index_name,
                                                    const std::array<uint8_t, 32>& index_key,
                                                    std::optional<DistanceMetric> metric,
                                                    Logger* logger) {
  const IndexIVFSQ config(0, DistanceMetric::Euclidean, 1, 16, std::string());
  return CreateIndex(index_name, index_key, config, metric, logger);
}

std::unique_ptr<EncryptedIndex> Client::LoadIndex(const std::string& index_name,
                                                  const std::array<uint8_t, 32>& index_key,
                                                  Logger* logger) {
  return RunPublicOperation("LoadIndex", telemetry_.get(), [&] {
    const ThreadCountScope threads(cpu_threads_);
    Logger& chosen = ChooseLogger(logger);
    // A store whose data belongs to its keystore object alone (the plain in-process store) holds
    // no index made by another client.
    for (const auto& keystore : keystores_) {
      if (!keystore->SharesStoredData()) throw std::invalid_argument(errors::kMemoryLoad);
    }
    if (index_name.empty()) throw std::invalid_argument(errors::kEmptyIndexName);
    RefuseNul(index_name);
    vorlix_encrypted_index::ExistingIndexConfig record;
    record.index_name = index_name;
    record.index_key = index_key;
    FillStores(record);
    try {
      return std::make_unique<EncryptedIndex>(
          index_name, index_key, record,
          ConfigStoreIdentity(config_location_, store(BackingStoreType::CONFIG),
                          store(BackingStoreType::CONFIG)->SharesStoredData()), &chosen,
          telemetry_);
    } catch (const std::exception& e) {
      ExplainLoadFailure(index_name, e);
      throw;
    }
  });
}

void Client::ExplainLoadFailure(const std::string& index_name, const std::exception& failure) {
  // Each store says "missing" in its own way (or, reading nothing, fails later on); the parameter
  // item the engine reads first tells for all of them.
  bool exists = true;
  try {
    exists = store(BackingStoreType::CONFIG)->ConfigItemExists(index_name + kParameterItemSuffix);
  } catch (const std::exception&) {
    return;  // the store cannot answer either: its first failure says more
  }
  if (!exists) throw std::runtime_error(errors::IndexDoesNotExist(ShownIndexName(index_name)));
  const std::string text = failure.what();
  if (text.rfind(kDecryptionFailedPrefix, 0) == 0) {
    throw std::runtime_error(errors::KeyDoesNotOpenIndex(text, ShownIndexName(index_name)));
  }
}

std::vector<std::string> Client::ListIndexes() {
  telemetry_->AddCount(internal::TelemetryEventType::LIST_INDEXES, 1);
  return vorlix_encrypted_index::ListIndexes(config_location_);
}

}  // namespace vorlix
