#include "storage/rocksdb/rocksdb_connection_manager.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <new>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <rocksdb/cache.h>
#include <rocksdb/env.h>
#include <rocksdb/filter_policy.h>
#include <rocksdb/listener.h>
#include <rocksdb/options.h>
#include <rocksdb/status.h>
#include <rocksdb/slice_transform.h>
#include <rocksdb/table.h>
#include <rocksdb/utilities/transaction_db.h>

#include "common/logger.h"
#include "common/per_process.h"
#include "storage/store_unavailable.h"

namespace vorlix_encrypted_index::internal::backing_store {

using encrypted_index::GetLogger;

namespace {

constexpr size_t kBlockCacheBytes = size_t{128} << 20;
// Background threads of RocksDB's shared environment that every database needs: its compactions
// (the low-priority pool) and flushes (the high-priority one), as the options below set them.
constexpr int kCompactionThreads = 4;
constexpr int kFlushThreads = 2;

// A database that could not be opened because a thread could not be started: the address space
// (RLIMIT_AS) or the process's thread limit ran out. A std::bad_alloc, since memory is what ran
// out, with a text naming the cause.
class NoThreadForDatabase : public std::bad_alloc {
 public:
  explicit NoThreadForDatabase(const std::string& path, const std::system_error& error)
      : text_("Failed to open RocksDB at " + path + ": a thread could not be started (" +
              error.what() + "); the address space or the number of threads of the process is " +
              "exhausted") {}
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::string text_;
};

// Address space that must be free when a database is opened: the stacks of the background
// threads the first open starts and the thread-local data they allocate when they first run
// (which, when it cannot be had, ends the process), the database's memtable, table readers and
// buffers, and the stack of the timer thread RocksDB starts at the first open. RocksDB does not
// recover from running out of memory in the middle of an open (the half-built database keeps the
// directory's lock until the process ends), so an open without this room is refused before it
// starts.
constexpr size_t kOpenRoom = size_t{256} << 20;

bool HasRoom(size_t bytes) {
  void* room = mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (room == MAP_FAILED) return false;
  munmap(room, bytes);
  return true;
}

// A database that could not be opened for want of address space.
class NoRoomForDatabase : public std::bad_alloc {
 public:
  explicit NoRoomForDatabase(const std::string& path)
      : text_("Failed to open RocksDB at " + path + ": the address space of the process has " +
              "less than " + std::to_string(kOpenRoom >> 20) + " MiB of room left") {}
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::string text_;
};

// Starts the background threads of RocksDB's shared environment that opening a database would
// start, here where a thread that cannot be started is an error we report: RocksDB starts them
// while it builds the database and would carry the failure through its own code. After a
// failure, the pools are set back to the size they had, so that no later work of RocksDB tries to
// start the missing threads. Throws NoThreadForDatabase.
void StartBackgroundThreads(const std::string& path) {
  rocksdb::Env* env = rocksdb::Env::Default();
  for (auto [pool, count] : {std::pair{rocksdb::Env::LOW, kCompactionThreads},
                             std::pair{rocksdb::Env::HIGH, kFlushThreads}}) {
    const int before = env->GetBackgroundThreads(pool);
    if (before >= count) continue;
    try {
      env->IncBackgroundThreadsIfNeeded(count, pool);
    } catch (const std::system_error& error) {
      env->SetBackgroundThreads(before, pool);
      throw NoThreadForDatabase(path, error);
    }
  }
}

// RocksDB's own diagnostic lines go to the core logger (warnings and worse; the rest is dropped)
// instead of a LOG file beside the data: a log file that once met a full disk is broken for good,
// and RocksDB's next line into it (resuming after that very disk trouble, say) would fail.
class RocksDBDiagnostics : public rocksdb::Logger {
 public:
  RocksDBDiagnostics() : rocksdb::Logger(rocksdb::InfoLogLevel::WARN_LEVEL) {}
  using rocksdb::Logger::Logv;
  void Logv(const char* format, va_list ap) override {
    Logv(rocksdb::InfoLogLevel::INFO_LEVEL, format, ap);
  }
  void Logv(const rocksdb::InfoLogLevel level, const char* format, va_list ap) override {
    if (level < GetInfoLogLevel() || level == rocksdb::InfoLogLevel::HEADER_LEVEL) return;
    char line[1024];
    std::vsnprintf(line, sizeof(line), format, ap);
    GetLogger().warning(std::string("RocksDB: ") + line);
  }
};

// Leaves the way out of a stopped database (a write that met a full disk) to the keystore, which
// resumes it at the next write (RocksDBKeystore's "Disk trouble"): RocksDB's own recovery would
// poll for free space in the background and meanwhile refuse every resume as busy.
class ResumeOnNextWrite : public rocksdb::EventListener {
 public:
  void OnErrorRecoveryBegin(rocksdb::BackgroundErrorReason, rocksdb::Status,
                            bool* auto_recovery) override {
    *auto_recovery = false;
  }
};

rocksdb::Options DatabaseOptions(const std::shared_ptr<rocksdb::Cache>& block_cache,
                                 RocksDBWorkload workload) {
  rocksdb::Options options;
  options.create_if_missing = true;
  options.info_log = std::make_shared<RocksDBDiagnostics>();
  options.listeners.push_back(std::make_shared<ResumeOnNextWrite>());
  options.max_open_files = -1;
  // Opening loads every table file (max_open_files -1), on the opening thread alone: RocksDB's
  // helper threads for it end the process when one cannot be started (an address space under a
  // cap), and a failure on the opening thread is an error we can report.
  options.max_file_opening_threads = 1;
  // No statistics dumped to the (dropped) informational log nor persisted.
  options.stats_dump_period_sec = 0;
  options.stats_persist_period_sec = 0;
  options.max_background_jobs = 8;
  options.max_background_compactions = kCompactionThreads;
  options.max_background_flushes = kFlushThreads;
  options.allow_concurrent_memtable_write = true;
  options.enable_write_thread_adaptive_yield = true;

  // A write inserts its batch into the memtable on the writing thread, one key at a time, and an
  // insert costs more the more entries the memtable already holds: a batch of 10,000 small records
  // took about twice as long going into a memtable that held one such batch already as into an
  // empty one, and a batch of 10,000 rows of 540 bytes about three times as long. So memtables are
  // smaller than one upsert chunk's batch of their role, each batch of an upsert starts a memtable
  // of its own, and a flush merges several of them into one level-0 file; the memtables beyond
  // those leave room for flushes in progress before writes are slowed. Small records (postings,
  // ids, metadata) gather four memtables to a flush, which keeps flushes short enough for the
  // postings a training rewrites in one go. Eight level-0 files gather before they are compacted
  // into level 1.
  if (workload == RocksDBWorkload::kSmallRecords) {
    options.write_buffer_size = size_t{256} << 10;
    options.max_write_buffer_number = 12;
    options.min_write_buffer_number_to_merge = 4;
  } else {
    options.write_buffer_size = size_t{4} << 20;
    options.max_write_buffer_number = 6;
    options.min_write_buffer_number_to_merge = 2;
  }
  // A point read searches every memtable that may hold its key; a whole-key bloom filter per
  // memtable lets it pass over the others.
  options.memtable_prefix_bloom_size_ratio = 0.1;
  options.memtable_whole_key_filtering = true;
  options.compression = rocksdb::kNoCompression;
  options.target_file_size_base = uint64_t{128} << 20;
  options.max_bytes_for_level_base = uint64_t{512} << 20;
  options.level0_file_num_compaction_trigger = 8;
  options.level0_slowdown_writes_trigger = 20;
  options.level0_stop_writes_trigger = 36;
  options.optimize_filters_for_hits = true;
  // Every record of one index and role starts with the same 8 bytes.
  options.prefix_extractor.reset(rocksdb::NewFixedPrefixTransform(8));
  // Batches are written in key order, so each key lands next to the one before it; the memtable
  // keeps the last insert position per prefix and starts the next search there.
  options.memtable_insert_with_hint_prefix_extractor.reset(rocksdb::NewFixedPrefixTransform(8));

  rocksdb::BlockBasedTableOptions table;
  table.block_cache = block_cache;
  table.filter_policy.reset(rocksdb::NewBloomFilterPolicy(10, false));
  table.cache_index_and_filter_blocks = true;
  table.cache_index_and_filter_blocks_with_high_priority = true;
  table.pin_l0_filter_and_index_blocks_in_cache = true;
  options.table_factory.reset(rocksdb::NewBlockBasedTableFactory(table));
  return options;
}

// The process that opened the first database; 0 before.
std::atomic<pid_t> g_first_opener{0};

// Exit of a process forked from one that had RocksDB databases open (registered with on_exit, so
// it runs before the destructors of RocksDB's statics, which were all built before the first open
// returned). Those statics hold the parent's threads: its timer's condition variable had a
// waiter, which the child's destruction of it would wait for forever, and its thread pools would
// join threads the child does not have. In such a child the process ends here, with its status,
// once the C library's streams are flushed; the parent's exit goes on as usual.
[[maybe_unused]] void EndForkedChildBeforeRocksDBStatics(int status, void*) {
  if (getpid() == g_first_opener.load()) return;
  std::fflush(nullptr);
  _exit(status);
}

}  // namespace

std::optional<RocksDBDirectoryIdentity> RocksDBDirectoryIdentity::Of(const std::string& path) {
  struct stat info;
  if (::stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return std::nullopt;
  return RocksDBDirectoryIdentity{static_cast<uint64_t>(info.st_dev),
                                  static_cast<uint64_t>(info.st_ino)};
}

RocksDBConnectionManager& RocksDBConnectionManager::Instance() {
  return vorlix::internal::PerProcess<RocksDBConnectionManager>();
}

RocksDBConnectionManager::RocksDBConnectionManager() = default;

bool RocksDBConnectionManager::Close(const std::string& path, ConnectionEntry& entry) {
  std::unique_lock<std::shared_mutex> writes(entry.log_health->writes);
  if (entry.log_health->read_ran_out_of_memory.load()) {
    // See RocksDBLogHealth: RocksDB still counts references that the failed read never dropped,
    // and would end the process at the close. Kept, and handed out again when asked for.
    GetLogger().warning("RocksDB at " + path + " stays open until the process ends: a read " +
                        "ran out of memory inside RocksDB");
    return false;
  }
  if (entry.log_health->failed) ResumeAfterFailedWrite(entry.db, *entry.log_health);
  if (entry.log_health->failed) {
    // Deliberately not deleted: see RocksDBLogHealth. Everything written before the failed write
    // is in the log already, so nothing acknowledged is lost.
    GetLogger().warning("RocksDB at " + path + " stays open until the process ends: a write to " +
                        "its log failed (" + entry.log_health->failure + ") and the log " +
                        "could not be replaced since");
  } else {
    delete entry.db;
  }
  entry.db = nullptr;
  return true;
}

std::string RocksDBConnectionManager::NormalizePath(const std::string& path) {
  namespace fs = std::filesystem;
  fs::path normal = fs::weakly_canonical(fs::absolute(path)).lexically_normal();
  // "/d/" keeps an empty last component; drop it so that it names the same directory as "/d".
  if (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();
  return normal.string();
}

rocksdb::TransactionDB* RocksDBConnectionManager::GetConnection(
    const std::string& path, RocksDBWorkload workload, RocksDBDirectoryIdentity* directory,
    std::shared_ptr<RocksDBLogHealth>* log_health) {
  const std::string key = NormalizePath(path);
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = connections_.find(key);
  if (found != connections_.end()) {
    ConnectionEntry& entry = found->second;
    if (RocksDBDirectoryIdentity::Of(key) != entry.directory) {
      GetLogger().error(std::string(kRocksDBDirectoryGone) + " (" + key + ")");
      throw StoreUnavailableError(kRocksDBDirectoryGone);
    }
    ++entry.ref_count;
    GetLogger().info("Reusing existing RocksDB connection for: " + key +
                     " (ref_count: " + std::to_string(entry.ref_count) + ")");
    if (directory != nullptr) *directory = entry.directory;
    if (log_health != nullptr) *log_health = entry.log_health;
    return entry.db;
  }
  auto health = std::make_shared<RocksDBLogHealth>();
  rocksdb::TransactionDB* db = OpenDatabase(key, workload);
  // Read after the open, which made the directory when it was missing.
  const RocksDBDirectoryIdentity opened = RocksDBDirectoryIdentity::Of(key).value_or(
      RocksDBDirectoryIdentity{});
  connections_.emplace(key, ConnectionEntry{db, 1, opened, health});
  GetLogger().info("Opened new RocksDB connection for: " + key);
  if (directory != nullptr) *directory = opened;
  if (log_health != nullptr) *log_health = std::move(health);
  return db;
}

rocksdb::TransactionDB* RocksDBConnectionManager::OpenDatabase(const std::string& path,
                                                               RocksDBWorkload workload) {
  auto& log = GetLogger();
  log.info("Opening RocksDB at: " + path);
  if (!block_cache_) block_cache_ = rocksdb::NewLRUCache(kBlockCacheBytes);
  rocksdb::Options options = DatabaseOptions(block_cache_, workload);
  if (!HasRoom(kOpenRoom)) {
    log.critical("Failed to open RocksDB at " + path + ": no room in the address space");
    throw NoRoomForDatabase(path);
  }
  StartBackgroundThreads(path);
  rocksdb::TransactionDB* db = nullptr;
  rocksdb::Status status;
  try {
    status = rocksdb::TransactionDB::Open(options, rocksdb::TransactionDBOptions(), path, &db);
  } catch (const std::system_error& error) {
    // A thread RocksDB starts at the first open of the process (its timer for periodic tasks).
    log.critical("Failed to open RocksDB at " + path + ": " + error.what());
    throw NoThreadForDatabase(path, error);
  }
  if (status.IsIOError() && status.ToString().find("/LOCK") != std::string::npos) {
    // Another process has the directory open: a condition of the deployment, not a fault, and
    // the exception says all there is to say.
    throw StoreUnavailableError(kRocksDBHeldByAnotherProcess + status.ToString());
  }
  if (!status.ok()) {
    log.critical("Failed to open RocksDB at " + path + ": " + status.ToString());
    throw std::runtime_error("Failed to open RocksDB: " + status.ToString());
  }
#if defined(__GLIBC__)
  pid_t none = 0;
  if (g_first_opener.compare_exchange_strong(none, getpid())) {
    on_exit(&EndForkedChildBeforeRocksDBStatics, nullptr);
  }
#endif
  log.info("RocksDB TransactionDB initialized at: " + path);
  return db;
}

void RocksDBConnectionManager::ReleaseConnection(const std::string& path) {
  const std::string key = NormalizePath(path);
  auto& log = GetLogger();
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = connections_.find(key);
  if (found == connections_.end()) {
    log.warning("Attempted to release non-existent RocksDB connection for: " + key);
    return;
  }
  ConnectionEntry& entry = found->second;
  --entry.ref_count;
  log.info("Released RocksDB connection for: " + key +
           " (ref_count: " + std::to_string(entry.ref_count) + ")");
  if (entry.ref_count == 0 && Close(key, entry)) {
    connections_.erase(found);
    log.info("Closed RocksDB connection for: " + key);
  }
}

}  // namespace vorlix_encrypted_index::internal::backing_store
