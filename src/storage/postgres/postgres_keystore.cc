/*
 * Keeps keyed byte values and config items in the PostgreSQL table named by the configuration,
 * through one libpq connection per object. Each public operation holds mutex_ and runs through
 * OnServer, which first drops a parent's connection and hands the lost test and ConnectAgain to
 * RunReconnecting. Data rows are (key text, value bytes, index text from IndexText); config rows
 * are (name, bytes). Fenced writes re-read an owner token in the shared vorlix_write_fences table
 * inside their own transaction, and ClaimWriteFence changes that token. Server sessions of
 * connections that are given up are remembered and ended before a new connection is used.
 */
#include "storage/postgres/postgres_keystore.h"

#include <algorithm>
#include <chrono>
#include <cctype>
#include <climits>
#include <cstring>
#include <deque>
#include <iostream>
#include <stdexcept>
#include <thread>

#include "common/byte_order.h"
#include "common/logger.h"
#include "storage/server_wait.h"
#include "storage/store_unavailable.h"

namespace vorlix_encrypted_index::internal::backing_store {

using encrypted_index::GetLogger;

namespace {

// One INSERT carries at most this many rows, which is 3000 parameters and well below the
// protocol's limit of 65535 parameters per statement; larger batches are split into several
// statements.
constexpr size_t kMaxRowsPerInsert = 1000;
// libpq's format codes, used for both parameters and results: 0 is text and 1 is binary.
constexpr int kTextFormat = 0;
constexpr int kBinaryFormat = 1;
// libpq reads a null parameter pointer as SQL NULL; empty values point here instead.
constexpr char kEmptyValue[] = "";

constexpr const char kConnectionError[] = "Postgres connection error";
constexpr const char kInvalidConfig[] =
    "Invalid DBConfig: missing db_connection_string or table_name.";
constexpr const char kNoKeys[] = "No keys provided for batch insertion";
constexpr const char kBatchPushFailed[] = "Error executing Batch Push. Rolling back transaction.";
constexpr const char kNulInConfigName[] = "Config item names cannot contain NUL bytes";

// The errors of a CREATE TABLE whose name is already taken: 42P07 duplicate_table, and what a
// CREATE racing another CREATE of the same name meets in the system catalogues instead:
// 23505 unique_violation and 42710 duplicate_object (the table's row type).
bool IsDuplicateNameState(const char* sqlstate) {
  // A null result has no SQLSTATE, so it never counts as a duplicate.
  if (sqlstate == nullptr) return false;
  for (const char* state : {"42P07", "23505", "42710"}) {
    if (std::strcmp(sqlstate, state) == 0) return true;
  }
  return false;
}

// Logs at ERROR before throwing, so the failure is recorded even if a caller catches the
// exception.
[[noreturn]] void LogAndThrowRuntime(const std::string& text) {
  GetLogger().error(text);
  throw std::runtime_error(text);
}

// The first steps of both batch pushes: the log line and the check for keys. Returns their count.
size_t StartBatchPush(const std::vector<uint64_t>& keys) {
  // The info line is written before the check, so an empty call still logs "Pushing 0 items to
  // Postgres" before it throws.
  const size_t n = keys.size();
  GetLogger().info("Pushing " + std::to_string(n) + " items to Postgres");
  if (n == 0) {
    GetLogger().error(kNoKeys);
    throw std::invalid_argument(kNoKeys);
  }
  return n;
}

// An unquoted name as the server resolves it: folded to lower case.
std::string FoldedTableName(std::string name) {
  // Follows the server's folding of unquoted identifiers, so "Items" and "items" compare equal in
  // CheckPostgresRoleTables.
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name;
}

void CheckConfigItemName(const std::string& name) {
  // libpq reads a text-format parameter up to its first NUL, so a name containing one would reach
  // the server cut short and name another item.
  if (name.find('\0') != std::string::npos) {
    GetLogger().error(kNulInConfigName);
    throw std::invalid_argument(kNulInConfigName);
  }
}

// Types that information about the table's columns must report, by column name.
struct ExpectedColumn {
  const char* name;
  const char* type;
};
// Both layouts have index_name, but with different types: bigint here and character varying for
// config. format_type with a null modifier reports VARCHAR(255) as "character varying".
constexpr ExpectedColumn kDataColumns[] = {
    {"key", "character varying"}, {"value", "bytea"}, {"index_name", "bigint"}};
constexpr ExpectedColumn kConfigColumns[] = {{"index_name", "character varying"},
                                             {"config", "bytea"}};

// The table name is sent as a text parameter, for to_regclass, and is not spliced into the SQL
// text.
PgResult ExecWithName(PGconn* conn, const std::string& sql, const std::string& table) {
  const char* values[] = {table.c_str()};
  return PgExecParams(conn, sql, 1, values, nullptr, nullptr, kTextFormat);
}

// The column only the other layout has: a config table found where a data table is expected has
// "config", a data table found where a config table is expected has "key".
const char* OtherLayoutColumn(bool is_config_table) { return is_config_table ? "key" : "config"; }

// Makes two passes over the table's live columns. First, any column of the other role's layout
// refuses the table with std::invalid_argument. Then any expected column of another type throws
// std::runtime_error. Columns beyond the expected ones are accepted.
void VerifyIndexTableSchema(PGconn* conn, const std::string& table, bool is_config_table) {
  // The table the unquoted name resolves to, exactly as the statements will see it.
  PgResult result = ExecWithName(
      conn,
      "SELECT a.attname, format_type(a.atttypid, NULL) FROM pg_catalog.pg_attribute a "
      "WHERE a.attrelid = to_regclass($1) AND a.attnum > 0 AND NOT a.attisdropped;",
      table);
  if (PQresultStatus(result.get()) != PGRES_TUPLES_OK) {
    LogAndThrowRuntime("Failed to verify schema for table " + table + ": " +
                       PgErrorText(conn));
  }
  const ExpectedColumn* begin = is_config_table ? std::begin(kConfigColumns)
                                                : std::begin(kDataColumns);
  const ExpectedColumn* end = is_config_table ? std::end(kConfigColumns) : std::end(kDataColumns);
  for (int r = 0; r < PQntuples(result.get()); ++r) {
    // This check comes before the type check, so a table of the other role is reported as a shared
    // table and not as a schema mismatch.
    if (std::strcmp(PQgetvalue(result.get(), r, 0), OtherLayoutColumn(is_config_table)) == 0) {
      const std::string text = SharedConfigTableMessage(table);
      GetLogger().error(text);
      throw std::invalid_argument(text);
    }
  }
  for (int r = 0; r < PQntuples(result.get()); ++r) {
    const char* column = PQgetvalue(result.get(), r, 0);
    const char* type = PQgetvalue(result.get(), r, 1);
    for (const ExpectedColumn* e = begin; e != end; ++e) {
      if (std::strcmp(column, e->name) == 0 && std::strcmp(type, e->type) != 0) {
        LogAndThrowRuntime("Table " + table + " exists but does not match the expected schema.");
      }
    }
  }
}

// Declared ahead because CreateTable uses it, after a failed CREATE, to see whether the name is
// now a table.
bool TableExists(PGconn* conn, const std::string& table);

// Creates the table in the role's layout, or accepts one another client created in the meantime,
// and checks its schema in both cases.
void CreateTable(PGconn* conn, const std::string& table, bool is_config_table) {
  const std::string sql =
      is_config_table
          ? "CREATE TABLE " + table + " (index_name VARCHAR(259) PRIMARY KEY, config BYTEA NOT NULL);"
          : "CREATE TABLE " + table +
                " (key VARCHAR(255), value BYTEA NOT NULL, index_name BIGINT NOT NULL, "
                "PRIMARY KEY (key, index_name));";
  PgResult result = PgExec(conn, sql);
  if (PQresultStatus(result.get()) != PGRES_COMMAND_OK) {
    // Taken by the table itself (another client just created it) counts as existing; taken by
    // something else (a type of that name, say) is a failure.
    const std::string error = PgErrorText(conn);
    // Both tests are needed. The SQLSTATE shows that the name was taken, and TableExists shows
    // that a table took it and not a type or some other object.
    if (!IsDuplicateNameState(PQresultErrorField(result.get(), PG_DIAG_SQLSTATE)) ||
        !TableExists(conn, table)) {
      LogAndThrowRuntime("Failed to create postgres table: " + error);
    }
    const std::string note = "Table " + table + " already exists.";
    GetLogger().warning(note);
    // The note is written to standard error as well as to the log.
    std::cerr << note << std::endl;
  }
  // Also runs after a successful CREATE, reading the columns back as the server resolved the
  // unquoted name.
  VerifyIndexTableSchema(conn, table, is_config_table);
}

void CreatePostgresTable(PGconn* conn, const std::string& table) { CreateTable(conn, table, false); }
void CreateConfigTable(PGconn* conn, const std::string& table) { CreateTable(conn, table, true); }

// True when the unquoted name resolves to a table on the connection's search path.
bool TableExists(PGconn* conn, const std::string& table) {
  // to_regclass returns NULL for an unknown name, which makes EXISTS false. Only relkind 'r'
  // (ordinary) and 'p' (partitioned) are accepted, so a view of that name counts as absent.
  PgResult result = ExecWithName(conn,
                                 "SELECT EXISTS (SELECT 1 FROM pg_catalog.pg_class WHERE oid = "
                                 "to_regclass($1) AND relkind IN ('r', 'p'));",
                                 table);
  if (PQresultStatus(result.get()) != PGRES_TUPLES_OK) {
    const std::string error = PgErrorText(conn);
    GetLogger().error("Failed to check if table exists: " + error);
    throw std::runtime_error(error);
  }
  // The boolean comes back in text form as "t" or "f".
  return PQntuples(result.get()) > 0 && PQgetvalue(result.get(), 0, 0)[0] == 't';
}

// A table found in place is checked like one just made: a table of the other role's layout (one
// table named for both roles) is refused before anything is written to it.
void EnsureKeystoreTableExists(PGconn* conn, const std::string& table) {
  if (TableExists(conn, table)) {
    VerifyIndexTableSchema(conn, table, false);
  } else {
    CreatePostgresTable(conn, table);
  }
}

void EnsureConfigTableExists(PGconn* conn, const std::string& table) {
  if (TableExists(conn, table)) {
    VerifyIndexTableSchema(conn, table, true);
  } else {
    CreateConfigTable(conn, table);
  }
}

// Copies the bytes so the result outlives the PGresult. PQgetlength gives the size, since a binary
// value may hold NUL bytes.
std::vector<unsigned char> CopyValue(const PGresult* result, int row, int column) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(PQgetvalue(result, row, column));
  return std::vector<unsigned char>(bytes, bytes + PQgetlength(result, row, column));
}

// A single row holding the value's bytes, copied out of the PGresult.
vorlix::Array2D<unsigned char> OneRow(const PGresult* result, int row, int column) {
  const size_t length = static_cast<size_t>(PQgetlength(result, row, column));
  vorlix::Array2D<unsigned char> out(1, length);
  std::memcpy(out.data(), PQgetvalue(result, row, column), length);
  return out;
}

// "{k1,k2,...}": the keys as a text-format array parameter (decimal digits need no quoting).
std::string KeyArray(const std::vector<uint64_t>& keys) {
  // The reserve allows 21 bytes per key: at most 20 decimal digits of a uint64 plus a comma. Keys
  // 7 and 42 give "{7,42}".
  std::string text = "{";
  text.reserve(keys.size() * 21 + 2);
  for (size_t i = 0; i < keys.size(); ++i) {
    if (i > 0) text.push_back(',');
    text += std::to_string(keys[i]);
  }
  text.push_back('}');
  return text;
}

// The rows of keys $1 (a text array) under index name $2, locked in ascending key order: the
// order in which every batch statement takes its rows, so that concurrent batches never wait for
// each other in a cycle. Keys are decimal texts without leading zeros, whose numeric order is
// that of (length, bytes).
std::string LockedInOrder(const std::string& table) {
  // Keys 10, 9 and 100 are locked as "9", "10", "100"; a plain text sort would take them as "10",
  // "100", "9".
  return "SELECT key FROM " + table +
         " WHERE key = ANY($1::varchar[]) AND index_name = $2 ORDER BY length(key), key COLLATE "
         "\"C\" FOR UPDATE";
}

}  // namespace

