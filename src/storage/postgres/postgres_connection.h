// libpq plumbing shared by the PostgreSQL keystore and the PostgreSQL index lister: owning handles
// for connections and results, the table-name rule, and opening a connection without letting a
// secret of the connection string reach an error text.
#pragma once

#include <libpq-fe.h>

#include <memory>
#include <string>

namespace vorlix_encrypted_index::internal::backing_store {

struct PgConnectionDeleter {
  void operator()(PGconn* conn) const {
    if (conn != nullptr) PQfinish(conn);
  }
};
struct PgResultDeleter {
  void operator()(PGresult* result) const {
    if (result != nullptr) PQclear(result);
  }
};
// An open connection, closed with PQfinish when the handle goes.
using PgConnection = std::unique_ptr<PGconn, PgConnectionDeleter>;
// A statement result, cleared with PQclear when the handle goes. May hold null (libpq out of
// memory); PQresultStatus of null is PGRES_FATAL_ERROR.
using PgResult = std::unique_ptr<PGresult, PgResultDeleter>;

// Text of the std::invalid_argument thrown for a table name that is not a plain SQL identifier.
inline constexpr const char kInvalidTableNameMessage[] =
    "Invalid table_name: it must be a plain SQL identifier (ASCII letters, digits and "
    "underscores, not starting with a digit, at most 63 bytes, not an SQL reserved word).";

// True when `name` is 1 to 63 bytes of ASCII letters, digits and underscores, does not start
// with a digit and is not, in any letter case, a keyword that PostgreSQL 15 reserves (outright or
// for function and type names: "user", "order", "left", ...). Table names reach SQL text
// unquoted; only such names are accepted.
bool IsPlainSqlIdentifier(const std::string& name);

// Throws std::invalid_argument kInvalidTableNameMessage unless IsPlainSqlIdentifier(name).
void CheckTableName(const std::string& name);

// Opens a connection from a libpq connection string (key=value pairs or a URI). Returns the open
// connection (in libpq's nonblocking mode: use PgExec, PgExecParams and PgPrepare on it), or null
// with *error set to libpq's reason. Settings the string does not give take the bounds of
// storage/server_wait.h: connect_timeout kPostgresConnectTimeout, TCP keepalive (idle 10 s,
// interval 5 s, 3 probes) and tcp_user_timeout ServerReplyTimeout(); the string's own values win. The reason never holds the connection
// string or any password in it: a string libpq cannot parse gives a fixed text (libpq's own
// parse errors quote pieces of the string), and the values of "password" and "sslpassword" are
// masked in any other reason. The server's notices on the open connection are logged at
// WARNING (never printed to standard error by libpq). Thread-safe.
PgConnection OpenPgConnection(const std::string& conninfo, std::string* error);

// Names the data a connection string and table reach, for the RAM caches: the string is parsed as
// libpq parses it (key=value pairs or a URI), absent settings take libpq's defaults (environment
// included), and the identity is made of the host (host names in lower case), host address, port,
// service, database (the user's name when none is given), server options, the table and a keyed
// fingerprint of the user and password. Spellings that differ only in form, key order, host case,
// explicit defaults or connection behaviour (time-outs, TLS mode, application name) give one
// identity. Holds no secret. A string libpq cannot parse: std::invalid_argument with a fixed text.
std::string PostgresBackEndIdentity(const std::string& conninfo, const std::string& table);

// Statements with a bounded wait (storage/server_wait.h). Each sends its statement and returns
// what PQexec, PQexecParams or PQprepare would: the last result, or the first failed one (null
// when libpq could not send the statement: PQresultStatus of null is PGRES_FATAL_ERROR, and the
// connection's error text says why). When the server takes longer than ServerReplyTimeout() to
// take the next part of the statement or to send the next part of its answer, the connection is
// shut down (PQstatus is then CONNECTION_BAD) and StoreUnavailableError "Postgres connection
// error: no answer from the server within <n> s" is thrown (logged at CRITICAL). On a thread
// whose rebuild lease bounds its waits, a wait still under way when that lease ends shuts the
// connection down the same way and throws FenceLost kWaitOutlastedLease. Not thread-safe for one
// connection.
PgResult PgExec(PGconn* conn, const std::string& sql);
PgResult PgExecParams(PGconn* conn, const std::string& sql, int count, const char* const* values,
                      const int* lengths, const int* formats, int result_format);
PgResult PgPrepare(PGconn* conn, const char* name, const std::string& sql, int count);

// The connection's latest error text (PQerrorMessage) as it comes, normally ending in a newline.
std::string PgErrorText(const PGconn* conn);

}  // namespace vorlix_encrypted_index::internal::backing_store
