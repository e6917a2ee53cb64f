// A Keystore in front of another one (usually a real store), forwarding every operation to it,
// with seams that let a test stop the engine between two store writes or lose a reply:
//   - before_write runs before each write reaches the inner store (the operation and the role);
//     it may run another client's work there, or throw to fail the write;
//   - after_config_write runs after a config item reached the inner store (with its name); it
//     may throw to lose the reply of a write the store kept; before_config_read runs before a
//     config item is read (with its name) and may throw to fail the read;
//   - lose_map_replies makes the next map pushes lose their reply after the inner store committed
//     them: the push runs under the reconnection rule of the server-backed stores
//     (RunReconnecting), which connects again and repeats it, exactly as a PostgreSQL or Redis
//     keystore does when its connection drops at that moment; after_lost_reply runs between the
//     commit and the loss (it may let another writer commit on top).
// Its RAM cache is the one of the inner store's back-end (same cache identity). Used by one thread
// at a time, like the stores it wraps.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "storage/keystore.h"
#include "support/fake_persistent_keystore.h"

namespace vorlix_test {

class InterposedKeystore : public Keystore {
 public:
  explicit InterposedKeystore(std::unique_ptr<Keystore> inner);

  std::function<void(FakeWrite, BackingStoreType)> before_write;
  std::function<void(const std::string& name)> after_config_write;
  std::function<void(const std::string& name)> before_config_read;
  // Map pushes still to lose their reply after the inner store committed them.
  int lose_map_replies = 0;
  std::function<void()> after_lost_reply;
  // Makes the engine write to this store one batch at a time (it answers
  // SpreadsWritesOverThreads with true), so that a count of writes names one point of a run.
  bool one_write_at_a_time = false;
  // Makes PushConfigItem pass the write fence registered on this store first, by the owner's
  // clock as a store that does not check anchors does (S3): a write after the lease is refused
  // with FenceLost.
  bool clock_checks_config_writes = false;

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
  std::vector<uint8_t> BatchContainsItemsImpl(const uint64_t& index,
                                              const std::vector<uint64_t>& keys) override;
  std::vector<std::vector<unsigned char>> BatchGetVariableImpl(
      const uint64_t& index, const std::vector<uint64_t>& keys) override;
  void PushConfigItemImpl(const FencePass& pass,
                          const std::string& name, const unsigned char* data, size_t length) override;
  vorlix::Array2D<unsigned char> LoadConfigItem(const std::string& name) override;
  // Forwarded with the seams of PushConfigItem and LoadConfigItem.
  bool PushConfigItemIfImpl(const FencePass& pass,
                            const std::string& name, const unsigned char* data, size_t length,
                        const std::string& tag) override;
  vorlix::Array2D<unsigned char> LoadConfigItemTagged(const std::string& name,
                                                      std::string* tag) override;
  bool ConfigItemExists(const std::string& name) override;
  void DeleteConfigItemImpl(const FencePass& pass, const std::string& name) override;
  void DeleteIndexImpl(const uint64_t& index) override;
  uint64_t GetTotalSize(const uint64_t& index) override;
  std::vector<unsigned long long> GetAllKeys(const uint64_t& index) override;
  void SetValueSizeImpl(const uint64_t& index, size_t size) override;
  size_t GetValueSizeImpl(const uint64_t& index) const override;
  vorlix::Location GetLocation() override { return inner_->GetLocation(); }
  BackingStoreType GetBackingStoreType() override { return inner_->GetBackingStoreType(); }
  bool SharesStoredData() const override { return inner_->SharesStoredData(); }
  bool KeepsConfigItems() const override { return inner_->KeepsConfigItems(); }
  bool ListsKeysCheaply() const override { return inner_->ListsKeysCheaply(); }
  bool SpreadsWritesOverThreads() const override {
    return one_write_at_a_time || inner_->SpreadsWritesOverThreads();
  }

 private:
  void BeforeWrite(FakeWrite op);

  std::unique_ptr<Keystore> inner_;
};

}  // namespace vorlix_test
