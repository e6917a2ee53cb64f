// The Keystore of the location POSTGRES: one role of an index kept in a PostgreSQL table over one
// libpq connection owned by the keystore.
//
// Layouts (the table is named by DBConfig::table_name; every index of a role shares it):
//   data table (every role but CONFIG):
//     key VARCHAR(255)  -- the 64-bit key as unsigned decimal text
//     value BYTEA NOT NULL
//     index_name BIGINT NOT NULL  -- H: hashed_index_name(index, role) with its top bit cleared
//     PRIMARY KEY (key, index_name)
//   config table (CONFIG role):
//     index_name VARCHAR(259) PRIMARY KEY  -- the item's name (255-byte index name + suffix)
//     config BYTEA NOT NULL
// A versioned map is two rows of the data table: the map bytes under the map key and the version
// under the version key, as exactly 8 bytes, least significant first. A missing version row, or
// one shorter than 8 bytes, reads as version 0.
//
// The table name must be a plain SQL identifier (see IsPlainSqlIdentifier); it is written into
// statements unquoted, so the server folds it to lower case. Keys, values and names always travel
// as statement parameters, values in binary format.
//
// Errors: bad arguments throw std::invalid_argument, database failures std::runtime_error whose
// text ends in the server's error text; a failed read is an error, never an "absent" answer. The
// exceptions are PushMapImpl, which rolls back, logs and returns false on any database failure
// (its caller retries), and reads that find nothing, which return empty results. No text logged
// or thrown ever holds the connection string or a password.
//
// Connection: a connection that dropped is opened again by the next operation, and an operation
// that lost its connection half-way runs once more on the new one (store_unavailable.h). Before
// the new connection is used, the server session of the one given up is ended
// (pg_terminate_backend on its pid and start) and waited for until it is gone: a statement or a
// COMMIT of it still on its way to the server, or still running there, then has either taken
// effect or never will, and no write of it can land after an operation of the new connection
// (a failed write is settled by reading what is stored; that read must not be overtaken). A
// session that cannot be ended within ServerReplyTimeout() fails the operation as a connection
// that cannot be made. When the
// server cannot be reached, operations throw StoreUnavailableError "Postgres connection error:
// <libpq's reason>" at once (a refused connection within a fraction of a second; a server that
// does not answer after one connect_timeout: the connection string's, else 10 s). A server that
// stops answering an open connection (frozen, or the connection went silent) fails the operation
// after ServerReplyTimeout() (storage/server_wait.h) with StoreUnavailableError "Postgres
// connection error: no answer from the server within <n> s", and the connection is dropped.
//
// Write fences (storage/write_fence.h): the anchors are rows of the table vorlix_write_fences
// (name VARCHAR(300) PRIMARY KEY, owner BYTEA NOT NULL), created when first needed, one row per
// keystore table and index ("<table>/<index id>"). While a fence is registered, every write runs
// in one transaction that first reads the anchor row FOR SHARE and is refused (rolled back,
// FenceLost) unless it holds the owner's token; a claim takes the row FOR UPDATE, so it waits
// for the former owner's write transactions under way. The session of a fenced keystore sets
// idle_in_transaction_session_timeout, statement_timeout and lock_timeout to half of the lease
// (at least 1 s, 2 s and 1 s), so that the server ends the open transaction of an owner that
// stopped (paused) mid-write before its lease can lapse; all three are reset when the fence is
// removed. A claim sets bounds of its own inside its transaction (lock wait 2 s, statement 10 s,
// idle 10 s). A process stopped while it sends a statement leaves its session waiting for the
// rest, which no server time-out ends; so every claim and fenced write transaction also takes a
// shared advisory lock named for its fence, and a claim whose wait for the row runs out ends the
// sessions that hold that lock (pg_terminate_backend), then claims again (3 rounds at most).
// A claim is only made once the former owner's lease has lapsed or the owner lifted its fence,
// so the sessions it ends are those of an owner or claimer that stopped.
//
// Fork: a connection never crosses a fork. A keystore inherited by a forked child leaves the
// parent's connection alone (never used, never closed: closing it would end the parent's session)
// and opens one of its own at its first operation. A keystore that another thread of the parent
// was using at the fork throws std::runtime_error kHeldAtFork (common/inheritable_mutex.h) in the
// child instead of waiting for it.
//
// Thread-safe: every operation that talks to the server holds the keystore's mutex for its whole
// duration. Map compare-and-set serialises with the other map updates of the same index and table
// (in any process) on a transaction-level advisory lock, waiting at most 3 seconds.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "common/config.h"
#include "common/inheritable_mutex.h"
#include "common/per_process.h"
#include "storage/keystore.h"
#include "storage/value_sizes.h"
#include "storage/postgres/postgres_connection.h"

