/*
 * Keeps keystore data in process memory: data_ maps each index's Namespace to an ItemMap from key
 * to byte vector, and value_sizes_ holds each index's fixed row width for the fixed-row pushes and
 * reads. Writes copy bytes in and reads copy bytes out, so a missing key reads as a zero row
 * (BatchGetItemsImpl) or an empty value (BatchGetVariableImpl, GetItem). Most operations run their
 * body through Guarded, which logs a std::exception and rethrows it as std::runtime_error. A map
 * is versioned by an 8-byte little-endian counter under its own key, checked and bumped by
 * PushMapImpl. Config items are not stored, and every FencePass argument is ignored.
 */
#include "storage/memory_keystore.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "common/byte_order.h"
#include "common/logger.h"
#include "common/shared_work.h"

namespace vorlix_encrypted_index::internal::backing_store {

using encrypted_index::GetLogger;

namespace {

// Keys read per range of a batch read's shared step: a lookup and a copy of a row cost well
// under a microsecond, so a read of a few hundred keys stays on the calling thread.
constexpr size_t kKeysPerRange = 128;

// Runs `body`; any std::exception becomes an ERROR line "Exception in <op>: <msg>" and a
// std::runtime_error whose text is `prefix` + msg (the same text as the log line by default).
template <typename F>
auto Guarded(const char* op, F&& body, const std::string& prefix = "") -> decltype(body()) {
  try {
    // The body's own return value passes through, so Guarded wraps void and value-returning bodies
    // alike.
    return body();
  } catch (const std::exception& e) {
    std::string logged = std::string("Exception in ") + op + ": " + e.what();
    GetLogger().error(logged);
    // Callers that pass a prefix (GetItem, GetMapImpl) get "prefix + message" instead of the log
    // line as the rethrown text.
    throw std::runtime_error(prefix.empty() ? logged : prefix + e.what());
  }
}

std::vector<unsigned char> Copy(const unsigned char* data, size_t length) {
  // A zero length yields an empty vector without reading data, so a null pointer with length 0 is
  // accepted.
  return length == 0 ? std::vector<unsigned char>() : std::vector<unsigned char>(data, data + length);
}

}  // namespace

// The config is unused; only the role is kept.
MemoryKeystore::MemoryKeystore(vorlix::DBConfig&, BackingStoreType role) : role_(role) {
  GetLogger().info("MemoryKeystore constructor called");
}

void MemoryKeystore::BatchPushItemsImpl(const FencePass& /*pass*/,
                                        const uint64_t& index, const std::vector<uint64_t>& keys,
                                        const vorlix::Array2D<unsigned char>& rows) {
  auto& log = GetLogger();
  log.info("Pushing " + std::to_string(keys.size()) + " items to Memory");
  if (keys.empty()) {
    log.error("No keys provided for batch insertion");
    throw std::invalid_argument("No keys provided for batch insertion");
  }
  if (rows.rows() != keys.size()) {
    log.error("Mismatch between number of keys (" + std::to_string(keys.size()) +
              ") and batch size (" + std::to_string(rows.rows()) + ")");
    throw std::invalid_argument("Mismatch between number of keys and batch size");
  }
  // The index's value size must be set (SetValueSizeImpl) before fixed rows are pushed.
  const size_t value_size = value_sizes_.Get(index);
  // Since rows.rows() equals keys.size(), which is at least one here, this holds exactly when the
  // row width equals the value size: 3 rows of 32 columns with value size 32 pass, rows of 16
  // columns throw.
  if (rows.rows() * rows.cols() != rows.rows() * value_size) {
    log.error("Amount of data (" + std::to_string(rows.rows() * rows.cols()) +
              ") must be divisible by the size of each value (" +
              std::to_string(value_size * keys.size()) + ")");
    throw std::invalid_argument("Amount of data must be divisible by the size of each value");
  }
  Guarded("BatchPushItems", [&] {
    // operator[] creates the namespace on the first push to an index; existing keys are
    // overwritten row by row.
    ItemMap& items = data_[Namespace(index)];
    for (size_t i = 0; i < keys.size(); ++i) items[keys[i]] = Copy(rows.row(i), rows.cols());
  });
  log.info("Items successfully pushed to Memory");
}

void MemoryKeystore::BatchPushVariableImpl(const FencePass& /*pass*/,
                                           const uint64_t& index, const std::vector<uint64_t>& keys,
                                           const std::vector<std::vector<unsigned char>>& values) {
  auto& log = GetLogger();
  log.info("Pushing " + std::to_string(keys.size()) + " items to Memory");
  if (keys.empty()) {
    log.error("No keys provided for batch insertion");
    throw std::invalid_argument("No keys provided for batch insertion");
  }
  if (values.size() != keys.size()) {
    log.error("Mismatch between number of keys (" + std::to_string(keys.size()) +
              ") and batch size (" + std::to_string(values.size()) + ")");
    throw std::invalid_argument("Mismatch between number of keys and batch size");
  }
  Guarded("BatchPushVariable", [&] {
    ItemMap& items = data_[Namespace(index)];
    for (size_t i = 0; i < keys.size(); ++i) {
      // An empty value is skipped: it is not stored, and a value already held for that key is left
      // in place, matching the read contract where empty means missing.
      if (!values[i].empty()) items[keys[i]] = values[i];
    }
  });
  log.info("Items successfully pushed to Memory");
}

void MemoryKeystore::PushItemImpl(const FencePass& /*pass*/,
                                  const uint64_t& index, const uint64_t& key,
                              const unsigned char* data, size_t length) {
  auto& log = GetLogger();
  log.info("Pushing item to Memory with key: " + std::to_string(key));
  // Unlike the batch variable push, a zero-length item is stored, as an empty vector.
  Guarded("PushItem", [&] { data_[Namespace(index)][key] = Copy(data, length); });
  log.info("Item successfully pushed to Memory");
}

bool MemoryKeystore::PushMapImpl(const FencePass& /*pass*/,
                                 const uint64_t& index, const uint64_t& map_key,
                                 const unsigned char* data, size_t length,
                                 const uint64_t& version_key, uint64_t expected) {
  auto& log = GetLogger();
  log.info("Pushing map. Expected version: " + std::to_string(expected));
  return Guarded("PushMap", [&] {
    // A missing version key, or one not exactly 8 bytes long, counts as version 0.
    uint64_t current = 0;
    // find rather than operator[], so a push that fails the version check does not create the
    // namespace.
    auto ns = data_.find(Namespace(index));
    if (ns != data_.end()) {
      auto v = ns->second.find(version_key);
      if (v != ns->second.end() && v->second.size() == 8) current = vorlix::LoadLittleEndian64(v->second.data());
    }
    // Compare-and-set: on mismatch nothing is written and the caller gets false. For example, the
    // first push with expected 0 writes the map and version 1; the next must pass expected 1.
    if (current != expected) {
      log.warning("Version mismatch: expected " + std::to_string(expected) + ", got " +
                  std::to_string(current));
      return false;
    }
    ItemMap& items = data_[Namespace(index)];
    items[map_key] = Copy(data, length);
    std::vector<unsigned char> version(8);
    vorlix::StoreLittleEndian64(current + 1, version.data());
    // The version key lives in the same ItemMap as the data, so GetAllKeys and GetTotalSize count
    // it.
    items[version_key] = std::move(version);
    log.info("Map and version successfully pushed to Memory");
    return true;
  });
}

void MemoryKeystore::BatchDeleteItemsImpl(const FencePass& /*pass*/,
                                          const uint64_t& index, const std::vector<uint64_t>& keys) {
  auto& log = GetLogger();
  log.info("Deleting " + std::to_string(keys.size()) + " items from Memory");
  if (keys.empty()) {
    log.warning("No keys provided for batch deletion");
    return;
  }
  Guarded("BatchDeleteItems", [&] {
    auto ns = data_.find(Namespace(index));
    if (ns == data_.end()) {
      log.warning("Index name for hashed_index_name does not exist.");
      return;
    }
    for (uint64_t key : keys) ns->second.erase(key);
    // An emptied namespace is removed, so GetTotalSize and GetAllKeys report nothing and the next
    // push recreates it.
    if (ns->second.empty()) data_.erase(ns);
  });
  log.info("Items successfully deleted from Memory");
}

void MemoryKeystore::DeleteItemImpl(const FencePass& /*pass*/,
                                    const uint64_t& index, const uint64_t& key) {
  auto& log = GetLogger();
  log.info("Deleting item from Memory with key: " + std::to_string(key));
  Guarded("DeleteItem", [&] {
    auto ns = data_.find(Namespace(index));
    if (ns == data_.end()) {
      log.warning("Index name not found during DeleteItem");
      return;
    }
    // Unlike BatchDeleteItemsImpl, a namespace emptied here stays in data_.
    ns->second.erase(key);
    log.info("Item successfully deleted from Memory");
  });
}

vorlix::Array2D<unsigned char> MemoryKeystore::GetItem(const uint64_t& index, const uint64_t& key) {
  auto& log = GetLogger();
  log.info("Getting item from Memory");
  return Guarded(
      "GetItem",
      [&]() -> vorlix::Array2D<unsigned char> {
        auto ns = data_.find(Namespace(index));
        if (ns == data_.end()) {
          log.warning("Index name not found in MemoryKeystore");
          return {};
        }
        auto it = ns->second.find(key);
        if (it == ns->second.end()) {
          log.warning("Key not found in MemoryKeystore for index");
          return {};
        }
        log.info("Item found in Memory");
        if (it->second.empty()) return {};
        // One row whose width is the stored length, which need not equal the index's value size.
        return vorlix::Array2D<unsigned char>(it->second, it->second.size());
      },
      "Failed to retrieve item from MemoryKeystore: ");
}

GetMapResult MemoryKeystore::GetMapImpl(const uint64_t& index, const uint64_t& map_key,
                                        const uint64_t& version_key) {
  auto& log = GetLogger();
  log.info("Getting map and version from Memory");
  return Guarded(
      "GetMap",
      [&]() -> GetMapResult {
        // Map data and version are looked up independently: a missing map still returns a found
        // version, and a missing version leaves GetMapResult's default.
        GetMapResult result;
        auto ns = data_.find(Namespace(index));
        if (ns == data_.end()) {
          log.warning("Index name not found in MemoryKeystore");
          return result;
        }
        auto m = ns->second.find(map_key);
        if (m == ns->second.end()) {
          log.warning("Map key not found in MemoryKeystore for index");
        } else if (!m->second.empty()) {
          result.data = vorlix::Array2D<unsigned char>(m->second, m->second.size());
        }
        auto v = ns->second.find(version_key);
        if (v == ns->second.end()) {
          log.warning("Version key not found in MemoryKeystore for index");
        } else if (v->second.size() != 8) {
          log.warning("Version data has incorrect size");
        } else {
          result.version = vorlix::LoadLittleEndian64(v->second.data());
        }
        log.info("Map and version retrieved from Memory");
        return result;
      },
      "Failed to retrieve map from MemoryKeystore: ");
}

vorlix::Array2D<unsigned char> MemoryKeystore::BatchGetItemsImpl(const uint64_t& index,
                                                                 const std::vector<uint64_t>& keys) {
  auto& log = GetLogger();
  if (keys.empty()) {
    log.warning("No keys provided for batch retrieval");
    return {};
  }
  const size_t n = keys.size();
  log.info("Getting " + std::to_string(n) + " items from Memory");
  return Guarded("BatchGetItems", [&]() -> vorlix::Array2D<unsigned char> {
    const size_t value_size = value_sizes_.Get(index);
    // Zero-filled up front, so a key not found keeps an all-zero row of value_size bytes.
    std::vector<unsigned char> buffer(n * value_size, 0);
    auto ns = data_.find(Namespace(index));
    if (ns == data_.end()) {
      log.warning("Index not found in MemoryKeystore. Returning default values.");
      // A missing namespace returns one zero row per key, not an empty result.
      return vorlix::Array2D<unsigned char>(buffer, value_size);
    }
    const ItemMap& items = ns->second;
    const size_t width = value_size;
    // Each range writes only rows begin to end of buffer and only reads items, so ranges never
    // touch the same bytes.
    vorlix::ShareRanges(n, kKeysPerRange, 0, [&](size_t begin, size_t end, int) {
      for (size_t i = begin; i < end; ++i) {
        auto it = items.find(keys[i]);
        // The width check keeps memcpy off a zero-width buffer.
        if (it != items.end() && !it->second.empty() && width > 0) {
          // A stored value longer than the width is cut, a shorter one leaves zeros: with value
          // size 32 and 20 stored bytes, bytes 20 to 31 of that row stay zero.
          std::memcpy(buffer.data() + i * width, it->second.data(),
                      std::min(it->second.size(), width));
        }
      }
    });
    vorlix::Array2D<unsigned char> out(buffer, value_size);
    log.info("Items successfully retrieved from Memory");
    return out;
  });
}

std::vector<std::vector<unsigned char>> MemoryKeystore::BatchGetVariableImpl(
    const uint64_t& index, const std::vector<uint64_t>& keys) {
  auto& log = GetLogger();
  if (keys.empty()) {
    log.warning("No keys provided for batch retrieval");
    return {};
  }
  log.info("Getting " + std::to_string(keys.size()) + " items from Memory");
  return Guarded("BatchGetVariable", [&] {
    // One slot per key in key order; a slot stays empty when its key is missing.
    std::vector<std::vector<unsigned char>> out(keys.size());
    auto ns = data_.find(Namespace(index));
    if (ns == data_.end()) {
      log.warning("Index not found in MemoryKeystore. Returning empty vectors.");
      return out;
    }
    const ItemMap& items = ns->second;
    // Each range assigns only its own slots of out, so ranges never share a slot.
    vorlix::ShareRanges(keys.size(), kKeysPerRange, 0, [&](size_t begin, size_t end, int) {
      for (size_t i = begin; i < end; ++i) {
        auto it = items.find(keys[i]);
        if (it != items.end()) out[i] = it->second;
      }
    });
    log.info("Items successfully retrieved from Memory");
    return out;
  });
}

void MemoryKeystore::PushConfigItemImpl(const FencePass& /*pass*/,
                                        const std::string&, const unsigned char*, size_t) {}

vorlix::Array2D<unsigned char> MemoryKeystore::LoadConfigItem(const std::string&) {
  // Any load throws, even after a push.
  throw std::runtime_error("MemoryKeystore does not support PushConfigItem and LoadConfigItem yet");
}

// Always false, in line with pushes never being stored.
bool MemoryKeystore::ConfigItemExists(const std::string&) { return false; }

void MemoryKeystore::DeleteConfigItemImpl(const FencePass& /*pass*/, const std::string&) {
  GetLogger().warning("MemoryKeystore does not support DeleteConfigItem");
}

void MemoryKeystore::DeleteIndexImpl(const uint64_t& index) {
  auto& log = GetLogger();
  log.info("Deleting index from Memory");
  Guarded("DeleteIndex", [&] {
    auto ns = data_.find(Namespace(index));
    if (ns == data_.end()) {
      log.warning("Cannot delete index. Index does not exist.");
      return;
    }
    // The index's entry in value_sizes_ is kept, so a later push to the same index uses the old
    // value size.
    data_.erase(ns);
    log.info("Index successfully deleted from Memory");
  });
}

uint64_t MemoryKeystore::GetTotalSize(const uint64_t& index) {
  auto ns = data_.find(Namespace(index));
  // Counts every key in the namespace, map and version keys included.
  return ns == data_.end() ? 0 : ns->second.size();
}

std::vector<unsigned long long> MemoryKeystore::GetAllKeys(const uint64_t& index) {
  std::vector<unsigned long long> keys;
  auto ns = data_.find(Namespace(index));
  if (ns == data_.end()) return keys;
  keys.reserve(ns->second.size());
  // Keys come out in the ItemMap's iteration order.
  for (const auto& [k, v] : ns->second) keys.push_back(k);
  return keys;
}

// Sets the width that BatchPushItemsImpl requires and BatchGetItemsImpl returns for this index.
void MemoryKeystore::SetValueSizeImpl(const uint64_t& index, size_t size) { value_sizes_.Set(index, size); }

size_t MemoryKeystore::GetValueSizeImpl(const uint64_t& index) const { return value_sizes_.Get(index); }

}  // namespace vorlix_encrypted_index::internal::backing_store
