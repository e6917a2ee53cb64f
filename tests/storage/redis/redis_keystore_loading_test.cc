// A Redis server that restarts with a data set answers LOADING until the data set is in memory:
// the keystore waits for it within its connect time-out, then gives StoreUnavailableError.
#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "storage/redis/redis_connection.h"
#include "storage/redis/redis_keystore.h"
#include "storage/store_unavailable.h"
#include "support/private_server.h"
#include "support/redis_test_server.h"

namespace vorlix_encrypted_index::internal::backing_store {
namespace {

using vorlix_test::PrivateServer;

// Keys that make the restarted server load for at least a second (50 µs a key, see
// PrivateServer::RestartLoadingSlowly).
constexpr int kKeys = 20000;

// The value of `field` in the server's INFO text ("" when it has none).
std::string InfoField(RedisConnection& raw, const std::string& field) {
  RedisReply reply = raw.Command({"INFO", "persistence"});
  if (!reply) return "";
  const std::string text = RedisReplyText(*reply);
  const size_t at = text.find(field + ":");
  if (at == std::string::npos) return "";
  const size_t begin = at + field.size() + 1;
  return text.substr(begin, text.find('\r', begin) - begin);
}

// Fills the server with kKeys keys and writes them into the base of its append-only file, which
// the server loads as a snapshot when it starts again.
void FillAndRewrite(const std::string& host, int port) {
  auto raw = RedisConnection::Connect(host, port, std::chrono::seconds(5));
  std::vector<std::string> texts;
  texts.reserve(2 * kKeys);
  for (int i = 0; i < kKeys; ++i) {
    texts.push_back("filler:" + std::to_string(i));
    texts.push_back("x");
  }
  std::vector<std::string_view> args{"MSET"};
  args.insert(args.end(), texts.begin(), texts.end());
  RedisReply set = raw->Command(args);
  ASSERT_TRUE(set && set->type != REDIS_REPLY_ERROR) << raw->error();
  RedisReply rewrite = raw->Command({"BGREWRITEAOF"});
  ASSERT_TRUE(rewrite && rewrite->type != REDIS_REPLY_ERROR) << raw->error();
  for (int polls = 0; polls < 3000; ++polls) {
    if (InfoField(*raw, "aof_rewrite_in_progress") == "0" &&
        InfoField(*raw, "aof_rewrite_scheduled") == "0") {
      ASSERT_EQ(InfoField(*raw, "aof_last_bgrewrite_status"), "ok");
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  FAIL() << "the append-only file was not rewritten";
}

// "ok", "unavailable" (StoreUnavailableError), or "failed: <text>" for any other error.
template <typename Call>
std::string Outcome(Call&& call) {
  try {
    call();
    return "ok";
  } catch (const StoreUnavailableError&) {
    return "unavailable";
  } catch (const std::exception& e) {
    return std::string("failed: ") + e.what();
  }
}

TEST(RedisLoadingTest, ACallWhileTheServerLoadsWaitsOrIsUnavailableAndWorksOnceItIsLoaded) {
  if (const auto why = PrivateServer::Unavailable("redis")) GTEST_SKIP() << *why;
  PrivateServer server("redis");
  const std::string table = vorlix_test::UniqueRedisTableName();
  vorlix::DBConfig config(vorlix::Location::REDIS, table, server.Connection());
  auto store = std::make_unique<RedisKeystore>(config, BackingStoreType::VECTORS);
  const std::string stored = "stored before the restart";
  store->PushConfigItem("item", reinterpret_cast<const unsigned char*>(stored.data()),
                        stored.size());
  auto read_back = [&](Keystore& keystore) {
    const vorlix::Array2D<unsigned char> bytes = keystore.LoadConfigItem("item");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()), stored);
  };

  const std::string host = "127.0.0.1";
  const int port = std::stoi(server.Connection().substr(server.Connection().find("port:") + 5));
  FillAndRewrite(host, port);
  if (HasFatalFailure()) return;
  server.Kill();
  server.RestartLoadingSlowly();

  // While it loads: a new keystore, and a call on the keystore whose connection the restart
  // broke. Each waits for the server (and then works) or finds it unavailable; neither fails
  // with the server's LOADING reply.
  std::unique_ptr<RedisKeystore> fresh;
  const std::string made = Outcome([&] {
    fresh = std::make_unique<RedisKeystore>(config, BackingStoreType::VECTORS);
    read_back(*fresh);
  });
  EXPECT_TRUE(made == "ok" || made == "unavailable") << made;
  const std::string called = Outcome([&] { read_back(*store); });
  EXPECT_TRUE(called == "ok" || called == "unavailable") << called;

  // Once the data set is loaded, both work.
  auto raw = RedisConnection::Connect(host, port, std::chrono::seconds(5));
  for (int polls = 0; polls < 6000 && InfoField(*raw, "loading") != "0"; ++polls) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(InfoField(*raw, "loading"), "0");
  read_back(*store);
  RedisKeystore after(config, BackingStoreType::VECTORS);
  read_back(after);
}

}  // namespace
}  // namespace vorlix_encrypted_index::internal::backing_store