namespace vorlix_encrypted_index::internal::backing_store {

class PostgresKeystore : public Keystore {
 public:
  // Connects with config.connection_string (any form libpq accepts) and makes sure the table of
  // the role's layout exists, creating it when missing (a concurrent creation by another client
  // counts as existing). Throws:
  //   std::invalid_argument "Invalid DBConfig: missing db_connection_string or table_name." when
  //     either is absent, or kInvalidTableNameMessage for a table name that is not a plain SQL
  //     identifier (both before anything is sent to a server);
  //   StoreUnavailableError "Postgres connection error: <reason>" (logged at CRITICAL);
  //   std::invalid_argument SharedConfigTableMessage when the table exists in the other role's
  //     layout (the config role's table named for a data role, or the reverse);
  //   std::runtime_error for a failed table check or creation, and
  //     "Failed to prepare batch insert statement: <error>" when an existing data table lacks the
  //     columns or the (key, index_name) key of the layout.
  PostgresKeystore(vorlix::DBConfig config, BackingStoreType role);
  ~PostgresKeystore() override;
  PostgresKeystore(const PostgresKeystore&) = delete;
  PostgresKeystore& operator=(const PostgresKeystore&) = delete;

  // One transaction; at most 1000 rows per INSERT; a key repeated in the batch is written once,
  // with its last row. Throws std::invalid_argument for no keys, rows != keys, or a row width
  // other than the value size; std::runtime_error "Error executing Batch Push. Rolling back
  // transaction." when any statement fails (nothing of the batch is stored).
  void BatchPushItemsImpl(const FencePass& pass,
                          const uint64_t& index, const std::vector<uint64_t>& keys,
                          const vorlix::Array2D<unsigned char>& rows) override;
  // As BatchPushItemsImpl without the width check. Empty values are skipped: an earlier
  // non-empty value of that key in the batch, or the stored one, stays.
  void BatchPushVariableImpl(const FencePass& pass,
                             const uint64_t& index, const std::vector<uint64_t>& keys,
                             const std::vector<std::vector<unsigned char>>& values) override;
  void PushItemImpl(const FencePass& pass,
                    const uint64_t& index, const uint64_t& key, const unsigned char* data,
                size_t length) override;
  // A version conflict logs WARNING and returns false; so does any database failure (logged at
  // ERROR), including a wait of more than 3 seconds for the advisory lock, but not a lost
  // connection (see Connection above).
  bool PushMapImpl(const FencePass& pass,
                   const uint64_t& index, const uint64_t& map_key, const unsigned char* data,
                   size_t length, const uint64_t& version_key, uint64_t expected) override;
  void BatchDeleteItemsImpl(const FencePass& pass,
                            const uint64_t& index, const std::vector<uint64_t>& keys) override;
  void DeleteItemImpl(const FencePass& pass, const uint64_t& index, const uint64_t& key) override;
  // Empty (0 x 0) when the key is missing or its value has no bytes.
  vorlix::Array2D<unsigned char> GetItem(const uint64_t& index, const uint64_t& key) override;
  // A stored map of zero bytes throws std::invalid_argument.
  GetMapResult GetMapImpl(const uint64_t& index, const uint64_t& map_key,
                          const uint64_t& version_key) override;
  // Longer stored values are cut to the value size, shorter ones padded with zeros. A value size
  // of 0 throws std::invalid_argument.
  vorlix::Array2D<unsigned char> BatchGetItemsImpl(const uint64_t& index,
                                                   const std::vector<uint64_t>& keys) override;
  std::vector<std::vector<unsigned char>> BatchGetVariableImpl(
      const uint64_t& index, const std::vector<uint64_t>& keys) override;
  // Config items: pushing or deleting through a keystore of another role than CONFIG throws
  // std::invalid_argument, as does a name holding a NUL byte. Loading a missing item throws
  // std::runtime_error "Index name '<name without its 4-byte suffix>' does not exist in
  // Postgres."; loading a zero-length item throws std::invalid_argument.
  void PushConfigItemImpl(const FencePass& pass,
                          const std::string& name, const unsigned char* data, size_t length) override;
  vorlix::Array2D<unsigned char> LoadConfigItem(const std::string& name) override;
  bool ConfigItemExists(const std::string& name) override;
  void DeleteConfigItemImpl(const FencePass& pass, const std::string& name) override;
  // Deletes every row under H (on a config table: an item named by H's digits, if any).
  void DeleteIndexImpl(const uint64_t& index) override;
  // Rows under H, map and version rows included; counted by the server.
  uint64_t GetTotalSize(const uint64_t& index) override;
  std::vector<unsigned long long> GetAllKeys(const uint64_t& index) override;
  // One value size for the whole keystore (8 until set); the index is ignored. Lock-free.
  void SetValueSizeImpl(const uint64_t& index, size_t size) override;
  size_t GetValueSizeImpl(const uint64_t& index) const override;
  std::vector<uint8_t> ReadWriteFence(const uint64_t& index) override;
  bool ClaimWriteFence(const uint64_t& index, const std::vector<uint8_t>& expected,
                       const std::vector<uint8_t>& mine) override;
  bool ChecksWriteFence() const override { return true; }
  vorlix::Location GetLocation() override { return vorlix::Location::POSTGRES; }
  // Runs `hook` with the connection's socket inside every fenced write transaction, right after
  // its anchor check (null: none). For tests that hold an owner inside its transaction, as a
  // pause would.
  void set_fenced_write_hook_for_testing(std::function<void(int socket)> hook) {
    fenced_write_hook_ = std::move(hook);
  }
  // Runs `hook` with the connection's socket inside every claim, right after the fence's row was
  // locked (null: none). For tests that stop a claimer inside its claim.
  void set_claim_hook_for_testing(std::function<void(int socket)> hook) {
    claim_hook_ = std::move(hook);
  }
  // Holds the next write of the config item `name` (HeldConfigWrite): it runs up to its COMMIT (its transaction
  // open, the item's row written and locked), its connection is given up as one that stopped
  // answering, and `hold` gets a `deliver` that sends the COMMIT on that connection later and
  // returns whether the server committed; then the write throws StoreUnavailableError. One write
  // only. For tests of a write that lands late.
  void hold_next_config_write_for_testing(const std::string& name, HeldConfigWrite hold) {
    std::lock_guard<vorlix::InheritableMutex> lock(mutex_);
    held_config_name_ = name;
    held_config_write_ = std::move(hold);
  }
  BackingStoreType GetBackingStoreType() override { return store_type_; }

