// Where the test Redis servers are. scripts/services/redis.sh starts a plain instance (with an ACL
// user for authentication tests) and a TLS-only instance, and exports:
//   VORLIX_TEST_REDIS_HOST, VORLIX_TEST_REDIS_PORT            plain instance
//   VORLIX_TEST_REDIS_USER, VORLIX_TEST_REDIS_PASSWORD        ACL user of the plain instance
//   VORLIX_TEST_REDIS_TLS_PORT                                TLS instance (same host)
//   VORLIX_TEST_REDIS_CA, VORLIX_TEST_REDIS_CERT, VORLIX_TEST_REDIS_KEY
//                                                             its CA, a client certificate and key
//   VORLIX_TEST_REDIS_OTHER_CA                                an unrelated CA
//   VORLIX_TEST_REDIS_TLS_ALT_HOST                            another address of the TLS instance
//                                                             that its certificate does not name
// Tests skip, saying why, when a variable they need is unset. Tests share the servers with other
// test processes: they work on fresh random index ids and table names and never flush.
#pragma once

#include <cstdlib>
#include <random>
#include <string>

namespace vorlix_test {

struct RedisTestServer {
  std::string host, port, user, password;
  std::string tls_port, ca, cert, key, other_ca, tls_alt_host;

  bool has_plain() const { return !host.empty() && !port.empty(); }
  bool has_auth() const { return has_plain() && !user.empty() && !password.empty(); }
  bool has_tls() const {
    return !host.empty() && !tls_port.empty() && !ca.empty() && !cert.empty() && !key.empty() &&
           !other_ca.empty();
  }

  // "host:H,port:P,db:<db>" for the plain instance, followed by `extra` (",key:value...").
  std::string Plain(const std::string& extra = "", int db = 0) const {
    return "host:" + host + ",port:" + port + ",db:" + std::to_string(db) + extra;
  }
  // The TLS instance with verification against its CA and the client certificate, then `extra`.
  std::string Tls(const std::string& extra = "", const std::string& host_override = "") const {
    return "host:" + (host_override.empty() ? host : host_override) + ",port:" + tls_port +
           ",db:0,ssl:true,ca_cert:" + ca + ",cert:" + cert + ",key:" + key + extra;
  }
};

inline const RedisTestServer& GetRedisTestServer() {
  static const RedisTestServer server = [] {
    auto env = [](const char* name) {
      const char* value = std::getenv(name);
      return std::string(value ? value : "");
    };
    RedisTestServer s;
    s.host = env("VORLIX_TEST_REDIS_HOST");
    s.port = env("VORLIX_TEST_REDIS_PORT");
    s.user = env("VORLIX_TEST_REDIS_USER");
    s.password = env("VORLIX_TEST_REDIS_PASSWORD");
    s.tls_port = env("VORLIX_TEST_REDIS_TLS_PORT");
    s.ca = env("VORLIX_TEST_REDIS_CA");
    s.cert = env("VORLIX_TEST_REDIS_CERT");
    s.key = env("VORLIX_TEST_REDIS_KEY");
    s.other_ca = env("VORLIX_TEST_REDIS_OTHER_CA");
    s.tls_alt_host = env("VORLIX_TEST_REDIS_TLS_ALT_HOST");
    return s;
  }();
  return server;
}

inline constexpr char kNoRedis[] =
    "no test Redis server (VORLIX_TEST_REDIS_HOST/PORT unset; scripts/services/redis.sh starts one)";
inline constexpr char kNoRedisTls[] =
    "no test Redis TLS server (VORLIX_TEST_REDIS_TLS_PORT/CA/CERT/KEY/OTHER_CA unset; "
    "scripts/services/redis.sh starts one)";
inline constexpr char kNoRedisAuth[] =
    "no test Redis ACL user (VORLIX_TEST_REDIS_USER/PASSWORD unset; scripts/services/redis.sh "
    "makes one)";

// A fresh name for a config hash, so that concurrent test processes never meet.
inline std::string UniqueRedisTableName(const std::string& prefix = "vorlix_test_config") {
  static std::mt19937_64 rng(std::random_device{}());
  return prefix + "_" + std::to_string(rng());
}

}  // namespace vorlix_test