// Parameters of one statement. Texts are owned here (at stable addresses); binary values are
// borrowed and must outlive the statement's execution.
class PostgresKeystore::Params {
 public:
  // texts_ is a deque, whose push_back leaves earlier elements in place, so the pointers already
  // in values_ stay valid as more texts are added.
  void AddText(std::string text) {
    texts_.push_back(std::move(text));
    const std::string& stored = texts_.back();
    Add(stored.c_str(), stored.size(), kTextFormat);
  }
  // Only the pointer is kept: the caller's buffer must stay alive until the statement built from
  // these Params has run.
  void AddBinary(const unsigned char* data, size_t length) {
    Add(length == 0 ? kEmptyValue : reinterpret_cast<const char*>(data), length, kBinaryFormat);
  }
  int count() const { return static_cast<int>(values_.size()); }
  const char* const* values() const { return values_.data(); }
  const int* lengths() const { return lengths_.data(); }
  const int* formats() const { return formats_.data(); }

 private:
  void Add(const char* value, size_t length, int format) {
    // libpq takes lengths as int, so a longer value cannot be described. The check comes before
    // anything is appended, so the three vectors always keep the same length.
    if (length > static_cast<size_t>(INT_MAX)) {
      throw std::invalid_argument("Value too large to send to Postgres");
    }
    values_.push_back(value);
    lengths_.push_back(static_cast<int>(length));
    formats_.push_back(format);
  }

  // values_, lengths_ and formats_ run in parallel: entry i of each describes parameter $(i+1).
  std::deque<std::string> texts_;
  std::vector<const char*> values_;
  std::vector<int> lengths_;
  std::vector<int> formats_;
};

// Used both by CheckPostgresRoleTables, before anything connects, and by VerifyIndexTableSchema,
// when a table of the other layout is found.
std::string SharedConfigTableMessage(const std::string& table) {
  return "PostgreSQL table '" + table +
         "' is named for the config location and for the index or items location: each role "
         "needs its own table, since the config location keeps its items in a layout of its own "
         "(the index and items locations may share one table).";
}

// Refuses a configuration whose config location and index or items location give the same
// connection string text and the same table name after case folding. For example, config table
// "Cfg" and items table "cfg" on one string are refused.
void CheckPostgresRoleTables(const vorlix::DBConfig& index_location,
                             const vorlix::DBConfig& config_location,
                             const vorlix::DBConfig& items_location) {
  auto same_table = [&](const vorlix::DBConfig& data) {
    return data.location == vorlix::Location::POSTGRES && data.table_name &&
           data.connection_string == config_location.connection_string &&
           FoldedTableName(*data.table_name) == FoldedTableName(*config_location.table_name);
  };
  // Without a table name or a connection string the keystore refuses the location itself.
  if (config_location.location != vorlix::Location::POSTGRES || !config_location.table_name ||
      !config_location.connection_string) {
    // If the config location is not PostgreSQL, or lacks its name or string, there is nothing to
    // compare.
    return;
  }
  if (same_table(index_location) || same_table(items_location)) {
    throw std::invalid_argument(SharedConfigTableMessage(*config_location.table_name));
  }
}

// Writes the bytes least significant first, as two lowercase hex digits each: 0x0102 gives "0201"
// followed by twelve zeros.
std::string Uint64ToHexString(uint64_t value) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(16, '0');
  for (int i = 0; i < 8; ++i) {
    const unsigned byte = static_cast<unsigned>(value >> (8 * i)) & 0xFF;
    out[2 * i] = kDigits[byte >> 4];
    out[2 * i + 1] = kDigits[byte & 0xF];
  }
  return out;
}

PostgresKeystore::PostgresKeystore(vorlix::DBConfig config, BackingStoreType role)
    : store_type_(role) {
  // The configuration is checked before anything connects, so an invalid one never opens a
  // connection.
  if (!config.connection_string || !config.table_name) {
    throw std::invalid_argument(kInvalidConfig);
  }
  // The name reaches SQL text: refuse anything but a plain identifier before connecting.
  CheckTableName(*config.table_name);
  table_name_ = *config.table_name;

  conninfo_ = *config.connection_string;
  std::string reason;
  connection_ = OpenPgConnection(conninfo_, &reason);
  if (!connection_) {
    const std::string text = std::string(kConnectionError) + ": " + reason;
    GetLogger().critical(text);
    throw StoreUnavailableError(text);
  }

  // Recorded so that, if this connection is given up later, ConnectAgain can end exactly this
  // server session.
  NoteSession();
  PGconn* conn = connection_.get();
  // The config role only makes sure its table exists and prepares no statement.
  if (store_type_ == BackingStoreType::CONFIG) {
    EnsureConfigTableExists(conn, table_name_);
    return;
  }
  EnsureKeystoreTableExists(conn, table_name_);
  // Never executed: preparing it checks that an existing table has the columns and the
  // (key, index_name) key the statements rely on.
  const std::string upsert = "INSERT INTO " + table_name_ +
                             " (key, value, index_name) VALUES ($1, $2, $3) ON CONFLICT (key, "
                             "index_name) DO UPDATE SET value = EXCLUDED.value, index_name = "
                             "EXCLUDED.index_name;";
  PgResult prepared = PgPrepare(conn, "batch_insert_stmt", upsert, 3);
  if (PQresultStatus(prepared.get()) != PGRES_COMMAND_OK) {
    LogAndThrowRuntime("Failed to prepare batch insert statement: " + ErrorText());
  }
}

// When connection_opened_by_ reports another opener, the handle is released rather than closed, so
// PQfinish is never called on it from here.
PostgresKeystore::~PostgresKeystore() {
  if (connection_opened_by_.IsOther()) static_cast<void>(connection_.release());
}

// Called at the start of every OnServer. The inherited handle is dropped without closing it and
// the parent's session records are cleared, so Lost() then reports true for this object.
void PostgresKeystore::LeaveParentsConnection() {
  if (!connection_opened_by_.IsOther()) return;
  static_cast<void>(connection_.release());
  // The parent's sessions are the parent's: never ended from here.
  session_ = {};
  given_up_.clear();
  connection_opened_by_.TakeOver();
}

