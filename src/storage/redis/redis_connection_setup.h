// The steps that turn a fresh RedisConnection into a usable one according to the connection
// parameters (see redis_connection_params.h). The Redis keystore and the Redis index lister use
// the same steps, so both reach a server in the same way.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "storage/redis/redis_connection.h"
#include "storage/redis/redis_connection_params.h"

namespace vorlix_encrypted_index::internal::backing_store {

// Turns the connection into TLS with the ca_cert, ca_path, cert and key parameters and `host` as
// the name the server certificate must carry. With ssl_verify "false" or "0" the certificate is
// not checked, and a WARNING says so. Throws std::runtime_error
// "Failed to create Redis SSL context: ..." or "Failed to initiate SSL connection to Redis: ...".
void ConfigureSSL(RedisConnection& connection, const std::string& host,
                  const ConnectionParams& params);

// When the parameters hold a password, sends AUTH (with the user when one is given) and requires
// an OK. Throws StoreUnavailableError (storage/store_unavailable.h: a refused password is, like
// an unreachable server, a store that no call can use; every server store reports both so)
// "Redis authentication failed: <reason>", the reason being the server's error or the
// connection's; the password never appears in it nor in any log line. Does nothing without a
// password.
void AuthenticateRedis(RedisConnection& connection, const ConnectionParams& params);

// Whether an error reply says that the server demands authentication first ("NOAUTH ...": a
// server with a password, reached without one).
bool RefusesUnauthenticated(const std::string& reply_text);

// Sends PING. No reply: logs CRITICAL and throws std::runtime_error "PING command failed". An
// error reply throws "PING command failed: <server text>": ServerNotReadyError
// (storage/store_unavailable.h) for a server not ready yet (NotReadyReply), std::runtime_error
// for any other.
void PingRedis(RedisConnection& connection);

// Whether `reply` is the error of a server that cannot serve yet but will: LOADING (its data set
// is still being loaded), BUSY (a script or function is still running) or MASTERDOWN (a replica
// that has not yet reached its primary).
bool NotReadyReply(const redisReply& reply);

}  // namespace vorlix_encrypted_index::internal::backing_store
