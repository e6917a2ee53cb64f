// Behaviour of the Redis keystore that the shared contract does not cover, against a real server.
#include "storage/redis/redis_keystore.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/byte_order.h"
#include "common/logger.h"
#include "storage/redis/redis_connection.h"
#include "support/held_config_write.h"
#include "support/keystore_fixtures.h"
#include "support/redis_test_server.h"
#include "support/error_text.h"

namespace vorlix_encrypted_index::internal::backing_store {
namespace {

using vorlix_test::ErrorOf;

using vorlix_test::GetRedisTestServer;
using vorlix_test::RandomIndexId;
using vorlix_test::Rows;

std::string Binary(uint64_t value) {
  std::string out(8, '\0');
  vorlix::StoreLittleEndian64(value, reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

std::string AsText(const vorlix::Array2D<unsigned char>& a) {
  return std::string(reinterpret_cast<const char*>(a.data()), a.size());
}

bool AllZero(const unsigned char* p, size_t n) {
  return std::all_of(p, p + n, [](unsigned char c) { return c == 0; });
}

// What a failed call threw: "" when it did not throw.
class RedisKeystoreTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!server().has_plain()) GTEST_SKIP() << vorlix_test::kNoRedis;
    table_ = vorlix_test::UniqueRedisTableName();
    index_ = RandomIndexId();
  }
  void TearDown() override { vorlix::Logger::default_logger().Reset(); }

  static const vorlix_test::RedisTestServer& server() { return GetRedisTestServer(); }

  std::unique_ptr<RedisKeystore> Make(BackingStoreType role = BackingStoreType::VECTORS) {
    vorlix::DBConfig config(vorlix::Location::REDIS, table_, server().Plain());
    return std::make_unique<RedisKeystore>(config, role);
  }

  // A command on a connection of its own to the plain server, for looking at the stored layout.
  RedisReply Raw(const std::vector<std::string_view>& args) {
    if (!raw_) raw_ = RedisConnection::Connect(server().host, std::stoi(server().port), std::chrono::seconds(5));
    RedisReply reply = raw_->Command(args);
    EXPECT_TRUE(reply) << raw_->error();
    return reply;
  }

  std::string table_;
  uint64_t index_ = 0;
  std::unique_ptr<RedisConnection> raw_;
};

// The local ports, in decimal, of this process's TCP sockets.
std::set<std::string> OwnTcpPorts() {
  std::set<std::string> inodes;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const std::string target = std::filesystem::read_symlink(fd.path(), error).string();
    if (!error && target.rfind("socket:[", 0) == 0) inodes.insert(target.substr(8, target.size() - 9));
  }
  std::set<std::string> ports;
  for (const char* table : {"/proc/self/net/tcp", "/proc/self/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::vector<std::string> field{std::istream_iterator<std::string>(fields), {}};
      if (field.size() < 10 || !inodes.contains(field[9])) continue;
      const std::string& local = field[1];  // hex address:hex port
      ports.insert(std::to_string(std::stoul(local.substr(local.find(':') + 1), nullptr, 16)));
    }
  }
  return ports;
}

// A local port that nothing listens on (bound once, then released).
std::string ClosedPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  socklen_t length = sizeof(address);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return std::to_string(ntohs(address.sin_port));
}