// ---- Sessions given up ---------------------------------------------------------------------------

namespace {

// backend_start in microseconds since the epoch: with the pid, it names one session for good (a
// pid is used again by later sessions, never with the same start).
constexpr char kSessionStart[] = "(extract(epoch FROM backend_start) * 1000000)::bigint";

}  // namespace

// Reads the pid and backend start of this connection's own backend as text. Any result other than
// one row throws.
void PostgresKeystore::NoteSession() {
  PgResult result = ExecPlain(std::string("SELECT pid, ") + kSessionStart +
                              " FROM pg_stat_activity WHERE pid = pg_backend_pid()");
  if (PQresultStatus(result.get()) != PGRES_TUPLES_OK || PQntuples(result.get()) != 1) {
    LogAndThrowRuntime("Failed to read the server session of a connection: " + ErrorText());
  }
  session_ = ServerSession{PQgetvalue(result.get(), 0, 0), PQgetvalue(result.get(), 0, 1)};
}

// The session is queued only when it is known (pid not empty). The returned handle closes the
// connection when it is destroyed, unless the caller keeps it.
PgConnection PostgresKeystore::GiveUpConnection() {
  if (connection_ && !session_.pid.empty()) given_up_.push_back(session_);
  session_ = {};
  return std::move(connection_);
}

