// The Keystore of the location MEMORY: hash maps owned by this object, no locking, and log lines
// narrating its work. Another MemoryKeystore, even of the same role, sees none of its data, and
// the data goes with the object. It keeps no configuration items and never gets a RAM cache.
//
// Not thread-safe: one object is used by one thread at a time (batch reads use threads inside).
// Missing indexes and keys are warnings, never exceptions. Unexpected failures inside an
// operation are logged as "Exception in <operation>: <message>" and rethrown as
// std::runtime_error with that text (GetItem and GetMap use their own prefixes).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "storage/keystore.h"
#include "storage/value_sizes.h"

namespace vorlix_encrypted_index::internal::backing_store {

class MemoryKeystore : public Keystore {
 public:
  MemoryKeystore(vorlix::DBConfig& config, BackingStoreType role);
  ~MemoryKeystore() override = default;

  // Throws std::invalid_argument for no keys, a row count other than the key count, or a row
  // width other than the value size.
  void BatchPushItemsImpl(const FencePass& pass,
                          const uint64_t& index, const std::vector<uint64_t>& keys,
                          const vorlix::Array2D<unsigned char>& rows) override;
  // Empty values are skipped: an older value of that key stays.
  void BatchPushVariableImpl(const FencePass& pass,
                             const uint64_t& index, const std::vector<uint64_t>& keys,
                             const std::vector<std::vector<unsigned char>>& values) override;
  void PushItemImpl(const FencePass& pass,
                    const uint64_t& index, const uint64_t& key, const unsigned char* data,
                size_t length) override;
  // A conflict logs WARNING "Version mismatch: expected <e>, got <stored>" and returns false.
  bool PushMapImpl(const FencePass& pass,
                   const uint64_t& index, const uint64_t& map_key, const unsigned char* data,
                   size_t length, const uint64_t& version_key, uint64_t expected) override;
  // An index whose last key is removed is removed itself.
  void BatchDeleteItemsImpl(const FencePass& pass,
                            const uint64_t& index, const std::vector<uint64_t>& keys) override;
  void DeleteItemImpl(const FencePass& pass, const uint64_t& index, const uint64_t& key) override;
  vorlix::Array2D<unsigned char> GetItem(const uint64_t& index, const uint64_t& key) override;
  GetMapResult GetMapImpl(const uint64_t& index, const uint64_t& map_key,
                          const uint64_t& version_key) override;
  // A stored value shorter than the value size fills the start of its zeroed row.
  vorlix::Array2D<unsigned char> BatchGetItemsImpl(const uint64_t& index,
                                                   const std::vector<uint64_t>& keys) override;
  std::vector<std::vector<unsigned char>> BatchGetVariableImpl(
      const uint64_t& index, const std::vector<uint64_t>& keys) override;
  // Configuration items are not kept: push does nothing, exists is false, load throws
  // std::runtime_error, delete warns.
  void PushConfigItemImpl(const FencePass& pass,
                          const std::string& name, const unsigned char* data, size_t length) override;
  vorlix::Array2D<unsigned char> LoadConfigItem(const std::string& name) override;
  bool ConfigItemExists(const std::string& name) override;
  void DeleteConfigItemImpl(const FencePass& pass, const std::string& name) override;
  void DeleteIndexImpl(const uint64_t& index) override;
  uint64_t GetTotalSize(const uint64_t& index) override;
  std::vector<unsigned long long> GetAllKeys(const uint64_t& index) override;
  // The value size of each index (8 until set).
  void SetValueSizeImpl(const uint64_t& index, size_t size) override;
  size_t GetValueSizeImpl(const uint64_t& index) const override;
  vorlix::Location GetLocation() override { return vorlix::Location::MEMORY; }
  bool SharesStoredData() const override { return false; }
  bool KeepsConfigItems() const override { return false; }
  bool OneProcessAtATime() const override { return true; }
  BackingStoreType GetBackingStoreType() override { return role_; }

 private:
  using ItemMap = absl::flat_hash_map<uint64_t, std::vector<unsigned char>>;
  uint64_t Namespace(uint64_t index) const { return hashed_index_name(index, role_); }

  BackingStoreType role_;
  ValueSizes value_sizes_;
  absl::flat_hash_map<uint64_t, ItemMap> data_;
};

}  // namespace vorlix_encrypted_index::internal::backing_store
