#include "storage/rocksdb/rocksdb_log_health.h"

#include <memory>
#include <mutex>
#include <stdexcept>
#include <optional>

#include <rocksdb/db.h>
#include <rocksdb/options.h>
#include <rocksdb/status.h>
#include <rocksdb/transaction_log.h>

#include "common/logger.h"

namespace vorlix_encrypted_index::internal::backing_store {

namespace {

// The number of the log file a status names ("... While appending to file: /d/000012.log: ..."),
// or nullopt when it names none.
std::optional<uint64_t> NamedLog(const std::string& text) {
  const size_t suffix = text.rfind(".log");
  if (suffix == std::string::npos) return std::nullopt;
  size_t start = suffix;
  while (start > 0 && text[start - 1] >= '0' && text[start - 1] <= '9') --start;
  if (start == suffix || (start > 0 && text[start - 1] != '/')) return std::nullopt;
  return std::stoull(text.substr(start, suffix - start));
}

std::optional<uint64_t> CurrentLog(rocksdb::DB* db) {
  std::unique_ptr<rocksdb::LogFile> file;
  if (!db->GetCurrentWalFile(&file).ok() || !file) return std::nullopt;
  return file->LogNumber();
}

// Clears a failure whose log is no longer the current one: a resume switched logs.
void ForgetReplacedLog(rocksdb::DB* db, RocksDBLogHealth& health) {
  if (!health.failed) return;
  const std::optional<uint64_t> current = CurrentLog(db);
  if (!current || *current == health.failed_log) return;
  health.failed = false;
  health.failure.clear();
  encrypted_index::GetLogger().info("RocksDB switched to a new log after the failed write");
}

}  // namespace

void NoteFailedWrite(rocksdb::DB* db, RocksDBLogHealth& health, const rocksdb::Status& status) {
  // The text without RocksDB's "IO error: " (the status made from it adds that again).
  std::string text = status.ToString();
  const std::string code = "IO error: ";
  if (text.compare(0, code.size(), code) == 0) text.erase(0, code.size());
  const std::optional<uint64_t> named = NamedLog(text);
  if (!named) return;
  const std::optional<uint64_t> current = CurrentLog(db);
  // A log that cannot be found counts as failed: writing on is the one thing that must not happen.
  if (current && *current != *named) return;
  if (!health.failed) {
    encrypted_index::GetLogger().warning("A write to RocksDB's log failed (" + text +
                                         "); no write goes to the database until it is resumed");
  }
  health.failed = true;
  health.failed_log = *named;
  health.failure = text;
}

rocksdb::Status ResumeAfterFailedWrite(rocksdb::DB* db, RocksDBLogHealth& health) {
  // A resume that failed after it had switched logs (the flush that followed found no room) has
  // replaced the failed writer all the same.
  ForgetReplacedLog(db, health);
  if (!health.failed) return db->Resume();
  uint64_t entries = 0;
  if (!db->GetIntProperty(rocksdb::DB::Properties::kNumEntriesActiveMemTable, &entries) ||
      entries == 0) {
    return rocksdb::Status::IOError(health.failure, kNoMoreWrites);
  }
  rocksdb::Status resumed = db->Resume();
  ForgetReplacedLog(db, health);
  if (!resumed.ok()) return resumed;
  if (health.failed) return rocksdb::Status::IOError(health.failure, kNoMoreWrites);
  return resumed;
}

void NoteReadOutOfMemory(RocksDBLogHealth& health) noexcept {
  health.read_ran_out_of_memory.store(true);
  health.read_out_of_memory.store(true, std::memory_order_release);
}

void SettleReadsOutOfMemory(rocksdb::DB* db, RocksDBLogHealth& health) {
  if (!health.read_out_of_memory.load(std::memory_order_acquire)) return;
  std::lock_guard<std::mutex> lock(health.settling);
  if (!health.read_out_of_memory.load(std::memory_order_acquire)) return;
  rocksdb::ColumnFamilyHandle* family = db->DefaultColumnFamily();
  const bool off = db->GetOptions(family).disable_auto_compactions;
  rocksdb::Status status =
      db->SetOptions(family, {{"disable_auto_compactions", off ? "true" : "false"}});
  if (!status.ok()) {
    throw std::runtime_error("RocksDB could not recover from a read that ran out of memory: " +
                             status.ToString());
  }
  health.read_out_of_memory.store(false, std::memory_order_release);
}

}  // namespace vorlix_encrypted_index::internal::backing_store