// Ends each queued session, newest first. Matching both pid and start leaves alone any later
// session that reuses the pid.
void PostgresKeystore::EndSessionsGivenUp() {
  const std::string match = "FROM pg_stat_activity WHERE pid = $1::int AND " +
                            std::string(kSessionStart) + " = $2::bigint";
  while (!given_up_.empty()) {
    const ServerSession& session = given_up_.back();
    Params params;
    params.AddText(session.pid);
    params.AddText(session.start);
    PgResult ended = Exec("SELECT pg_terminate_backend(pid) " + match, params, kTextFormat);
    if (PQresultStatus(ended.get()) != PGRES_TUPLES_OK) {
      throw std::runtime_error("Failed to end a server session given up: " + ErrorText());
    }
    // pg_terminate_backend only signals: the session is over (its transaction committed or rolled
    // back, its locks released) once it is gone from pg_stat_activity.
    const auto deadline = std::chrono::steady_clock::now() + ServerReplyTimeout();
    for (;;) {
      PgResult left = Exec("SELECT 1 " + match, params, kTextFormat);
      if (PQresultStatus(left.get()) != PGRES_TUPLES_OK) {
        throw std::runtime_error("Failed to end a server session given up: " + ErrorText());
      }
      if (PQntuples(left.get()) == 0) break;
      if (std::chrono::steady_clock::now() > deadline) {
        // Whole seconds by integer division: a reply timeout of 2500 ms shows as "2 s".
        throw std::runtime_error("a server session given up did not end within " +
                                 std::to_string(ServerReplyTimeout().count() / 1000) + " s");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Popped only once the session is confirmed gone, so after any throw it stays queued for the
    // next ConnectAgain.
    given_up_.pop_back();
  }
}

// Lost when no handle is held (given up, dropped, or not reopened yet) or when libpq marks the
// connection broken, as GiveUpOnServer does by shutting its socket down.
bool PostgresKeystore::Lost() const {
  return !connection_ || PQstatus(connection_.get()) == CONNECTION_BAD;
}

// Gives up the old connection (its session is queued) and opens a new one through Reconnect, which
// is used only after the queued sessions are over. The fence's time-outs are session settings, so
// they are set again on the new connection.
void PostgresKeystore::ConnectAgain() {
  GiveUpConnection();
  Reconnect(kConnectionError, [&] {
    std::string reason;
    connection_ = OpenPgConnection(conninfo_, &reason);
    if (!connection_) throw std::runtime_error(reason);
    try {
      NoteSession();
      EndSessionsGivenUp();
    } catch (...) {
      // Not used before the sessions given up are over: the next operation tries again.
      session_ = {};
      // Dropping the new handle makes Lost() true, so the next attempt starts again from the
      // beginning.
      connection_.reset();
      throw;
    }
  });
  if (session_fence_) ApplyFenceSession(session_fence_.get());
}

// Runs op on the connection while the caller already holds mutex_. RunReconnecting receives the
// lost test, the error text and ConnectAgain for when the connection is gone.
template <typename Op>
auto PostgresKeystore::OnServer(Op&& op) -> decltype(op()) {
  LeaveParentsConnection();
  return RunReconnecting(
      op, [&] { return Lost(); }, [&] { return ErrorText(); }, [&] { ConnectAgain(); });
}

// The top bit is cleared so the value fits a signed bigint and its decimal text parses as one: a
// hash of 2^63 + 5 is stored as "5".
std::string PostgresKeystore::IndexText(uint64_t index) const {
  return std::to_string(hashed_index_name(index, store_type_) & 0x7FFFFFFFFFFFFFFFull);
}

// In binary result format, bytea and varchar columns come back as raw bytes with lengths, not as
// escaped text.
PgResult PostgresKeystore::Exec(const std::string& sql, const Params& params, int result_format) {
  return PgExecParams(connection_.get(), sql, params.count(), params.values(), params.lengths(),
                      params.formats(), result_format);
}

PgResult PostgresKeystore::ExecPlain(const std::string& sql) {
  return PgExec(connection_.get(), sql);
}

// ---- Write fences ------------------------------------------------------------------------------

namespace {

// One fence table per database, shared by every keystore table. FenceName puts the table name
// first, so fences of different tables never share a row.
constexpr char kFenceTable[] = "vorlix_write_fences";
// Transaction-level advisory locks in the two-key form: this first key names what the lock is
// for, the second is hashtext() of a name. Never waited for by two sessions in opposite orders.
//  - kMapLockClass with "<table>/<H>": serialises the map compare-and-set of one index;
//  - kFenceSessionClass with the fence's name: taken (shared, never waited on) by every claim and
//    every fenced write transaction, so that the sessions inside them can be found and ended.
constexpr int kMapLockClass = 0x564D4150;
constexpr int kFenceSessionClass = 0x56465353;
// How many times a claim ends the sessions that hold the fence's row before giving up.
constexpr int kClaimRounds = 3;
// Bounds of a claim's own transaction: it waits at most 2 s for the fence's row (then ends the
// sessions that hold it), and a claimer that stops idle inside it is ended by the server. The
// claim is a few short statements.
constexpr char kClaimSessionBounds[] =
    "SET LOCAL lock_timeout = '2s'; SET LOCAL statement_timeout = '10s'; "
    "SET LOCAL idle_in_transaction_session_timeout = '10s'";
// The SQLSTATE lock_not_available, raised when a lock wait exceeds lock_timeout.
constexpr char kLockNotAvailable[] = "55P03";

bool LockWaitTimedOut(const PGresult* result) {
  const char* state = PQresultErrorField(result, PG_DIAG_SQLSTATE);
  return state != nullptr && std::strcmp(state, kLockNotAvailable) == 0;
}

// A claim that waited too long for the fence's row: thrown inside the claim's transaction, which
// then ends the sessions holding the row and tries again.
struct FenceRowHeld {};

// Reads row 0, column 0; callers first make sure there is exactly one row.
std::vector<uint8_t> BinaryValue(const PGresult* result) {
  const auto* data = reinterpret_cast<const uint8_t*>(PQgetvalue(result, 0, 0));
  return std::vector<uint8_t>(data, data + PQgetlength(result, 0, 0));
}

}  // namespace

// Uses the raw index, not IndexText: table "items" and index 12 give "items/12".
std::string PostgresKeystore::FenceName(uint64_t index) const {
  return table_name_ + "/" + std::to_string(index);
}

// Checked once per object: after the first success, fence_table_ready_ skips the lookups.
void PostgresKeystore::EnsureFenceTable() {
  if (fence_table_ready_) return;
  PgResult found = ExecPlain(std::string("SELECT to_regclass('") + kFenceTable + "')");
  if (PQresultStatus(found.get()) == PGRES_TUPLES_OK && PQntuples(found.get()) == 1 &&
      !PQgetisnull(found.get(), 0, 0)) {
    fence_table_ready_ = true;
    return;
  }
  PgResult created = ExecPlain(std::string("CREATE TABLE IF NOT EXISTS ") + kFenceTable +
                               " (name VARCHAR(300) PRIMARY KEY, owner BYTEA NOT NULL)");
  if (PQresultStatus(created.get()) != PGRES_COMMAND_OK) {
    // A concurrent creation by another client fails here although the table now exists.
    PgResult exists = ExecPlain(std::string("SELECT to_regclass('") + kFenceTable + "')");
    if (PQresultStatus(exists.get()) != PGRES_TUPLES_OK || PQntuples(exists.get()) != 1 ||
        PQgetisnull(exists.get(), 0, 0)) {
      LogAndThrowRuntime("Failed to create the write fence table: " + ErrorText());
    }
  }
  fence_table_ready_ = true;
}

// Must run inside the caller's transaction. The FOR SHARE row lock and the shared advisory lock
// last until that transaction ends. A claim's FOR UPDATE therefore waits for this write, and
// EndFenceSessions can find this session meanwhile.
void PostgresKeystore::CheckAnchor(uint64_t index, WriteFence& fence) {
  Params params;
  params.AddText(FenceName(index));
  // The shared advisory lock marks this session as one inside a fenced write (see ClaimWriteFence).
  PgResult result = Exec(std::string("SELECT owner, pg_advisory_xact_lock_shared(") +
                             std::to_string(kFenceSessionClass) + ", hashtext($1)) FROM " +
                             kFenceTable + " WHERE name = $1 FOR SHARE",
                         params, kBinaryFormat);
  if (PQresultStatus(result.get()) != PGRES_TUPLES_OK) {
    LogAndThrowRuntime("Failed to read the write fence: " + ErrorText());
  }
  // A missing row or a different token means another owner holds the fence. The fence object is
  // marked lost, and the caller's catch rolls the transaction back.
  if (PQntuples(result.get()) != 1 || BinaryValue(result.get()) != fence.token()) {
    fence.MarkLost();
    throw FenceLost(kFenceLost);
  }
  // The test hook gets the connection's socket after the token has been confirmed and before the
  // write runs.
  if (fenced_write_hook_) fenced_write_hook_(PQsocket(connection_.get()));
}

template <typename Op>
void PostgresKeystore::InFencedTransaction(const std::shared_ptr<WriteFence>& fence,
                                           uint64_t index, Op&& op) {
  // Without a fence, the operation runs with no BEGIN and no anchor check.
  if (!fence) {
    op();
    return;
  }
  BeginBatchPushTransaction();
  try {
    CheckAnchor(index, *fence);
    op();
    CommitBatchPushTransaction();
  } catch (...) {
    // ROLLBACK is sent only on a live connection. The transaction of a lost connection ends with
    // its server session, which ConnectAgain ends through EndSessionsGivenUp.
    if (!Lost()) RollbackBatchPushTransaction();
    throw;
  }
}

// Uses SET, not SET LOCAL, in milliseconds, so the values last on this connection until reset. A
// 10 000 ms lease gives 5000 for each setting. A 1500 ms lease gives a half of 750, raised to 1000
// for the idle and lock time-outs and to 2000 for an owner's statement time-out. A null fence
// resets all three.
void PostgresKeystore::ApplyFenceSession(const WriteFence* fence) {
  if (Lost()) return;  // a new connection applies it (ConnectAgain)
  std::string sql;
  if (fence != nullptr) {
    // Half the lease; a very short lease (tests) must not cut the owner's own bulk statements or
    // the moments between them, hence the floors.
    // A writer's statements are not cut (a claim waits for a running one); its session ends when
    // it is paused inside a transaction, like an owner's.
    const int64_t half = fence->lease().count() / 2;
    sql = "SET idle_in_transaction_session_timeout = " +
          std::to_string(std::max<int64_t>(1000, half)) +
          "; SET lock_timeout = " + std::to_string(std::max<int64_t>(1000, half));
    if (fence->holder() == WriteFence::Holder::kOwner) {
      sql += "; SET statement_timeout = " + std::to_string(std::max<int64_t>(2000, half));
    }
  } else {
    sql = "RESET idle_in_transaction_session_timeout; RESET statement_timeout; RESET lock_timeout";
  }
  PgResult result = ExecPlain(sql);
  if (PQresultStatus(result.get()) != PGRES_COMMAND_OK) {
    LogAndThrowRuntime("Failed to set the session time-outs of a rebuild: " + ErrorText());
  }
}

// The fence is stored in session_fence_ before it is applied, so ConnectAgain applies it to any
// later connection too.
void PostgresKeystore::WriteFenceChanged(const std::shared_ptr<WriteFence>& fence) {
  std::lock_guard<vorlix::InheritableMutex> lock(mutex_);
  session_fence_ = fence;
  OnServer([&] { ApplyFenceSession(fence.get()); });
}

// Returns the token stored for the index. When there is none, it first creates an empty anchor row
// so that fenced writers have a row to lock.
std::vector<uint8_t> PostgresKeystore::ReadWriteFence(const uint64_t& index) {
  std::lock_guard<vorlix::InheritableMutex> lock(mutex_);
  return OnServer([&]() -> std::vector<uint8_t> {
    EnsureFenceTable();
    Params params;
    params.AddText(FenceName(index));
    PgResult result = Exec(std::string("SELECT owner FROM ") + kFenceTable + " WHERE name = $1",
                           params, kBinaryFormat);
    if (PQresultStatus(result.get()) != PGRES_TUPLES_OK) {
      LogAndThrowRuntime("Failed to read the write fence: " + ErrorText());
    }
    if (PQntuples(result.get()) == 1) return BinaryValue(result.get());
    // An empty anchor, for a writer fenced on the empty token to lock (FOR SHARE) in its writes.
    Params empty;
    empty.AddText(FenceName(index));
    // The empty token goes as a zero-length bytea, not SQL NULL, which the NOT NULL owner column
    // would reject.
    empty.AddBinary(nullptr, 0);
    // ON CONFLICT DO NOTHING lets a row inserted concurrently, by a claim or another reader,
    // stand.
    PgResult created = Exec(std::string("INSERT INTO ") + kFenceTable +
                                " (name, owner) VALUES ($1, $2) ON CONFLICT (name) DO NOTHING",
                            empty, kTextFormat);
    if (PQresultStatus(created.get()) != PGRES_COMMAND_OK) {
      LogAndThrowRuntime("Failed to store an empty write fence: " + ErrorText());
    }
    // A claim may have landed meanwhile: the anchor as it is now.
    PgResult again = Exec(std::string("SELECT owner FROM ") + kFenceTable + " WHERE name = $1",
                          params, kBinaryFormat);
    if (PQresultStatus(again.get()) != PGRES_TUPLES_OK) {
      LogAndThrowRuntime("Failed to read the write fence: " + ErrorText());
    }
    // If the row still cannot be read, an empty token is returned.
    if (PQntuples(again.get()) != 1) return {};
    return BinaryValue(again.get());
  });
}

// Claims the fence for `mine` when it holds `expected` or already holds `mine`, and returns
// whether `mine` holds it afterwards. An empty `mine` is refused, since ReadWriteFence creates
// anchors with the empty token.
bool PostgresKeystore::ClaimWriteFence(const uint64_t& index, const std::vector<uint8_t>& expected,
                                       const std::vector<uint8_t>& mine) {
  if (mine.empty()) throw std::invalid_argument("A write fence token must not be empty");
  std::lock_guard<vorlix::InheritableMutex> lock(mutex_);
  return OnServer([&]() -> bool {
    EnsureFenceTable();
    // Makes up to kClaimRounds attempts. After each timed-out wait for the row except the last,
    // the sessions holding it are ended; a time-out in the last round throws. Any other exception
    // leaves the loop at once.
    for (int round = 1;; ++round) {
      try {
        return ClaimOnce(index, expected, mine);
      } catch (const FenceRowHeld&) {
        if (round == kClaimRounds) {
          LogAndThrowRuntime("Failed to claim the write fence: its row stays locked by other sessions");
        }
        EndFenceSessions(index);
      }
    }
  });
}

// Makes one attempt in its own transaction: mark the session, lock the row FOR UPDATE, compare,
// write if allowed, commit. A stored `mine` returns true without a write, a stored `expected` is
// replaced, and anything else commits and returns false.
bool PostgresKeystore::ClaimOnce(uint64_t index, const std::vector<uint8_t>& expected,
                                 const std::vector<uint8_t>& mine) {
  BeginBatchPushTransaction();
  try {
    // SET LOCAL applies only to this transaction, so the claim's 2 s lock wait and other limits
    // end with it.
    PgResult bounds = ExecPlain(kClaimSessionBounds);
    if (PQresultStatus(bounds.get()) != PGRES_COMMAND_OK) {
      LogAndThrowRuntime("Failed to set the time-outs of a write fence claim: " + ErrorText());
    }
    Params params;
    params.AddText(FenceName(index));
    // Marks this session as one inside a claim (see EndFenceSessions), then waits for the
    // write transactions of the former owner that hold the row FOR SHARE, up to the lock wait.
    PgResult marked = Exec("SELECT pg_advisory_xact_lock_shared(" +
                               std::to_string(kFenceSessionClass) + ", hashtext($1))",
                           params, kTextFormat);
    if (PQresultStatus(marked.get()) != PGRES_TUPLES_OK) {
      LogAndThrowRuntime("Failed to read the write fence: " + ErrorText());
    }
    PgResult current = Exec(std::string("SELECT owner FROM ") + kFenceTable +
                                " WHERE name = $1 FOR UPDATE",
                            params, kBinaryFormat);
    // The catch below rolls this transaction back before ClaimWriteFence sees FenceRowHeld and
    // starts the next round.
    if (LockWaitTimedOut(current.get())) throw FenceRowHeld{};
    if (PQresultStatus(current.get()) != PGRES_TUPLES_OK) {
      LogAndThrowRuntime("Failed to read the write fence: " + ErrorText());
    }
    // The test hook gets the socket while the row is locked FOR UPDATE and before the token is
    // compared or written.
    if (claim_hook_) claim_hook_(PQsocket(connection_.get()));
    const bool present = PQntuples(current.get()) == 1;
    const std::vector<uint8_t> stored = present ? BinaryValue(current.get()) : std::vector<uint8_t>();
    bool claimed = stored == mine;
    // If there is no row yet and `expected` is empty, the stored empty token equals `expected`, so
    // the row is inserted holding `mine`.
    if (!claimed && stored == expected) {
      // Appended after the name, so the token becomes $2 in either statement.
      params.AddBinary(mine.data(), mine.size());
      PgResult written = Exec(
          present ? std::string("UPDATE ") + kFenceTable + " SET owner = $2 WHERE name = $1"
                  : std::string("INSERT INTO ") + kFenceTable +
                        " (name, owner) VALUES ($1, $2) ON CONFLICT (name) DO NOTHING",
          params, kTextFormat);
      // Another claimer's INSERT of the row, not committed yet.
      if (LockWaitTimedOut(written.get())) throw FenceRowHeld{};
      if (PQresultStatus(written.get()) != PGRES_COMMAND_OK) {
        LogAndThrowRuntime("Failed to claim the write fence: " + ErrorText());
      }
      // PQcmdTuples gives the affected-row count as text. It is "0" when ON CONFLICT DO NOTHING
      // met another claimer's row, so the claim reports false.
      claimed = std::strcmp(PQcmdTuples(written.get()), "1") == 0;
    }
    CommitBatchPushTransaction();
    return claimed;
  } catch (...) {
    if (!Lost()) RollbackBatchPushTransaction();
    throw;
  }
}

// Ends every other session holding this fence's shared fence-session advisory lock. In pg_locks, a
// two-key advisory lock shows objsubid 2, its first key as classid and its second as objid.
// hashtext is signed 32-bit while objid is unsigned, hence the mask: a hash of -1 matches objid
// 4294967295.
void PostgresKeystore::EndFenceSessions(uint64_t index) {
  Params params;
  params.AddText(FenceName(index));
  PgResult ended = Exec(
      "SELECT count(*) FILTER (WHERE pg_terminate_backend(pid)) FROM pg_locks WHERE "
      "locktype = 'advisory' AND database = (SELECT oid FROM pg_database WHERE datname = "
      "current_database()) AND classid = " + std::to_string(kFenceSessionClass) +
          "::oid AND objid = (hashtext($1)::bigint & 4294967295)::oid AND objsubid = 2 AND "
          "granted AND pid <> pg_backend_pid()",
      params, kTextFormat);
  if (PQresultStatus(ended.get()) != PGRES_TUPLES_OK) {
    // A session of another role, say: the claim tries again and gives up after its rounds.
    GetLogger().warning("Failed to end the sessions holding the write fence: " + ErrorText());
    return;
  }
  // The count covers the sessions that pg_terminate_backend signalled. They may still be ending
  // when the next round's lock wait begins.
  GetLogger().warning("The write fence's row was held past the claim's wait: ended " +
                      std::string(PQgetvalue(ended.get(), 0, 0)) +
                      " server session(s) of a former owner or claimer");
}

// ---- Batch pushes ------------------------------------------------------------------------------

void PostgresKeystore::BeginBatchPushTransaction() {
  // Also opens the transactions of fenced writes, claims and held config writes. A failed BEGIN
  // throws before anything is written.
  PgResult result = ExecPlain("BEGIN");
  if (PQresultStatus(result.get()) != PGRES_COMMAND_OK) {
    LogAndThrowRuntime("Postgres BEGIN transaction error: " + ErrorText());
  }
}

void PostgresKeystore::CommitBatchPushTransaction() {
  PgResult result = ExecPlain("COMMIT");
  if (PQresultStatus(result.get()) != PGRES_COMMAND_OK) {
    LogAndThrowRuntime("Postgres COMMIT transaction error: " + ErrorText());
  }
}

// The result is ignored; the exception that led here is what reports the failure.
void PostgresKeystore::RollbackBatchPushTransaction() { ExecPlain("ROLLBACK"); }

// Appends one row's placeholders, numbered from 1 within each statement: row_number 2 gives "($7,
// $8, $9)", bound to the key text, the value bytes and the index text.
void PostgresKeystore::AddBatchPushParameters(std::ostringstream& statement, Params& params,
                                              const RowRef& row, const std::string& h,
                                              size_t row_number) {
  if (row_number > 0) statement << ", ";
  statement << "($" << 3 * row_number + 1 << ", $" << 3 * row_number + 2 << ", $"
            << 3 * row_number + 3 << ")";
  params.AddText(std::to_string(row.key));
  params.AddBinary(row.data, row.length);
  params.AddText(h);
}

// Any status other than PGRES_COMMAND_OK throws; WriteRows catches it and reports its own failure.
void PostgresKeystore::ExecuteBatchPushQuery(const std::string& statement, const Params& params) {
  PgResult result = Exec(statement, params, kTextFormat);
  if (PQresultStatus(result.get()) != PGRES_COMMAND_OK) {
    LogAndThrowRuntime("Batch push query failed: " + ErrorText());
  }
}

// All chunks run in one transaction, so a batch is stored completely or not at all. 2500 rows give
// INSERTs of 1000, 1000 and 500 rows, then one COMMIT. With no rows, only BEGIN, the anchor check
// and COMMIT are sent.
void PostgresKeystore::WriteRows(const std::string& h, std::vector<RowRef>& rows,
                                 const std::shared_ptr<WriteFence>& fence, uint64_t index) {
  // Rows are locked in the order they are written: in ascending key order, as every batch
  // statement of every client takes them, two batches over the same keys never wait for each
  // other in a cycle (a deadlock the server would end by failing one of them).
  std::sort(rows.begin(), rows.end(),
            [](const RowRef& a, const RowRef& b) { return a.key < b.key; });
  BeginBatchPushTransaction();
  try {
    if (fence) CheckAnchor(index, *fence);
    for (size_t start = 0; start < rows.size(); start += kMaxRowsPerInsert) {
      const size_t end = std::min(rows.size(), start + kMaxRowsPerInsert);
      std::ostringstream statement;
      Params params;
      statement << "INSERT INTO " << table_name_ << " (key, value, index_name) VALUES ";
      for (size_t r = start; r < end; ++r) {
        AddBatchPushParameters(statement, params, rows[r], h, r - start);
      }
      statement << " ON CONFLICT (key, index_name) DO UPDATE SET value = EXCLUDED.value, "
                   "index_name = EXCLUDED.index_name;";
      ExecuteBatchPushQuery(statement.str(), params);
    }
    CommitBatchPushTransaction();
  } catch (const FenceLost&) {
    RollbackBatchPushTransaction();
    throw;
  } catch (const std::exception&) {
    RollbackBatchPushTransaction();
    LogAndThrowRuntime(kBatchPushFailed);
  }
}

namespace {

// Adds a row, or replaces the bytes of an earlier row of the same key (the last one wins).
template <typename Row>
void AddDeduplicated(std::vector<Row>& rows, absl::flat_hash_map<uint64_t, size_t>& position,
                     const Row& row) {
  // The first occurrence keeps its place and later ones replace its bytes: keys 5, 9, 5 give rows
  // for 5 (with the third row's bytes) and 9. One INSERT ... ON CONFLICT DO UPDATE fails if it
  // would update the same row twice.
  auto [it, inserted] = position.try_emplace(row.key, rows.size());
  if (inserted) {
    rows.push_back(row);
  } else {
    rows[it->second] = row;
  }
}

}  // namespace

void PostgresKeystore::BatchPushItemsImpl(const FencePass& pass,
                                          const uint64_t& index, const std::vector<uint64_t>& keys,
                                          const vorlix::Array2D<unsigned char>& rows) {
  std::lock_guard<vorlix::InheritableMutex> lock(mutex_);
  OnServer([&] {
    auto& log = GetLogger();
    const size_t n = StartBatchPush(keys);
    if (rows.rows() != n) {
      log.error("Mismatch between number of keys (" + std::to_string(n) + ") and batch size (" +
                std::to_string(rows.rows()) + ")");
      throw std::invalid_argument("Mismatch between number of keys and batch size");
    }
    // Each row must be exactly as wide as the value size recorded for this index in value_sizes_.
    const size_t value_size = value_sizes_.Get(index);
    if (rows.cols() != value_size) {
      // The log gives totals. With 4 keys, rows 6 bytes wide and a value size of 8, it reads
      // "Amount of data (24) ... (32)".
      log.error("Amount of data (" + std::to_string(rows.rows() * rows.cols()) +
                ") must be divisible by the size of each value (" +
                std::to_string(value_size * n) + ")");
      throw std::invalid_argument("Amount of data must be divisible by the size of each value");
    }
    std::vector<RowRef> unique;
    unique.reserve(n);
    absl::flat_hash_map<uint64_t, size_t> position;
    position.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      // RowRef points into `rows`, which the caller keeps alive until this call returns, after
      // WriteRows.
      AddDeduplicated(unique, position, RowRef{keys[i], rows.row(i), rows.cols()});
    }
    WriteRows(IndexText(index), unique, pass.Check(), index);
    log.info("Items successfully pushed to Postgres");
  });
}

void PostgresKeystore::BatchPushVariableImpl(const FencePass& pass,
    const uint64_t& index, const std::vector<uint64_t>& keys,
    const std::vector<std::vector<unsigned char>>& values) {
  std::lock_guard<vorlix::InheritableMutex> lock(mutex_);
  OnServer([&] {
    auto& log = GetLogger();
    const size_t n = StartBatchPush(keys);
    if (values.size() != n) {
      log.error("Mismatch between number of keys and values");
      throw std::invalid_argument("Mismatch between number of keys and values");
    }
    std::vector<RowRef> unique;
    unique.reserve(n);
    absl::flat_hash_map<uint64_t, size_t> position;
    position.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      // Empty values are dropped before deduplication. A later empty value does not replace an
      // earlier non-empty one of the same key, and a key whose values are all empty keeps its
      // stored value.
      if (values[i].empty()) continue;
      AddDeduplicated(unique, position, RowRef{keys[i], values[i].data(), values[i].size()});
    }
    WriteRows(IndexText(index), unique, pass.Check(), index);
    log.info("Items successfully pushed to Postgres");
  });
}

