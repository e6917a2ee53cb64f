#include "storage/postgres/postgres_connection.h"

#include <openssl/crypto.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <map>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "common/logger.h"
#include "storage/secret_fingerprint.h"
#include "storage/server_wait.h"
#include "storage/store_unavailable.h"

namespace vorlix_encrypted_index::internal::backing_store {

namespace {

constexpr size_t kMaxIdentifierBytes = 63;  // the server's NAMEDATALEN - 1
constexpr const char kUnparsableConnectionString[] =
    "the connection string could not be parsed (details withheld: they may quote secrets)";
constexpr const char kMask[] = "********";

// The keywords PostgreSQL 15 reserves outright or for function and type names: none of them can
// name a table unquoted. Sorted, lower case.
constexpr std::string_view kReservedWords[] = {
    "all", "analyse", "analyze", "and", "any", "array", "as", "asc", "asymmetric",
    "authorization", "binary", "both", "case", "cast", "check", "collate", "collation", "column",
    "concurrently", "constraint", "create", "cross", "current_catalog", "current_date",
    "current_role", "current_schema", "current_time", "current_timestamp", "current_user",
    "default", "deferrable", "desc", "distinct", "do", "else", "end", "except", "false", "fetch",
    "for", "foreign", "freeze", "from", "full", "grant", "group", "having", "ilike", "in",
    "initially", "inner", "intersect", "into", "is", "isnull", "join", "lateral", "leading",
    "left", "like", "limit", "localtime", "localtimestamp", "natural", "not", "notnull", "null",
    "offset", "on", "only", "or", "order", "outer", "overlaps", "placing", "primary",
    "references", "returning", "right", "select", "session_user", "similar", "some",
    "symmetric", "table", "tablesample", "then", "to", "trailing", "true", "union", "unique",
    "user", "using", "variadic", "verbose", "when", "where", "window", "with",
};

bool IsReservedWord(const std::string& name) {
  std::string lower = name;
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return std::binary_search(std::begin(kReservedWords), std::end(kReservedWords), lower);
}

bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }

void MaskAll(std::string& text, const std::string& secret) {
  if (secret.empty()) return;
  for (size_t at = text.find(secret); at != std::string::npos;
       at = text.find(secret, at + sizeof(kMask) - 1)) {
    text.replace(at, secret.size(), kMask);
  }
}

// The server's notices (a WARNING that it is shutting down, for one) go to the log at WARNING,
// without the newline that ends them, instead of libpq's default: a bare line on standard error.
void LogNotice(void*, const char* message) {
  std::string text = message != nullptr ? message : "";
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (!text.empty()) encrypted_index::GetLogger().warning("PostgreSQL server: " + text);
}

}  // namespace

bool IsPlainSqlIdentifier(const std::string& name) {
  if (name.empty() || name.size() > kMaxIdentifierBytes) return false;
  if (IsAsciiDigit(name[0])) return false;
  for (char c : name) {
    if (!IsAsciiLetter(c) && !IsAsciiDigit(c) && c != '_') return false;
  }
  return !IsReservedWord(name);
}

void CheckTableName(const std::string& name) {
  if (!IsPlainSqlIdentifier(name)) throw std::invalid_argument(kInvalidTableNameMessage);
}

std::string PgErrorText(const PGconn* conn) {
  const char* text = conn != nullptr ? PQerrorMessage(conn) : nullptr;
  return text != nullptr ? std::string(text) : std::string();
}