 private:
  using KeyValueMap = absl::flat_hash_map<uint64_t, std::vector<unsigned char>>;
  class Params;

  // H as decimal text.
  std::string IndexText(uint64_t index) const;
  PgResult Exec(const std::string& sql, const Params& params, int result_format);
  PgResult ExecPlain(const std::string& sql);
  std::string ErrorText() const { return PgErrorText(connection_.get()); }
  // Connection handling (see Connection above). Callers hold mutex_.
  bool Lost() const;
  void ConnectAgain();
  // A server session: its pid and its start (kSessionStart in postgres_keystore.cc), as text.
  struct ServerSession {
    std::string pid;
    std::string start;
  };
  // Reads the session of the connection just opened into session_.
  void NoteSession();
  // Takes the connection away from the keystore (the next operation connects again) and adds its
  // session to those given up.
  PgConnection GiveUpConnection();
  // Ends every session given up (pg_terminate_backend) and waits until each is gone, on the
  // connection just opened. Throws std::runtime_error when one cannot be ended or is not gone
  // within ServerReplyTimeout(); those not ended yet stay listed.
  void EndSessionsGivenUp();
  // The seam of hold_next_config_write_for_testing: `write` inside a transaction left open.
  template <typename Write>
  void HoldConfigWrite(const std::shared_ptr<WriteFence>& fence, uint64_t fence_index,
                       Write&& write);
  // In a forked child, drops the parent's connection without closing it.
  void LeaveParentsConnection();
  template <typename Op>
  auto OnServer(Op&& op) -> decltype(op());

