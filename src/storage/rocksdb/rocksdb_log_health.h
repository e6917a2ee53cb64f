// What the keystores of one RocksDB database share about the two states in which RocksDB would
// end the process at the database's next use: a failed write to its write-ahead log, and a read
// that ran out of memory inside RocksDB. Each has one way out, below.
//
// A failed write. RocksDB (7.8) keeps the writer of the current log after a write to that log
// failed (a full disk), and the writer ends the process (a failed assertion) at its next use of
// any kind: another write, a flush of its buffer, closing the database. Only a resume that
// switches to a new log replaces it, and a resume switches logs only when the active memtable
// holds writes: the resume of a database whose memtable is empty succeeds and keeps the failed
// writer. So after a failed write to the log the keystores write nothing until a resume has
// switched logs, a database whose memtable is empty is not resumed at all (it keeps refusing
// writes itself), and a database whose log is still failed is never closed
// (RocksDBConnectionManager::ReleaseConnection).
//
// A read that ran out of memory. RocksDB is not written for C++ exceptions: a std::bad_alloc
// thrown inside one of its reads (Get, MultiGet, a transaction's GetForUpdate, an iterator's
// creation) leaves the reading thread's cached reference to the column family's current state
// marked in use, and that thread's next read of the database fails an assertion, as does closing
// the database. RocksDB drops every thread's cached reference whenever it installs new state for
// the column family, which setting an option does, even to the value it has. So a keystore
// operation that ran out of memory marks the database (NoteReadOutOfMemory, which allocates
// nothing), and the next operation on it, by any thread, first settles the mark
// (SettleReadsOutOfMemory). The failed read's own references to that state are never dropped,
// and RocksDB would end the process when the database closes with them counted: such a database
// is never closed (RocksDBConnectionManager::ReleaseConnection).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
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

  // A read ran out of memory inside RocksDB: ever, and since the mark was last settled.
  std::atomic<bool> read_ran_out_of_memory{false};
  std::atomic<bool> read_out_of_memory{false};
  // Held by whoever settles the mark: one change of options settles every read before it.
  std::mutex settling;
};

// Records a failed write's `status` in `health` when it names the database's current log (a
// write refused because of an earlier failure of the same log names it too; a failure of a log
// already replaced, or of another file, changes nothing). The caller holds `health.writes`
// exclusively.
void NoteFailedWrite(rocksdb::DB* db, RocksDBLogHealth& health, const rocksdb::Status& status);

// Marks `health`'s database as having had a read run out of memory inside RocksDB.
void NoteReadOutOfMemory(RocksDBLogHealth& health) noexcept;

// Settles a mark of NoteReadOutOfMemory on `db`, when there is one: sets an option of its default
// column family to the value it has. Throws when that fails (std::bad_alloc when memory is still
// short, std::runtime_error otherwise); the mark then stays.
void SettleReadsOutOfMemory(rocksdb::DB* db, RocksDBLogHealth& health);

// The end of the text of a database whose failed log cannot be replaced in this process.
inline constexpr char kNoMoreWrites[] =
    "the database takes no more writes until a new process opens it";

// Resumes `db` after a failed write (DB::Resume) so that writes may go on: OK when they may. With
// the log failed, only a resume that switches logs counts; when the memtable is empty no resume
// is tried, and the result is an IO error with the log's failure and kNoMoreWrites (and
// `health.failed` stays true). The caller holds `health.writes` exclusively.
rocksdb::Status ResumeAfterFailedWrite(rocksdb::DB* db, RocksDBLogHealth& health);

}  // namespace vorlix_encrypted_index::internal::backing_store
