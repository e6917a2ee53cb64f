// Where the S3 test server is. scripts/services/s3.sh starts it and exports its address; tests
// that need it skip when it is absent:
//
//   auto server = vorlix_test::FindS3TestServer();
//   if (!server) GTEST_SKIP() << vorlix_test::kNoS3Server;
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>

namespace vorlix_test {

inline constexpr const char* kNoS3Server =
    "no S3 test server: VORLIX_TEST_S3_ENDPOINT and VORLIX_TEST_S3_BUCKET are unset (start it "
    "with scripts/services/s3.sh)";

struct S3TestServer {
  std::string endpoint;
  std::string bucket;
  std::string region;
  std::string access_key;
  std::string secret_key;
  bool conditional_writes = true;
  bool pagination = true;

  // An s3:// connection string for this server, with a fresh prefix unless one is given, and
  // `extra` ("&name=value...") appended.
  std::string ConnectionString(const std::string& prefix, const std::string& extra = "") const {
    return "s3://" + bucket + "?endpoint=" + endpoint + "&region=" + region +
           "&access_key=" + access_key + "&secret_key=" + secret_key + "&prefix=" + prefix + extra;
  }
};

// A prefix no other test uses: "t/<16 hex digits>/".
inline std::string UniqueS3Prefix() {
  static std::mt19937_64 rng(std::random_device{}());
  char text[32];
  std::snprintf(text, sizeof(text), "t/%016llx/", static_cast<unsigned long long>(rng()));
  return text;
}

inline std::optional<S3TestServer> FindS3TestServer() {
  auto env = [](const char* name, const char* fallback = "") {
    const char* value = std::getenv(name);
    return std::string(value && *value ? value : fallback);
  };
  S3TestServer server;
  server.endpoint = env("VORLIX_TEST_S3_ENDPOINT");
  server.bucket = env("VORLIX_TEST_S3_BUCKET");
  if (server.endpoint.empty() || server.bucket.empty()) return std::nullopt;
  server.region = env("VORLIX_TEST_S3_REGION", "us-east-1");
  server.access_key = env("VORLIX_TEST_S3_ACCESS_KEY", "testing");
  server.secret_key = env("VORLIX_TEST_S3_SECRET_KEY", "testing");
  server.conditional_writes = env("VORLIX_TEST_S3_CONDITIONAL_WRITES", "1") == "1";
  server.pagination = env("VORLIX_TEST_S3_PAGINATION", "1") == "1";
  return server;
}

}  // namespace vorlix_test
