/*
 * Implements the fake back-end keystore: each object turns an index into a namespace key with its
 * role and keeps values in the shared FakeBackend under that key, guarded by the back-end's one
 * mutex. Write methods call the before_write hook before taking the mutex. Batch writes, PushItem
 * and deletes also call after_write once it is released. Batch reads count themselves, run
 * before_read, may throw through fail_on_read, then run after_read. Config items sit in one
 * name-keyed map per back-end, apart from any index. Write fences fall back to the base class
 * unless the back-end keeps anchors.
 */
#include "support/fake_persistent_keystore.h"

#include <cstring>
#include <stdexcept>

#include "common/byte_order.h"

namespace vorlix_test {

using vorlix_encrypted_index::internal::backing_store::hashed_index_name;

// The identity goes to the base class as the cache identity; MakeSix gives all six keystores of
// one client the same one.
FakePersistentKeystore::FakePersistentKeystore(std::shared_ptr<FakeBackend> backend,
                                               BackingStoreType role, vorlix::Location location,
                                               std::string identity)
    : backend_(std::move(backend)), role_(role), location_(location) {
  set_cache_identity(std::move(identity));
}

// Role i takes backends.at(i), so a list shorter than six throws std::out_of_range.
std::vector<std::unique_ptr<Keystore>> FakePersistentKeystore::MakeSix(
    const std::vector<std::shared_ptr<FakeBackend>>& backends, const std::string& identity) {
  std::vector<std::unique_ptr<Keystore>> out;
  for (int role = 0; role < 6; ++role) {
    out.push_back(std::make_unique<FakePersistentKeystore>(
        backends.at(role), static_cast<BackingStoreType>(role), vorlix::Location::ROCKSDB, identity));
  }
  return out;
}

// The namespace key of `index` for this keystore's role; data, value sizes and anchors are all
// keyed by it.
uint64_t FakePersistentKeystore::Ns(uint64_t index) const { return hashed_index_name(index, role_); }

// The counter is bumped before the hook and the failure check, so a failing read still counts.
// Both hook and check use the total of fixed and variable reads: with fail_on_read = 3, the third
// batch read of either kind throws, and so does every later one (>=).
void FakePersistentKeystore::CountRead(std::atomic<int>& counter) {
  ++counter;
  if (backend_->before_read) backend_->before_read(backend_->fixed_reads + backend_->variable_reads);
  int fail = backend_->fail_on_read.load();
  if (fail > 0 && backend_->fixed_reads + backend_->variable_reads >= fail) {
    throw std::runtime_error("fake back-end read failure");
  }
}

// Not reached when CountRead threw, so a failed read runs before_read but never after_read.
void FakePersistentKeystore::AfterRead() {
  if (backend_->after_read) backend_->after_read(backend_->fixed_reads + backend_->variable_reads);
}

// Called before the mutex is taken: the hook may call keystores over this same back-end, which
// would otherwise deadlock on the non-recursive mutex. A throwing hook leaves the data unchanged.
void FakePersistentKeystore::BeforeWrite(FakeWrite op, uint64_t index) {
  if (backend_->before_write) backend_->before_write(op, Ns(index));
}

void FakePersistentKeystore::AfterWrite(FakeWrite op, uint64_t index) {
  if (backend_->after_write) backend_->after_write(op, Ns(index));
}

void FakePersistentKeystore::BatchPushItemsImpl(const FencePass& /*pass*/, const uint64_t& index,
                                                const std::vector<uint64_t>& keys,
                                                const vorlix::Array2D<unsigned char>& rows) {
  // Rejected batches throw before the hook, so before_write never sees them.
  if (keys.empty() || rows.rows() != keys.size()) throw std::invalid_argument("bad batch");
  BeforeWrite(FakeWrite::kPushItems, index);
  {
    std::lock_guard<std::mutex> lock(backend_->mutex);
    auto& items = backend_->data[Ns(index)];
    for (size_t i = 0; i < keys.size(); ++i) {
      // Each row is copied as rows.cols() bytes, replacing any earlier value of that key.
      items[keys[i]] = std::vector<unsigned char>(rows.row(i), rows.row(i) + rows.cols());
    }
  }
  // Runs after the lock scope has closed, under the same reentrancy rule as BeforeWrite.
  AfterWrite(FakeWrite::kPushItems, index);
}

void FakePersistentKeystore::BatchPushVariableImpl(const FencePass& /*pass*/,
    const uint64_t& index, const std::vector<uint64_t>& keys,
    const std::vector<std::vector<unsigned char>>& values) {
  if (keys.empty() || values.size() != keys.size()) throw std::invalid_argument("bad batch");
  BeforeWrite(FakeWrite::kPushVariable, index);
  {
    std::lock_guard<std::mutex> lock(backend_->mutex);
    auto& items = backend_->data[Ns(index)];
    for (size_t i = 0; i < keys.size(); ++i) items[keys[i]] = values[i];
  }
  AfterWrite(FakeWrite::kPushVariable, index);
}

void FakePersistentKeystore::PushItemImpl(const FencePass& /*pass*/,
                                          const uint64_t& index, const uint64_t& key,
                                      const unsigned char* data, size_t length) {
  BeforeWrite(FakeWrite::kPushItem, index);
  {
    std::lock_guard<std::mutex> lock(backend_->mutex);
    // A zero-length value is stored, but GetItem and GetMapImpl then treat it as missing.
    backend_->data[Ns(index)][key] = std::vector<unsigned char>(data, data + length);
  }
  AfterWrite(FakeWrite::kPushItem, index);
}

bool FakePersistentKeystore::PushMapImpl(const FencePass& /*pass*/,
                                         const uint64_t& index, const uint64_t& map_key,
                                         const unsigned char* data, size_t length,
                                         const uint64_t& version_key, uint64_t expected) {
  // Only before_write runs for a map push; there is no after_write. The lock is held to the end so
  // the version check and both writes are one step.
  BeforeWrite(FakeWrite::kPushMap, index);
  std::lock_guard<std::mutex> lock(backend_->mutex);
  auto& items = backend_->data[Ns(index)];
  uint64_t current = 0;
  auto v = items.find(version_key);
  // A missing version, or one not 8 bytes long, reads as 0. Example: on a fresh namespace,
  // expected 0 stores the map and version 1; a second call with expected 0 then returns false and
  // changes nothing.
  if (v != items.end() && v->second.size() == 8) current = vorlix::LoadBigEndian64(v->second.data());
  if (current != expected) return false;
  items[map_key] = std::vector<unsigned char>(data, data + length);
  std::vector<unsigned char> version(8);
  vorlix::StoreBigEndian64(current + 1, version.data());
  items[version_key] = std::move(version);
  return true;
}

void FakePersistentKeystore::BatchDeleteItemsImpl(const FencePass& /*pass*/, const uint64_t& index,
                                                  const std::vector<uint64_t>& keys) {
  // The hooks run even for an empty key list; keys that are absent are skipped.
  BeforeWrite(FakeWrite::kDelete, index);
  {
    std::lock_guard<std::mutex> lock(backend_->mutex);
    auto& items = backend_->data[Ns(index)];
    for (uint64_t k : keys) items.erase(k);
  }
  AfterWrite(FakeWrite::kDelete, index);
}

void FakePersistentKeystore::DeleteItemImpl(const FencePass& pass,
                                            const uint64_t& index, const uint64_t& key) {
  // Goes through the batch delete, so hooks see kDelete for a single key too.
  BatchDeleteItemsImpl(pass, index, {key});
}

vorlix::Array2D<unsigned char> FakePersistentKeystore::GetItem(const uint64_t& index,
                                                               const uint64_t& key) {
  std::lock_guard<std::mutex> lock(backend_->mutex);
  // operator[] inserts an empty namespace for an unknown index. Single-item reads neither count
  // nor run read hooks.
  auto& items = backend_->data[Ns(index)];
  auto it = items.find(key);
  if (it == items.end() || it->second.empty()) return {};
  return vorlix::Array2D<unsigned char>(it->second, it->second.size());
}

GetMapResult FakePersistentKeystore::GetMapImpl(const uint64_t& index, const uint64_t& map_key,
                                                const uint64_t& version_key) {
  std::lock_guard<std::mutex> lock(backend_->mutex);
  GetMapResult result;
  auto& items = backend_->data[Ns(index)];
  auto m = items.find(map_key);
  if (m != items.end() && !m->second.empty()) {
    result.data = vorlix::Array2D<unsigned char>(m->second, m->second.size());
  }
  auto v = items.find(version_key);
  // The version is only set from an 8-byte value.
  if (v != items.end() && v->second.size() == 8) result.version = vorlix::LoadBigEndian64(v->second.data());
  return result;
}

vorlix::Array2D<unsigned char> FakePersistentKeystore::BatchGetItemsImpl(
    const uint64_t& index, const std::vector<uint64_t>& keys) {
  // Counted and hooked even when keys is empty, before the early return.
  CountRead(backend_->fixed_reads);
  if (keys.empty()) return {};
  // Read before the lock, since GetValueSizeImpl takes the same mutex itself. Rows whose stored
  // length differs from this size, or whose key is missing, stay as constructed.
  const size_t size = GetValueSizeImpl(index);
  vorlix::Array2D<unsigned char> out(keys.size(), size);
  {
    std::lock_guard<std::mutex> lock(backend_->mutex);
    auto& items = backend_->data[Ns(index)];
    for (size_t i = 0; i < keys.size(); ++i) {
      auto it = items.find(keys[i]);
      if (it != items.end() && it->second.size() == size && size > 0) {
        std::memcpy(out.row(i), it->second.data(), size);
      }
    }
  }
  AfterRead();
  return out;
}

std::vector<std::vector<unsigned char>> FakePersistentKeystore::BatchGetVariableImpl(
    const uint64_t& index, const std::vector<uint64_t>& keys) {
  // Variable reads return each value at its stored length; missing keys give an empty vector.
  CountRead(backend_->variable_reads);
  std::vector<std::vector<unsigned char>> out(keys.size());
  {
    std::lock_guard<std::mutex> lock(backend_->mutex);
    auto& items = backend_->data[Ns(index)];
    for (size_t i = 0; i < keys.size(); ++i) {
      auto it = items.find(keys[i]);
      if (it != items.end()) out[i] = it->second;
    }
  }
  AfterRead();
  return out;
}

void FakePersistentKeystore::PushConfigItemImpl(const FencePass& /*pass*/,
                                                const std::string& name, const unsigned char* data,
                                            size_t length) {
  // Config writes pass index 0, so the hook receives Ns(0), not a config name; no after_write
  // follows.
  BeforeWrite(FakeWrite::kConfig, 0);
  std::lock_guard<std::mutex> lock(backend_->mutex);
  backend_->config[name] = std::vector<unsigned char>(data, data + length);
}

vorlix::Array2D<unsigned char> FakePersistentKeystore::LoadConfigItem(const std::string& name) {
  std::lock_guard<std::mutex> lock(backend_->mutex);
  auto it = backend_->config.find(name);
  if (it == backend_->config.end() || it->second.empty()) return {};
  return vorlix::Array2D<unsigned char>(it->second, it->second.size());
}

bool FakePersistentKeystore::ConfigItemExists(const std::string& name) {
  std::lock_guard<std::mutex> lock(backend_->mutex);
  // True even for an empty value, for which LoadConfigItem returns an empty result.
  return backend_->config.contains(name);
}

void FakePersistentKeystore::DeleteConfigItemImpl(const FencePass& /*pass*/,
                                                  const std::string& name) {
  BeforeWrite(FakeWrite::kConfig, 0);
  std::lock_guard<std::mutex> lock(backend_->mutex);
  backend_->config.erase(name);
}

void FakePersistentKeystore::DeleteIndexImpl(const uint64_t& index) {
  // Removes the namespace's values only; its value size and anchor stay in the back-end.
  BeforeWrite(FakeWrite::kDelete, index);
  std::lock_guard<std::mutex> lock(backend_->mutex);
  backend_->data.erase(Ns(index));
}

uint64_t FakePersistentKeystore::GetTotalSize(const uint64_t& index) {
  std::lock_guard<std::mutex> lock(backend_->mutex);
  auto it = backend_->data.find(Ns(index));
  // The number of keys in the namespace, not a byte count.
  return it == backend_->data.end() ? 0 : it->second.size();
}

std::vector<unsigned long long> FakePersistentKeystore::GetAllKeys(const uint64_t& index) {
  std::vector<unsigned long long> keys;
  {
    std::lock_guard<std::mutex> lock(backend_->mutex);
    auto it = backend_->data.find(Ns(index));
    if (it != backend_->data.end()) {
      for (const auto& [k, v] : it->second) keys.push_back(k);
    }
  }
  // The keys are a snapshot taken under the lock, so the hook may change data without affecting
  // the returned list.
  if (backend_->after_list) backend_->after_list(Ns(index));
  return keys;
}

void FakePersistentKeystore::SetValueSizeImpl(const uint64_t& index, size_t size) {
  std::lock_guard<std::mutex> lock(backend_->mutex);
  backend_->value_sizes[Ns(index)] = size;
}

size_t FakePersistentKeystore::GetValueSizeImpl(const uint64_t& index) const {
  std::lock_guard<std::mutex> lock(backend_->mutex);
  auto it = backend_->value_sizes.find(Ns(index));
  // A namespace whose size was never set reads as 8 bytes wide.
  return it == backend_->value_sizes.end() ? 8 : it->second;
}

std::vector<uint8_t> FakePersistentKeystore::ReadWriteFence(const uint64_t& index) {
  // Without anchors, the base class's rule applies.
  if (!backend_->keeps_anchors) return Keystore::ReadWriteFence(index);
  std::lock_guard<std::mutex> lock(backend_->mutex);
  const auto it = backend_->anchors.find(Ns(index));
  // A namespace with no anchor yet answers an empty vector.
  return it == backend_->anchors.end() ? std::vector<uint8_t>() : it->second;
}

bool FakePersistentKeystore::ClaimWriteFence(const uint64_t& index,
                                             const std::vector<uint8_t>& expected,
                                             const std::vector<uint8_t>& mine) {
  if (!backend_->keeps_anchors) return Keystore::ClaimWriteFence(index, expected, mine);
  std::lock_guard<std::mutex> lock(backend_->mutex);
  std::vector<uint8_t>& anchor = backend_->anchors[Ns(index)];
  // The claim succeeds when the anchor equals `expected` or is already `mine`. Example: anchor
  // empty, A claims with expected empty and mine X, so it becomes X; B then claims with expected
  // empty and mine Y and fails; A claiming again with X succeeds whatever it expects.
  if (anchor != mine && anchor != expected) return false;
  anchor = mine;
  return true;
}

}  // namespace vorlix_test