// ---- Single writes and the versioned map -------------------------------------------------------

void PostgresKeystore::PushItemImpl(const FencePass& pass,
                                    const uint64_t& index, const uint64_t& key,
                                const unsigned char* data, size_t length) {
  std::lock_guard<vorlix::InheritableMutex> lock(mutex_);
  OnServer([&] {
    auto& log = GetLogger();
    log.info("Postgres push_item key: " + std::to_string(key));
    // The parameters are built once, outside the transaction's lambda, and live until it returns.
    Params params;
    params.AddText(std::to_string(key));
    params.AddBinary(data, length);
    params.AddText(IndexText(index));
    InFencedTransaction(pass.Check(), index, [&] {
      PgResult result = Exec("INSERT INTO " + table_name_ +
                                 " (key, value, index_name) VALUES ($1, $2, $3) ON CONFLICT (key, "
                                 "index_name) DO UPDATE SET value = EXCLUDED.value, index_name = "
                                 "EXCLUDED.index_name;",
                             params, kTextFormat);
      if (PQresultStatus(result.get()) != PGRES_COMMAND_OK) {
        LogAndThrowRuntime("Postgres put_item error: " + ErrorText());
      }
    });
    log.info("Item successfully pushed to Postgres");
  });
}

// Compare-and-set in one READ COMMITTED transaction. The map value goes under map_key and the
// version expected + 1 under version_key, only if the stored version equals `expected`. Versions
// are stored as 8 little-endian bytes, and a missing version row counts as version 0.
bool PostgresKeystore::PushMapImpl(const FencePass& pass,
                                   const uint64_t& index, const uint64_t& map_key,
                                   const unsigned char* data, size_t length,
                                   const uint64_t& version_key, uint64_t expected) {
  std::lock_guard<vorlix::InheritableMutex> lock(mutex_);
  return OnServer([&]() -> bool {
    auto& log = GetLogger();
    log.info("Postgres push_map expected_version: " + std::to_string(expected));
    const uint64_t new_version = expected + 1;
    const std::shared_ptr<WriteFence> fence = pass.Check();
    ExecPlain("BEGIN");
    try {
      PgResult isolation = ExecPlain("SET TRANSACTION ISOLATION LEVEL READ COMMITTED");
      if (PQresultStatus(isolation.get()) != PGRES_COMMAND_OK) {
        const std::string text = "Failed to set isolation level: " + ErrorText();
        log.error(text);
        throw std::runtime_error(text);
      }
      PgResult timeout =
          ExecPlain("SET LOCAL statement_timeout = '3000'; SET LOCAL lock_timeout = '3000'");
      if (PQresultStatus(timeout.get()) != PGRES_COMMAND_OK) {
        throw std::runtime_error("Failed to set timeout: " + ErrorText());
      }
      // One index's map updates serialise; other indexes' go on.
      Params lock_name;
      // The advisory lock serialises map updates of one index across all sessions; COMMIT or
      // ROLLBACK releases it.
      lock_name.AddText(table_name_ + "/" + IndexText(index));
      PgResult locked = Exec("SELECT pg_advisory_xact_lock(" + std::to_string(kMapLockClass) +
                                 ", hashtext($1))",
                             lock_name, kTextFormat);
      if (PQresultStatus(locked.get()) != PGRES_TUPLES_OK) {
        throw std::runtime_error("Failed to acquire lock: " + ErrorText());
      }
      // The fence is checked while the map lock is held, within the same transaction as the
      // update.
      if (fence) CheckAnchor(index, *fence);

      unsigned char expected_bytes[8];
      unsigned char new_bytes[8];
      // With expected 4, $5 is byte 04 followed by seven zero bytes and $6 is byte 05 followed by
      // seven zero bytes.
      vorlix::StoreLittleEndian64(expected, expected_bytes);
      vorlix::StoreLittleEndian64(new_version, new_bytes);
      Params params;
      params.AddText(std::to_string(map_key));
      params.AddBinary(data, length);
      params.AddText(IndexText(index));
      params.AddText(std::to_string(version_key));
      params.AddBinary(expected_bytes, sizeof(expected_bytes));
      params.AddBinary(new_bytes, sizeof(new_bytes));
      const std::string& t = table_name_;
      // version_check is true when the stored version bytes equal $5, or when there is no version
      // row and $5 is eight zero bytes. map_upsert writes only then, and version_upsert only when
      // map_upsert returned a row. The result row tells whether the version was written and
      // whether the check passed.
      const std::string sql =
          "WITH version_check AS (  SELECT     CASE       WHEN NOT EXISTS (SELECT 1 FROM " + t +
          " WHERE key = $4 AND index_name = $3)       THEN ($5 = '\\x0000000000000000'::bytea)    "
          "   ELSE EXISTS (        SELECT 1 FROM " + t +
          "         WHERE key = $4 AND index_name = $3 AND value = $5      )     END as "
          "version_matches), map_upsert AS (  INSERT INTO " + t +
          " (key, value, index_name)   SELECT $1, $2, $3   FROM version_check   WHERE "
          "version_matches = true   ON CONFLICT (key, index_name) DO UPDATE SET     value = "
          "EXCLUDED.value,     index_name = EXCLUDED.index_name   WHERE EXISTS (SELECT 1 FROM "
          "version_check WHERE version_matches = true)   RETURNING 1), version_upsert AS (  "
          "INSERT INTO " + t +
          " (key, value, index_name)   SELECT $4, $6, $3   FROM version_check   WHERE "
          "version_matches = true AND EXISTS (SELECT 1 FROM map_upsert)   ON CONFLICT (key, "
          "index_name) DO UPDATE SET     value = EXCLUDED.value,     index_name = "
          "EXCLUDED.index_name   WHERE EXISTS (SELECT 1 FROM version_check WHERE version_matches "
          "= true)   RETURNING 1) SELECT   EXISTS (SELECT 1 FROM version_upsert) as success,   "
          "(SELECT version_matches FROM version_check) as version_ok;";
      PgResult update = Exec(sql, params, kTextFormat);
      if (PQresultStatus(update.get()) != PGRES_TUPLES_OK || PQntuples(update.get()) == 0) {
        throw std::runtime_error("Failed to execute atomic update: " + ErrorText());
      }
      const bool success = std::strcmp(PQgetvalue(update.get(), 0, 0), "t") == 0;
      if (std::strcmp(PQgetvalue(update.get(), 0, 1), "t") != 0) {
        log.warning("Version mismatch detected: expected " + std::to_string(expected));
      }
      // Also committed on a mismatch, which wrote nothing, so the advisory lock is released.
      PgResult commit = ExecPlain("COMMIT");
      if (PQresultStatus(commit.get()) != PGRES_COMMAND_OK) {
        throw std::runtime_error("Commit failed: " + ErrorText());
      }
      if (success) {
        log.info("Map and version successfully updated to version " + std::to_string(new_version));
      } else {
        log.warning("Version check failed, no update performed. Expected: " +
                    std::to_string(expected));
      }
      return success;
    } catch (const FenceLost&) {
      ExecPlain("ROLLBACK");
      throw;
    } catch (const std::exception& e) {
      // A dropped connection is no answer to the compare-and-set: OnServer connects again.
      if (Lost()) throw;
      // Any other failure on a live connection is rolled back and reported as false, the same
      // answer as a version conflict.
      ExecPlain("ROLLBACK");
      log.error(std::string("Failed to update map: ") + e.what());
      return false;
    }
  });
}

