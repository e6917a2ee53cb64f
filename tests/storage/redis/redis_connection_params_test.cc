/*
 * Checks how a Redis connection string is split into key/value pairs, which pairs
 * ValidateConnectionParams accepts and what database number it returns, and how the ssl and
 * ssl_verify switches read. Each test parses first and then hands the result to the function under
 * test. Parsing quirks, such as a kept leading blank, therefore show up again as validation
 * errors. Every row carries a label or its text, attached to any failure, so one loop reports each
 * bad row by name.
 */
#include "storage/redis/redis_connection_params.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace vorlix_encrypted_index::internal::backing_store {
namespace {

struct ParseCase {
  const char* name;
  std::string text;
  ConnectionParams expected;
};

TEST(RedisConnectionParamsTest, Parsing) {
  // The rows pin down the splitting rules. A key runs to its first colon even across a comma, so
  // "host:a,junk,port:1" gives key "junk,port" with value "1". Later colons stay in the value, and
  // blanks are not trimmed. A repeated key keeps its last value. A final piece with no colon or no
  // value is dropped, while an empty value earlier on is kept.
  const ParseCase cases[] = {
      {"plain", "host:127.0.0.1,port:6379,db:0", {{"host", "127.0.0.1"}, {"port", "6379"}, {"db", "0"}}},
      {"value keeps its colons", "ca_cert:/etc/a:b.pem,db:1", {{"ca_cert", "/etc/a:b.pem"}, {"db", "1"}}},
      {"blank is part of the key", "host:h, port:1", {{"host", "h"}, {" port", "1"}}},
      {"last of a repeated key wins", "host:a,host:b", {{"host", "b"}}},
      {"keys are case-sensitive", "Host:a,host:b", {{"Host", "a"}, {"host", "b"}}},
      {"middle piece without colon runs into the next key", "host:a,junk,port:1",
       {{"host", "a"}, {"junk,port", "1"}}},
      {"final piece without colon is dropped", "host:a,tail", {{"host", "a"}}},
      {"final key without value is dropped", "host:a,port:", {{"host", "a"}}},
      {"empty value in the middle is kept", "host:a,port:,db:0", {{"host", "a"}, {"port", ""}, {"db", "0"}}},
      {"trailing comma", "host:a,", {{"host", "a"}}},
      {"empty key", ":x", {{"", "x"}}},
      {"empty text", "", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseConnectionString(c.text), c.expected) << c.name;
  }
}

TEST(RedisConnectionParamsTest, Validation) {
  const std::string kKeys =
      "host, port, db, ssl, ssl_verify, ca_cert, ca_path, cert, key, user and password";
  struct Case {
    std::string text;
    std::string error;  // empty: valid
    int db = 0;
  };
  // Checks stop at the first failure: a missing host is reported before a missing port, and of two
  // unknown keys only one, here 'Host', is named. A key with other than word characters is
  // reported without its text. The two empty db rows differ because parsing drops a final empty
  // value (missing db) but keeps one followed by another pair (not a number).
  const Case cases[] = {
      {"host:h,port:1,db:3", "", 3},
      {"host:h,port:1,db:-1", "", -1},  // the server refuses it, not the parser
      {"port:1,db:0", "Missing Redis key: 'host'"},
      {"db:0", "Missing Redis key: 'host'"},
      {"host:h,db:0", "Missing Redis key: 'port'"},
      // A misspelt or unknown key is refused by name, never by value (it may be a password).
      {"host:127.0.0.1, port:6379,db:0", "Unknown Redis key: ' port' (the keys are " + kKeys + ")"},
      {"host:h,port:1,db:0,passwrd:secret", "Unknown Redis key: 'passwrd' (the keys are " + kKeys + ")"},
      {"host:h,port:1,db:0,pasword:secret,Host:x", "Unknown Redis key: 'Host' (the keys are " + kKeys + ")"},
      {"host:h,port:1,db:0,tls:true", "Unknown Redis key: 'tls' (the keys are " + kKeys + ")"},
      {"host:h,port:1,db:0,pw/secret:x", "Unknown Redis key: (not shown: not a word) (the keys are " + kKeys + ")"},
      {"host:h,junk,port:1,db:0", "Unknown Redis key: (not shown: not a word) (the keys are " + kKeys + ")"},
      // The switches take exactly true, 1, false and 0.
      {"host:h,port:1,db:0,ssl:TRUE", "Invalid Redis ssl value: 'TRUE' (use true, 1, false or 0)"},
      {"host:h,port:1,db:0,ssl:yes", "Invalid Redis ssl value: 'yes' (use true, 1, false or 0)"},
      {"host:h,port:1,db:0,ssl:ture", "Invalid Redis ssl value: 'ture' (use true, 1, false or 0)"},
      {"host:h,port:1,ssl:,db:0", "Invalid Redis ssl value: '' (use true, 1, false or 0)"},
      {"host:h,port:1,db:0,ssl:true,ssl_verify:flase",
       "Invalid Redis ssl_verify value: 'flase' (use true, 1, false or 0)"},
      {"host:h,port:1,db:0,ssl:1,ssl_verify:0", "", 0},
      {"host:h,port:1,db:0,ssl:false,ssl_verify:true", "", 0},
      {"host:h,port:1", "Missing Redis key: 'db'"},
      {"host:h,port:1,db:2x", "Invalid Redis DB value: 2x"},
      {"host:h,port:1,db:abc", "Invalid Redis DB value (not a number): abc"},
      {"host:h,port:1,db:,ssl:1", "Invalid Redis DB value (not a number): "},
      {"host:h,port:1,db:", "Missing Redis key: 'db'"},  // no value at the very end
      {"host:h,port:1,db:99999999999", "Invalid Redis DB value (out of range): 99999999999"},
      {"host:h,port:1,db:0,user:u", "Missing Redis key: 'password'"},
      {"host:h,port:1,db:0,user:u,password:p", "", 0},
      {"host:h,port:1,db:0,password:p", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const ConnectionParams params = ParseConnectionString(c.text);
    if (c.error.empty()) {
      EXPECT_EQ(ValidateConnectionParams(params), c.db);
      continue;
    }
    // Error rows must throw std::invalid_argument. Returning normally is a failure, and any other
    // exception type escapes the loop and fails the test.
    try {
      ValidateConnectionParams(params);
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(e.what(), c.error);
    }
  }
}

TEST(RedisConnectionParamsTest, TlsSwitches) {
  struct Case {
    std::string text;
    bool tls;
    bool verify;
  };
  // TLS is off unless ssl is true or 1, and verification stays on unless ssl_verify is false or 0.
  // These rows skip validation, so host, port and db need not be present.
  const Case cases[] = {
      {"host:h", false, true},
      {"ssl:true", true, true},
      {"ssl:1", true, true},
      {"ssl:0", false, true},
      {"ssl:false", false, true},
      {"ssl:true,ssl_verify:false", true, false},
      {"ssl:true,ssl_verify:0", true, false},
      {"ssl:true,ssl_verify:true", true, true},
      {"ssl:true,ssl_verify:1", true, true},
  };
  for (const auto& c : cases) {
    const ConnectionParams params = ParseConnectionString(c.text);
    EXPECT_EQ(TlsRequested(params), c.tls) << c.text;
    EXPECT_EQ(TlsVerificationRequested(params), c.verify) << c.text;
  }
}

}  // namespace
}  // namespace vorlix_encrypted_index::internal::backing_store