TEST_F(RedisKeystoreTest, ConstructionFailures) {
  const auto& s = server();
  struct Case {
    const char* what;
    vorlix::DBConfig config;
    std::string error;  // the text, or its beginning when `prefix`
    bool prefix = false;
  };
  std::vector<Case> cases = {
      {"no connection string", vorlix::DBConfig(vorlix::Location::REDIS, table_),
       "Invalid DBConfig: missing db_connection_string or table_name."},
      {"no table name", vorlix::DBConfig(vorlix::Location::REDIS, std::nullopt, s.Plain()),
       "Invalid DBConfig: missing db_connection_string or table_name."},
      {"blank before a key",
       vorlix::DBConfig(vorlix::Location::REDIS, table_, "host:" + s.host + ", port:" + s.port + ",db:0"),
       "Unknown Redis key: ' port' (the keys are host, port, db, ssl, ssl_verify, ca_cert, ca_path, "
       "cert, key, user and password)"},
      {"misspelt switch", vorlix::DBConfig(vorlix::Location::REDIS, table_, s.Plain(",ssl:TRUE")),
       "Invalid Redis ssl value: 'TRUE' (use true, 1, false or 0)"},
      {"port out of range", vorlix::DBConfig(vorlix::Location::REDIS, table_, "host:" + s.host + ",port:70000,db:0"),
       "Invalid Redis port value (out of range): 70000"},
      {"nothing listening",
       vorlix::DBConfig(vorlix::Location::REDIS, table_, "host:127.0.0.1,port:" + ClosedPort() + ",db:0"),
       "Failed to connect to Redis: Connection refused"},
      {"database out of range", vorlix::DBConfig(vorlix::Location::REDIS, table_, s.Plain("", 99999)),
       "Failed to select Redis database: unexpected reply: ERR DB index is out of range"},
      {"negative database", vorlix::DBConfig(vorlix::Location::REDIS, table_, s.Plain("", -1)),
       "Failed to select Redis database: unexpected reply: ERR DB index is out of range"},
  };
  if (s.has_tls()) {
    // A TLS-only server drops a client that does not speak TLS.
    for (const char* ssl : {"", ",ssl:false", ",ssl:0"}) {
      cases.push_back({"plain client to a TLS server",
                       vorlix::DBConfig(vorlix::Location::REDIS, table_,
                                        "host:" + s.host + ",port:" + s.tls_port + ",db:0" + ssl),
                       "Failed to select Redis database (db=0): ", true});
    }
  }
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string error = ErrorOf([&] { RedisKeystore store(c.config, BackingStoreType::INDEX); });
    if (c.prefix) {
      EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
    } else {
      EXPECT_EQ(error, c.error);
    }
  }
  // A port that is not a number from 1 to 65535 is named as such (std::invalid_argument).
  for (const auto& [port, error] : std::vector<std::pair<std::string, std::string>>{
           {"abc", "Invalid Redis port value (not a number): abc"},
           {"99999999999", "Invalid Redis port value (out of range): 99999999999"}}) {
    vorlix::DBConfig bad_port(vorlix::Location::REDIS, table_,
                              "host:" + s.host + ",port:" + port + ",db:0");
    try {
      RedisKeystore store(bad_port, BackingStoreType::INDEX);
      ADD_FAILURE() << port;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), error);
    }
  }
}