// ---- Deletes -----------------------------------------------------------------------------------

void PostgresKeystore::BatchDeleteItemsImpl(const FencePass& pass, const uint64_t& index,
                                            const std::vector<uint64_t>& keys) {
  std::lock_guard<vorlix::InheritableMutex> lock(mutex_);
  OnServer([&] {
    auto& log = GetLogger();
    log.info("Deleting " + std::to_string(keys.size()) + " items from Postgres");
    // With no keys, no statement or transaction is started and the fence is not checked.
    if (keys.empty()) return;
    Params params;
    // The keys go as one text-array parameter $1 and the index text as $2, the placeholders that
    // LockedInOrder uses.
    params.AddText(KeyArray(keys));
    params.AddText(IndexText(index));
    InFencedTransaction(pass.Check(), index, [&] {
      // The rows are locked first, in ascending key order like the batch pushes.
      PgResult result = Exec("DELETE FROM " + table_name_ + " WHERE index_name = $2 AND key IN (" +
                                 LockedInOrder(table_name_) + ");",
                             params, kTextFormat);
      if (PQresultStatus(result.get()) != PGRES_COMMAND_OK) {
        LogAndThrowRuntime("Batch delete failed: " + ErrorText());
      }
    });
    log.info("Items successfully deleted from Postgres");
  });
}

