// What the keystores of one RocksDB database share about its write-ahead log after a failed write,
// and the one way out of such a failure.
//
// RocksDB (7.8) keeps the writer of the current log after a write to that log failed (a full
// disk), and the writer ends the process (a failed assertion) at its next use of any kind: another
// write, a flush of its buffer, closing the database. Only a resume that switches to a new log
// replaces it, and a resume switches logs only when the active memtable holds writes: the resume
// of a database whose memtable is empty succeeds and keeps the failed writer. So after a failed
// write to the log the keystores write nothing until a resume has switched logs, a database whose
// memtable is empty is not resumed at all (it keeps refusing writes itself), and a database whose
// log is still failed is never closed (RocksDBConnectionManager::ReleaseConnection).
#pragma once

#include <cstdint>
#include <shared_mutex>
#include <string>

namespace rocksdb {
class DB;
class Status;
}  // namespace rocksdb

namespace vorlix_encrypted_index::internal::backing_store {

struct RocksDBLogHealth {
  // Held shared by each write, exclusively by whoever notes a failure or resumes: no write
  // reaches a log that is being decided about.
  std::shared_mutex writes;
  // A write to the log numbered `failed_log` failed and no resume has switched logs since.
  // `failure` is that write's status message. Guarded by `writes`.
  bool failed = false;
  uint64_t failed_log = 0;
  std::string failure;
};

// Records a failed write's `status` in `health` when it names the database's current log (a
// write refused because of an earlier failure of the same log names it too; a failure of a log
// already replaced, or of another file, changes nothing). The caller holds `health.writes`
// exclusively.
void NoteFailedWrite(rocksdb::DB* db, RocksDBLogHealth& health, const rocksdb::Status& status);

// The end of the text of a database whose failed log cannot be replaced in this process.
inline constexpr char kNoMoreWrites[] =
    "the database takes no more writes until a new process opens it";

// Resumes `db` after a failed write (DB::Resume) so that writes may go on: OK when they may. With
// the log failed, only a resume that switches logs counts; when the memtable is empty no resume
// is tried, and the result is an IO error with the log's failure and kNoMoreWrites (and
// `health.failed` stays true). The caller holds `health.writes` exclusively.
rocksdb::Status ResumeAfterFailedWrite(rocksdb::DB* db, RocksDBLogHealth& health);

}  // namespace vorlix_encrypted_index::internal::backing_store
