// A test server of the test's own, for tests that stop a server under a client and start it again
// (an outage) without disturbing the shared servers other test programs use at the same time.
//
// Started through scripts/services/<kind>.sh in a fresh service folder, exactly as scripts/test.sh
// starts the shared ones: "postgres" (a throw-away cluster; needs the PostgreSQL 15 server
// binaries and root, since the server runs as the postgres user) or "redis" (a plain and a TLS
// instance that write every acknowledged command to an append-only file before answering, so
// nothing acknowledged is lost by a kill). Kill stops the server at once (SIGKILL for Redis, an
// immediate shutdown for PostgreSQL) keeping its data; Restart starts it again on the same port.
// Destruction stops it and removes its data. Not thread-safe; each call blocks until the script
// is done.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

namespace vorlix_test {

class PrivateServer {
 public:
  // Why a server of `kind` cannot run on this machine (its programs are missing, or PostgreSQL
  // without root), std::nullopt when it can.
  static std::optional<std::string> Unavailable(const std::string& kind);

  // Starts a server of `kind`. Throws std::runtime_error with the script's error output when it
  // does not start, or std::invalid_argument for an unknown kind.
  explicit PrivateServer(const std::string& kind);
  ~PrivateServer();
  PrivateServer(const PrivateServer&) = delete;
  PrivateServer& operator=(const PrivateServer&) = delete;

  // Throws std::runtime_error when the script fails.
  void Kill();
  void Restart();
  // Redis only: Restart, but the plain instance loads its data set at least 50 µs a key (it
  // answers LOADING meanwhile), and the call returns without waiting for it.
  void RestartLoadingSlowly();

  // The connection text of the server: a libpq connection string for PostgreSQL, the keystore's
  // "host:...,port:...,db:0" form (plain instance, default user) for Redis.
  std::string Connection() const;

 private:
  // Runs `commands` after sourcing the kind's script, with the environment the start left.
  void Run(const std::string& commands);

  std::string kind_;
  std::string service_dir_;
  std::map<std::string, std::string> env_;
};

}  // namespace vorlix_test
