// The Keystore of the location ROCKSDB: one role of every index in an embedded RocksDB database on
// the local disk.
//
// Layout. The data directory is the DBConfig's connection string, or $HOME/.vorlixdb/data when
// that is absent or empty; each role has its own database in a subdirectory named after the role
// ("index", "config", "contents", "vectors", "metadata", "id"). Databases are opened through
// RocksDBConnectionManager (the index, id and metadata roles' with the memtables of
// RocksDBWorkload::kSmallRecords, every other role's with those of kRows) and shared by every
// keystore of the process that names the same directory; a directory is held by one process at a
// time (RocksDB's lock), so a second process fails to build its keystores until the first has
// released them.
//
// Keys (every number least significant byte first):
//   item k of an index       16 bytes: h (index id + role number, 64-bit wrap-around), then k
//   map and version entries  the same 16-byte form with the map key and the version key; the
//                            version value is exactly 8 bytes
//   config item n            "config:" followed by the bytes of n
// The map and version records are counted, listed and deleted like items. Values are stored as
// given, uncompressed.
//
// Errors. Bad batch arguments throw std::invalid_argument; every failure of RocksDB (a failed
// write, a read that fails with anything but NotFound, a scan that ends with an error status)
// throws std::runtime_error, logged at ERROR; a write refused for a full disk throws
// StoreFullError (store_full.h); exhausted memory throws std::bad_alloc. Missing
// items and maps are not errors (empty results); a missing config item is.
//
// Disk trouble. A write is refused before it reaches RocksDB, with RocksDB's own NoSpace text ("IO
// error: No space left on device: ..."), when the file system has less room than the write plus
// a margin of 1 MiB available to unprivileged processes: a write that RocksDB's log cannot take
// leaves that log unusable (rocksdb_log_health.h). A write that fails with an I/O error all the
// same (another process took the room meanwhile, or a flush failed) stops the database; the next
// write asks RocksDB to resume it and is tried once more, so writes work again as soon as the disk
// has room, in this client and every other one sharing the database. The one exception: after a
// failed write to the log while the memtable held nothing, every write throws
// StoreUnavailableError with that failure's text and kNoMoreWrites, until a new process opens the
// database (it is then not closed before the process ends, see RocksDBLogHealth). A database
// directory removed (or replaced) under a running client makes every later write throw
// StoreUnavailableError (store_unavailable.h) with kRocksDBDirectoryGone in its text instead of
// writing into files nobody can open again; callers that retry other failures give up on it at
// once.
//
// Fork. A keystore belongs to the process that built it. In a forked child every operation
// throws StoreUnavailableError kRocksDBOfAnotherProcess before it reaches the database, and the
// child's destruction of the keystore releases nothing: the parent's database, its log and its
// acknowledged writes are never touched by the child. The child opens a store of its own (a new
// Client) on another data directory, or after the parent has released this one.
//
// Thread-safety: the keystore takes no lock of its own and may be used from several threads at
// once, since the database is; the value size must be set before such use.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/per_process.h"
#include "storage/keystore.h"
#include "storage/value_sizes.h"
#include "storage/rocksdb/rocksdb_connection_manager.h"

namespace rocksdb {
class Status;
class TransactionDB;
}  // namespace rocksdb

namespace vorlix_encrypted_index::internal::backing_store {

// $HOME/.vorlixdb/data. Throws std::runtime_error "No data directory was provided and HOME
// environment variable is not set" when HOME is not set.
std::string GetDefaultDataDirectory();

// The data directory a config names: its connection string when present and not empty, else
// GetDefaultDataDirectory() (and its error). A connection string holding a NUL byte throws
// std::invalid_argument.
std::string RocksDBDataDirectory(const vorlix::DBConfig& config);

// Names the databases a config reaches, for the RAM caches: the data directory normalised as the
// connection manager registers directories (RocksDBConnectionManager::NormalizePath), so every
// spelling of one directory (relative or absolute, a trailing separator, "." and "..", a symbolic
// link) gives one identity. Links are resolved only as far as the directory exists. Throws
// GetDefaultDataDirectory's error and std::filesystem::filesystem_error.
std::string RocksDBBackEndIdentity(const vorlix::DBConfig& config);

// The subdirectory of a role ("index", "config", "contents", "vectors", "metadata", "id").
// Throws std::runtime_error "Unknown BackingStoreType" for any other value.
const char* RocksDBRoleDirectory(BackingStoreType type);

// The refusal of every operation of a keystore inherited through a fork.
inline constexpr char kRocksDBOfAnotherProcess[] =
    "This RocksDB store was opened by another process (this process is a fork of it) and cannot "
    "be used here; open a store of this process's own (a new Client) instead.";

class RocksDBKeystore : public Keystore {
 public:
  // Opens (or shares) the role's database, creating the directories when missing. The data
  // directory comes from the connection string only: a non-empty `table_name` without a
  // (non-empty) connection string throws std::invalid_argument saying so, before anything is
  // created; beside one it is ignored with a WARNING. So does a connection string holding a NUL
  // byte (RocksDBDataDirectory). Throws std::runtime_error for HOME unset
  // without a connection string, an unknown role or a failed open (logged at CRITICAL "Failed to
  // initialize RocksDB: ..."), StoreUnavailableError kRocksDBHeldByAnotherProcess (not logged)
  // when another process holds the directory, and std::filesystem's error when the directory
  // cannot be created.
  RocksDBKeystore(vorlix::DBConfig& config, const BackingStoreType& type);
  // Releases the database at the manager (the last user closes it).
  ~RocksDBKeystore() override;

