/*
 * Lists the index names that have a config item in a PostgreSQL config table. It checks the
 * configuration, opens a connection of its own and reads every index_name. It keeps the names that
 * end in the suffix and strips the suffix from them. Failures are logged and thrown, and a
 * connection that cannot be opened or breaks is reported as StoreUnavailableError.
 */
#include "storage/postgres/postgres_index_listing.h"

#include <stdexcept>

#include "common/logger.h"
#include "storage/postgres/postgres_connection.h"
#include "storage/store_unavailable.h"

namespace vorlix_encrypted_index {

using internal::backing_store::CheckTableName;
using internal::backing_store::OpenPgConnection;
using internal::backing_store::PgConnection;
using internal::backing_store::PgErrorText;
using internal::backing_store::PgResult;
using internal::encrypted_index::GetLogger;

namespace {

// Config item names are an index name followed by this suffix; kSuffixLength leaves out the
// terminating NUL, so it is 4.
constexpr const char kSuffix[] = ".vvs";
constexpr size_t kSuffixLength = sizeof(kSuffix) - 1;

[[noreturn]] void LogAndThrowInvalid(const char* text) {
  GetLogger().error(text);
  throw std::invalid_argument(text);
}

[[noreturn]] void LogAndThrowRuntime(const std::string& text) {
  GetLogger().error(text);
  throw std::runtime_error(text);
}

}  // namespace

std::vector<std::string> ListPostgresIndexes(const vorlix::DBConfig& config) {
  if (!config.table_name) LogAndThrowInvalid("table_name is not set in DBConfig.");
  if (!config.connection_string) {
    LogAndThrowInvalid("Database connection string is missing in the configuration.");
  }
  // Unquoted, as the keystore writes it, so both name the same table.
  CheckTableName(*config.table_name);

  // OpenPgConnection has already masked the connection string and its passwords in this reason, so
  // the text below can be logged as it is.
  std::string reason;
  PgConnection conn = OpenPgConnection(*config.connection_string, &reason);
  if (!conn) {
    const std::string text = "Failed to connect to PostgreSQL: " + reason;
    GetLogger().error(text);
    throw internal::backing_store::StoreUnavailableError(text);
  }

  const std::string sql = "SELECT index_name FROM " + *config.table_name + ";";
  PgResult result = internal::backing_store::PgExec(conn.get(), sql);
  // A null result, when libpq could not send the query, also has the status PGRES_FATAL_ERROR, so
  // it fails here too.
  if (PQresultStatus(result.get()) != PGRES_TUPLES_OK) {
    const std::string text = "Failed to execute query: " + PgErrorText(conn.get());
    // A connection that broke during the query is reported like one that could not be opened;
    // other failures, such as a missing table, stay plain runtime errors.
    if (PQstatus(conn.get()) == CONNECTION_BAD) {
      GetLogger().error(text);
      throw internal::backing_store::StoreUnavailableError(text);
    }
    LogAndThrowRuntime(text);
  }
  std::vector<std::string> names;
  for (int r = 0; r < PQntuples(result.get()); ++r) {
    std::string name = PQgetvalue(result.get(), r, 0);
    // A name must be longer than the suffix: "a.vvs" gives "a", while ".vvs" alone and "a.txt" are
    // skipped.
    if (name.size() > kSuffixLength &&
        name.compare(name.size() - kSuffixLength, kSuffixLength, kSuffix) == 0) {
      name.resize(name.size() - kSuffixLength);
      names.push_back(std::move(name));
    }
  }
  return names;
}

}  // namespace vorlix_encrypted_index
