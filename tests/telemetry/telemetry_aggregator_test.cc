// The aggregator's bookkeeping and settings, without a server: counters, failure records, the API
// key check, the endpoint setting and event identifiers.
#include "telemetry/telemetry_aggregator.h"

#include <gtest/gtest.h>

#include <climits>
#include <regex>
#include <set>
#include <thread>

#include "support/scoped_env.h"
#include "telemetry/telemetry_endpoint.h"
#include "telemetry/uuid.h"

namespace vorlix::internal {
namespace {

using vorlix_test::ScopedEnv;

TelemetryOptions Off() { return TelemetryOptions{}; }

TEST(TelemetryAggregatorTest, CountsAddUpSaturateAndAreTakenByAFlush) {
  TelemetryAggregator telemetry("key", Off());
  EXPECT_FALSE(telemetry.enabled());
  telemetry.AddCount(TelemetryEventType::UPSERT, 5);
  telemetry.AddCount(TelemetryEventType::UPSERT, 7);
  telemetry.AddCount(TelemetryEventType::QUERY, 0);
  telemetry.AddCount(TelemetryEventType::QUERY, -3);
  telemetry.AddCount(TelemetryEventType::GET, INT32_MAX);
  telemetry.AddCount(TelemetryEventType::GET, 1);
  telemetry.AddCount(TelemetryEventType::TRAIN, int64_t{1} << 40);
  EXPECT_EQ(telemetry.PendingCount(TelemetryEventType::UPSERT), 12);
  EXPECT_EQ(telemetry.PendingCount(TelemetryEventType::QUERY), 0);
  EXPECT_EQ(telemetry.PendingCount(TelemetryEventType::GET), INT32_MAX);
  EXPECT_EQ(telemetry.PendingCount(TelemetryEventType::TRAIN), INT32_MAX);

  telemetry.Flush();  // off: taken and dropped
  EXPECT_EQ(telemetry.PendingCount(TelemetryEventType::UPSERT), 0);
  EXPECT_EQ(telemetry.PendingCount(TelemetryEventType::GET), 0);
  telemetry.RequestFlush();  // no flusher: nothing happens
}

TEST(TelemetryAggregatorTest, KeepsTheNewest128FailureRecords) {
  TelemetryAggregator telemetry("key", Off());
  telemetry.RecordError("");
  EXPECT_TRUE(telemetry.PendingErrors().empty());

  const time_t before = time(nullptr);
  for (int i = 0; i < 130; ++i) telemetry.RecordError("failure " + std::to_string(i));
  const auto records = telemetry.PendingErrors();
  ASSERT_EQ(records.size(), TelemetryAggregator::kMaxErrorRecords);
  EXPECT_EQ(records.front().description, "failure 2");
  EXPECT_EQ(records.back().description, "failure 129");
  EXPECT_GE(records.back().timestamp, before);
  EXPECT_LE(records.back().timestamp, time(nullptr));

  telemetry.Flush();
  EXPECT_TRUE(telemetry.PendingErrors().empty());
}

TEST(TelemetryAggregatorTest, RefusesAnApiKeyThatCouldSplitTheHeader) {
  TelemetryOptions on;
  on.url = "https://127.0.0.1:9";
  for (const auto& options : {Off(), on}) {
    for (const std::string& key : {std::string("ab\rc"), std::string("ab\nc"), std::string("ab\0c", 4),
                                  std::string("\r\nx-other: 1")}) {
      EXPECT_THROW(TelemetryAggregator(key, options), std::invalid_argument);
    }
    EXPECT_NO_THROW(TelemetryAggregator("a key, with: spaces", options));
    EXPECT_NO_THROW(TelemetryAggregator("", options));
  }
}

TEST(TelemetryAggregatorTest, RefusesABadServerOrCaFile) {
  TelemetryOptions bad_url;
  bad_url.url = "http://127.0.0.1:8080";
  try {
    TelemetryAggregator("key", bad_url);
    ADD_FAILURE() << "plain http accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), kInvalidTelemetryUrl);
  }
  TelemetryOptions bad_ca;
  bad_ca.url = "https://127.0.0.1:8443";
  bad_ca.ca_file = "/nonexistent/vorlix-ca.pem";
  EXPECT_THROW(TelemetryAggregator("key", bad_ca), std::invalid_argument);
}

TEST(TelemetryEndpointTest, AcceptsOnlyAnHttpsServer) {
  const std::pair<std::string, std::string> accepted[] = {
      {"https://telemetry.example.test", "https://telemetry.example.test/v1/telemetry/events"},
      {"https://127.0.0.1:8443", "https://127.0.0.1:8443/v1/telemetry/events"},
      {"https://127.0.0.1:8443/", "https://127.0.0.1:8443/v1/telemetry/events"},
      {"HTTPS://Host-1.example:65535", "https://Host-1.example:65535/v1/telemetry/events"},
      {"https://[::1]:443", "https://[::1]:443/v1/telemetry/events"},
  };
  for (const auto& [server, url] : accepted) EXPECT_EQ(TelemetryEventsUrl(server), url) << server;

  const char* refused[] = {
      "",
      "https://",
      "http://127.0.0.1",                    // no TLS
      "ftp://host",
      "127.0.0.1:8443",                      // no scheme
      "https://user:secret@host",            // credentials
      "https://host/v2/events",              // a path
      "https://host?x=1",
      "https://host#frag",
      "https://host:0",
      "https://host:65536",
      "https://host:12ab",
      "https://host:",
      "https://ho st",
      "https://host\r\nX-Injected: 1",
      "https://[::1",
      "https://-host",
  };
  for (const char* server : refused) {
    EXPECT_THROW(TelemetryEventsUrl(server), std::invalid_argument) << server;
  }
}

TEST(TelemetryEndpointTest, SettingsComeFromTheEnvironment) {
  {
    ScopedEnv url(kTelemetryUrlVariable, std::nullopt);
    ScopedEnv ca(kTelemetryCaFileVariable, std::nullopt);
    const auto options = TelemetryOptions::FromEnvironment();
    EXPECT_FALSE(options.url);
    EXPECT_FALSE(options.ca_file);
    EXPECT_FALSE(TelemetryAggregator("key").enabled());
  }
  {
    ScopedEnv url(kTelemetryUrlVariable, "");
    EXPECT_FALSE(TelemetryOptions::FromEnvironment().url);
  }
  {
    ScopedEnv url(kTelemetryUrlVariable, "https://127.0.0.1:9");
    ScopedEnv ca(kTelemetryCaFileVariable, "/tmp/ca.pem");
    const auto options = TelemetryOptions::FromEnvironment();
    EXPECT_EQ(options.url, "https://127.0.0.1:9");
    EXPECT_EQ(options.ca_file, "/tmp/ca.pem");
  }
}

TEST(TelemetryEventTypeTest, Names) {
  const std::pair<int32_t, const char*> names[] = {
      {0, "get"},   {1, "upsert"}, {2, "query"},        {3, "delete"},       {4, "init"},
      {5, "train"}, {6, "delete_index"}, {7, "create_index"}, {8, "list_indexes"}, {9, "unknown"},
      {-1, "unknown"},
  };
  for (const auto& [value, name] : names) {
    EXPECT_STREQ(TelemetryEventTypeName(static_cast<TelemetryEventType>(value)), name) << value;
  }
}

TEST(GenerateUUIDTest, VersionFourFormatAndDistinctAcrossThreads) {
  const std::regex format("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  constexpr int kThreads = 8;
  constexpr int kPerThread = 2000;
  std::vector<std::vector<std::string>> drawn(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) drawn[t].push_back(GenerateUUID());
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> all;
  for (const auto& list : drawn) {
    for (const auto& uuid : list) {
      ASSERT_TRUE(std::regex_match(uuid, format)) << uuid;
      all.insert(uuid);
    }
  }
  EXPECT_EQ(all.size(), size_t{kThreads * kPerThread});
}

}  // namespace
}  // namespace vorlix::internal
