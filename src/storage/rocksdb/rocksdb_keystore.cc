#include "storage/rocksdb/rocksdb_keystore.h"

#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <stdexcept>
#include <utility>

#include <rocksdb/iterator.h>
#include <rocksdb/options.h>
#include <rocksdb/snapshot.h>
#include <rocksdb/status.h>
#include <rocksdb/utilities/transaction.h>
#include <rocksdb/utilities/transaction_db.h>
#include <rocksdb/write_batch.h>

#include "common/byte_order.h"
#include "common/logger.h"
#include "storage/rocksdb/rocksdb_connection_manager.h"
#include "storage/store_full.h"
#include "storage/store_unavailable.h"
#include "storage/thread_safe_memory_keystore.h"

namespace vorlix_encrypted_index::internal::backing_store {

using encrypted_index::GetLogger;

namespace {

// Texts used by more than one operation.
constexpr char kNoKeysForInsertion[] = "No keys provided for batch insertion";
constexpr char kKeysRowsMismatch[] = "Mismatch between number of keys and batch size";
constexpr char kItemsRetrieved[] = "Items successfully retrieved from RocksDB";
constexpr char kConfigPrefix[] = "config:";
constexpr char kTableNameWithoutDirectory[] =
    "RocksDB takes its data directory as the connection string (the third argument of DBConfig, "
    "or connection_string=), not as the table name; a table name was given without a connection "
    "string.";
constexpr char kNulInDataDirectory[] =
    "The RocksDB data directory (the connection string) cannot contain a NUL character.";
constexpr char kTableNameIgnored[] =
    "RocksDB does not use a table name; it is ignored and the data directory is the connection "
    "string.";

constexpr size_t kPrefixBytes = 8;
constexpr size_t kKeyBytes = 16;
// A write batch's header, and the bytes of one record besides its value: a type byte, the
// lengths of key and value (at most five bytes each) and the key.
constexpr size_t kBatchHeaderBytes = 12;
constexpr size_t kRecordBytes = 1 + 5 + kKeyBytes + 5;
// Keys per MultiGet call: bounds the per-call buffers of very large batch reads.
constexpr size_t kReadChunk = 4096;

void EncodeKey(uint64_t prefix, uint64_t key, char* out) {
  vorlix::StoreLittleEndian64(prefix, reinterpret_cast<unsigned char*>(out));
  vorlix::StoreLittleEndian64(key, reinterpret_cast<unsigned char*>(out + kPrefixBytes));
}

std::string PrefixBytes(uint64_t prefix) {
  std::string bytes(kPrefixBytes, '\0');
  vorlix::StoreLittleEndian64(prefix, reinterpret_cast<unsigned char*>(bytes.data()));
  return bytes;
}

// The smallest key greater than every key that starts with `prefix`, or false when there is none
// (a prefix of only 0xFF bytes).
bool PrefixSuccessor(std::string prefix, std::string* out) {
  while (!prefix.empty()) {
    unsigned char last = static_cast<unsigned char>(prefix.back());
    if (last != 0xFF) {
      prefix.back() = static_cast<char>(last + 1);
      *out = prefix;
      return true;
    }
    prefix.pop_back();
  }
  return false;
}

// The positions of `keys` in the byte order of the stored keys, which hold the key little-endian
// after the prefix; of two equal keys the earlier position comes first, so that the later row is
// written last and wins. A batch written in that order reaches the memtable as an ascending run,
// each insert next to the one before it.
std::vector<uint32_t> StoredKeyOrder(const std::vector<uint64_t>& keys) {
  // (byte-order key, position) pairs sort without chasing positions back into `keys`.
  std::vector<std::pair<uint64_t, uint32_t>> sorted(keys.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    sorted[i] = {__builtin_bswap64(keys[i]), static_cast<uint32_t>(i)};
  }
  std::sort(sorted.begin(), sorted.end());
  std::vector<uint32_t> order(keys.size());
  for (size_t i = 0; i < sorted.size(); ++i) order[i] = sorted[i].second;
  return order;
}

// Writes a batch of item rows or deletions with default WriteOptions (write-ahead log on, no sync
// per write: the durability of every other write). Item rows are never locked by a transaction
// (only the versioned maps are written through transactions), so the batch skips the transaction
// lock manager, which would otherwise lock and unlock every key of the batch and made a large
// deletion cost several times the write of its rows.
rocksdb::Status WriteItemRows(rocksdb::TransactionDB* db, rocksdb::WriteBatch* batch) {
  rocksdb::TransactionDBWriteOptimizations optimizations;
  optimizations.skip_concurrency_control = true;
  return db->Write(rocksdb::WriteOptions(), optimizations, batch);
}

rocksdb::ReadOptions BatchReadOptions() {
  rocksdb::ReadOptions options;
  options.verify_checksums = false;
  options.fill_cache = false;
  options.async_io = true;
  options.adaptive_readahead = true;
  return options;
}

// A scan passes over every block of the index once (an index deletion, a cache load): its blocks
// would only push the blocks of other reads out of the shared block cache.
rocksdb::ReadOptions ScanReadOptions() {
  rocksdb::ReadOptions options;
  options.auto_prefix_mode = true;
  options.prefix_same_as_start = true;
  options.fill_cache = false;
  return options;
}

// Room a write leaves on the file system besides its own bytes: for the framing of the log
// records and for the files RocksDB makes beside them (a new log when a memtable is switched).
constexpr uint64_t kWriteRoomMargin = uint64_t{1} << 20;

// Whether the file system of `path` has room for a write of `bytes`: OK, or RocksDB's NoSpace
// status ("IO error: No space left on device: ..."). Room is the blocks available to an
// unprivileged process, also in one that is not: the free blocks a file system counts besides
// (ext4 keeps some back even from the superuser) are no room a write can count on. A failed
// statvfs answers OK (the write then meets whatever the file system says).
rocksdb::Status CheckRoom(const std::string& path, size_t bytes) {
  struct statvfs info;
  if (::statvfs(path.c_str(), &info) != 0) return rocksdb::Status::OK();
  const uint64_t room = static_cast<uint64_t>(info.f_bavail) * info.f_frsize;
  const uint64_t needed = static_cast<uint64_t>(bytes) + kWriteRoomMargin;
  if (room >= needed) return rocksdb::Status::OK();
  return rocksdb::Status::NoSpace(path + ": a write of " + std::to_string(bytes) +
                                  " bytes needs " + std::to_string(needed) + " bytes free, " +
                                  std::to_string(room) + " are");
}

vorlix::Array2D<unsigned char> OneRow(const char* data, size_t length) {
  if (length == 0) return vorlix::Array2D<unsigned char>();
  vorlix::Array2D<unsigned char> row(1, length);
  std::memcpy(row.data(), data, length);
  return row;
}

// Runs `body`, an operation on `db`; a std::exception is logged at ERROR as "Exception in <op>:
// <text>" and thrown on with `prefix` + text (by default the whole logged text): as
// StoreUnavailableError or StoreFullError when it was one (failures that callers that retry others
// must see), as std::runtime_error otherwise. Exhausted memory (std::bad_alloc) passes unchanged,
// and marks the database, since it may have been thrown inside a read of RocksDB's; a mark is
// settled before the body runs (rocksdb_log_health.h).
template <typename F>
auto Guarded(rocksdb::DB* db, RocksDBLogHealth& health, const char* op, F&& body,
             const char* prefix = nullptr) -> decltype(body()) {
  try {
    SettleReadsOutOfMemory(db, health);
    return body();
  } catch (const std::bad_alloc&) {
    NoteReadOutOfMemory(health);
    GetLogger().error(std::string("Exception in ") + op + ": out of memory");
    throw;
  } catch (const std::exception& e) {
    std::string logged = std::string("Exception in ") + op + ": " + e.what();
    GetLogger().error(logged);
    std::string text = prefix ? std::string(prefix) + e.what() : logged;
    if (dynamic_cast<const StoreUnavailableError*>(&e) != nullptr) {
      throw StoreUnavailableError(text);
    }
    if (dynamic_cast<const StoreFullError*>(&e) != nullptr) throw StoreFullError(text);
    throw std::runtime_error(text);
  }
}

[[noreturn]] void Fail(const std::string& text) {
  GetLogger().error(text);
  throw std::runtime_error(text);
}

// Fails a write: `prefix` + the status text, as StoreFullError when the disk had no room.
[[noreturn]] void FailWrite(const std::string& prefix, const rocksdb::Status& status) {
  const std::string text = prefix + status.ToString();
  GetLogger().error(text);
  if (status.IsNoSpace()) throw StoreFullError(text);
  throw std::runtime_error(text);
}

// Reads `keys` (already encoded, kKeyBytes each) in chunks from one snapshot and hands each
// found value to `take(i, value)`. NotFound leaves a position alone; any other status throws.
template <typename Take>
void MultiRead(rocksdb::TransactionDB* db, const std::string& encoded, size_t n, Take&& take) {
  rocksdb::ManagedSnapshot snapshot(db);
  rocksdb::ReadOptions options = BatchReadOptions();
  options.snapshot = snapshot.snapshot();
  const size_t chunk = std::min(n, kReadChunk);
  std::vector<rocksdb::Slice> slices(chunk);
  std::vector<rocksdb::PinnableSlice> values(chunk);
  std::vector<rocksdb::Status> statuses(chunk);
  for (size_t start = 0; start < n; start += chunk) {
    const size_t count = std::min(chunk, n - start);
    for (size_t j = 0; j < count; ++j) {
      slices[j] = rocksdb::Slice(encoded.data() + (start + j) * kKeyBytes, kKeyBytes);
      values[j].Reset();
    }
    db->MultiGet(options, db->DefaultColumnFamily(), count, slices.data(), values.data(),
                 statuses.data());
    for (size_t j = 0; j < count; ++j) {
      if (statuses[j].ok()) {
        take(start + j, values[j]);
      } else if (!statuses[j].IsNotFound()) {
        Fail("Failed to get item: " + statuses[j].ToString());
      }
    }
  }
}

// A table name is no data directory: refused when it stands alone (the default directory would
// silently take the data), ignored with a warning beside a connection string.
void CheckTableNameUnused(const vorlix::DBConfig& config) {
  if (!config.table_name || config.table_name->empty()) return;
  if (!config.connection_string || config.connection_string->empty()) {
    GetLogger().error(kTableNameWithoutDirectory);
    throw std::invalid_argument(kTableNameWithoutDirectory);
  }
  GetLogger().warning(kTableNameIgnored);
}

}  // namespace

std::string GetDefaultDataDirectory() {
  const char* home = std::getenv("HOME");
  if (home == nullptr) {
    throw std::runtime_error(
        "No data directory was provided and HOME environment variable is not set");
  }
  return (std::filesystem::path(home) / ".vorlixdb" / "data").string();
}

std::string RocksDBDataDirectory(const vorlix::DBConfig& config) {
  if (!config.connection_string || config.connection_string->empty()) {
    return GetDefaultDataDirectory();
  }
  // The file system would end the path at the NUL and open a directory the caller never named.
  if (config.connection_string->find('\0') != std::string::npos) {
    throw std::invalid_argument(kNulInDataDirectory);
  }
  return *config.connection_string;
}

std::string RocksDBBackEndIdentity(const vorlix::DBConfig& config) {
  return RocksDBConnectionManager::NormalizePath(RocksDBDataDirectory(config));
}

const char* RocksDBRoleDirectory(BackingStoreType type) {
  switch (type) {
    case BackingStoreType::INDEX: return "index";
    case BackingStoreType::CONFIG: return "config";
    case BackingStoreType::CONTENTS: return "contents";
    case BackingStoreType::VECTORS: return "vectors";
    case BackingStoreType::METADATA: return "metadata";
    case BackingStoreType::ID: return "id";
  }
  throw std::runtime_error("Unknown BackingStoreType");
}

RocksDBKeystore::RocksDBKeystore(vorlix::DBConfig& config, const BackingStoreType& type)
    : store_type_(type) {
  CheckTableNameUnused(config);
  const std::string path = RocksDBDataDirectory(config) + "/" + RocksDBRoleDirectory(type);
  std::filesystem::create_directories(path);
  try {
    const bool small_records = type == BackingStoreType::INDEX || type == BackingStoreType::ID ||
                               type == BackingStoreType::METADATA;
    const RocksDBWorkload workload =
        small_records ? RocksDBWorkload::kSmallRecords : RocksDBWorkload::kRows;
    db_ = RocksDBConnectionManager::Instance().GetConnection(path, workload, &directory_,
                                                             &log_health_);
  } catch (const StoreUnavailableError&) {
    throw;  // the directory is held by another process: no fault of this one, said by the text
  } catch (const std::exception& e) {
    GetLogger().critical(std::string("Failed to initialize RocksDB: ") + e.what());
    throw;
  }
  db_path_ = path;
}

RocksDBKeystore::~RocksDBKeystore() {
  // A forked child's copy: the database is the parent's, and this process's manager never had it.
  if (db_path_.empty() || opened_by_.IsOther()) return;
  try {
    RocksDBConnectionManager::Instance().ReleaseConnection(db_path_);
  } catch (const std::exception& e) {
    GetLogger().error(std::string("Failed to release RocksDB connection: ") + e.what());
  }
}

void RocksDBKeystore::RefuseInAnotherProcess() const {
  if (opened_by_.IsOther()) throw StoreUnavailableError(kRocksDBOfAnotherProcess);
}

std::string RocksDBKeystore::CreateKey(uint64_t index, uint64_t key) const {
  std::string out(kKeyBytes, '\0');
  EncodeKey(Prefix(index), key, out.data());
  return out;
}

std::string RocksDBKeystore::CreateConfigKey(const std::string& name) const {
  return kConfigPrefix + name;
}

void RocksDBKeystore::BatchPushItemsImpl(const FencePass& /*pass*/,
                                         const uint64_t& index, const std::vector<uint64_t>& keys,
                                         const vorlix::Array2D<unsigned char>& rows) {
  RefuseInAnotherProcess();
  auto& log = GetLogger();
  log.info("Pushing " + std::to_string(keys.size()) + " items to RocksDB");
  auto reject = [&](const char* text) {
    log.error(text);
    throw std::invalid_argument(text);
  };
  if (keys.empty()) reject(kNoKeysForInsertion);
  if (rows.rows() != keys.size()) reject(kKeysRowsMismatch);
  const size_t value_size = value_sizes_.Get(index);
  if (rows.rows() * rows.cols() != rows.rows() * value_size) {
    reject("Amount of data must be divisible by the size of each value");
  }
  try {
    const uint64_t prefix = Prefix(index);
    rocksdb::WriteBatch batch(kBatchHeaderBytes + keys.size() * (kRecordBytes + value_size));
    char key[kKeyBytes];
    for (uint32_t i : StoredKeyOrder(keys)) {
      EncodeKey(prefix, keys[i], key);
      batch.Put(rocksdb::Slice(key, kKeyBytes),
                rocksdb::Slice(reinterpret_cast<const char*>(rows.row(i)), value_size));
    }
    rocksdb::Status status =
        WriteRecovering(batch.GetDataSize(), [&] { return WriteItemRows(db_, &batch); });
    if (!status.ok()) FailWrite("Failed to write batch: ", status);
    log.info("Items successfully pushed to RocksDB");
  } catch (const std::exception& e) {
    log.error(std::string("Exception in BatchPushItems: ") + e.what());
    throw;
  }
}

void RocksDBKeystore::BatchPushVariableImpl(const FencePass& /*pass*/, const uint64_t& index,
                                            const std::vector<uint64_t>& keys,
                                            const std::vector<std::vector<unsigned char>>& values) {
  RefuseInAnotherProcess();
  auto& log = GetLogger();
  log.info("Pushing " + std::to_string(keys.size()) + " items to RocksDB");
  auto reject = [&](const char* text) {
    log.error(text);
    throw std::invalid_argument(text);
  };
  if (keys.empty()) reject(kNoKeysForInsertion);
  if (values.size() != keys.size()) reject(kKeysRowsMismatch);
  try {
    const uint64_t prefix = Prefix(index);
    size_t bytes = kBatchHeaderBytes;
    for (const auto& value : values) bytes += kRecordBytes + value.size();
    rocksdb::WriteBatch batch(bytes);
    char key[kKeyBytes];
    for (uint32_t i : StoredKeyOrder(keys)) {
      if (values[i].empty()) continue;  // an empty value leaves the stored one in place
      EncodeKey(prefix, keys[i], key);
      batch.Put(rocksdb::Slice(key, kKeyBytes),
                rocksdb::Slice(reinterpret_cast<const char*>(values[i].data()), values[i].size()));
    }
    rocksdb::Status status =
        WriteRecovering(batch.GetDataSize(), [&] { return WriteItemRows(db_, &batch); });
    if (!status.ok()) FailWrite("Failed to write batch: ", status);
    log.info("Items successfully pushed to RocksDB");
  } catch (const std::exception& e) {
    log.error(std::string("Exception in BatchPushVariable: ") + e.what());
    throw;
  }
}

void RocksDBKeystore::PushItemImpl(const FencePass& /*pass*/,
                                   const uint64_t& index, const uint64_t& key,
                               const unsigned char* data, size_t length) {
  RefuseInAnotherProcess();
  Guarded(db_, *log_health_, "PushItem", [&] {
    auto& log = GetLogger();
    log.info("Pushing item to RocksDB with key: " + std::to_string(key));
    const std::string record = CreateKey(index, key);
    rocksdb::Status status = WriteRecovering(record.size() + length, [&] {
      return db_->Put(rocksdb::WriteOptions(), record,
                      rocksdb::Slice(reinterpret_cast<const char*>(data), length));
    });
    if (!status.ok()) FailWrite("Failed to put item: ", status);
    log.info("Item successfully pushed to RocksDB");
  });
}

bool RocksDBKeystore::PushMapImpl(const FencePass& /*pass*/,
                                  const uint64_t& index, const uint64_t& map_key,
                                  const unsigned char* data, size_t length,
                                  const uint64_t& version_key, uint64_t expected) {
  RefuseInAnotherProcess();
  return Guarded(db_, *log_health_, "PushMap", [&] {
    auto& log = GetLogger();
    log.info("Pushing map. Expected version: " + std::to_string(expected));
    const std::string version_record = CreateKey(index, version_key);
    const std::string map_record = CreateKey(index, map_key);
    bool written = false;
    // The text of the step that failed; the whole compare-and-set is one write to WriteRecovering,
    // so after a resume it starts again from reading the version.
    std::string failed_step;
    rocksdb::Status status = WriteRecovering(2 * kKeyBytes + length + sizeof(uint64_t), [&] {
      written = false;
      std::unique_ptr<rocksdb::Transaction> txn(
          db_->BeginTransaction(rocksdb::WriteOptions(), rocksdb::TransactionOptions()));
      if (!txn) Fail("Failed to begin transaction");
      std::string stored;
      rocksdb::Status step =
          txn->GetForUpdate(rocksdb::ReadOptions(), version_record, &stored, true, true);
      uint64_t current = 0;
      if (step.ok() && stored.size() == sizeof(uint64_t)) {
        current = vorlix::LoadLittleEndian64(reinterpret_cast<const unsigned char*>(stored.data()));
      } else if (!step.IsNotFound()) {
        Fail("Failed to get version: " + step.ToString());
      }
      if (current != expected) {
        log.warning("Version mismatch: expected " + std::to_string(expected) + ", got " +
                    std::to_string(current));
        txn->Rollback();
        return rocksdb::Status::OK();
      }
      step = txn->Put(map_record, rocksdb::Slice(reinterpret_cast<const char*>(data), length));
      if (!step.ok()) {
        txn->Rollback();
        failed_step = "Failed to put map value: ";
        return step;
      }
      char next[sizeof(uint64_t)];
      vorlix::StoreLittleEndian64(expected + 1, reinterpret_cast<unsigned char*>(next));
      step = txn->Put(version_record, rocksdb::Slice(next, sizeof(next)));
      if (!step.ok()) {
        txn->Rollback();
        failed_step = "Failed to put version: ";
        return step;
      }
      step = txn->Commit();
      if (!step.ok()) {
        failed_step = "Failed to commit transaction: ";
        return step;
      }
      written = true;
      return step;
    });
    if (!status.ok()) FailWrite(failed_step, status);
    if (written) log.info("Map and version successfully pushed to RocksDB");
    return written;
  });
}

void RocksDBKeystore::BatchDeleteItemsImpl(const FencePass& /*pass*/, const uint64_t& index,
                                           const std::vector<uint64_t>& keys) {
  DeleteRows(index, keys);
}

void RocksDBKeystore::DeleteRows(const uint64_t& index, const std::vector<uint64_t>& keys) {
  RefuseInAnotherProcess();
  Guarded(db_, *log_health_, "BatchDeleteItems", [&] {
    auto& log = GetLogger();
    log.info("Deleting " + std::to_string(keys.size()) + " items from RocksDB");
    if (keys.empty()) {
      log.warning("No keys provided for batch deletion");
      return;
    }
    // Deletes go in as item writes do, in the stored key order (the order of deletes within a
    // batch changes nothing: deleting a key twice is deleting it once). A range deletion would
    // spare the per-key records of an index deletion, but the memtable's insert hints (kept per
    // prefix) are not safe to share between point records and range deletions.
    const uint64_t prefix = Prefix(index);
    rocksdb::WriteBatch batch(kBatchHeaderBytes + keys.size() * kRecordBytes);
    char key[kKeyBytes];
    for (uint32_t i : StoredKeyOrder(keys)) {
      EncodeKey(prefix, keys[i], key);
      batch.Delete(rocksdb::Slice(key, kKeyBytes));
    }
    rocksdb::Status status =
        WriteRecovering(batch.GetDataSize(), [&] { return WriteItemRows(db_, &batch); });
    if (!status.ok()) FailWrite("Failed to delete batch: ", status);
    log.info("Items successfully deleted from RocksDB");
  });
}

void RocksDBKeystore::DeleteItemImpl(const FencePass& /*pass*/,
                                     const uint64_t& index, const uint64_t& key) {
  RefuseInAnotherProcess();
  Guarded(db_, *log_health_, "DeleteItem", [&] {
    auto& log = GetLogger();
    log.info("Deleting item from RocksDB with key: " + std::to_string(key));
    const std::string record = CreateKey(index, key);
    rocksdb::Status status =
        WriteRecovering(record.size(), [&] { return db_->Delete(rocksdb::WriteOptions(), record); });
    if (!status.ok() && !status.IsNotFound()) FailWrite("Failed to delete item: ", status);
    log.info("Item successfully deleted from RocksDB");
  });
}

vorlix::Array2D<unsigned char> RocksDBKeystore::GetItem(const uint64_t& index,
                                                        const uint64_t& key) {
  RefuseInAnotherProcess();
  return Guarded(
      db_, *log_health_, "GetItem",
      [&] {
        auto& log = GetLogger();
        log.info("Getting item from RocksDB");
        rocksdb::PinnableSlice value;
        rocksdb::Status status =
            db_->Get(rocksdb::ReadOptions(), db_->DefaultColumnFamily(), CreateKey(index, key),
                     &value);
        if (status.IsNotFound()) {
          log.warning("Key not found in RocksDB");
          return vorlix::Array2D<unsigned char>();
        }
        if (!status.ok()) Fail("Failed to get item: " + status.ToString());
        log.info("Item found in RocksDB");
        return OneRow(value.data(), value.size());
      },
      "Failed to retrieve item from RocksDB: ");
}

GetMapResult RocksDBKeystore::GetMapImpl(const uint64_t& index, const uint64_t& map_key,
                                         const uint64_t& version_key) {
  RefuseInAnotherProcess();
  return Guarded(
      db_, *log_health_, "GetMap",
      [&] {
        auto& log = GetLogger();
        log.info("Getting map and version from RocksDB");
        // One snapshot for both reads: a map push that commits in between can never pair an
        // older map with a newer version (which would let a stale map win the next
        // compare-and-set).
        rocksdb::ManagedSnapshot snapshot(db_);
        rocksdb::ReadOptions options;
        options.snapshot = snapshot.snapshot();

        GetMapResult result;
        rocksdb::PinnableSlice value;
        rocksdb::Status status =
            db_->Get(options, db_->DefaultColumnFamily(), CreateKey(index, map_key), &value);
        if (status.ok()) {
          result.data = OneRow(value.data(), value.size());
        } else if (!status.IsNotFound()) {
          Fail("Failed to get map: " + status.ToString());
        }
        value.Reset();
        status = db_->Get(options, db_->DefaultColumnFamily(), CreateKey(index, version_key),
                          &value);
        if (status.ok() && value.size() == sizeof(uint64_t)) {
          result.version =
              vorlix::LoadLittleEndian64(reinterpret_cast<const unsigned char*>(value.data()));
        } else if (!status.IsNotFound()) {
          Fail("Failed to get version: " + status.ToString());
        }
        log.info("Map and version retrieved from RocksDB");
        return result;
      },
      "Failed to retrieve map from RocksDB: ");
}

vorlix::Array2D<unsigned char> RocksDBKeystore::BatchGetItemsImpl(
    const uint64_t& index, const std::vector<uint64_t>& keys) {
  RefuseInAnotherProcess();
  auto& log = GetLogger();
  if (keys.empty()) {
    log.warning("No keys provided for batch retrieval");
    return vorlix::Array2D<unsigned char>();
  }
  return Guarded(db_, *log_health_, "BatchGetItems", [&] {
    log.info("Getting " + std::to_string(keys.size()) + " items from RocksDB");
    const size_t value_size = value_sizes_.Get(index);
    if (value_size == 0) {
      throw std::invalid_argument("Data size must be a multiple of the number of columns");
    }
    const size_t n = keys.size();
    std::string encoded(n * kKeyBytes, '\0');
    const uint64_t prefix = Prefix(index);
    for (size_t i = 0; i < n; ++i) EncodeKey(prefix, keys[i], encoded.data() + i * kKeyBytes);
    vorlix::Array2D<unsigned char> result(n, value_size);
    MultiRead(db_, encoded, n, [&](size_t i, const rocksdb::PinnableSlice& value) {
      if (value.size() == value_size) std::memcpy(result.row(i), value.data(), value_size);
    });
    log.info(kItemsRetrieved);
    return result;
  });
}

std::vector<std::vector<unsigned char>> RocksDBKeystore::BatchGetVariableImpl(
    const uint64_t& index, const std::vector<uint64_t>& keys) {
  RefuseInAnotherProcess();
  auto& log = GetLogger();
  if (keys.empty()) {
    log.warning("No keys provided for batch retrieval");
    return {};
  }
  return Guarded(db_, *log_health_, "BatchGetVariable", [&] {
    log.info("Getting " + std::to_string(keys.size()) + " items from RocksDB");
    const size_t n = keys.size();
    std::string encoded(n * kKeyBytes, '\0');
    const uint64_t prefix = Prefix(index);
    for (size_t i = 0; i < n; ++i) EncodeKey(prefix, keys[i], encoded.data() + i * kKeyBytes);
    std::vector<std::vector<unsigned char>> result(n);
    MultiRead(db_, encoded, n, [&](size_t i, const rocksdb::PinnableSlice& value) {
      const auto* bytes = reinterpret_cast<const unsigned char*>(value.data());
      result[i].assign(bytes, bytes + value.size());
    });
    log.info(kItemsRetrieved);
    return result;
  });
}

void RocksDBKeystore::PushConfigItemImpl(const FencePass& /*pass*/,
                                         const std::string& name, const unsigned char* data,
                                     size_t length) {
  RefuseInAnotherProcess();
  Guarded(db_, *log_health_, "PushConfigItem", [&] {
    auto& log = GetLogger();
    log.info("Pushing config item to RocksDB");
    const std::string record = CreateConfigKey(name);
    rocksdb::Status status = WriteRecovering(record.size() + length, [&] {
      return db_->Put(rocksdb::WriteOptions(), record,
                      rocksdb::Slice(reinterpret_cast<const char*>(data), length));
    });
    if (!status.ok()) FailWrite("Failed to put config item: ", status);
    log.info("Config item successfully pushed to RocksDB");
  });
}

vorlix::Array2D<unsigned char> RocksDBKeystore::LoadConfigItem(const std::string& name) {
  RefuseInAnotherProcess();
  return Guarded(db_, *log_health_, "LoadConfigItem", [&] {
    auto& log = GetLogger();
    log.info("Loading config item from RocksDB");
    rocksdb::PinnableSlice value;
    rocksdb::Status status =
        db_->Get(rocksdb::ReadOptions(), db_->DefaultColumnFamily(), CreateConfigKey(name), &value);
    if (status.IsNotFound()) {
      log.warning("Config item not found in RocksDB");
      throw std::runtime_error("Config item not found");
    }
    if (!status.ok()) Fail("Failed to get config item: " + status.ToString());
    log.info("Config item found in RocksDB");
    return OneRow(value.data(), value.size());
  });
}

bool RocksDBKeystore::ConfigItemExists(const std::string& name) {
  RefuseInAnotherProcess();
  return Guarded(db_, *log_health_, "ConfigItemExists", [&] {
    rocksdb::PinnableSlice value;
    rocksdb::Status status =
        db_->Get(rocksdb::ReadOptions(), db_->DefaultColumnFamily(), CreateConfigKey(name), &value);
    if (status.ok()) return true;
    if (status.IsNotFound()) return false;
    // Never "absent" on an error: a caller creating an index would overwrite the existing one.
    throw std::runtime_error("Failed to get config item: " + status.ToString());
  });
}

void RocksDBKeystore::DeleteConfigItemImpl(const FencePass& /*pass*/, const std::string& name) {
  RefuseInAnotherProcess();
  Guarded(db_, *log_health_, "DeleteConfigItem", [&] {
    auto& log = GetLogger();
    log.info("Deleting config item from RocksDB: " + name);
    const std::string record = CreateConfigKey(name);
    rocksdb::Status status =
        WriteRecovering(record.size(), [&] { return db_->Delete(rocksdb::WriteOptions(), record); });
    if (!status.ok() && !status.IsNotFound()) FailWrite("Failed to delete config item: ", status);
    log.info("Config item successfully deleted from RocksDB");
  });
}

void RocksDBKeystore::DeleteIndexImpl(const uint64_t& index) {
  RefuseInAnotherProcess();
  Guarded(db_, *log_health_, "DeleteIndex", [&] {
    auto& log = GetLogger();
    log.info("Deleting index data from RocksDB");
    std::vector<unsigned long long> stored = GetAllKeys(index);
    if (!stored.empty()) {
      std::vector<uint64_t> keys(stored.begin(), stored.end());
      DeleteRows(index, keys);
      ApplyToCache(index, [&](ThreadSafeMemoryKeystore& copy) { copy.Drop(index, keys); });
    }

    // Reclaim the space of the index's key range [prefix, first key after the prefix).
    const std::string begin = PrefixBytes(Prefix(index));
    std::string end;
    const bool bounded = PrefixSuccessor(begin, &end);
    rocksdb::Slice begin_slice(begin), end_slice(end);
    rocksdb::CompactRangeOptions options;
    options.change_level = true;
    options.bottommost_level_compaction = rocksdb::BottommostLevelCompaction::kForceOptimized;
    rocksdb::Status status = db_->CompactRange(options, db_->DefaultColumnFamily(), &begin_slice,
                                               bounded ? &end_slice : nullptr);
    if (!status.ok()) {
      log.warning("CompactRange after delete failed: " + status.ToString());
    } else {
      log.info("Compaction completed after index deletion");
    }
    log.info("Index data successfully deleted from RocksDB");
  });
}

rocksdb::Status RocksDBKeystore::WriteRecovering(size_t bytes,
                                                 const std::function<rocksdb::Status()>& write) {
  // One stat per write: small beside the write itself, and the only way to notice a removed
  // directory, since RocksDB keeps writing into the files it has open.
  if (RocksDBDirectoryIdentity::Of(db_path_) != directory_) {
    GetLogger().error(std::string(kRocksDBDirectoryGone) + " (" + db_path_ + ")");
    throw StoreUnavailableError(kRocksDBDirectoryGone);
  }
  rocksdb::Status status = CheckRoom(db_path_, bytes);
  if (!status.ok()) return status;
  RocksDBLogHealth& health = *log_health_;
  for (int attempt = 0;; ++attempt) {
    bool log_failed = false;
    {
      std::shared_lock<std::shared_mutex> shared(health.writes);
      log_failed = health.failed;
      if (log_failed) {
        status = rocksdb::Status::IOError(health.failure);
      } else {
        status = write();
        if (status.ok() || !status.IsIOError()) return status;
      }
    }
    if (attempt == 1) return status;
    // A failed write-ahead-log or flush write stops the database, and it stays stopped (every
    // write fails with the first error) until it is resumed. Resuming when the disk still has no
    // room fails and changes nothing; when it has room, the write goes through now. A failure of
    // the log itself needs a resume that replaces the log (rocksdb_log_health.h).
    std::unique_lock<std::shared_mutex> exclusive(health.writes);
    if (!log_failed) NoteFailedWrite(db_, health, status);
    rocksdb::Status resumed = ResumeAfterFailedWrite(db_->GetRootDB(), health);
    if (!resumed.ok()) {
      GetLogger().warning("RocksDB could not resume after a failed write: " + resumed.ToString());
      // No later write can succeed before a new process opens the database: retrying is futile.
      if (health.failed &&
          resumed.ToString().find(kNoMoreWrites) != std::string::npos) {
        GetLogger().error(resumed.ToString());
        throw StoreUnavailableError(resumed.ToString());
      }
      return log_failed ? resumed : status;
    }
    GetLogger().info("RocksDB resumed after a failed write");
  }
}

uint64_t RocksDBKeystore::ScanIndex(uint64_t index, std::vector<unsigned long long>* keys) {
  const std::string prefix = PrefixBytes(Prefix(index));
  std::unique_ptr<rocksdb::Iterator> it(db_->NewIterator(ScanReadOptions()));
  uint64_t count = 0;
  for (it->Seek(prefix); it->Valid(); it->Next()) {
    rocksdb::Slice key = it->key();
    if (key.size() < kPrefixBytes) continue;
    if (std::memcmp(key.data(), prefix.data(), kPrefixBytes) != 0) break;
    if (keys == nullptr) {
      ++count;
    } else if (key.size() == kKeyBytes) {
      keys->push_back(vorlix::LoadLittleEndian64(
          reinterpret_cast<const unsigned char*>(key.data() + kPrefixBytes)));
      ++count;
    }
  }
  // An iterator also stops on an I/O error or corruption: a short scan must not pass for a
  // complete one.
  if (!it->status().ok()) Fail("Failed to scan index: " + it->status().ToString());
  return count;
}

uint64_t RocksDBKeystore::GetTotalSize(const uint64_t& index) {
  RefuseInAnotherProcess();
  return Guarded(db_, *log_health_, "GetTotalSize", [&] { return ScanIndex(index, nullptr); });
}

std::vector<unsigned long long> RocksDBKeystore::GetAllKeys(const uint64_t& index) {
  RefuseInAnotherProcess();
  return Guarded(db_, *log_health_, "GetAllKeys", [&] {
    std::vector<unsigned long long> keys;
    ScanIndex(index, &keys);
    return keys;
  });
}

void RocksDBKeystore::SetValueSizeImpl(const uint64_t& index, size_t size) { value_sizes_.Set(index, size); }

size_t RocksDBKeystore::GetValueSizeImpl(const uint64_t& index) const { return value_sizes_.Get(index); }

}  // namespace vorlix_encrypted_index::internal::backing_store