TEST_F(RedisKeystoreTest, StoredLayout) {
  auto vectors = Make(BackingStoreType::VECTORS);
  const uint64_t key = 0x0102030405060708ull;
  auto row = Rows(1, 8, 9);
  vectors->BatchPushItems(index_, {key}, row);
  // Items: hash and field are 8 bytes, least significant first; h = index + role number.
  RedisReply item = Raw({"HGET", Binary(index_ + 3), Binary(key)});
  ASSERT_EQ(item->type, REDIS_REPLY_STRING);
  EXPECT_EQ(std::string(item->str, item->len), AsText(row));

  // A field that is not 8 bytes long is not an item key.
  Raw({"HSET", Binary(index_ + 3), "abc", "x"});
  EXPECT_EQ(vectors->GetAllKeys(index_), std::vector<unsigned long long>{key});

  // Map entry: decimal hash name, decimal fields, the version as decimal text.
  auto index_store = Make(BackingStoreType::INDEX);
  const unsigned char map[] = {'m', 'a', 'p'};
  ASSERT_TRUE(index_store->PushMap(index_, ~0ull, map, 3, 42, 0));
  const std::string map_hash = std::to_string(index_);
  EXPECT_EQ(index_store->GetEffectiveHashName(index_), map_hash);
  RedisReply stored = Raw({"HMGET", map_hash, "18446744073709551615", "42"});
  ASSERT_EQ(stored->elements, 2u);
  EXPECT_EQ(std::string(stored->element[0]->str, stored->element[0]->len), "map");
  EXPECT_EQ(std::string(stored->element[1]->str, stored->element[1]->len), "1");
  EXPECT_EQ(index_store->GetTotalSize(index_), 0u);  // the map is not an item

  // A stored version must match the expected one as text: "007" is not 7.
  Raw({"HSET", map_hash, "42", "007"});
  EXPECT_FALSE(index_store->PushMap(index_, ~0ull, map, 3, 42, 7));

  // Config items: the table's hash, keyed by name; deleting an index leaves them alone.
  auto config = Make(BackingStoreType::CONFIG);
  config->PushConfigItem("layout.vvs", map, 3);
  RedisReply item_config = Raw({"HGET", table_, "layout.vvs"});
  ASSERT_EQ(item_config->type, REDIS_REPLY_STRING);
  EXPECT_EQ(std::string(item_config->str, item_config->len), "map");
  config->DeleteIndex(index_);
  EXPECT_TRUE(config->ConfigItemExists("layout.vvs"));

  // h wraps around: the last index id in the CONFIG role is the item hash of eight zero bytes.
  config->PushItem(~0ull, 5, map, 3);
  RedisReply wrapped = Raw({"HGET", std::string(8, '\0'), Binary(5)});
  EXPECT_EQ(wrapped->type, REDIS_REPLY_STRING);
  config->DeleteIndex(~0ull);
  Raw({"DEL", table_});
}

