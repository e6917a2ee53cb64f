// How the keystore reads replies that a healthy server does not give, against a scripted server.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "common/logger.h"
#include "storage/redis/redis_keystore.h"
#include "storage/store_unavailable.h"
#include "support/keystore_fixtures.h"
#include "fake_redis_server.h"
#include "support/error_text.h"

namespace vorlix_encrypted_index::internal::backing_store {
namespace {

using vorlix_test::ErrorOf;

using vorlix_test::FakeRedisServer;
using vorlix_test::Rows;

// Answers `command_name` with the reply set by the test; every other command as a healthy server.
class ScriptedReply {
 public:
  explicit ScriptedReply(std::string command_name) : command_name_(std::move(command_name)) {}
  void Set(std::string reply) {
    std::lock_guard<std::mutex> lock(mutex_);
    reply_ = std::move(reply);
  }
  // Set and this call both take mutex_, so a reply changed between cases is never read
  // half-written. The scripted text is returned verbatim as raw protocol, so a test can send
  // replies of any shape.
  std::string operator()(const FakeRedisServer::Command& command) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Only the first word of a command is compared. An empty command, or any other command, gets
    // the healthy default reply.
    if (!command.empty() && command[0] == command_name_) return reply_;
    return FakeRedisServer::DefaultReply(command);
  }

 private:
  std::string command_name_;
  std::mutex mutex_;
  std::string reply_;
};

// The keystore connects while it is being constructed, so a failing SELECT or PING surfaces from
// this call, as ConnectionChecks relies on.
std::unique_ptr<RedisKeystore> Connect(const FakeRedisServer& server) {
  vorlix::DBConfig config(vorlix::Location::REDIS, "config", server.ConnectionString());
  return std::make_unique<RedisKeystore>(config, BackingStoreType::VECTORS);
}

TEST(RedisKeystoreRepliesTest, HmgetRepliesMustHoldOneValuePerKey) {
  ScriptedReply hmget("HMGET");
  FakeRedisServer server([&](const auto& command) { return hmget(command); });
  auto store = Connect(server);
  struct Case {
    std::string reply;
    std::string error;
  };
  // Each reply answers a request for two fields, keys 1 and 2. For example, "*1" holds one value
  // for two keys, so it fails with "1 values for 2 keys". An error element inside the array is
  // reported by its own text. An integer element, or a reply that is not an array, is named by its
  // type.
  const Case cases[] = {
      {"*1\r\n$8\r\n12345678\r\n", "HMGET command failed: 1 values for 2 keys"},
      {"*3\r\n$-1\r\n$-1\r\n$-1\r\n", "HMGET command failed: 3 values for 2 keys"},
      {"*2\r\n-ERR inner\r\n$-1\r\n", "HMGET command failed: ERR inner"},
      {"*2\r\n:5\r\n$-1\r\n", "HMGET command failed: unexpected value of type INTEGER"},
      {":5\r\n", "HMGET command failed: unexpected reply of type INTEGER"},
      {"$-1\r\n", "HMGET command failed: unexpected reply of type NIL"},
      {"-ERR whole\r\n", "HMGET command failed: ERR whole"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    hmget.Set(c.reply);
    // The same HMGET error is expected from all three readers. GetMapImpl(1, 1, 2) asks for map
    // key 1 and version key 2 in one HMGET.
    EXPECT_EQ(ErrorOf([&] { store->BatchGetItemsImpl(1, {1, 2}); }), c.error);
    EXPECT_EQ(ErrorOf([&] { store->BatchGetVariableImpl(1, {1, 2}); }), c.error);
    EXPECT_EQ(ErrorOf([&] { store->GetMapImpl(1, 1, 2); }), c.error);
  }
  // A reply of the right shape reads normally afterwards: the connection stayed in step.
  hmget.Set("*2\r\n$8\r\nabcdefgh\r\n$-1\r\n");
  // The first value is an 8-byte bulk string and the second is nil. Row 0 must hold exactly those
  // bytes, which would not happen if a reply from an earlier case were still queued.
  auto rows = store->BatchGetItemsImpl(1, {1, 2});
  ASSERT_EQ(rows.rows(), 2u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(rows.row(0)), 8), "abcdefgh");
}

TEST(RedisKeystoreRepliesTest, FailedPipelinedWriteReadsEveryReplyOfTheBatch) {
  std::atomic<int> hsets{0};
  FakeRedisServer server([&](const FakeRedisServer::Command& command) -> std::string {
    // The second of the five pipelined HSETs fails, so 5 - 2 = 3 replies remain after the error.
    // The keystore must read and discard them, which the cleanup warning counts.
    if (command[0] == "HSET") return ++hsets == 2 ? "-ERR boom\r\n" : ":1\r\n";
    if (command[0] == "HGET") return "$3\r\nabc\r\n";
    return FakeRedisServer::DefaultReply(command);
  });
  auto store = Connect(server);
  // At warning level, warnings go to stdout and errors to stderr, as the checks below expect.
  // Reset() restores the logger so later tests are not affected.
  vorlix::Logger::default_logger().configure("warning", false);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_EQ(ErrorOf([&] { store->BatchPushItems(1, {1, 2, 3, 4, 5}, Rows(5, 8, 0)); }),
            "HSET command failed in batch execution: ERR boom");
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  vorlix::Logger::default_logger().Reset();
  EXPECT_NE(err.find("[ERROR] Redis error in batch execution: ERR boom"), std::string::npos);
  EXPECT_NE(out.find("[WARNING] Cleaning up 3 remaining pipeline commands after error"),
            std::string::npos);
  // All five HSETs reached the server, even though the second one failed.
  EXPECT_EQ(hsets.load(), 5);
  // The next command gets its own reply, not a leftover of the batch.
  auto item = store->GetItem(1, 1);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(item.data()), item.size()), "abc");
}