PgConnection OpenPgConnection(const std::string& conninfo, std::string* error) {
  // Parse first: this both rejects strings whose libpq error would quote them and yields the
  // secrets to mask in the server's answer.
  char* parse_error = nullptr;
  PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), &parse_error);
  if (parse_error != nullptr) PQfreemem(parse_error);
  if (options == nullptr) {
    *error = kUnparsableConnectionString;
    return nullptr;
  }
  std::vector<std::string> secrets;
  for (PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
    std::string keyword = o->keyword;
    if ((keyword == "password" || keyword == "sslpassword") && o->val != nullptr) {
      secrets.emplace_back(o->val);
    }
  }
  PQconninfoFree(options);

  // The bounds first and the user's string last: libpq lets later settings win, so every key
  // the string gives keeps its value.
  const std::string user_timeout = std::to_string(ServerReplyTimeout().count());
  const std::string connect_timeout = std::to_string(kPostgresConnectTimeout);
  const char* keywords[] = {"connect_timeout",    "keepalives",       "keepalives_idle",
                            "keepalives_interval", "keepalives_count", "tcp_user_timeout",
                            "dbname",             nullptr};
  const char* values[] = {connect_timeout.c_str(), "1", "10", "5", "3", user_timeout.c_str(),
                          conninfo.c_str(), nullptr};
  PgConnection conn(PQconnectdbParams(keywords, values, /*expand_dbname=*/1));
  if (conn && PQstatus(conn.get()) == CONNECTION_OK) {
    PQsetNoticeProcessor(conn.get(), &LogNotice, nullptr);
    if (PQsetnonblocking(conn.get(), 1) == 0) return conn;
  }
  std::string text = conn ? PgErrorText(conn.get()) : std::string("out of memory");
  MaskAll(text, conninfo);
  for (const std::string& secret : secrets) MaskAll(text, secret);
  *error = std::move(text);
  return nullptr;
}

namespace {

using Clock = std::chrono::steady_clock;

// Waits until the socket is ready for `events`; false once `deadline` has passed.
bool WaitForSocket(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    // Looked at once even past the deadline: a process held up (stopped, or starved of the
    // processor) may find its answer there when it runs again.
    const auto left = std::max<long long>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
    pollfd p{fd, events, 0};
    const int ready = poll(&p, 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return true;  // libpq meets the failure itself
    if (ready == 0 && left == 0) return false;
  }
}

// The server did not answer in time: the connection is shut down, so that libpq marks it broken
// and its owner opens a new one, and the call fails.
[[noreturn]] void GiveUpOnServer(PGconn* conn, std::chrono::milliseconds limit) {
  const int fd = PQsocket(conn);
  if (fd >= 0) shutdown(fd, SHUT_RDWR);
  PQconsumeInput(conn);
  const std::string text = "Postgres connection error: no answer from the server within " +
                           std::to_string((limit.count() + 999) / 1000) + " s";
  encrypted_index::GetLogger().critical(text);
  throw StoreUnavailableError(text);
}

// Waits until `fd` is ready for `events`: gives up on the server once `due` has passed, and on a
// wait that outlasted the calling thread's rebuild lease (server_wait.h) drops the connection
// and throws FenceLost.
void AwaitSocket(PGconn* conn, int fd, short events, Clock::time_point due,
                 std::chrono::milliseconds limit) {
  const Clock::time_point started = Clock::now();
  while (!WaitForSocket(fd, events, WaitEnd(due, started))) {
    if (Clock::now() >= due) GiveUpOnServer(conn, limit);
    if (WaitFenceRanOut(started)) {
      if (fd >= 0) shutdown(fd, SHUT_RDWR);
      PQconsumeInput(conn);
      encrypted_index::GetLogger().error(kWaitOutlastedLease);
      throw FenceLost(kWaitOutlastedLease);
    }
  }
}

// Sends what libpq has buffered and collects the results of the statement just queued, each step
// bounded by ServerReplyTimeout() and the calling thread's rebuild lease.
PgResult FinishStatement(PGconn* conn, bool queued) {
  if (!queued) return PgResult(nullptr);
  const std::chrono::milliseconds limit = ServerReplyTimeout();
  const int fd = PQsocket(conn);
  Clock::time_point deadline = Clock::now() + limit;
  for (int pending = PQflush(conn); pending == 1; pending = PQflush(conn)) {
    AwaitSocket(conn, fd, POLLOUT | POLLIN, deadline, limit);
    deadline = Clock::now() + limit;
    // The server may answer (an error) before it has taken the whole statement.
    if (PQconsumeInput(conn) == 0) break;
  }
  PgResult last;
  PgResult failed;
  // The connection failed (libpq's error text says how): a failed result of that text. Asking
  // libpq for the result would wait on the closed socket and add "invalid socket" to the text.
  auto broken = [&] {
    return failed ? std::move(failed) : PgResult(PQmakeEmptyPGresult(conn, PGRES_FATAL_ERROR));
  };
  for (;;) {
    while (PQisBusy(conn) == 1) {
      if (PQstatus(conn) == CONNECTION_BAD) return broken();
      AwaitSocket(conn, fd, POLLIN, deadline, limit);
      deadline = Clock::now() + limit;
      if (PQconsumeInput(conn) == 0) return broken();
    }
    PgResult result(PQgetResult(conn));
    if (!result) break;
    const ExecStatusType status = PQresultStatus(result.get());
    if (status == PGRES_FATAL_ERROR || status == PGRES_NONFATAL_ERROR ||
        status == PGRES_BAD_RESPONSE) {
      if (!failed) failed = std::move(result);
    } else {
      last = std::move(result);
    }
  }
  return failed ? std::move(failed) : std::move(last);
}

struct ConninfoOptionsDeleter {
  void operator()(PQconninfoOption* options) const {
    if (options != nullptr) PQconninfoFree(options);
  }
};
using ConninfoOptions = std::unique_ptr<PQconninfoOption, ConninfoOptionsDeleter>;

// The non-empty values of `options` by keyword.
std::map<std::string, std::string> ValuesOf(const PQconninfoOption* options) {
  std::map<std::string, std::string> values;
  for (const PQconninfoOption* o = options; o != nullptr && o->keyword != nullptr; ++o) {
    if (o->val != nullptr && o->val[0] != '\0') values[o->keyword] = o->val;
  }
  return values;
}

}  // namespace

