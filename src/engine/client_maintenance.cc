// Whole-index operations of the Client: deletion, payload size, number of lists.
#include <array>
#include <memory>
#include <stdexcept>

#include "common/background_task.h"
#include "common/step_failures.h"
#include "crypto/aes_gcm.h"
#include "engine/client.h"
#include "engine/engine_errors.h"

namespace vorlix_encrypted_index {

namespace crypto = internal::cryptography;
namespace errors = internal::encrypted_index::errors;

// ---- Deletion and parameters -----------------------------------------------------------------

void Client::DeleteIndex(bool full) {
  logger_.info("Deleting index " + index_name_);
  // A full deletion raises deleted_in_full_ before any store is touched, so the flag stays set
  // even when a later step throws.
  if (full) deleted_in_full_ = true;
  DeleteRowStores();
  token_cache_->clear();
  counters_->Wipe(vocab_size_);
  // The index value size goes back to 8, the same value StoreIndexValueSizeToConfig writes.
  index_value_size_ = 8;
  // A partial deletion keeps the config and contents stores and only stores the parameters again;
  // a full one goes on to remove both.
  if (!full) {
    StoreConfig(ParameterItemName(), SerializeIndexConfig());
    return;
  }
  config_store_->DeleteIndex(index_id_);
  contents_store_->DeleteIndex(index_id_);
  config_store_->DeleteConfigItem(ParameterItemName());
  config_store_->DeleteConfigItem(ConfigItemName());
  // Each delete is checked by reading the item back, the parameter item first; one that survives
  // raises.
  if (config_store_->ConfigItemExists(ParameterItemName())) {
    const std::string message = errors::ParameterItemSurvived(index_name_);
    logger_.error(message);
    throw std::runtime_error(message);
  }
  if (config_store_->ConfigItemExists(ConfigItemName())) {
    const std::string message = errors::ConfigItemSurvived(index_name_);
    logger_.error(message);
    throw std::runtime_error(message);
  }
}

bool Client::LeftBehind() {
  // Only the counters' back-end version and the index and id stores are consulted here, not the
  // vectors, metadata or contents stores.
  return counters_->ReadBackEnd().version != 0 || index_store_->GetTotalSize(index_id_) != 0 ||
         id_store_->GetTotalSize(index_id_) != 0;
}

void Client::DeleteRowStores() {
  {
    // Each role's store deletes its rows (and compacts, on disk) at the same time as the others;
    // every deletion ends before the first failure, in role order, is raised.
    constexpr size_t kOthers = 3;
    std::array<std::unique_ptr<vorlix::BackgroundTask>, kOthers> others;
    const std::array<Keystore*, kOthers> stores{vectors_store_, metadata_store_, id_store_};
    for (size_t i = 0; i < stores.size(); ++i) {
      Keystore* store = stores[i];
      others[i] = std::make_unique<vorlix::BackgroundTask>(
          [store, this] { store->DeleteIndex(index_id_); });
    }
    vorlix::StepFailures<1 + kOthers> failures;
    // Slot 0 is the index store, deleted on this thread; slots 1 to 3 wait for the background
    // tasks in the order of `stores`.
    failures.Run(0, [&] { index_store_->DeleteIndex(index_id_); });
    // Every task is waited for even after a failure, so Raise only ever sees finished deletions.
    for (size_t i = 0; i < kOthers; ++i) failures.Run(1 + i, [&] { others[i]->Wait(); });
    failures.Raise();
  }
}

void Client::payload_size(size_t n) {
  if (n == payload_size_) return;
  payload_size_ = n;
  // Retires the cached rows of the old width too.
  vectors_store_->SetValueSize(index_id_, n + crypto::kEncryptionOverhead);
  StoreConfig(ParameterItemName(), SerializeIndexConfig());
}

void Client::ResizeVocabulary(size_t n) {
  logger_.info("Resizing vocabulary from " + std::to_string(vocab_size_) + " to " + std::to_string(n));
  vocab_size_ = n;
  counters_->Resize(n, AfterRefusal());
  // Clearing the salts makes GetSaltsAndSeeds derive them again for the new vocabulary size.
  salts_.Clear();
  GetSaltsAndSeeds();
  logger_.info("Vocabulary resized and salts/seeds regenerated");
}

void Client::StoreIndexValueSizeToConfig(const size_t&) {
  // The argument is ignored; the value is always 8.
  index_value_size_ = 8;
  StoreConfig(ParameterItemName(), SerializeIndexConfig());
}

void Client::ClearVectorsCache() {
  vectors_store_->ClearCacheForIndex(index_id_);
  logger_.info("Cleared vectors cache");
}

}  // namespace vorlix_encrypted_index
