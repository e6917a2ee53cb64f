// Who the keystore talks to: the server's certificate and name over TLS, and AUTH.
#include <gtest/gtest.h>

#include "common/logger.h"
#include "storage/redis/redis_keystore.h"
#include "support/keystore_fixtures.h"
#include "support/redis_test_server.h"
#include "support/error_text.h"

namespace vorlix_encrypted_index::internal::backing_store {
namespace {

using vorlix_test::ErrorOf;

using vorlix_test::GetRedisTestServer;

// Each call gets a fresh table name from UniqueRedisTableName, so cases never share data. Connect
// only constructs the keystore, so a refused connection or a bad option shows up during
// construction. That failure text is what ErrorOf hands back to the cases below.
std::unique_ptr<RedisKeystore> Connect(const std::string& connection_string) {
  vorlix::DBConfig config(vorlix::Location::REDIS, vorlix_test::UniqueRedisTableName(),
                          connection_string);
  return std::make_unique<RedisKeystore>(config, BackingStoreType::INDEX);
}

// Round trip through a freshly connected keystore.
void ExpectWorking(const std::string& connection_string) {
  auto store = Connect(connection_string);
  // A random index id keeps runs that share one test server apart. DeleteIndex at the end removes
  // the three bytes that were pushed.
  const uint64_t index = vorlix_test::RandomIndexId();
  const unsigned char value[] = {1, 2, 3};
  store->PushItem(index, 1, value, sizeof(value));
  EXPECT_EQ(store->GetItem(index, 1).size(), 3u);
  store->DeleteIndex(index);
}

// One table row. `what` labels the case through SCOPED_TRACE. An empty `error` means the
// connection string must connect and pass a full round trip.
struct Case {
  const char* what;
  std::string connection_string;
  std::string error;  // empty: connects; else the error text, or its beginning when `prefix`
  bool prefix = false;
};

// With no expected error the case does a real push and read. Otherwise only the connection is
// attempted and its failure text is compared. With `prefix`, rfind(c.error, 0) == 0 checks that
// the text starts with c.error, so a tail that varies, such as the verify reason, is not compared.
void Check(const Case& c) {
  SCOPED_TRACE(c.what);
  if (c.error.empty()) {
    ExpectWorking(c.connection_string);
    return;
  }
  std::string error = ErrorOf([&] { Connect(c.connection_string); });
  if (c.prefix) {
    EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
  } else {
    EXPECT_EQ(error, c.error);
  }
}

// SetUp skips every test of the fixture when the shared server has no TLS port. TearDown resets
// the default logger because a test reconfigures it, and later tests need the default settings
// back.
class RedisTlsTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!GetRedisTestServer().has_tls()) GTEST_SKIP() << vorlix_test::kNoRedisTls;
  }
  void TearDown() override { vorlix::Logger::default_logger().Reset(); }
};

TEST_F(RedisTlsTest, ServerCertificateAndName) {
  const auto& s = GetRedisTestServer();
  // Every string built by `tls` carries the client certificate and key, because the server asks
  // for one (see ServerRefusesAClientWithoutCertificate). Cases that test the client pair itself
  // build their strings by hand.
  const std::string client = ",cert:" + s.cert + ",key:" + s.key;
  // For example, tls("localhost", ",ca_cert:X") gives
  // "host:localhost,port:<tls_port>,db:0,ssl:true,ca_cert:X" followed by the client cert and key.
  auto tls = [&](const std::string& host, const std::string& rest) {
    return "host:" + host + ",port:" + s.tls_port + ",db:0,ssl:true" + rest + client;
  };
  const std::string refused = "SSL configuration failed: Failed to initiate SSL connection to Redis: ";
  // The reason after "certificate verify failed: " depends on the chain the server sends.
  std::vector<Case> cases = {
      {"trusted CA, address named by the certificate", tls(s.host, ",ca_cert:" + s.ca), ""},
      {"trusted CA, DNS name named by the certificate", tls("localhost", ",ca_cert:" + s.ca), ""},
      {"ssl:1 turns TLS on", "host:" + s.host + ",port:" + s.tls_port + ",db:0,ssl:1,ca_cert:" + s.ca + client, ""},
      {"certificate from another CA", tls(s.host, ",ca_cert:" + s.other_ca),
       refused + "certificate verify failed: ", true},
      {"only the system's trust store", tls(s.host, ""),
       refused + "certificate verify failed: ", true},
      {"ssl_verify:no is refused, not taken as on or off", tls(s.host, ",ca_cert:" + s.other_ca + ",ssl_verify:no"),
       "Invalid Redis ssl_verify value: 'no' (use true, 1, false or 0)"},
      {"ssl_verify:true keeps the checks", tls(s.host, ",ca_cert:" + s.other_ca + ",ssl_verify:true"),
       refused + "certificate verify failed: ", true},
      {"checks turned off by ssl_verify:false", tls(s.host, ",ca_cert:" + s.other_ca + ",ssl_verify:false"), ""},
      {"checks turned off by ssl_verify:0", tls(s.host, ",ssl_verify:0"), ""},
      {"unreadable CA file", tls(s.host, ",ca_cert:" + s.ca + ".missing"),
       "SSL configuration failed: Failed to create Redis SSL context: Failed to load CA Certificate or CA Path: ", true},
      {"client certificate without its key",
       "host:" + s.host + ",port:" + s.tls_port + ",db:0,ssl:true,ca_cert:" + s.ca + ",cert:" + s.cert,
       "SSL configuration failed: Failed to create Redis SSL context: client certificate and private key "
       "must be given together"},
      {"client certificate for the wrong key",
       "host:" + s.host + ",port:" + s.tls_port + ",db:0,ssl:true,ca_cert:" + s.ca + ",cert:" + s.ca + ",key:" + s.key,
       "SSL configuration failed: Failed to create Redis SSL context: Failed to load private key: ", true},
  };
  // These cases need a second server address that the certificate does not name, so they are added
  // only when the server offers one. With checks on, the mismatch text is compared in full; with
  // ssl_verify:false the same address connects.
  if (!s.tls_alt_host.empty()) {
    cases.push_back({"address the certificate does not name", tls(s.tls_alt_host, ",ca_cert:" + s.ca),
                     refused + "certificate verify failed: IP address mismatch"});
    cases.push_back({"address the certificate does not name, checks off",
                     tls(s.tls_alt_host, ",ca_cert:" + s.ca + ",ssl_verify:false"), ""});
  }
  for (const auto& c : cases) Check(c);
}

