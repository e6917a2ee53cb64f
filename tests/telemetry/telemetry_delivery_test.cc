// What the aggregator sends and how it behaves when the server fails, against a local HTTPS
// server started by the test.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "telemetry/telemetry_aggregator.h"
#include "telemetry/https_test_server.h"

namespace vorlix::internal {
namespace {

using nlohmann::json;
using vorlix_test::HttpsTestServer;
using vorlix_test::RecordedRequest;

class TelemetryDeliveryTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = HttpsTestServer::Start().release(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    if (server_ == nullptr) GTEST_SKIP() << "the local HTTPS server could not start (python3, openssl)";
    server_->Reset();
  }

  // Options for the test server: no periodic flush, no sleeps between attempts.
  static TelemetryOptions Options() {
    TelemetryOptions options;
    options.url = server_->Url();
    options.ca_file = server_->ca_file();
    options.flush_interval = std::chrono::hours(1);
    options.retry_delay = std::chrono::milliseconds(0);
    return options;
  }

  static std::vector<json> Events(const RecordedRequest& request) {
    return json::parse(request.body).at("events").get<std::vector<json>>();
  }

  // Waits (up to a generous bound) until the server has logged `count` requests.
  static std::vector<RecordedRequest> WaitForRequests(size_t count) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    auto requests = server_->Requests();
    while (requests.size() < count && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      requests = server_->Requests();
    }
    return requests;
  }

  static HttpsTestServer* server_;
};

HttpsTestServer* TelemetryDeliveryTest::server_ = nullptr;

const std::regex kUuid("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");

std::vector<std::string> Keys(const json& object) {
  std::vector<std::string> keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

TEST_F(TelemetryDeliveryTest, RequestMethodPathHeadersAndBody) {
  const time_t before = time(nullptr);
  TelemetryAggregator telemetry("key-123", Options());
  ASSERT_TRUE(telemetry.enabled());
  telemetry.AddCount(TelemetryEventType::UPSERT, 5);
  telemetry.AddCount(TelemetryEventType::UPSERT, 7);
  telemetry.RecordError("Exception in Query: boom");
  telemetry.RecordError("bad \xff\xfe bytes");
  telemetry.Flush();
  const time_t after = time(nullptr);

  const auto requests = server_->Requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/v1/telemetry/events");
  EXPECT_EQ(r.Header("Content-Type"), std::vector<std::string>{"application/json"});
  EXPECT_EQ(r.Header("x-api-key"), std::vector<std::string>{"key-123"});

  // Valid UTF-8, written compactly with the keys in ascending order (a re-dump gives the same text).
  const json body = json::parse(r.body);
  EXPECT_EQ(r.body, body.dump());
  EXPECT_EQ(Keys(body), std::vector<std::string>{"events"});
  const auto events = Events(r);
  ASSERT_EQ(events.size(), 3u);

  const json& usage = events[0];
  EXPECT_EQ(Keys(usage), (std::vector<std::string>{"count", "timestamp", "type", "uuid"}));
  EXPECT_EQ(usage["type"], "upsert");
  EXPECT_EQ(usage["count"], 12);
  for (const auto& e : events) {
    EXPECT_TRUE(e["timestamp"].is_number_integer());
    EXPECT_GE(e["timestamp"].get<int64_t>(), before);
    EXPECT_LE(e["timestamp"].get<int64_t>(), after);
    EXPECT_TRUE(std::regex_match(e["uuid"].get<std::string>(), kUuid)) << e;
  }
  EXPECT_NE(events[1]["uuid"], events[2]["uuid"]);
  EXPECT_EQ(Keys(events[1]), (std::vector<std::string>{"description", "timestamp", "type", "uuid"}));
  EXPECT_EQ(events[1]["type"], "error");
  EXPECT_EQ(events[1]["description"], "Exception in Query: boom");
  EXPECT_EQ(events[2]["description"], "bad \xEF\xBF\xBD\xEF\xBF\xBD bytes");

  telemetry.Flush();  // nothing pending: no request
  EXPECT_EQ(server_->Requests().size(), 1u);
}

TEST_F(TelemetryDeliveryTest, EmptyApiKeyStillSendsTheHeader) {
  {
    TelemetryAggregator telemetry("", Options());
    telemetry.AddCount(TelemetryEventType::TRAIN, 1);
  }  // the destructor flushes
  const auto requests = server_->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Header("x-api-key"), std::vector<std::string>{""});
  EXPECT_EQ(Events(requests[0])[0]["type"], "train");
}

TEST_F(TelemetryDeliveryTest, OnlyA2xxStatusDelivers) {
  const std::pair<int, bool> cases[] = {{204, true}, {300, false}, {404, false}, {500, false}};
  for (const auto& [status, delivered] : cases) {
    SCOPED_TRACE(status);
    server_->Reset();
    server_->SetStatus(status);
    TelemetryAggregator telemetry("key", Options());
    telemetry.AddCount(TelemetryEventType::DELETE, 3);
    testing::internal::CaptureStderr();
    telemetry.Flush();
    const std::string log = testing::internal::GetCapturedStderr();
    auto requests = server_->Requests();
    server_->SetStatus(200);
    if (delivered) {
      EXPECT_EQ(requests.size(), 1u);
      EXPECT_EQ(log, "");
      telemetry.Flush();  // nothing queued for another attempt
      EXPECT_EQ(server_->Requests().size(), 1u);
      continue;
    }
    ASSERT_EQ(requests.size(), 3u);  // three attempts
    for (int attempt = 1; attempt <= 3; ++attempt) {
      EXPECT_NE(log.find("[Telemetry] HTTP error " + std::to_string(status) + " on attempt " +
                         std::to_string(attempt) + "\n"),
                std::string::npos)
          << log;
    }
    // The undelivered batch is sent again, unchanged, by the next flush.
    telemetry.Flush();
    requests = server_->Requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(Events(requests[3]), Events(requests[0]));
  }
}

