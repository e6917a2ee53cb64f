// How long a call waits on a server that has stopped answering: one rule for the PostgreSQL, Redis
// and S3 stores.
//
// A server that stops answering (a frozen host or process, a paused virtual machine) or a
// connection that goes silent without being closed (a lost route, NAT entry or cable: no RST, no
// FIN) looks like a slow server; only time tells them apart. So every request waits at most
// ServerReplyTimeout() for its answer:
//   - PostgreSQL: for each next piece of a statement's exchange (sending it, then its reply);
//   - Redis: for each read and write of the socket, also after the TLS handshake;
//   - S3: for one whole request, all its retries included.
// Then the connection is dropped and the call raises StoreUnavailableError. Opening a connection
// has its own bound: PostgreSQL the connection string's connect_timeout (kPostgresConnectTimeout
// when the string sets none), Redis RedisConnectTimeout() (5 s) and S3 5 s, each for the
// connection and its set-up (TLS, authentication). Connections also use TCP keepalive and TCP_USER_TIMEOUT, so that a peer that
// stops acknowledging ends the connection within about the same time even while nothing waits.
// A call therefore fails within ServerReplyTimeout() plus one connect time-out: 40 s with the
// defaults.
//
// Settings the user gives in a PostgreSQL connection string (connect_timeout, keepalives_*,
// tcp_user_timeout) win over these defaults.
//
// Thread-safe.
#pragma once

#include <chrono>

namespace vorlix_encrypted_index::internal::backing_store {

inline constexpr std::chrono::milliseconds kDefaultServerReplyTimeout{30000};
// Redis: the bound of opening a connection, and again of its set-up (TLS, authentication).
inline constexpr std::chrono::milliseconds kDefaultRedisConnectTimeout{5000};
// Seconds, as libpq's connect_timeout takes them.
inline constexpr int kPostgresConnectTimeout = 10;

// The longest wait for a server's answer (see above); kDefaultServerReplyTimeout unless changed.
std::chrono::milliseconds ServerReplyTimeout();

// For tests that make servers go silent: sets ServerReplyTimeout() for connections and requests
// made from now on (at least 1 ms). Throws std::invalid_argument for a value below 1 ms.
void SetServerReplyTimeout(std::chrono::milliseconds timeout);

// The bound of opening a Redis connection and of its set-up; kDefaultRedisConnectTimeout unless
// changed.
std::chrono::milliseconds RedisConnectTimeout();

// For tests that make servers go silent: sets RedisConnectTimeout() for connections opened from
// now on. Throws std::invalid_argument for a value below 1 ms.
void SetRedisConnectTimeout(std::chrono::milliseconds timeout);

}  // namespace vorlix_encrypted_index::internal::backing_store