// The logger is set to warning level before connecting, so the warning about turned-off
// verification reaches the captured stdout.
TEST_F(RedisTlsTest, TurningChecksOffIsLogged) {
  const auto& s = GetRedisTestServer();
  vorlix::Logger::default_logger().configure("warning", false);
  testing::internal::CaptureStdout();
  Connect(s.Tls(",ssl_verify:false"));
  EXPECT_NE(testing::internal::GetCapturedStdout().find(
                "[WARNING] TLS certificate verification is turned off for the Redis server at " + s.host),
            std::string::npos);
  testing::internal::CaptureStdout();
  // A connection with verification left on must print nothing at all. This shows the warning comes
  // only from ssl_verify:false.
  Connect(s.Tls());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST_F(RedisTlsTest, ServerRefusesAClientWithoutCertificate) {
  const auto& s = GetRedisTestServer();
  // The server asks for a client certificate; without one the session ends before the database
  // can be selected.
  std::string error = ErrorOf(
      [&] { Connect("host:" + s.host + ",port:" + s.tls_port + ",db:0,ssl:true,ca_cert:" + s.ca); });
  // The failure is reported at database selection rather than during TLS setup, so only that
  // prefix is checked.
  EXPECT_EQ(error.rfind("Failed to select Redis database (db=0): ", 0), 0u) << error;
}

// This is a plain TEST, not the fixture, so it does its own skip and resets the logger itself at
// the end. It skips before configuring the logger, so a skipped run leaves nothing to reset.
TEST(RedisAuthTest, PasswordIsCheckedAndNeverShown) {
  const auto& s = GetRedisTestServer();
  if (!s.has_auth()) GTEST_SKIP() << vorlix_test::kNoRedisAuth;
  // The wrong password is built from a random id, so finding it anywhere in the output can only
  // mean it leaked.
  const std::string wrong = "wrong-" + std::to_string(vorlix_test::RandomIndexId());
  const std::string wrongpass = "Redis authentication failed: WRONGPASS invalid username-password pair or "
                                "user is disabled.";
  const Case cases[] = {
      {"user and password", s.Plain(",user:" + s.user + ",password:" + s.password), ""},
      {"wrong password", s.Plain(",user:" + s.user + ",password:" + wrong), wrongpass},
      {"unknown user", s.Plain(",user:nobody_" + wrong + ",password:" + s.password), wrongpass},
      {"password of a user given alone", s.Plain(",password:" + s.password), "Redis authentication failed: ", true},
      {"user without password", s.Plain(",user:" + s.user), "Missing Redis key: 'password'"},
  };
  // Info level lets more messages through, which widens the output searched for the secrets.
  vorlix::Logger::default_logger().configure("info", false);
  for (const auto& c : cases) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    std::string error;
    if (c.error.empty()) {
      // A success case goes through Check for the round trip, and `error` stays empty.
      Check(c);
    } else {
      // Failure cases are handled here rather than in Check, so the error text is kept for the
      // secret search below.
      error = ErrorOf([&] { Connect(c.connection_string); });
      if (c.prefix) {
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << c.what << ": " << error;
      } else {
        EXPECT_EQ(error, c.error) << c.what;
      }
    }
    const std::string logs = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
    // Neither the real password nor the wrong one may appear in the error text or in anything
    // written to stdout or stderr, in every case including the successful one.
    for (const std::string& secret : {s.password, wrong}) {
      EXPECT_EQ(error.find(secret), std::string::npos) << c.what;
      EXPECT_EQ(logs.find(secret), std::string::npos) << c.what;
    }
  }
  vorlix::Logger::default_logger().Reset();
}

}  // namespace
}  // namespace vorlix_encrypted_index::internal::backing_store
