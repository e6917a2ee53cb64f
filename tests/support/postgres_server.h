// The PostgreSQL server of the tests. scripts/services/postgres.sh starts a throw-away cluster
// and exports its libpq connection string in VORLIX_TEST_POSTGRES_DSN; tests that need the server
// skip when the variable is unset:
//
//   if (!vorlix_test::HavePostgres()) GTEST_SKIP() << vorlix_test::kNoPostgres;
//
// The server is shared by every test program running at the same time: use UniqueTableName for
// tables and fresh index ids for data.
#pragma once

#include <libpq-fe.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>

namespace vorlix_test {

inline constexpr char kNoPostgres[] =
    "no PostgreSQL test server: VORLIX_TEST_POSTGRES_DSN is not set (scripts/test.sh starts one "
    "through scripts/services/postgres.sh)";

// The test server's connection string, "" when there is none.
inline std::string PostgresDsn() {
  const char* dsn = std::getenv("VORLIX_TEST_POSTGRES_DSN");
  return dsn != nullptr ? dsn : "";
}

inline bool HavePostgres() { return !PostgresDsn().empty(); }

// The value of one keyword of the test connection string ("" when absent).
inline std::string PostgresDsnValue(const std::string& keyword) {
  char* error = nullptr;
  PQconninfoOption* options = PQconninfoParse(PostgresDsn().c_str(), &error);
  if (error != nullptr) PQfreemem(error);
  std::string value;
  for (PQconninfoOption* o = options; o != nullptr && o->keyword != nullptr; ++o) {
    if (keyword == o->keyword && o->val != nullptr) value = o->val;
  }
  if (options != nullptr) PQconninfoFree(options);
  return value;
}

// Runs SQL on a connection of its own as the test user and returns the first field of the
// first row ("" when there is none). Throws std::runtime_error with the server's error text.
inline std::string PostgresQuery(const std::string& sql) {
  std::unique_ptr<PGconn, decltype(&PQfinish)> conn(PQconnectdb(PostgresDsn().c_str()), PQfinish);
  if (PQstatus(conn.get()) != CONNECTION_OK) {
    throw std::runtime_error(std::string("test connection failed: ") + PQerrorMessage(conn.get()));
  }
  PQsetNoticeProcessor(conn.get(), [](void*, const char*) {}, nullptr);  // "does not exist, skipping"
  std::unique_ptr<PGresult, decltype(&PQclear)> result(PQexec(conn.get(), sql.c_str()), PQclear);
  ExecStatusType status = PQresultStatus(result.get());
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    throw std::runtime_error(std::string("test statement failed: ") + PQerrorMessage(conn.get()));
  }
  if (status == PGRES_TUPLES_OK && PQntuples(result.get()) > 0 && PQnfields(result.get()) > 0) {
    return PQgetvalue(result.get(), 0, 0);
  }
  return "";
}

// True when the unquoted name resolves to a table for the test user.
inline bool PostgresTableExists(const std::string& name) {
  return PostgresQuery("SELECT to_regclass('" + name + "') IS NOT NULL") == "t";
}

// "<prefix>_<16 hex digits>": a table name no other test run uses (lower case, a valid
// identifier for a prefix of at most 40 identifier characters).
inline std::string UniqueTableName(const std::string& prefix) {
  static std::mt19937_64 rng(std::random_device{}());
  char suffix[17];
  std::snprintf(suffix, sizeof(suffix), "%016llx", static_cast<unsigned long long>(rng()));
  return prefix + "_" + suffix;
}

}  // namespace vorlix_test