PgResult PgExec(PGconn* conn, const std::string& sql) {
  return FinishStatement(conn, PQsendQuery(conn, sql.c_str()) == 1);
}

PgResult PgExecParams(PGconn* conn, const std::string& sql, int count, const char* const* values,
                      const int* lengths, const int* formats, int result_format) {
  return FinishStatement(conn, PQsendQueryParams(conn, sql.c_str(), count, nullptr, values,
                                                 lengths, formats, result_format) == 1);
}

PgResult PgPrepare(PGconn* conn, const char* name, const std::string& sql, int count) {
  return FinishStatement(conn, PQsendPrepare(conn, name, sql.c_str(), count, nullptr) == 1);
}

std::string PostgresBackEndIdentity(const std::string& conninfo, const std::string& table) {
  char* error = nullptr;
  ConninfoOptions parsed(PQconninfoParse(conninfo.c_str(), &error));
  if (error != nullptr) PQfreemem(error);  // it may quote the string
  if (!parsed) throw std::invalid_argument(kUnparsableConnectionString);
  std::map<std::string, std::string> values = ValuesOf(parsed.get());
  ConninfoOptions defaults(PQconndefaults());
  for (auto& [keyword, value] : ValuesOf(defaults.get())) values.emplace(keyword, value);
  auto value = [&](const char* keyword) {
    auto found = values.find(keyword);
    return found == values.end() ? std::string() : found->second;
  };
  std::string host = value("host");
  if (!host.empty() && host[0] != '/') {  // host names, not socket directories
    std::transform(host.begin(), host.end(), host.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  }
  const std::string user = value("user");
  std::string dbname = value("dbname");
  if (dbname.empty()) dbname = user;  // the server's default database
  std::string material = user;
  material.push_back('\0');
  if (auto password = values.find("password"); password != values.end()) {
    material += password->second;
    OPENSSL_cleanse(password->second.data(), password->second.size());
  }
  const std::string credentials = SecretFingerprint(material);
  OPENSSL_cleanse(material.data(), material.size());
  return host + "|" + value("hostaddr") + "|" + value("port") + "|" + value("service") + "|" +
         dbname + "|" + value("options") + "|" + table + "|" + credentials;
}

}  // namespace vorlix_encrypted_index::internal::backing_store
