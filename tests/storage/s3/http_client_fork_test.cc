// A client used on both sides of a fork: the child's requests go over connections of its own, so
// that the parent's kept-alive connections never carry a request of the child (whose answer the
// parent would read as its own, or which would garble the parent's exchange).
#include "storage/s3/http_client.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "fake_http_server.h"

namespace vorlix_encrypted_index::internal::backing_store {
namespace {

class HttpClientForkTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

HttpRequest Get(const vorlix_test::FakeHttpServer& server, const std::string& path) {
  HttpRequest request;
  request.method = "GET";
  request.url = server.endpoint() + path;
  return request;
}

TEST_F(HttpClientForkTest, AChildNeverSendsOnTheParentsConnections) {
  vorlix_test::FakeHttpServer server([](const vorlix_test::FakeHttpServer::Request& request) {
    return vorlix_test::FakeHttpServer::Response(200, request.Path());
  });
  HttpClient client;
  // Kept-alive connections of the parent, idle in the client's pools: one of a single request
  // and some of a batch.
  ASSERT_EQ(client.Perform(Get(server, "/parent")).status, 200);
  std::vector<HttpRequest> batch(4, Get(server, "/parent-batch"));
  for (const HttpResponse& response : client.PerformAll(batch)) ASSERT_EQ(response.status, 200);
  std::set<int> parents;
  for (const auto& request : server.requests()) parents.insert(request.connection);

  const int status = vorlix_test::InForkedChild([&] {
    const HttpResponse one = client.Perform(Get(server, "/child"));
    std::vector<HttpRequest> more(4, Get(server, "/child-batch"));
    int failed = one.status == 200 && std::string(one.body.begin(), one.body.end()) == "/child" ? 0 : 1;
    for (const HttpResponse& response : client.PerformAll(more)) failed |= response.status != 200;
    return failed;
  });
  ASSERT_EQ(status, 0);

  // The parent's connections still serve it, and only it.
  const HttpResponse after = client.Perform(Get(server, "/parent-after"));
  ASSERT_EQ(after.status, 200);
  EXPECT_EQ(std::string(after.body.begin(), after.body.end()), "/parent-after");
  for (const auto& request : server.requests()) {
    if (request.Path().rfind("/child", 0) == 0) {
      EXPECT_EQ(parents.count(request.connection), 0u) << request.Path() << " came on a parent's connection";
    } else {
      EXPECT_EQ(parents.count(request.connection), 1u) << request.Path();
    }
  }
}

}  // namespace
}  // namespace vorlix_encrypted_index::internal::backing_store