TEST_F(RedisKeystoreTest, BatchReadsKeepEveryRowInPlace) {
  auto store = Make();
  const unsigned char twelve[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  const unsigned char three[3] = {7, 7, 7};
  auto eight = Rows(1, 8, 40);
  store->PushItem(index_, 5, twelve, sizeof(twelve));
  store->PushItem(index_, 9, three, sizeof(three));
  store->BatchPushItems(index_, {7}, eight);

  // Missing keys and values of another length read as zero rows; the others stay where they are.
  auto rows = store->BatchGetItems(index_, {5, 7, 9, 11, 7});
  ASSERT_EQ(rows.rows(), 5u);
  ASSERT_EQ(rows.cols(), 8u);
  EXPECT_TRUE(AllZero(rows.row(0), 8));
  EXPECT_EQ(0, std::memcmp(rows.row(1), eight.data(), 8));
  EXPECT_TRUE(AllZero(rows.row(2), 8));
  EXPECT_TRUE(AllZero(rows.row(3), 8));
  EXPECT_EQ(0, std::memcmp(rows.row(4), eight.data(), 8));

  // The variable read returns every value whole.
  auto values = store->BatchGetVariable(index_, {9, 5, 11});
  EXPECT_EQ(values[0], std::vector<unsigned char>(three, three + 3));
  EXPECT_EQ(values[1], std::vector<unsigned char>(twelve, twelve + 12));
  EXPECT_TRUE(values[2].empty());

  store->SetValueSize(index_, 12);
  EXPECT_EQ(0, std::memcmp(store->BatchGetItems(index_, {5}).data(), twelve, 12));
  store->SetValueSize(index_, 0);
  EXPECT_THROW(store->BatchGetItems(index_, {5}), std::invalid_argument);
}

TEST_F(RedisKeystoreTest, BatchWrites) {
  auto store = Make();
  vorlix::Logger::default_logger().configure("error", false);
  testing::internal::CaptureStderr();
  EXPECT_EQ(ErrorOf([&] { store->BatchPushItems(index_, {1, 2, 3}, Rows(3, 16, 0)); }),
            "Amount of data must be divisible by the size of each value");
  EXPECT_NE(testing::internal::GetCapturedStderr().find(
                "Amount of data 48 must be divisible by the size of each value 24"),
            std::string::npos);

  // A key repeated in one batch keeps the later row.
  auto rows = Rows(2, 8, 3);
  store->BatchPushItems(index_, {4, 4}, rows);
  EXPECT_EQ(0, std::memcmp(store->BatchGetItems(index_, {4}).data(), rows.row(1), 8));

  // Empty variable values are skipped: the older value stays.
  store->BatchPushVariable(index_, {4, 6}, {{}, {}});
  EXPECT_EQ(0, std::memcmp(store->GetItem(index_, 4).data(), rows.row(1), 8));
  EXPECT_EQ(store->GetTotalSize(index_), 1u);
}

TEST_F(RedisKeystoreTest, LargeBatchesRoundTrip) {
  auto store = Make();
  const size_t n = 5000;
  std::vector<uint64_t> keys(n);
  for (size_t i = 0; i < n; ++i) keys[i] = i * 7919 + 1;
  store->SetValueSize(index_, 64);
  auto rows = Rows(n, 64, 11);
  store->BatchPushItems(index_, keys, rows);
  auto got = store->BatchGetItems(index_, keys);
  ASSERT_EQ(got.rows(), n);
  EXPECT_EQ(0, std::memcmp(got.data(), rows.data(), n * 64));

  // Enough keys for the parallel copy of a variable read.
  std::vector<std::vector<unsigned char>> values(300);
  std::vector<uint64_t> variable_keys(300);
  for (size_t i = 0; i < values.size(); ++i) {
    values[i].assign(1 + i * 13, static_cast<unsigned char>(i));
    variable_keys[i] = 1'000'000 + i;
  }
  auto other = Make(BackingStoreType::CONTENTS);
  other->BatchPushVariable(index_, variable_keys, values);
  EXPECT_EQ(other->BatchGetVariable(index_, variable_keys), values);
}

TEST_F(RedisKeystoreTest, MapAndConfigItemEdgeCases) {
  auto store = Make(BackingStoreType::INDEX);
  // An empty map reads back as no data, with its version.
  ASSERT_TRUE(store->PushMap(index_, 1, nullptr, 0, 2, 0));
  auto empty = store->GetMapImpl(index_, 1, 2);
  EXPECT_EQ(empty.data.size(), 0u);
  EXPECT_EQ(empty.version, 1u);

  // A version that is not a number reads as 0, with a warning.
  Raw({"HSET", std::to_string(index_), "2", "not-a-number"});
  vorlix::Logger::default_logger().configure("warning", false);
  testing::internal::CaptureStdout();
  EXPECT_EQ(store->GetMapImpl(index_, 1, 2).version, 0u);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("[WARNING] Failed to parse version: "),
            std::string::npos);

  // A missing config item is reported without its 4-character suffix.
  for (auto [name, shown] : std::vector<std::pair<std::string, std::string>>{
           {"products.vvs", "products"}, {"abcd", ""}, {"abc", "abc"}}) {
    EXPECT_EQ(ErrorOf([&] { store->LoadConfigItem(name); }),
              "Index name '" + shown + "' does not exist in Redis.");
  }
  // An empty config item exists and reads back empty.
  store->PushConfigItem("empty.vei", nullptr, 0);
  EXPECT_TRUE(store->ConfigItemExists("empty.vei"));
  EXPECT_EQ(store->LoadConfigItem("empty.vei").size(), 0u);
  store->DeleteConfigItem("empty.vei");
  store->DeleteConfigItem("empty.vei");  // a second delete only warns
  EXPECT_FALSE(store->ConfigItemExists("empty.vei"));
}

// Keys of the wrong type make the server answer with errors; none may read as success or absence.
// The connection given up is ended (CLIENT KILL ID) before the next operation: a command still
// on its way then never runs.
TEST_F(RedisKeystoreTest, HeldConfigWriteNeverOvertakesTheNextOperation) {
  vorlix_test::ExpectHeldConfigWriteNeverOvertakesTheNextOperation<RedisKeystore>(
      [&] { return Make(BackingStoreType::CONFIG); });
}

