// A server-backed keystore whose server cannot be reached, and the one reconnection rule that the
// PostgreSQL and Redis keystores share.
//
// A keystore keeps one connection. When the connection drops, the next operation connects again
// (a fresh connection set up exactly as at construction: TLS, authentication, database) and runs;
// when the server cannot be reached the operation fails at once with StoreUnavailableError. No
// operation waits for a server to come back: a refused connection is tried at most
// kReconnectAttempts times within kReconnectWindow, and an attempt that ran into the store's own
// connect time-out is not repeated, so giving up takes at most about one connect time-out. A
// server that answers but cannot serve yet (still starting, or loading its data set) is
// temporarily unavailable: it is waited for, within the store's connect time-out, and then it too
// gives StoreUnavailableError.
// A server that takes a connection or a request and then does not answer (frozen, or behind a
// connection gone silent) is bounded by storage/server_wait.h.
#pragma once

#include <chrono>
#include <exception>
#include <stdexcept>
#include <string>
#include <thread>

#include "common/logger.h"
#include "storage/server_wait.h"
#include "storage/write_fence.h"

namespace vorlix_encrypted_index::internal::backing_store {

// The store's server cannot be reached, or the connection to it was lost and could not be made
// again. The text names the store and carries the connection's own failure text (never a
// connection string or a password). Retrying the operation at once cannot help: callers that
// retry other failures give up on this one.
class StoreUnavailableError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The server answered but cannot serve yet: it is still starting, or still loading its data set
// (a Redis server answers LOADING until its data set is in memory). Thrown by the connect_once
// of Reconnect and ConnectWhenReady, which wait for the server to become ready.
class ServerNotReadyError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr int kReconnectAttempts = 3;
inline constexpr std::chrono::milliseconds kReconnectPause{100};
inline constexpr std::chrono::milliseconds kReconnectWindow{1000};

// Calls connect_once() (which opens and sets up a new connection, throwing std::exception with the
// reason when it cannot) until it succeeds: at most kReconnectAttempts times, kReconnectPause
// apart, and no attempt starts after kReconnectWindow has passed since the first one began. An
// attempt that fails with ServerNotReadyError is not counted: it is repeated, kReconnectPause
// apart, as long as `ready_wait` (the store's connect time-out) has not passed since the first
// attempt began. When every attempt failed, logs CRITICAL and throws StoreUnavailableError
// `prefix` + ": " + the last reason.
template <typename ConnectOnce>
void Reconnect(const std::string& prefix, ConnectOnce&& connect_once,
               std::chrono::milliseconds ready_wait = std::chrono::milliseconds(0)) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  std::string reason;
  for (int attempt = 1;;) {
    try {
      connect_once();
      return;
    } catch (const ServerNotReadyError& e) {
      reason = e.what();
      if (Clock::now() + kReconnectPause - start > ready_wait) break;
      std::this_thread::sleep_for(kReconnectPause);
      continue;
    } catch (const std::exception& e) {
      reason = e.what();
    }
    if (attempt == kReconnectAttempts) break;
    if (Clock::now() + kReconnectPause - start > kReconnectWindow) break;
    ++attempt;
    std::this_thread::sleep_for(kReconnectPause);
  }
  const std::string text = prefix + ": " + reason;
  encrypted_index::GetLogger().critical(text);
  throw StoreUnavailableError(text);
}

// The first connection of a store: calls connect_once() and, while it fails with
// ServerNotReadyError, calls it again kReconnectPause apart until `ready_wait` has passed since
// the first call began; then logs CRITICAL and throws StoreUnavailableError `prefix` + ": " + the
// reason. Every other failure passes unchanged at once.
template <typename ConnectOnce>
void ConnectWhenReady(const std::string& prefix, std::chrono::milliseconds ready_wait,
                      ConnectOnce&& connect_once) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  for (;;) {
    try {
      connect_once();
      return;
    } catch (const ServerNotReadyError& e) {
      if (Clock::now() + kReconnectPause - start > ready_wait) {
        const std::string text = prefix + ": " + e.what();
        encrypted_index::GetLogger().critical(text);
        throw StoreUnavailableError(text);
      }
    }
    std::this_thread::sleep_for(kReconnectPause);
  }
}

// Runs one keystore operation on a live connection. lost() tells whether the connection is
// broken, reason() why, and reconnect() replaces it (throwing StoreUnavailableError, see
// Reconnect). A connection found broken is replaced before op() runs. When op() fails and the
// connection broke meanwhile, it is replaced and op() runs once more: the server may well be back
// (restarted between two calls). Repeating is safe for every keystore operation but one: writes
// replace values by key, deletes and reads repeat alike, and the server rolls back a transaction
// whose connection dropped before it committed. The exception is the map compare-and-set: when the
// connection drops after the server committed it, the repeat finds the version moved by that very
// commit and returns false, as for another writer's commit. Its caller tells the two apart by
// reading the map back (CounterMap::Store). FenceLost passes unchanged, and so does any failure
// of a thread whose wait fence is lost (server_wait.h), as FenceLost. A second failure on a lost connection becomes StoreUnavailableError with
// the operation's text and the connection's reason; every other failure passes unchanged.
template <typename Op, typename Lost, typename Reason, typename ReconnectFn>
auto RunReconnecting(Op&& op, Lost&& lost, Reason&& reason, ReconnectFn&& reconnect)
    -> decltype(op()) {
  if (lost()) {
    // A rebuild owner whose lease ran out waits on no new connection (server_wait.h).
    if (WaitFenceLost()) throw FenceLost(kWaitOutlastedLease);
    reconnect();
  }
  try {
    return op();
  } catch (const StoreUnavailableError&) {
    throw;
  } catch (const FenceLost&) {
    throw;
  } catch (const std::exception&) {
    // A rebuild owner whose fence is lost (its lease ran out during a wait) is done.
    if (WaitFenceLost()) throw FenceLost(kWaitOutlastedLease);
    if (!lost()) throw;
  }
  encrypted_index::GetLogger().warning("Connection to the server lost (" + reason() +
                                       "); connecting again");
  reconnect();
  try {
    return op();
  } catch (const StoreUnavailableError&) {
    throw;
  } catch (const FenceLost&) {
    throw;
  } catch (const std::exception& e) {
    if (!lost()) throw;
    const std::string why = reason();
    std::string text = e.what();
    if (text.find(why) == std::string::npos) text += ": " + why;
    throw StoreUnavailableError(text);
  }
}

}  // namespace vorlix_encrypted_index::internal::backing_store