  // One row of a batch push: bytes borrowed from the caller's batch.
  struct RowRef {
    uint64_t key;
    const unsigned char* data;
    size_t length;
  };
  // Write fences. Callers hold mutex_.
  void WriteFenceChanged(const std::shared_ptr<WriteFence>& fence) override;
  // Sets (fence given) or resets the session time-outs of a fenced owner.
  void ApplyFenceSession(const WriteFence* fence);
  void EnsureFenceTable();
  std::string FenceName(uint64_t index) const;
  // One claim transaction; throws FenceRowHeld (postgres_keystore.cc) when the fence's row stayed
  // locked for the claim's lock wait.
  bool ClaimOnce(uint64_t index, const std::vector<uint8_t>& expected,
                 const std::vector<uint8_t>& mine);
  // Ends the server sessions (other than this one) inside a claim or a fenced write of `index`.
  void EndFenceSessions(uint64_t index);
  // Inside a transaction: reads the anchor FOR SHARE; marks `fence` lost and throws FenceLost
  // unless it holds the fence's token.
  void CheckAnchor(uint64_t index, WriteFence& fence);
  // Runs `op` (statements without their own transaction); with a fence, in one transaction that
  // checks the anchor first.
  template <typename Op>
  void InFencedTransaction(const std::shared_ptr<WriteFence>& fence, uint64_t index, Op&& op);

  // Batch push steps. Callers hold mutex_. WriteRows writes `rows` in ascending key order (it
  // sorts them), in one transaction.
  void WriteRows(const std::string& h, std::vector<RowRef>& rows,
                 const std::shared_ptr<WriteFence>& fence = nullptr, uint64_t index = 0);
  void BeginBatchPushTransaction();
  void CommitBatchPushTransaction();
  void RollbackBatchPushTransaction();
  static void AddBatchPushParameters(std::ostringstream& statement, Params& params,
                                     const RowRef& row, const std::string& h, size_t row_number);
  void ExecuteBatchPushQuery(const std::string& statement, const Params& params);
  // SELECT key, value for the keys under H (binary results). Throws std::runtime_error
  // "Batch get failed: <error>".
  PgResult ConstructAndExecuteBatchGetQuery(uint64_t index, const std::vector<uint64_t>& keys);
  static KeyValueMap ExtractKeyValueMap(const PGresult* result);

  ValueSizes value_sizes_;
  PgConnection connection_;
  std::string conninfo_;  // holds the password: never logged, never in an error text
  std::string table_name_;
  BackingStoreType store_type_;
  vorlix::internal::OpeningProcess connection_opened_by_;  // of connection_
  vorlix::InheritableMutex mutex_;
  // The fence registered on this object (WriteFenceChanged), for setting up a new connection's
  // session; not a check (the writes take theirs from their FencePass). Guarded by mutex_.
  std::shared_ptr<WriteFence> session_fence_;
  bool fence_table_ready_ = false;
  std::function<void(int)> fenced_write_hook_;
  std::function<void(int)> claim_hook_;
  ServerSession session_;                 // of connection_; empty when unknown
  std::vector<ServerSession> given_up_;   // sessions of connections given up, not ended yet
  std::string held_config_name_;
  HeldConfigWrite held_config_write_;
};

// The refusal of one table named for the config role and for a data role: each role needs its own
// table (the config role's layout differs; the data roles may share one table, their rows are
// kept apart by H).
std::string SharedConfigTableMessage(const std::string& table);

// Throws std::invalid_argument SharedConfigTableMessage when the config location is a PostgreSQL
// table that the index or items location names too (the same table name, folded as the server
// folds unquoted names, on the same connection string). Sends nothing to a server, so a client
// refuses such locations before any table is made; a table reached through another spelling of
// the connection is refused by the keystore that finds it in the other layout.
void CheckPostgresRoleTables(const vorlix::DBConfig& index_location,
                             const vorlix::DBConfig& config_location,
                             const vorlix::DBConfig& items_location);

// 16 lowercase hexadecimal digits, two per byte, least significant byte first.
std::string Uint64ToHexString(uint64_t value);

}  // namespace vorlix_encrypted_index::internal::backing_store