TEST_F(RedisKeystoreTest, ServerErrorRepliesRaise) {
  auto store = Make(BackingStoreType::INDEX);
  const uint64_t h = index_;  // INDEX role: h = index id
  Raw({"SET", Binary(h), "not a hash"});
  Raw({"SET", std::to_string(h), "not a hash"});
  Raw({"SET", table_, "not a hash"});
  const unsigned char byte = 1;
  const std::pair<const char*, std::function<void()>> operations[] = {
      {"BatchPushItems", [&] { store->BatchPushItems(index_, {1}, Rows(1, 8, 0)); }},
      {"BatchPushVariable", [&] { store->BatchPushVariable(index_, {1}, {{1}}); }},
      {"PushItem", [&] { store->PushItem(index_, 1, &byte, 1); }},
      {"PushMap", [&] { store->PushMap(index_, 1, &byte, 1, 2, 0); }},
      {"GetMap", [&] { store->GetMap(index_, 1, 2); }},
      {"GetItem", [&] { store->GetItem(index_, 1); }},
      {"BatchGetItems", [&] { store->BatchGetItems(index_, {1, 2}); }},
      {"BatchGetVariable", [&] { store->BatchGetVariable(index_, {1, 2}); }},
      {"DeleteItem", [&] { store->DeleteItem(index_, 1); }},
      {"BatchDeleteItems", [&] { store->BatchDeleteItems(index_, {1, 2}); }},
      {"GetTotalSize", [&] { store->GetTotalSize(index_); }},
      {"GetAllKeys", [&] { store->GetAllKeys(index_); }},
      {"PushConfigItem", [&] { store->PushConfigItem("x.vvs", &byte, 1); }},
      {"LoadConfigItem", [&] { store->LoadConfigItem("x.vvs"); }},
      {"ConfigItemExists", [&] { store->ConfigItemExists("x.vvs"); }},
      {"DeleteConfigItem", [&] { store->DeleteConfigItem("x.vvs"); }},
  };
  for (const auto& [name, run] : operations) {
    try {
      run();
      ADD_FAILURE() << name << " did not throw";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("WRONGTYPE"), std::string::npos) << name << ": " << e.what();
    }
  }
  // The connection is still in step: after the errors, commands work.
  Raw({"DEL", Binary(h), std::to_string(h), table_});
  store->PushItem(index_, 1, &byte, 1);
  EXPECT_EQ(store->GetTotalSize(index_), 1u);
}

