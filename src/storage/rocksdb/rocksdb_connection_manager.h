// The process-wide registry of open RocksDB databases. Each database directory is opened once, as
// a TransactionDB, and shared by every keystore that names it; the manager counts the users of a
// directory and closes its database when the last one lets go. Every database it opens uses the
// same options, but for the size of its memtables (see RocksDBWorkload), and one shared 128 MiB
// LRU block cache. RocksDB's diagnostic lines of WARN level and above go to the core logger (no
// LOG file is written beside the data), and RocksDB's background recovery from a full disk is
// switched off: the keystore resumes a stopped database at its next write (rocksdb_keystore.h).
//
// Directories are identified by their normalised absolute path: "/d", "/d/", "/d/./" and a path
// reached through a symbolic link all name one database.
//
// Process life. Each process has a manager of its own, and a manager is never destroyed: a
// database still open when the process ends (a daemon thread kept an index object alive, say) is
// left to the operating system, which releases the directory's lock; everything acknowledged is in
// RocksDB's log, which the next open replays. Closing it from a static destructor instead would
// run after RocksDB's own statics (its timer of periodic tasks) are gone, and end the process with
// SIGABRT. A forked child starts with an empty manager: the parent's databases are never handed
// out, released or closed in the child (their background threads exist in the parent only, and
// both processes would append to one log), and the keystores the child inherited refuse every
// call (RocksDBKeystore, kRocksDBOfAnotherProcess). Such a child, when it ends through exit(),
// ends before the destructors of RocksDB's own statics (which hold the parent's threads and would
// wait for them forever), with its exit status and the C library's streams flushed.
//
// Thread-safe: one mutex serialises GetConnection and ReleaseConnection, and is held for the whole
// of a database open. The returned databases are themselves safe for concurrent use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "storage/rocksdb/rocksdb_log_health.h"

namespace rocksdb {
class Cache;
class TransactionDB;
}  // namespace rocksdb

namespace vorlix_encrypted_index::internal::backing_store {

// A database's directory is gone: removed, or replaced by another, while the database was open.
// Writes are refused rather than acknowledged into files nobody can open again.
inline constexpr char kRocksDBDirectoryGone[] =
    "The RocksDB database directory was removed or replaced while the database was open; writes "
    "to it would be lost, so they are refused. Release every client of this data directory and "
    "create a new one to open it afresh.";

// The writes a database mostly takes, which set the size of its memtables; nothing else of the
// options, the stored format or the durability differs between them.
enum class RocksDBWorkload {
  // Batches of wide rows: vector rows of several hundred bytes and more, contents.
  kRows,
  // Batches of 10,000 or so small records: the postings of the index role (8-byte values), the
  // encrypted ids and metadata (some tens of bytes each, metadata more when an item has much).
  kSmallRecords,
};

// Which directory a path named when a database was opened: its device and inode. A directory
// removed (and perhaps made again under the same name) no longer has the identity it had.
struct RocksDBDirectoryIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;

  // The identity of the directory `path` names now, or nullopt when there is none.
  static std::optional<RocksDBDirectoryIdentity> Of(const std::string& path);
  bool operator==(const RocksDBDirectoryIdentity&) const = default;
};

// A database directory that another process holds: RocksDB's lock file is taken. Thrown as
// StoreUnavailableError, with RocksDB's status after it; starts like every failed open.
inline constexpr char kRocksDBHeldByAnotherProcess[] =
    "Failed to open RocksDB: the data directory is held by another process (one process at a "
    "time can open it): ";

class RocksDBConnectionManager {
 public:
  // The manager of the calling process, built on first use in it (and again in a forked child)
  // and never destroyed (see above).
  static RocksDBConnectionManager& Instance();

  RocksDBConnectionManager(const RocksDBConnectionManager&) = delete;
  RocksDBConnectionManager& operator=(const RocksDBConnectionManager&) = delete;

  // The open database of `path`, opened (and created when missing) on first use; each call adds
  // one user. The first call's `workload` sizes the memtables; a later call shares the database
  // as it was opened, whatever workload it names. The manager owns the database: callers never
  // delete it, and release it with ReleaseConnection. A directory that another process holds
  // throws StoreUnavailableError kRocksDBHeldByAnotherProcess + the RocksDB status, logged at
  // nothing; any other failed open throws std::runtime_error "Failed to open RocksDB: " + the
  // RocksDB status, logged at CRITICAL. A failed open registers nothing; one that runs out of memory, or cannot start a thread it
  // needs (an address space under RLIMIT_AS), throws std::bad_alloc, whose text then says so.
  // Opening starts no helper thread of its own: table files are opened on the calling thread,
  // and the background threads are started before RocksDB builds the database. `directory`, when given, receives the identity the
  // directory had when the database was opened. A database whose directory was removed (or
  // replaced) since it was opened is not handed out: StoreUnavailableError
  // kRocksDBDirectoryGone, until its last user has released it.
  // `log_health`, when given, receives the database's shared RocksDBLogHealth.
  rocksdb::TransactionDB* GetConnection(const std::string& path,
                                        RocksDBWorkload workload = RocksDBWorkload::kRows,
                                        RocksDBDirectoryIdentity* directory = nullptr,
                                        std::shared_ptr<RocksDBLogHealth>* log_health = nullptr);

  // Drops one user of `path`; the last release closes the database. Releasing a path that is not
  // open only logs a warning. Two databases are not closed, since closing them would end the
  // process (RocksDBLogHealth), and stay open until the process ends (logged at WARNING): one
  // whose log is still failed is dropped from the registry, unused, and its directory cannot be
  // opened again by this process meanwhile (RocksDB's lock); one on which a read ran out of memory
  // stays registered, and the next GetConnection of its directory hands it out again.
  void ReleaseConnection(const std::string& path);

  // The key under which a directory is registered: the absolute path with ".", ".." and symbolic
  // links resolved and no trailing separator. Throws std::filesystem::filesystem_error.
  static std::string NormalizePath(const std::string& path);

  // Only the per-process instance is ever built (Instance); never destroyed but when two threads
  // build the first instance of a process at once, and the loser's, empty, is dropped.
  RocksDBConnectionManager();
  ~RocksDBConnectionManager() = default;

 private:

  struct ConnectionEntry {
    rocksdb::TransactionDB* db = nullptr;  // owned
    size_t ref_count = 0;
    RocksDBDirectoryIdentity directory;  // as opened
    std::shared_ptr<RocksDBLogHealth> log_health;
  };

  // Opens one database with the shared options; called with mutex_ held.
  rocksdb::TransactionDB* OpenDatabase(const std::string& path, RocksDBWorkload workload);
  // Closes the database of `entry`, unless it must stay open (see ReleaseConnection); false when
  // it stays registered.
  static bool Close(const std::string& path, ConnectionEntry& entry);

  std::mutex mutex_;
  std::unordered_map<std::string, ConnectionEntry> connections_;
  std::shared_ptr<rocksdb::Cache> block_cache_;
};

}  // namespace vorlix_encrypted_index::internal::backing_store
