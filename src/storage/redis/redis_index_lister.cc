/*
 * Lists index names from a Redis config hash over a connection opened only for this call. It
 * validates the DBConfig and the required connection-string keys, then connects. It applies TLS
 * and AUTH through the shared set-up steps and SELECTs the database. Finally it reads the hash's
 * field names with HKEYS and keeps those ending in the config suffix. The connection is a local
 * unique_ptr, so it is closed on every return and every throw. Broken connections and missing
 * passwords become StoreUnavailableError, while other server refusals become std::runtime_error.
 */
#include "storage/redis/redis_index_lister.h"

#include <stdexcept>

#include "common/logger.h"
#include "storage/redis/redis_connection.h"
#include "storage/redis/redis_connection_params.h"
#include "storage/redis/redis_connection_setup.h"
#include "storage/server_wait.h"
#include "storage/store_unavailable.h"

namespace vorlix_encrypted_index {

using internal::backing_store::RedisConnection;
using internal::backing_store::RedisReply;
using internal::encrypted_index::GetLogger;

namespace {

// The suffix of configuration item fields. Its length, 4, is what the strip at the end removes.
constexpr std::string_view kConfigSuffix = ".vvs";

template <typename E>
[[noreturn]] void LogAndThrow(const std::string& message) {
  GetLogger().error(message);
  throw E(message);
}

}  // namespace

std::vector<std::string> ListRedisIndexes(const vorlix::DBConfig& config) {
  namespace store = internal::backing_store;
  if (!config.table_name) LogAndThrow<std::invalid_argument>("table_name is not set in DBConfig.");
  if (!config.connection_string) {
    LogAndThrow<std::invalid_argument>("Database connection string is missing in the configuration.");
  }
  const std::string& table = *config.table_name;
  const store::ConnectionParams params = store::ParseConnectionString(*config.connection_string);
  // The keys are checked here before RedisPort and ValidateConnectionParams run, so a missing key
  // is reported by its name.
  for (const char* key : {"host", "port", "db"}) {
    if (!params.contains(key)) {
      LogAndThrow<std::invalid_argument>(
          std::string("Redis connection string missing required key: '") + key + "'");
    }
  }
  // AuthenticateRedis acts only on a password, so a user without a password would silently send no
  // AUTH. That case is refused here instead.
  if (params.contains("user") && !params.contains("password")) {
    LogAndThrow<std::invalid_argument>("Redis connection string missing required key: 'password'");
  }
  const std::string& host = params.at("host");
  const int port = store::RedisPort(params);
  const int db = store::ValidateConnectionParams(params);

  std::unique_ptr<RedisConnection> connection;
  try {
    // Connect reports failure as std::runtime_error. It is rethrown as StoreUnavailableError, so
    // an unreachable server is reported the way the keystore reports it.
    connection = RedisConnection::Connect(host, port, store::RedisConnectTimeout());
  } catch (const std::runtime_error& e) {
    LogAndThrow<store::StoreUnavailableError>(std::string("Failed to connect to Redis: ") +
                                              e.what());
  }
  // TLS is set up before AUTH, so the password travels over the TLS link when ssl is requested.
  if (store::TlsRequested(params)) store::ConfigureSSL(*connection, host, params);
  store::AuthenticateRedis(*connection, params);

  RedisReply selected = connection->Command({"SELECT", std::to_string(db)});
  // No reply means the connection broke, which makes the store unusable rather than the request
  // wrong.
  if (!selected) {
    throw store::StoreUnavailableError("Failed to select Redis database: " + connection->error());
  }
  if (selected->type != REDIS_REPLY_STATUS || store::RedisReplyText(*selected) != "OK") {
    const bool error = selected->type == REDIS_REPLY_ERROR;
    const std::string message =
        "Failed to select Redis database: " +
        (error ? store::RedisReplyText(*selected)
               : std::string("unexpected reply of type ") +
                     store::RedisReplyTypeName(selected->type));
    // NOAUTH means the server needs a password that was not given, so it is reported as an
    // unavailable store. Any other refusal, such as a database number the server rejects, is a
    // std::runtime_error.
    if (error && store::RefusesUnauthenticated(store::RedisReplyText(*selected))) {
      throw store::StoreUnavailableError(message);
    }
    throw std::runtime_error(message);
  }

  connection->FinishSetUp();
  const std::string failure = "HKEYS command failed for table_name: " + table;
  RedisReply reply = connection->Command({"HKEYS", table});
  if (!reply) {  // the connection broke
    GetLogger().error(failure + " (" + connection->error() + ")");
    throw store::StoreUnavailableError(failure + ": " + connection->error());
  }
  if (reply->type == REDIS_REPLY_ERROR) {
    LogAndThrow<std::runtime_error>(failure + ": " + store::RedisReplyText(*reply));
  }
  std::vector<std::string> names;
  // A reply that is neither an error nor an array gives an empty list rather than an exception.
  if (reply->type != REDIS_REPLY_ARRAY) return names;
  for (size_t i = 0; i < reply->elements; ++i) {
    const redisReply* e = reply->element[i];
    // Non-string fields are skipped. So are fields no longer than the suffix: ".vvs" alone (4
    // bytes) would give an empty name.
    if (e->type != REDIS_REPLY_STRING || e->len <= kConfigSuffix.size()) continue;
    std::string_view field(e->str, e->len);
    if (!field.ends_with(kConfigSuffix)) continue;
    // Strips the 4-byte suffix; for example, the 10-byte field "orders.vvs" gives "orders".
    names.emplace_back(field.substr(0, field.size() - kConfigSuffix.size()));
  }
  return names;
}

}  // namespace vorlix_encrypted_index
