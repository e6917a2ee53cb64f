// A Keystore that behaves like a database back-end for tests, without a server: values live in a
// FakeBackend that several keystore objects (several "clients" or "connections") can share, and
// reads follow database rules rather than the in-process stores' conveniences:
//   - fixed-row reads return a zero row for a value whose length is not the value size;
//   - the map version is kept as 8 big-endian bytes (another form than the RAM cache's);
//   - GetLocation reports a persistent location, so RAM caches attach to it.
// Call counters, an optional read failure and hooks run around every write, every batch read and
// every key listing
// let tests see how the cache layer and the engine use it, interleave other work with a write or
// a load, or fail a write.
// Thread-safe (one mutex per back-end; the hooks run outside it).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "storage/keystore.h"

namespace vorlix_test {

using vorlix_encrypted_index::BackingStoreType;
using vorlix_encrypted_index::internal::backing_store::FencePass;
using vorlix_encrypted_index::internal::backing_store::GetMapResult;
using vorlix_encrypted_index::internal::backing_store::Keystore;

// The write operations the hook of a FakeBackend sees.
enum class FakeWrite { kPushItems, kPushVariable, kPushItem, kPushMap, kDelete, kConfig };

struct FakeBackend {
  std::mutex mutex;
  absl::flat_hash_map<uint64_t, absl::flat_hash_map<uint64_t, std::vector<unsigned char>>> data;
  absl::flat_hash_map<uint64_t, size_t> value_sizes;
  absl::flat_hash_map<std::string, std::vector<unsigned char>> config;
  std::atomic<int> fixed_reads{0};
  std::atomic<int> variable_reads{0};
  // When > 0, the read that brings the count of batch reads to this number throws.
  std::atomic<int> fail_on_read{0};
  // Run before every write of any keystore over this back-end, outside the back-end's mutex: it
  // may call other keystores (also over this back-end) or throw to fail the write. Set it before
  // the keystores are used concurrently; it must be safe to call from several threads.
  std::function<void(FakeWrite, uint64_t namespace_id)> before_write;
  // Run after every batch write (items, variable values, deletes) and PushItem has been stored,
  // with the same rules as before_write (it may not throw).
  std::function<void(FakeWrite, uint64_t namespace_id)> after_write;
  // Run after every key listing (GetAllKeys), outside the back-end's mutex, with the same rules.
  std::function<void(uint64_t namespace_id)> after_list;
  // Run at the start of every batch read (fixed or variable) of any keystore over this back-end,
  // with the count of batch reads so far (this one included), outside the back-end's mutex: it
  // may call other keystores, over this back-end too. Set it before concurrent use.
  std::function<void(int reads)> before_read;
  // Run at the end of every batch read, once the values are read, with the same count and rules.
  std::function<void(int reads)> after_read;
  // What the keystores over this back-end answer to Keystore::ListsKeysCheaply (as a store that
  // lists keys only by downloading its data does when false).
  bool lists_keys_cheaply = true;
  // Whether the keystores over this back-end keep write-fence anchors (Keystore::ReadWriteFence,
  // ClaimWriteFence) as a server store does, compare-and-set under the back-end's mutex, without
  // checking them at writes (the owner's clock decides, as on S3). False: no anchors, every
  // claim succeeds (the base class's rule).
  bool keeps_anchors = false;
  absl::flat_hash_map<uint64_t, std::vector<uint8_t>> anchors;
};

class FakePersistentKeystore : public Keystore {
 public:
  FakePersistentKeystore(std::shared_ptr<FakeBackend> backend, BackingStoreType role,
                         vorlix::Location location = vorlix::Location::ROCKSDB,
                         std::string identity = "fake");

  // A DBConfig-free factory for engine tests: six keystores over one back-end each.
  static std::vector<std::unique_ptr<Keystore>> MakeSix(
      const std::vector<std::shared_ptr<FakeBackend>>& backends, const std::string& identity);

  void BatchPushItemsImpl(const FencePass& pass,
                          const uint64_t& index, const std::vector<uint64_t>& keys,
                          const vorlix::Array2D<unsigned char>& rows) override;
  void BatchPushVariableImpl(const FencePass& pass,
                             const uint64_t& index, const std::vector<uint64_t>& keys,
                             const std::vector<std::vector<unsigned char>>& values) override;
  void PushItemImpl(const FencePass& pass,
                    const uint64_t& index, const uint64_t& key, const unsigned char* data,
                size_t length) override;
  bool PushMapImpl(const FencePass& pass,
                   const uint64_t& index, const uint64_t& map_key, const unsigned char* data,
                   size_t length, const uint64_t& version_key, uint64_t expected) override;
  void BatchDeleteItemsImpl(const FencePass& pass,
                            const uint64_t& index, const std::vector<uint64_t>& keys) override;
  void DeleteItemImpl(const FencePass& pass, const uint64_t& index, const uint64_t& key) override;
  vorlix::Array2D<unsigned char> GetItem(const uint64_t& index, const uint64_t& key) override;
  GetMapResult GetMapImpl(const uint64_t& index, const uint64_t& map_key,
                          const uint64_t& version_key) override;
  vorlix::Array2D<unsigned char> BatchGetItemsImpl(const uint64_t& index,
                                                   const std::vector<uint64_t>& keys) override;
  std::vector<std::vector<unsigned char>> BatchGetVariableImpl(
      const uint64_t& index, const std::vector<uint64_t>& keys) override;
  void PushConfigItemImpl(const FencePass& pass,
                          const std::string& name, const unsigned char* data, size_t length) override;
  vorlix::Array2D<unsigned char> LoadConfigItem(const std::string& name) override;
  bool ConfigItemExists(const std::string& name) override;
  void DeleteConfigItemImpl(const FencePass& pass, const std::string& name) override;
  void DeleteIndexImpl(const uint64_t& index) override;
  uint64_t GetTotalSize(const uint64_t& index) override;
  std::vector<unsigned long long> GetAllKeys(const uint64_t& index) override;
  void SetValueSizeImpl(const uint64_t& index, size_t size) override;
  size_t GetValueSizeImpl(const uint64_t& index) const override;
  vorlix::Location GetLocation() override { return location_; }
  bool ListsKeysCheaply() const override { return backend_->lists_keys_cheaply; }
  BackingStoreType GetBackingStoreType() override { return role_; }

  std::vector<uint8_t> ReadWriteFence(const uint64_t& index) override;
  bool ClaimWriteFence(const uint64_t& index, const std::vector<uint8_t>& expected,
                       const std::vector<uint8_t>& mine) override;

  FakeBackend& backend() { return *backend_; }

 private:
  uint64_t Ns(uint64_t index) const;
  void CountRead(std::atomic<int>& counter);
  void AfterRead();
  void BeforeWrite(FakeWrite op, uint64_t index);
  void AfterWrite(FakeWrite op, uint64_t index);

  std::shared_ptr<FakeBackend> backend_;
  BackingStoreType role_;
  vorlix::Location location_;
};

}  // namespace vorlix_test