void PostgresKeystore::DeleteItemImpl(const FencePass& pass,
                                      const uint64_t& index, const uint64_t& key) {
  std::lock_guard<vorlix::InheritableMutex> lock(mutex_);
  OnServer([&] {
    auto& log = GetLogger();
    log.info("Deleting item from Postgres with key: " + std::to_string(key));
    Params params;
    params.AddText(std::to_string(key));
    params.AddText(IndexText(index));
    InFencedTransaction(pass.Check(), index, [&] {
      PgResult result = Exec(
          "DELETE FROM " + table_name_ + " WHERE key = $1 AND index_name = $2;", params,
          kTextFormat);
      if (PQresultStatus(result.get()) != PGRES_COMMAND_OK) {
        LogAndThrowRuntime("Delete Failed: " + ErrorText());
      }
    });
    log.info("Item successfully deleted from Postgres");
  });
}

// Removes every row of the index from this table, with no fence check and no explicit transaction.
// A failure of the second DELETE only logs a warning.
void PostgresKeystore::DeleteIndexImpl(const uint64_t& index) {
  std::lock_guard<vorlix::InheritableMutex> lock(mutex_);
  OnServer([&] {
    auto& log = GetLogger();
    log.info("Deleting index from Postgres");
    Params params;
    params.AddText(IndexText(index));
    PgResult by_text =
        Exec("DELETE FROM " + table_name_ + " WHERE index_name = $1;", params, kTextFormat);
    if (PQresultStatus(by_text.get()) != PGRES_COMMAND_OK) {
      LogAndThrowRuntime("Failed to delete index (string representation): " + ErrorText());
    }
    PgResult by_number = Exec("DELETE FROM " + table_name_ + " WHERE index_name::bigint = $1;",
                              params, kTextFormat);
    if (PQresultStatus(by_number.get()) != PGRES_COMMAND_OK) {
      log.warning("Note: Failed to delete index numeric representation: " + ErrorText());
    }
    log.info("Index successfully deleted from Postgres");
  });
}

// ---- Reads -------------------------------------------------------------------------------------

vorlix::Array2D<unsigned char> PostgresKeystore::GetItem(const uint64_t& index,
                                                         const uint64_t& key) {
  std::lock_guard<vorlix::InheritableMutex> lock(mutex_);
  return OnServer([&]() -> vorlix::Array2D<unsigned char> {
    auto& log = GetLogger();
    log.info("Getting item from Postgres");
    Params params;
    params.AddText(std::to_string(key));
    params.AddText(IndexText(index));
    PgResult result = Exec("SELECT value FROM " + table_name_ +
                               " WHERE key = $1 AND index_name = $2;",
                           params, kBinaryFormat);
    if (PQresultStatus(result.get()) != PGRES_TUPLES_OK) {
      LogAndThrowRuntime("Failed to get item: " + ErrorText());
    }
    vorlix::Array2D<unsigned char> item;
    // A missing row and a zero-length value both give an empty Array2D.
    if (PQntuples(result.get()) > 0 && PQgetlength(result.get(), 0, 0) > 0) {
      item = OneRow(result.get(), 0, 0);
    }
    log.info("Item successfully retrieved from Postgres");
    return item;
  });
}

GetMapResult PostgresKeystore::GetMapImpl(const uint64_t& index, const uint64_t& map_key,
                                          const uint64_t& version_key) {
  std::lock_guard<vorlix::InheritableMutex> lock(mutex_);
  return OnServer([&]() -> GetMapResult {
    auto& log = GetLogger();
    log.info("Getting map from Postgres");
    const std::string h = IndexText(index);
    Params params;
    params.AddText(std::to_string(map_key));
    params.AddText(h);
    params.AddText(std::to_string(version_key));
    params.AddText(h);
    // $2 and $4 both carry the index text. Each scalar subquery is NULL when its key has no row,
    // so the single result row is there even when both are missing.
    PgResult result =
        Exec("SELECT   (SELECT value FROM " + table_name_ +
                 " WHERE key = $1 AND index_name = $2) as map_data,   (SELECT value FROM " +
                 table_name_ + " WHERE key = $3 AND index_name = $4) as version_data",
             params, kBinaryFormat);
    if (PQresultStatus(result.get()) != PGRES_TUPLES_OK) {
      LogAndThrowRuntime("Failed to get map: " + ErrorText());
    }
    GetMapResult map;
    if (PQntuples(result.get()) > 0) {
      const PGresult* r = result.get();
      if (!PQgetisnull(r, 0, 0)) {
        const int length = PQgetlength(r, 0, 0);
        map.data = vorlix::Array2D<unsigned char>(CopyValue(r, 0, 0), static_cast<size_t>(length));
        log.info("Retrieved map data of size " + std::to_string(length));
      }
      // A version value shorter than 8 bytes is ignored, leaving map.version at GetMapResult's
      // default.
      if (!PQgetisnull(r, 0, 1) && PQgetlength(r, 0, 1) >= 8) {
        map.version = vorlix::LoadLittleEndian64(
            reinterpret_cast<const unsigned char*>(PQgetvalue(r, 0, 1)));
        log.info("Retrieved version: " + std::to_string(map.version));
      }
    }
    log.info("Map and version successfully retrieved from Postgres");
    return map;
  });
}

// Rows come back in the server's order and only for keys that have one; duplicate keys in the
// request do not duplicate rows.
PgResult PostgresKeystore::ConstructAndExecuteBatchGetQuery(uint64_t index,
                                                            const std::vector<uint64_t>& keys) {
  Params params;
  params.AddText(KeyArray(keys));
  params.AddText(IndexText(index));
  PgResult result = Exec("SELECT key, value FROM " + table_name_ +
                             " WHERE key = ANY($1::varchar[]) AND index_name = $2;",
                         params, kBinaryFormat);
  if (PQresultStatus(result.get()) != PGRES_TUPLES_OK) {
    LogAndThrowRuntime("Batch get failed: " + ErrorText());
  }
  return result;
}

PostgresKeystore::KeyValueMap PostgresKeystore::ExtractKeyValueMap(const PGresult* result) {
  KeyValueMap values;
  const int rows = PQntuples(result);
  values.reserve(static_cast<size_t>(rows));
  for (int r = 0; r < rows; ++r) {
    // Binary varchar is the text's bytes, without a terminator of its own.
    const std::string key(PQgetvalue(result, r, 0), static_cast<size_t>(PQgetlength(result, r, 0)));
    // The key text is parsed back to its number. (key, index_name) is the table's primary key, so
    // no entry is overwritten.
    values[std::stoull(key, nullptr, 10)] = CopyValue(result, r, 1);
  }
  return values;
}

vorlix::Array2D<unsigned char> PostgresKeystore::BatchGetItemsImpl(
    const uint64_t& index, const std::vector<uint64_t>& keys) {
  std::lock_guard<vorlix::InheritableMutex> lock(mutex_);
  return OnServer([&]() -> vorlix::Array2D<unsigned char> {
    auto& log = GetLogger();
    log.info("Getting " + std::to_string(keys.size()) + " items from Postgres");
    if (keys.empty()) {
      log.warning("No keys provided for batch retrieval");
      return vorlix::Array2D<unsigned char>();
    }
    KeyValueMap found;
    {
      PgResult result = ConstructAndExecuteBatchGetQuery(index, keys);
      found = ExtractKeyValueMap(result.get());
    }
    const size_t value_size = value_sizes_.Get(index);
    // Zero-filled, so a key without a row keeps an all-zero row. With a value size of 8, a stored
    // 5-byte value gives those 5 bytes and 3 zeros, and a 12-byte value is cut to its first 8.
    std::vector<unsigned char> buffer(keys.size() * value_size, 0);
    for (size_t i = 0; i < keys.size(); ++i) {
      auto it = found.find(keys[i]);
      if (it == found.end()) continue;
      const size_t n = std::min(value_size, it->second.size());
      if (n > 0) std::memcpy(buffer.data() + i * value_size, it->second.data(), n);
    }
    // One row per requested key, in request order; a key requested twice gets two rows.
    vorlix::Array2D<unsigned char> out(buffer, value_size);
    log.info("Items successfully retrieved from Postgres");
    return out;
  });
}