TEST(RedisKeystoreRepliesTest, CompareAndSetReplies) {
  ScriptedReply eval("EVAL");
  FakeRedisServer server([&](const auto& command) { return eval(command); });
  auto store = Connect(server);
  const unsigned char map = 1;
  struct Case {
    std::string reply;
    bool stored;
  };
  // Integer 1, bulk "1" and bulk "success" count as stored. Integer 0, bulk "no" and nil count as
  // not stored.
  for (const Case& c : {Case{":1\r\n", true}, Case{":0\r\n", false}, Case{"$1\r\n1\r\n", true},
                        Case{"$7\r\nsuccess\r\n", true}, Case{"$2\r\nno\r\n", false},
                        Case{"$-1\r\n", false}}) {
    eval.Set(c.reply);
    // The arguments are index 1, map key 1, one byte of data, version key 2 and expected version
    // 0.
    EXPECT_EQ(store->PushMap(1, 1, &map, 1, 2, 0), c.stored) << c.reply;
  }
  // A script error is a failure, not a version conflict.
  eval.Set("-ERR Error running script\r\n");
  EXPECT_EQ(ErrorOf([&] { store->PushMap(1, 1, &map, 1, 2, 0); }),
            "EVAL command failed: ERR Error running script");
}

TEST(RedisKeystoreRepliesTest, ALostConnectionIsReplacedByTheNextOperation) {
  // Two ways to break the connection are tested: the server closes it, or it sends a reply whose
  // first byte is not a known type.
  for (const std::string& broken : {FakeRedisServer::kClose, std::string("?garbage\r\n")}) {
    SCOPED_TRACE(broken);
    ScriptedReply hget("HGET");
    hget.Set(broken);
    std::atomic<int> selects{0};
    FakeRedisServer server([&](const auto& command) {
      // Each new connection sends SELECT, so selects counts the connections opened.
      if (command[0] == "SELECT") ++selects;
      return hget(command);
    });
    auto store = Connect(server);
    // Lost, connected again, lost again on the same command: the server is not usable.
    std::string error;
    try {
      store->GetItem(1, 1);
    } catch (const StoreUnavailableError& e) {
      error = e.what();
    }
    EXPECT_TRUE(error.starts_with("HGET command failed: ")) << error;
    // Two connections were opened: the first, plus one reconnect to retry the command. The
    // keystore gives up when the retry fails the same way.
    EXPECT_EQ(selects.load(), 2);
    // The next operation gets a new connection, set up like the first.
    hget.Set("$1\r\nx\r\n");
    // The following operation opens a third connection. GetTotalSize gets the default reply, 0,
    // and the one-byte "x" gives an item of one column.
    EXPECT_EQ(store->GetTotalSize(1), 0u);
    EXPECT_EQ(store->GetItem(1, 1).cols(), 1u);
    EXPECT_EQ(selects.load(), 3);
  }
}

TEST(RedisKeystoreRepliesTest, AServerOutOfReachFailsAtOnceWithTheReason) {
  // The server is held in a unique_ptr so it can be destroyed while the keystore still exists.
  auto server = std::make_unique<FakeRedisServer>(
      [](const auto& command) { return FakeRedisServer::DefaultReply(command); });
  auto store = Connect(*server);
  server.reset();  // closes the connection and stops listening
  // Two calls are made to show that a second attempt fails with the same reason rather than a
  // different error.
  for (int call = 0; call < 2; ++call) {
    try {
      store->GetTotalSize(1);
      ADD_FAILURE() << "no error";
    } catch (const StoreUnavailableError& e) {
      EXPECT_EQ(std::string(e.what()),
                "Redis connection lost: Failed to connect to Redis: Connection refused");
    }
  }
}

TEST(RedisKeystoreRepliesTest, ConnectionChecks) {
  struct Case {
    const char* command;
    std::string reply;
    std::string error;
  };
  // An error reply to SELECT or PING is quoted in the message. An integer reply to SELECT reads as
  // "null". A closed connection is named as such.
  const Case cases[] = {
      {"SELECT", "-NOAUTH Authentication required.\r\n",
       "Failed to select Redis database: unexpected reply: NOAUTH Authentication required."},
      {"SELECT", ":1\r\n", "Failed to select Redis database: unexpected reply: null"},
      {"SELECT", FakeRedisServer::kClose,
       "Failed to select Redis database (db=0): the server closed the connection"},
      {"PING", "-ERR not now\r\n", "Connection verification failed: PING command failed: ERR not now"},
      {"PING", FakeRedisServer::kClose, "Connection verification failed: PING command failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    // scripted is declared before server, so the server, and the handler that refers to scripted,
    // is destroyed first.
    ScriptedReply scripted(c.command);
    scripted.Set(c.reply);
    FakeRedisServer server([&](const auto& command) { return scripted(command); });
    // The keystore returned by Connect is discarded, because only the error is checked.
    EXPECT_EQ(ErrorOf([&] { Connect(server); }), c.error);
  }
}

}  // namespace
}  // namespace vorlix_encrypted_index::internal::backing_store