  // Rows must be value-size bytes wide. The rows go in one atomic write, in ascending key order;
  // when a key is given twice the later row wins.
  void BatchPushItemsImpl(const FencePass& pass,
                          const uint64_t& index, const std::vector<uint64_t>& keys,
                          const vorlix::Array2D<unsigned char>& rows) override;
  // A key given an empty value is left as it was.
  void BatchPushVariableImpl(const FencePass& pass,
                             const uint64_t& index, const std::vector<uint64_t>& keys,
                             const std::vector<std::vector<unsigned char>>& values) override;
  void PushItemImpl(const FencePass& pass,
                    const uint64_t& index, const uint64_t& key, const unsigned char* data,
                size_t length) override;
  // Atomic through a pessimistic transaction that locks the version record. A version record
  // that is not 8 bytes long throws. A lock wait past RocksDB's timeout throws.
  bool PushMapImpl(const FencePass& pass,
                   const uint64_t& index, const uint64_t& map_key, const unsigned char* data,
                   size_t length, const uint64_t& version_key, uint64_t expected) override;
  // One atomic write of every deletion. Like item writes, it takes no transaction lock: a
  // deletion of a map record does not wait for a map push of it that is in progress.
  void BatchDeleteItemsImpl(const FencePass& pass,
                            const uint64_t& index, const std::vector<uint64_t>& keys) override;
  void DeleteItemImpl(const FencePass& pass, const uint64_t& index, const uint64_t& key) override;
  // A missing key logs a warning and gives the empty array; so does a stored empty value.
  vorlix::Array2D<unsigned char> GetItem(const uint64_t& index, const uint64_t& key) override;
  // Map and version are read from one snapshot, so they always belong to the same write.
  GetMapResult GetMapImpl(const uint64_t& index, const uint64_t& map_key,
                          const uint64_t& version_key) override;
  // Missing keys and values of another length than the value size read as zero rows; any other
  // per-key failure throws. A value size of 0 throws.
  vorlix::Array2D<unsigned char> BatchGetItemsImpl(const uint64_t& index,
                                                   const std::vector<uint64_t>& keys) override;
  // Missing keys read as empty values; any other per-key failure throws.
  std::vector<std::vector<unsigned char>> BatchGetVariableImpl(
      const uint64_t& index, const std::vector<uint64_t>& keys) override;
  // Any role's database keeps config items.
  void PushConfigItemImpl(const FencePass& pass,
                          const std::string& name, const unsigned char* data, size_t length) override;
  // A missing item throws std::runtime_error "Exception in LoadConfigItem: Config item not found".
  vorlix::Array2D<unsigned char> LoadConfigItem(const std::string& name) override;
  // False only when RocksDB answers NotFound; any other failure throws, so that a transient error
  // can never pass for a missing item.
  bool ConfigItemExists(const std::string& name) override;
  void DeleteConfigItemImpl(const FencePass& pass, const std::string& name) override;
  // Deletes every record under the index's prefix (config items stay) in one atomic write, then
  // compacts that range; a failed compaction only logs a warning.
  void DeleteIndexImpl(const uint64_t& index) override;
  uint64_t GetTotalSize(const uint64_t& index) override;
  // In the database's key order: the bytewise order of the little-endian keys.
  std::vector<unsigned long long> GetAllKeys(const uint64_t& index) override;
  // One value size for the whole keystore; the index is ignored.
  void SetValueSizeImpl(const uint64_t& index, size_t size) override;
  size_t GetValueSizeImpl(const uint64_t& index) const override;
  vorlix::Location GetLocation() override { return vorlix::Location::ROCKSDB; }
  BackingStoreType GetBackingStoreType() override { return store_type_; }
  // The database directory is locked by the process that opened it.
  bool OneProcessAtATime() const override { return true; }

  // The 16-byte record key of `key` in the index's namespace of this role.
  std::string CreateKey(uint64_t index, uint64_t key) const;
  // "config:" + name.
  std::string CreateConfigKey(const std::string& name) const;
  // The role's database directory (data directory + "/" + role directory).
  const std::string& database_path() const { return db_path_; }

 private:
  // Removes the keys that exist (BatchDeleteItemsImpl, and DeleteIndexImpl, which is not fenced).
  void DeleteRows(const uint64_t& index, const std::vector<uint64_t>& keys);
  uint64_t Prefix(uint64_t index) const { return hashed_index_name(index, store_type_); }
  // Throws StoreUnavailableError kRocksDBOfAnotherProcess in a forked child.
  void RefuseInAnotherProcess() const;
  // Counts (and, when `keys` is given, collects) the records under the index's prefix. Throws
  // std::runtime_error when the scan ends with an error status.
  uint64_t ScanIndex(uint64_t index, std::vector<unsigned long long>* keys);

  // Every write goes through here, `bytes` its size: refuses it (StoreUnavailableError
  // kRocksDBDirectoryGone) when the database directory is no longer the one opened, and with a
  // NoSpace status when the file system has no room for it; when `write` fails with an I/O error
  // (a full disk, or a database stopped by an earlier one), resumes the database
  // (ResumeAfterFailedWrite) and runs `write` once more. Returns the status of the last run.
  rocksdb::Status WriteRecovering(size_t bytes, const std::function<rocksdb::Status()>& write);

  ValueSizes value_sizes_;
  std::string db_path_;
  BackingStoreType store_type_;
  rocksdb::TransactionDB* db_ = nullptr;  // borrowed from RocksDBConnectionManager
  RocksDBDirectoryIdentity directory_;    // of db_path_ when the database was opened
  std::shared_ptr<RocksDBLogHealth> log_health_;  // shared by every keystore of the database
  vorlix::internal::OpeningProcess opened_by_;
};

}  // namespace vorlix_encrypted_index::internal::backing_store