TEST_F(RedisKeystoreTest, OneKeystoreSharedByThreads) {
  auto store = Make();
  constexpr int kThreads = 4;
  constexpr int kRounds = 60;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      try {
        for (int r = 0; r < kRounds; ++r) {
          const uint64_t key = static_cast<uint64_t>(t) * 1000 + r;
          auto row = Rows(1, 8, static_cast<unsigned char>(t * kRounds + r));
          store->BatchPushItems(index_, {key}, row);
          if (std::memcmp(store->BatchGetItems(index_, {key}).data(), row.data(), 8) != 0) ++wrong;
          auto item = store->GetItem(index_, key);
          if (item.size() != 8 || std::memcmp(item.data(), row.data(), 8) != 0) ++wrong;
          if (store->ConfigItemExists("absent.vvs")) ++wrong;
          if (store->GetTotalSize(index_) == 0) ++wrong;
          store->DeleteItem(index_, key);
        }
      } catch (const std::exception&) {
        ++wrong;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(store->GetTotalSize(index_), 0u);
}

// Two writers, each on its own connection, add 1 to a counter held in the map, re-reading after
// every conflict. An update that is lost, or a compare-and-set that lets both win, shows up as a
// final counter or version below the number of increments.
// A keystore inherited by a forked child opens a connection of its own there and leaves the
// parent's alone: the child's calls never end the parent's connection (the child used to end it
// with CLIENT KILL, as a connection given up, while the parent was using it).
TEST_F(RedisKeystoreTest, AForkedChildNeverEndsTheParentsConnection) {
  auto store = Make(BackingStoreType::INDEX);
  store->SetValueSize(index_, 8);
  store->BatchPushItems(index_, {1}, Rows(1, 8, 1));
  // The ids of this process's connections: the server's other clients are other tests, whose
  // connections come and go meanwhile.
  const auto client_ids = [&] {
    RedisReply reply = Raw({"CLIENT", "LIST"});
    const std::set<std::string> own_ports = OwnTcpPorts();
    std::set<std::string> ids;
    std::istringstream list(std::string(reply->str, reply->len));
    for (std::string line; std::getline(list, line);) {
      const size_t id = line.rfind("id=", 0) == 0 ? 3 : std::string::npos;
      const size_t addr = line.find(" addr=");
      if (id == std::string::npos || addr == std::string::npos) continue;
      const size_t port = line.find(':', addr);
      const size_t port_end = line.find(' ', port);
      if (!own_ports.contains(line.substr(port + 1, port_end - port - 1))) continue;
      ids.insert(line.substr(id, line.find(' ') - id));
    }
    return ids;
  };
  const std::set<std::string> before = client_ids();
  ASSERT_GE(before.size(), 2u) << "the keystore's and the test's own connections were not found";
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int code = 0;
    try {
      if (AsText(store->BatchGetItems(index_, {1})) != AsText(Rows(1, 8, 1))) code = 2;
    } catch (...) {
      code = 1;
    }
    _exit(code);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child's read failed";
  const std::set<std::string> after = client_ids();
  for (const std::string& id : before) {
    EXPECT_TRUE(after.contains(id)) << "connection " << id << " of the parent was ended";
  }
  EXPECT_EQ(AsText(store->BatchGetItems(index_, {1})), AsText(Rows(1, 8, 1)));
}

class RedisCompareAndSetTest : public RedisKeystoreTest,
                               public testing::WithParamInterface<bool /* forked processes */> {};

constexpr uint64_t kMapKey = ~0ull;
constexpr uint64_t kVersionKey = 42;
constexpr int kIncrements = 300;

void AddToCounter(Keystore& store, uint64_t index, int times) {
  for (int i = 0; i < times; ++i) {
    for (;;) {
      auto current = store.GetMap(index, kMapKey, kVersionKey);
      uint64_t value = current.data.size() == 8 ? vorlix::LoadLittleEndian64(current.data.data()) : 0;
      unsigned char next[8];
      vorlix::StoreLittleEndian64(value + 1, next);
      if (store.PushMap(index, kMapKey, next, sizeof(next), kVersionKey, current.version)) break;
    }
  }
}

TEST_P(RedisCompareAndSetTest, TwoWritersNeverLoseAnUpdate) {
  const bool processes = GetParam();
  if (processes) {
    pid_t children[2];
    for (pid_t& child : children) {
      child = fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        int code = 0;
        try {
          AddToCounter(*Make(BackingStoreType::INDEX), index_, kIncrements);
        } catch (...) {
          code = 1;
        }
        _exit(code);
      }
    }
    for (pid_t child : children) {
      int status = 0;
      ASSERT_EQ(waitpid(child, &status, 0), child);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "writer process failed";
    }
  } else {
    std::atomic<int> failed{0};
    std::vector<std::thread> writers;
    for (int w = 0; w < 2; ++w) {
      writers.emplace_back([&] {
        try {
          AddToCounter(*Make(BackingStoreType::INDEX), index_, kIncrements);
        } catch (...) {
          ++failed;
        }
      });
    }
    for (auto& writer : writers) writer.join();
    EXPECT_EQ(failed.load(), 0);
  }
  auto result = Make(BackingStoreType::INDEX)->GetMap(index_, kMapKey, kVersionKey);
  EXPECT_EQ(result.version, 2u * kIncrements);
  ASSERT_EQ(result.data.size(), 8u);
  EXPECT_EQ(vorlix::LoadLittleEndian64(result.data.data()), 2u * kIncrements);
}

INSTANTIATE_TEST_SUITE_P(Writers, RedisCompareAndSetTest, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? "Processes" : "Threads";
                         });

}  // namespace
}  // namespace vorlix_encrypted_index::internal::backing_store
