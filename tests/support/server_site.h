// A fresh place for an index on one of the server stores that several processes share
// (PostgreSQL, Redis, S3), for index tests that run one table of cases over each of them.
#pragma once

#include <optional>
#include <string>

#include "index/index_test_support.h"
#include "support/postgres_server.h"
#include "support/redis_test_server.h"
#include "support/s3_test_server.h"

namespace vorlix_test {

// A fresh site on the store `kind`: "postgres" and "redis" get tables named from `prefix` and
// made unique, any other kind a fresh key prefix on the S3 test server. std::nullopt, with the
// reason in `why` (the text to skip with), when that store's test server is absent.
inline std::optional<Where> NewServerSite(const std::string& kind, const std::string& prefix,
                                          std::string* why) {
  if (kind == "postgres") {
    if (!HavePostgres()) return *why = kNoPostgres, std::nullopt;
    return Where{kind, UniqueTableName(prefix), PostgresDsn()};
  }
  if (kind == "redis") {
    if (!GetRedisTestServer().has_plain()) return *why = kNoRedis, std::nullopt;
    return Where{kind, UniqueRedisTableName(prefix), GetRedisTestServer().Plain()};
  }
  const std::optional<S3TestServer> s3 = FindS3TestServer();
  if (!s3) return *why = kNoS3Server, std::nullopt;
  return Where{kind, "", s3->ConnectionString(UniqueS3Prefix())};
}

}  // namespace vorlix_test
