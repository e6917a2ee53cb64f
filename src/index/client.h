// The entry point of the user-facing layer. A Client holds the storage locations of the indexes it
// serves, owns one keystore per storage role and the usage-telemetry aggregator, and creates and
// opens indexes. Roles and locations: INDEX index_location, CONFIG config_location, CONTENTS
// items_location, and VECTORS, METADATA and ID copies of index_location. An index made by a
// client borrows its keystores and shares its aggregator: the client must outlive every index it
// made.
//
// Threads: CreateIndex and LoadIndex may be called from any thread; the keystores shared by the
// client's indexes synchronise as their own headers say. The OpenMP thread count is a setting of
// each thread: every public operation applies the client's count (when positive) to the calling
// thread first, and so does every operation of the indexes it made.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/config.h"
#include "common/logger.h"
#include "index/encrypted_index.h"
#include "storage/keystore.h"

namespace vorlix {

namespace internal {
class TelemetryAggregator;
}  // namespace internal

class Client {
 public:
  // Copies the locations, creates the telemetry aggregator (configured from the environment, see
  // telemetry/telemetry_aggregator.h) and builds the six keystores in role order; a persistent keystore connects or opens
  // its database here. Throws std::invalid_argument first, before anything is made, when one
  // PostgreSQL table is named for the config location and for the index or items location
  // (CheckPostgresRoleTables); the aggregator's std::invalid_argument for an API key holding CR,
  // LF or NUL, and each keystore's own errors (the keystores built so far are released).
  Client(std::string api_key, DBConfig index_location, DBConfig config_location,
         DBConfig items_location, int32_t cpu_threads = 0, uint8_t gpu_config = 0);
  // Releases the keystores (ID first, INDEX last), then the aggregator reference.
  ~Client();

  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Creates an index. A null logger means the process logger, Logger::instance(), as the
  // program configured it (its level is left alone); the chosen logger becomes the logger of the
  // user-facing layer. With a metric, the
  // index gets a configuration of the same class with that metric and one list; without, the
  // given configuration. Counts "create_index" first. Throws std::invalid_argument, in this
  // order: a name longer than 255 bytes, an empty name, a name that is not UTF-8, a name holding
  // a NUL byte, an all-zero key, n_lists 0, an index type or metric outside the enumerations; then the index
  // constructor's errors ("Index name <name> already exists", ...).
  std::unique_ptr<EncryptedIndex> CreateIndex(const std::string& index_name,
                                              const std::array<uint8_t, 32>& index_key,
                                              const IndexConfig& config,
                                              std::optional<DistanceMetric> metric,
                                              Logger* logger);
  // The same with the default configuration: IVFSQ, dimension 0 (taken from the first upsert),
  // Euclidean, one list, 16-bit codes, no embedding model.
  std::unique_ptr<EncryptedIndex> CreateIndex(const std::string& index_name,
                                              const std::array<uint8_t, 32>& index_key,
                                              std::optional<DistanceMetric> metric,
                                              Logger* logger);

  // Opens a stored index (guard label "LoadIndex"). Throws std::invalid_argument "Memory location
  // is not supported for loading an existing index." when a role uses the MEMORY location, "Index
  // name cannot be an empty string.", and for a name holding a NUL byte; std::runtime_error
  // errors::IndexDoesNotExist ("Index '<name>' does not exist at this location.") when the config
  // location holds no index of that name, whatever the store; a key that fails to decrypt the
  // index's items: "Decryption failed for <n> items: the given key does not open index
  // '<name>'."; every other error of the index constructor as it is.
  std::unique_ptr<EncryptedIndex> LoadIndex(const std::string& index_name,
                                            const std::array<uint8_t, 32>& index_key,
                                            Logger* logger);

  // The names of the indexes whose stored configuration lives in the config location, in the
  // lister's order (vorlix_encrypted_index::ListIndexes of storage/index_listing.h, which picks
  // the lister of the location). Counts "list_indexes" first. Throws what that function throws:
  // std::invalid_argument for a location that cannot be listed or a lister's failure, with the
  // text "Error in ListIndexes for <store>: <message>" (also logged at ERROR), and
  // StoreUnavailableError with that text when the store's server cannot be reached or refused
  // the credentials.
  std::vector<std::string> ListIndexes();

  int32_t get_cpu_threads() const { return cpu_threads_; }
  bool is_gpu_enabled() const { return gpu_config_ != 0; }
  uint8_t get_gpu_config() const { return gpu_config_; }

 private:
  using Keystore = vorlix_encrypted_index::internal::backing_store::Keystore;

  // Called when opening `index_name` failed with `failure`: throws the text that names the cause
  // when the index is missing or the key does not open it; returns otherwise (the caller rethrows
  // the failure), also when the config store cannot tell.
  void ExplainLoadFailure(const std::string& index_name, const std::exception& failure);
  Keystore* store(vorlix_encrypted_index::BackingStoreType role) const {
    return keystores_[static_cast<size_t>(role)].get();
  }
  template <typename Record>
  void FillStores(Record& record) const;

  DBConfig index_location_;
  DBConfig config_location_;
  DBConfig items_location_;
  DBConfig vectors_location_;
  DBConfig metadata_location_;
  DBConfig id_location_;
  std::string api_key_;
  int32_t cpu_threads_ = 0;
  uint8_t gpu_config_ = 0;
  std::shared_ptr<internal::TelemetryAggregator> telemetry_;
  // In role order; destroyed in reverse role order before the aggregator reference.
  std::array<std::unique_ptr<Keystore>, 6> keystores_;
};

}  // namespace vorlix
