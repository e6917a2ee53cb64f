/*
 * Runs the shared set-up steps for a fresh Redis connection and sorts the server's error replies.
 * ConfigureSSL builds TLS settings from the parameters, AuthenticateRedis sends AUTH only when a
 * password is given, and PingRedis checks the session. NotReadyReply and RefusesUnauthenticated
 * let callers tell a server that is still starting, or one that wants a password, from other
 * failures. Callers apply TLS before AUTH, so AUTH goes over the TLS link whenever TLS is
 * requested.
 */
#include "storage/redis/redis_connection_setup.h"

#include <stdexcept>

#include "common/logger.h"
#include "storage/store_unavailable.h"

namespace vorlix_encrypted_index::internal::backing_store {

using encrypted_index::GetLogger;

namespace {

// A missing key gives nullopt rather than an empty string, so an absent file parameter stays unset
// in the TLS settings.
std::optional<std::string> Param(const ConnectionParams& params, const char* key) {
  auto it = params.find(key);
  if (it == params.end()) return std::nullopt;
  return it->second;
}

// `text` with every occurrence of `secret` replaced, so that no server text can echo it.
std::string Redact(std::string text, const std::string& secret) {
  // An empty secret would match at every position, so the text is returned unchanged.
  if (secret.empty()) return text;
  // The search resumes 3 bytes past the match, the length of "***", so the replacement is never
  // scanned again. For example, "pw=abc abc" with secret "abc" becomes "pw=*** abc" and then
  // "pw=*** ***".
  for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3)) {
    text.replace(at, secret.size(), "***");
  }
  return text;
}

}  // namespace

void ConfigureSSL(RedisConnection& connection, const std::string& host,
                  const ConnectionParams& params) {
  RedisTlsSettings settings;
  settings.server_name = host;
  settings.verify_peer = TlsVerificationRequested(params);
  settings.ca_file = Param(params, "ca_cert");
  settings.ca_path = Param(params, "ca_path");
  settings.cert_file = Param(params, "cert");
  settings.key_file = Param(params, "key");
  // Only the warning depends on verification; the same settings object is handed to StartTls
  // either way.
  if (!settings.verify_peer) {
    GetLogger().warning("TLS certificate verification is turned off for the Redis server at " +
                        host + ": its identity is not checked");
  }
  connection.StartTls(settings);
}

void AuthenticateRedis(RedisConnection& connection, const ConnectionParams& params) {
  auto password = params.find("password");
  // Without a password no AUTH is sent, even when a user is given.
  if (password == params.end()) return;
  auto user = params.find("user");
  // Sends one-argument AUTH when there is no "user" parameter, and two-argument AUTH (user,
  // password) when there is one.
  RedisReply reply = user == params.end()
                         ? connection.Command({"AUTH", password->second})
                         : connection.Command({"AUTH", user->second, password->second});
  // A null reply means the connection itself failed. Its error text also goes through Redact, like
  // the server's error below.
  if (!reply) {
    throw StoreUnavailableError("Redis authentication failed: " +
                                Redact(connection.error(), password->second));
  }
  if (reply->type == REDIS_REPLY_ERROR) {
    throw StoreUnavailableError("Redis authentication failed: " +
                                Redact(RedisReplyText(*reply), password->second));
  }
  // Any other non-error reply is refused as well, but only its type name is reported, never its
  // text.
  if (reply->type != REDIS_REPLY_STATUS || RedisReplyText(*reply) != "OK") {
    throw StoreUnavailableError(
        std::string("Redis authentication failed: unexpected reply of type ") +
        RedisReplyTypeName(reply->type));
  }
}

bool RefusesUnauthenticated(const std::string& reply_text) {
  // rfind at position 0 is a prefix test: it is true only when the text starts with "NOAUTH".
  return reply_text.rfind("NOAUTH", 0) == 0;
}

void PingRedis(RedisConnection& connection) {
  RedisReply reply = connection.Command({"PING"});
  if (!reply) {
    GetLogger().critical("PING command failed: " + connection.error());
    // The thrown message leaves out the connection error, which was logged just above.
    throw std::runtime_error("PING command failed");
  }
  if (reply->type == REDIS_REPLY_ERROR) {
    const std::string text = "PING command failed: " + RedisReplyText(*reply);
    if (NotReadyReply(*reply)) throw ServerNotReadyError(text);
    throw std::runtime_error(text);
  }
}

bool NotReadyReply(const redisReply& reply) {
  if (reply.type != REDIS_REPLY_ERROR) return false;
  const std::string text = RedisReplyText(reply);
  // Each code carries its trailing space, so it only matches the whole error code at the start of
  // the text. "BUSY ..." matches, but "BUSYKEY ..." does not.
  for (const char* code : {"LOADING ", "BUSY ", "MASTERDOWN "}) {
    if (text.rfind(code, 0) == 0) return true;
  }
  return false;
}

}  // namespace vorlix_encrypted_index::internal::backing_store