TEST_F(TelemetryDeliveryTest, RetryQueueKeepsTheNewestThousandEvents) {
  server_->SetStatus(500);
  TelemetryAggregator telemetry("key", Options());
  testing::internal::CaptureStderr();
  for (int flush = 0; flush < 8; ++flush) {
    for (int i = 0; i < 128; ++i) telemetry.RecordError("e" + std::to_string(flush * 128 + i));
    telemetry.Flush();
  }
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[Telemetry] Warning: Retry queue size limit reached, discarding 24 older "
                     "events.\n"),
            std::string::npos);

  server_->SetStatus(200);
  telemetry.Flush();
  const auto requests = server_->Requests();
  ASSERT_EQ(requests.size(), 8u * 3u + 1u);
  const auto events = Events(requests.back());
  ASSERT_EQ(events.size(), 1001u);
  EXPECT_EQ(events[0]["description"], "e24");
  EXPECT_EQ(events[999]["description"], "e1023");
  EXPECT_EQ(events[1000]["description"], "Retry queue size limit reached, discarding older events.");
}

TEST_F(TelemetryDeliveryTest, ServerCertificateIsAlwaysChecked) {
  struct Case {
    const char* what;
    std::optional<std::string> ca_file;
    std::string host;
    bool delivered;
  };
  const Case cases[] = {
      {"CA that signed the certificate", server_->ca_file(), "127.0.0.1", true},
      {"another CA", server_->other_ca_file(), "127.0.0.1", false},
      {"system CA bundle only", std::nullopt, "127.0.0.1", false},
      {"name the certificate does not hold", server_->ca_file(), "localhost", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    server_->Reset();
    TelemetryOptions options = Options();
    options.ca_file = c.ca_file;
    options.url = server_->Url(c.host);
    TelemetryAggregator telemetry("secret-key", options);
    telemetry.AddCount(TelemetryEventType::GET, 1);
    testing::internal::CaptureStderr();
    telemetry.Flush();
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(server_->Requests().size(), c.delivered ? 1u : 0u);
    if (!c.delivered) {
      EXPECT_NE(log.find("[Telemetry] CURL error: "), std::string::npos) << log;
      EXPECT_EQ(log.find("secret-key"), std::string::npos);
    }
  }
}

TEST_F(TelemetryDeliveryTest, FlusherSendsPeriodicallyOnRequestAndAtTheEnd) {
  {
    TelemetryOptions options = Options();
    options.flush_interval = std::chrono::milliseconds(20);
    TelemetryAggregator telemetry("key", options);
    telemetry.AddCount(TelemetryEventType::CREATE_INDEX, 1);
    const auto requests = WaitForRequests(1);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(Events(requests[0])[0]["type"], "create_index");
  }
  server_->Reset();
  {
    TelemetryAggregator telemetry("key", Options());  // no periodic flush within the test
    telemetry.AddCount(TelemetryEventType::DELETE_INDEX, 1);
    telemetry.RequestFlush();
    const auto requests = WaitForRequests(1);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(Events(requests[0])[0]["type"], "delete_index");
    telemetry.AddCount(TelemetryEventType::LIST_INDEXES, 2);
  }
  // The destructor's flush sends what was left. (A transfer the flusher had under way may be
  // abandoned after the server logged it; its batch is then sent once more.)
  const auto requests = server_->Requests();
  ASSERT_GE(requests.size(), 2u);
  const auto last = Events(requests.back());
  const auto listed = std::find_if(last.begin(), last.end(),
                                   [](const json& e) { return e["type"] == "list_indexes"; });
  ASSERT_NE(listed, last.end());
  EXPECT_EQ((*listed)["count"], 2);
}

// A listening socket on 127.0.0.1 that never accepts: connections complete but nothing answers.
class SilentListener {
 public:
  SilentListener() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        listen(fd_, 16) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("cannot listen");
    }
    port_ = ntohs(address.sin_port);
  }
  ~SilentListener() { close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A port on 127.0.0.1 with nothing listening.
int ClosedPort() {
  SilentListener probe;
  return probe.port();
}

TEST(TelemetryUnreachableTest, OperationsNeverWaitAndStoppingEnds) {
  SilentListener silent;
  const std::pair<const char*, int> servers[] = {{"nothing listening", ClosedPort()},
                                                 {"nothing answering", silent.port()}};
  for (const auto& [what, port] : servers) {
    SCOPED_TRACE(what);
    TelemetryOptions options;
    options.url = "https://127.0.0.1:" + std::to_string(port);
    options.flush_interval = std::chrono::milliseconds(10);
    options.request_timeout = std::chrono::milliseconds(3000);
    // Default retry sleeps: the flusher is often asleep between attempts when stopped.
    testing::internal::CaptureStderr();
    auto telemetry = std::make_unique<TelemetryAggregator>("key", options);
    for (int i = 0; i < 1000; ++i) {
      telemetry->AddCount(TelemetryEventType::QUERY, 10);
      telemetry->RecordError("Exception in Query: " + std::to_string(i));
      telemetry->RequestFlush();
    }
    auto stopped = std::async(std::launch::async, [&] { telemetry.reset(); });
    ASSERT_EQ(stopped.wait_for(std::chrono::seconds(120)), std::future_status::ready);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("[Telemetry] CURL error: "), std::string::npos) << log;
  }
}

}  // namespace
}  // namespace vorlix::internal