std::vector<std::vector<unsigned char>> PostgresKeystore::BatchGetVariableImpl(
    const uint64_t& index, const std::vector<uint64_t>& keys) {
  std::lock_guard<vorlix::InheritableMutex> lock(mutex_);
  return OnServer([&]() -> std::vector<std::vector<unsigned char>> {
    auto& log = GetLogger();
    log.info("Getting " + std::to_string(keys.size()) + " items from Postgres");
    if (keys.empty()) {
      log.warning("No keys provided for batch retrieval");
      return {};
    }
    KeyValueMap found;
    {
      PgResult result = ConstructAndExecuteBatchGetQuery(index, keys);
      found = ExtractKeyValueMap(result.get());
    }
    // A key without a row gives an empty vector, just as an empty stored value would.
    std::vector<std::vector<unsigned char>> out(keys.size());
    for (size_t i = 0; i < keys.size(); ++i) {
      auto it = found.find(keys[i]);
      if (it != found.end()) out[i] = it->second;
    }
    log.info("Items successfully retrieved from Postgres");
    return out;
  });
}

// ---- Config items ------------------------------------------------------------------------------

void PostgresKeystore::PushConfigItemImpl(const FencePass& pass,
                                          const std::string& name, const unsigned char* data,
                                      size_t length) {
  std::lock_guard<vorlix::InheritableMutex> lock(mutex_);
  OnServer([&] {
    // Only a keystore of the CONFIG role has a table laid out for config items.
    if (store_type_ != BackingStoreType::CONFIG) {
      GetLogger().error("Cannot store config items in a non-config keystore");
      throw std::invalid_argument("Cannot store config items in a non-config keystore");
    }
    CheckConfigItemName(name);
    Params params;
    params.AddText(name);
    params.AddBinary(data, length);
    auto write = [&] {
      PgResult result = Exec("INSERT INTO " + table_name_ +
                                 " (index_name, config) VALUES ($1, $2) ON CONFLICT (index_name) "
                                 "DO UPDATE SET config = EXCLUDED.config;",
                             params, kTextFormat);
      if (PQresultStatus(result.get()) != PGRES_COMMAND_OK) {
        throw std::runtime_error("Postgres put_item error: " + ErrorText());
      }
    };
    const std::shared_ptr<WriteFence> fence = pass.Check();
    // A test hook set for this name sends the write to HoldConfigWrite, which uses up the hook.
    if (held_config_write_ && name == held_config_name_) {
      HoldConfigWrite(fence, pass.index(), write);
      return;
    }
    InFencedTransaction(fence, pass.index(), write);
  });
}

// Writes inside a transaction that it leaves open, then gives the connection up, queuing its
// session. It passes the hook a function that commits on the held connection, then fails as if the
// server had not answered. The hook is cleared first, so only one write is held. The commit
// function returns true only for the command tag COMMIT; COMMIT of a failed transaction reports
// ROLLBACK.
template <typename Write>
void PostgresKeystore::HoldConfigWrite(const std::shared_ptr<WriteFence>& fence,
                                       uint64_t fence_index, Write&& write) {
  HeldConfigWrite hold = std::move(held_config_write_);
  held_config_write_ = nullptr;
  BeginBatchPushTransaction();
  try {
    if (fence) CheckAnchor(fence_index, *fence);
    write();
  } catch (...) {
    if (!Lost()) RollbackBatchPushTransaction();
    throw;
  }
  auto held = std::make_shared<PgConnection>(GiveUpConnection());
  // The shared_ptr keeps the held connection open for as long as the function handed to the hook
  // exists.
  hold([held] {
    PgResult result = PgExec(held->get(), "COMMIT");
    return PQresultStatus(result.get()) == PGRES_COMMAND_OK &&
           std::strcmp(PQcmdStatus(result.get()), "COMMIT") == 0;
  });
  // Thrown once the hook returns, whatever it did with the commit function.
  throw StoreUnavailableError(std::string(kConnectionError) +
                              ": no answer from the server (a write held for a test)");
}

vorlix::Array2D<unsigned char> PostgresKeystore::LoadConfigItem(const std::string& name) {
  std::lock_guard<vorlix::InheritableMutex> lock(mutex_);
  return OnServer([&]() -> vorlix::Array2D<unsigned char> {
    auto& log = GetLogger();
    CheckConfigItemName(name);
    Params params;
    params.AddText(name);
    PgResult result = Exec("SELECT config FROM " + table_name_ + " WHERE index_name = $1;", params,
                           kBinaryFormat);
    if (PQresultStatus(result.get()) != PGRES_TUPLES_OK) {
      LogAndThrowRuntime("Postgres get_item error: " + ErrorText());
    }
    if (PQntuples(result.get()) != 1) {
      // Config item names end in a 4-byte suffix; the error names the index.
      const std::string shown = name.size() >= 4 ? name.substr(0, name.size() - 4) : name;
      log.error("Index name '" + name + "' does not exist in Postgres.");
      throw std::runtime_error("Index name '" + shown + "' does not exist in Postgres.");
    }
    // A stored config of zero bytes is refused with std::invalid_argument instead of being
    // returned empty.
    if (PQgetlength(result.get(), 0, 0) == 0) {
      throw std::invalid_argument("Data size must be a multiple of the number of columns");
    }
    return OneRow(result.get(), 0, 0);
  });
}

bool PostgresKeystore::ConfigItemExists(const std::string& name) {
  std::lock_guard<vorlix::InheritableMutex> lock(mutex_);
  return OnServer([&]() -> bool {
    CheckConfigItemName(name);
    Params params;
    params.AddText(name);
    PgResult result = Exec("SELECT EXISTS(SELECT 1 FROM " + table_name_ + " WHERE index_name = $1)",
                           params, kTextFormat);
    if (PQresultStatus(result.get()) != PGRES_TUPLES_OK) {
      const std::string error = ErrorText();
      GetLogger().error("PostgreSQL query error: " + error);
      throw std::runtime_error(error);
    }
    return PQntuples(result.get()) > 0 && std::strcmp(PQgetvalue(result.get(), 0, 0), "t") == 0;
  });
}

void PostgresKeystore::DeleteConfigItemImpl(const FencePass& pass, const std::string& name) {
  std::lock_guard<vorlix::InheritableMutex> lock(mutex_);
  OnServer([&] {
    if (store_type_ != BackingStoreType::CONFIG) {
      GetLogger().error("Cannot delete config items in a non-config keystore");
      throw std::invalid_argument("Cannot delete config items in a non-config keystore");
    }
    CheckConfigItemName(name);
    Params params;
    params.AddText(name);
    // Fenced like PushConfigItemImpl: the anchor checked is the one for pass.index().
    InFencedTransaction(pass.Check(), pass.index(), [&] {
      PgResult result =
          Exec("DELETE FROM " + table_name_ + " WHERE index_name = $1;", params, kTextFormat);
      if (PQresultStatus(result.get()) != PGRES_COMMAND_OK) {
        LogAndThrowRuntime("Postgres delete config item error: " + ErrorText());
      }
    });
    GetLogger().info("Config item '" + name + "' successfully deleted from Postgres");
  });
}

// ---- Counting and listing ----------------------------------------------------------------------

uint64_t PostgresKeystore::GetTotalSize(const uint64_t& index) {
  std::lock_guard<vorlix::InheritableMutex> lock(mutex_);
  return OnServer([&]() -> uint64_t {
    Params params;
    params.AddText(IndexText(index));
    PgResult result = Exec("SELECT COUNT(*) FROM " + table_name_ + " WHERE index_name = $1;",
                           params, kTextFormat);
    if (PQresultStatus(result.get()) != PGRES_TUPLES_OK) {
      LogAndThrowRuntime("Failed to count items: " + ErrorText());
    }
    // COUNT(*) without GROUP BY returns one row; this guard only covers an empty result.
    if (PQntuples(result.get()) == 0) return 0;
    return std::stoull(PQgetvalue(result.get(), 0, 0), nullptr, 10);
  });
}

std::vector<unsigned long long> PostgresKeystore::GetAllKeys(const uint64_t& index) {
  std::lock_guard<vorlix::InheritableMutex> lock(mutex_);
  return OnServer([&]() -> std::vector<unsigned long long> {
    auto& log = GetLogger();
    log.info("Getting all keys from Postgres");
    Params params;
    params.AddText(IndexText(index));
    PgResult result =
        Exec("SELECT key FROM " + table_name_ + " WHERE index_name = $1;", params, kTextFormat);
    if (PQresultStatus(result.get()) != PGRES_TUPLES_OK) {
      LogAndThrowRuntime("Failed to get all keys: " + ErrorText());
    }
    const int rows = PQntuples(result.get());
    std::vector<unsigned long long> keys;
    keys.reserve(static_cast<size_t>(rows));
    // Keys come back as decimal text, in the server's row order.
    for (int r = 0; r < rows; ++r) keys.push_back(std::stoull(PQgetvalue(result.get(), r, 0), nullptr, 10));
    log.info("Retrieved " + std::to_string(keys.size()) + " keys from Postgres");
    return keys;
  });
}

// Value sizes are kept per object in value_sizes_, and BatchPushItemsImpl and BatchGetItemsImpl
// read them.
void PostgresKeystore::SetValueSizeImpl(const uint64_t& index, size_t size) { value_sizes_.Set(index, size); }

size_t PostgresKeystore::GetValueSizeImpl(const uint64_t& index) const { return value_sizes_.Get(index); }

}  // namespace vorlix_encrypted_index::internal::backing_store
