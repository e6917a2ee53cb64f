/*
 * Wraps another keystore and forwards each operation to it, running a test's hooks around the
 * calls. Writes go through the inner store's public methods, each after BeforeWrite tells
 * before_write the kind of write and the inner store's role. Reads go straight to the inner
 * store's Impl methods, and only config reads call a hook. Map pushes run inside RunReconnecting
 * so that a reply the test drops leads to a repeat. The FencePass each write receives is used only
 * by config pushes, and only when clock_checks_config_writes is set.
 */
#include "support/interposed_keystore.h"

#include <stdexcept>

#include "storage/store_unavailable.h"

namespace vorlix_test {

using vorlix_encrypted_index::internal::backing_store::RunReconnecting;

InterposedKeystore::InterposedKeystore(std::unique_ptr<Keystore> inner) : inner_(std::move(inner)) {
  // Taking the inner store's cache identity makes this wrapper use the same RAM cache as the store
  // it forwards to; inner_ is already set here by the initializer list.
  set_cache_identity(inner_->cache_identity());
}

void InterposedKeystore::BeforeWrite(FakeWrite op) {
  // An unset hook is skipped. The role is asked of the inner store on each call, so the hook
  // always sees the wrapped store's role.
  if (before_write) before_write(op, inner_->GetBackingStoreType());
}

void InterposedKeystore::BatchPushItemsImpl(const FencePass& /*pass*/, const uint64_t& index,
                                            const std::vector<uint64_t>& keys,
                                            const vorlix::Array2D<unsigned char>& rows) {
  BeforeWrite(FakeWrite::kPushItems);
  inner_->BatchPushItems(index, keys, rows);
}

void InterposedKeystore::BatchPushVariableImpl(const FencePass& /*pass*/,
    const uint64_t& index, const std::vector<uint64_t>& keys,
    const std::vector<std::vector<unsigned char>>& values) {
  BeforeWrite(FakeWrite::kPushVariable);
  inner_->BatchPushVariable(index, keys, values);
}

void InterposedKeystore::PushItemImpl(const FencePass& /*pass*/,
                                      const uint64_t& index, const uint64_t& key,
                                  const unsigned char* data, size_t length) {
  BeforeWrite(FakeWrite::kPushItem);
  inner_->PushItem(index, key, data, length);
}

bool InterposedKeystore::PushMapImpl(const FencePass& /*pass*/,
                                     const uint64_t& index, const uint64_t& map_key,
                                     const unsigned char* data, size_t length,
                                     const uint64_t& version_key, uint64_t expected) {
  BeforeWrite(FakeWrite::kPushMap);
  // Set when a reply is dropped. RunReconnecting reads it through the second callback and clears
  // it through the fourth before a repeat.
  bool lost = false;
  return RunReconnecting(
      [&] {
        const bool stored = inner_->PushMap(index, map_key, data, length, version_key, expected);
        // The check comes after the inner push has committed, so the store keeps the write and
        // only its answer is lost. Each attempt takes one from the count, repeats included. With
        // lose_map_replies = 2, the first attempt and its first repeat both lose their reply, and
        // the second repeat returns normally.
        if (lose_map_replies > 0) {
          --lose_map_replies;
          // Runs between the commit and the simulated drop, so another writer can commit on top
          // before the repeat.
          if (after_lost_reply) after_lost_reply();
          lost = true;
          throw std::runtime_error("server closed the connection unexpectedly");
        }
        return stored;
      },
      [&] { return lost; }, [] { return std::string("connection reset by the test"); },
      [&] { lost = false; });
}

void InterposedKeystore::BatchDeleteItemsImpl(const FencePass& /*pass*/, const uint64_t& index,
                                              const std::vector<uint64_t>& keys) {
  BeforeWrite(FakeWrite::kDelete);
  inner_->BatchDeleteItems(index, keys);
}

void InterposedKeystore::DeleteItemImpl(const FencePass& /*pass*/,
                                        const uint64_t& index, const uint64_t& key) {
  BeforeWrite(FakeWrite::kDelete);
  inner_->DeleteItem(index, key);
}

vorlix::Array2D<unsigned char> InterposedKeystore::GetItem(const uint64_t& index,
                                                           const uint64_t& key) {
  return inner_->GetItem(index, key);
}

// Reads call no hook, so before_write never sees them.
GetMapResult InterposedKeystore::GetMapImpl(const uint64_t& index, const uint64_t& map_key,
                                            const uint64_t& version_key) {
  return inner_->GetMapImpl(index, map_key, version_key);
}

vorlix::Array2D<unsigned char> InterposedKeystore::BatchGetItemsImpl(
    const uint64_t& index, const std::vector<uint64_t>& keys) {
  return inner_->BatchGetItemsImpl(index, keys);
}

std::vector<uint8_t> InterposedKeystore::BatchContainsItemsImpl(const uint64_t& index,
                                                                const std::vector<uint64_t>& keys) {
  return inner_->BatchContainsItemsImpl(index, keys);
}

std::vector<std::vector<unsigned char>> InterposedKeystore::BatchGetVariableImpl(
    const uint64_t& index, const std::vector<uint64_t>& keys) {
  return inner_->BatchGetVariableImpl(index, keys);
}

void InterposedKeystore::PushConfigItemImpl(const FencePass& pass,
                                            const std::string& name, const unsigned char* data,
                                            size_t length) {
  BeforeWrite(FakeWrite::kConfig);
  // The owner's clock, as a store that does not check anchors asks it right before its request.
  if (clock_checks_config_writes && pass.fence()) pass.fence()->Check();
  // Because the fence check runs first, a refused write never reaches the inner store. With no
  // fence registered, pass.fence() is null and no check is made.
  inner_->PushConfigItem(name, data, length);
  // Runs only once the inner store has kept the value. A throw from it looks to the caller like
  // the lost reply of a write that landed.
  if (after_config_write) after_config_write(name);
}

bool InterposedKeystore::PushConfigItemIfImpl(const FencePass& /*pass*/,
                                              const std::string& name, const unsigned char* data,
                                          size_t length, const std::string& tag) {
  BeforeWrite(FakeWrite::kConfig);
  // The hook runs before the result is returned, so if the hook throws, the caller never learns
  // whether the write was taken.
  const bool taken = inner_->PushConfigItemIf(name, data, length, tag);
  if (after_config_write) after_config_write(name);
  return taken;
}

vorlix::Array2D<unsigned char> InterposedKeystore::LoadConfigItem(const std::string& name) {
  // A throw from the hook fails the read before the inner store is reached; the same holds for
  // LoadConfigItemTagged and ConfigItemExists.
  if (before_config_read) before_config_read(name);
  return inner_->LoadConfigItem(name);
}

vorlix::Array2D<unsigned char> InterposedKeystore::LoadConfigItemTagged(const std::string& name,
                                                                        std::string* tag) {
  if (before_config_read) before_config_read(name);
  return inner_->LoadConfigItemTagged(name, tag);
}

bool InterposedKeystore::ConfigItemExists(const std::string& name) {
  if (before_config_read) before_config_read(name);
  return inner_->ConfigItemExists(name);
}

void InterposedKeystore::DeleteConfigItemImpl(const FencePass& /*pass*/, const std::string& name) {
  // Deleting a config item is reported to before_write as a config write, not as a delete.
  BeforeWrite(FakeWrite::kConfig);
  inner_->DeleteConfigItem(name);
}

void InterposedKeystore::DeleteIndexImpl(const uint64_t& index) {
  // DeleteIndexImpl is reported as a delete and forwarded to the inner Impl directly.
  BeforeWrite(FakeWrite::kDelete);
  inner_->DeleteIndexImpl(index);
}

uint64_t InterposedKeystore::GetTotalSize(const uint64_t& index) {
  return inner_->GetTotalSize(index);
}

std::vector<unsigned long long> InterposedKeystore::GetAllKeys(const uint64_t& index) {
  return inner_->GetAllKeys(index);
}

void InterposedKeystore::SetValueSizeImpl(const uint64_t& index, size_t size) {
  // Setting a row width is forwarded with no hook, so before_write never counts it as a write.
  inner_->SetValueSizeImpl(index, size);
}

size_t InterposedKeystore::GetValueSizeImpl(const uint64_t& index) const {
  return inner_->GetValueSizeImpl(index);
}

}  // namespace vorlix_test
