// The S3 keystore against the S3 test server (scripts/services/s3.sh): the shared keystore
// contract, client sharing, the object primitives, slabs, tombstones, maps, config items, index
// listing and the bulk load into the RAM cache. Every test works under a prefix of its own.
#include "storage/s3/s3_keystore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>

#include "common/byte_order.h"
#include "common/logger.h"
#include "storage/s3/s3_connection_manager.h"
#include "storage/s3/s3_index_lister.h"
#include "storage/store_unavailable.h"
#include "storage/thread_safe_memory_keystore.h"
#include "support/child_process.h"
#include "support/keystore_contract.h"
#include "support/keystore_fixtures.h"
#include "support/s3_test_server.h"
#include "support/temp_dir.h"

namespace vorlix_test {
namespace {

using vorlix_encrypted_index::ListS3Indexes;
using vorlix_encrypted_index::internal::backing_store::S3ConnectionManager;
using vorlix_encrypted_index::internal::backing_store::S3Keystore;
using vorlix_encrypted_index::internal::backing_store::StoreUnavailableError;
using vorlix_encrypted_index::internal::backing_store::ThreadSafeMemoryKeystore;

// ---- The shared contract ---------------------------------------------------------------------

std::unique_ptr<Keystore> MakeContractStore(BackingStoreType role) {
  static const std::string prefix = UniqueS3Prefix();
  vorlix::DBConfig config(vorlix::Location::S3, std::nullopt,
                          FindS3TestServer()->ConnectionString(prefix));
  return std::make_unique<S3Keystore>(config, role);
}

INSTANTIATE_TEST_SUITE_P(
    S3, KeystoreContractTest,
    testing::Values(KeystoreContractParam{
        .name = "S3",
        .make = MakeContractStore,
        .config_items = true,
        .shared_between_objects = true,
        .before_each = [] { if (!FindS3TestServer()) GTEST_SKIP() << kNoS3Server; },
        .map_keys_listed = false}),
    ContractName);

// ---- Store-specific behaviour ----------------------------------------------------------------

std::string RandomHex() {
  static std::mt19937_64 rng(std::random_device{}());
  char text[17];
  std::snprintf(text, sizeof(text), "%016llx", static_cast<unsigned long long>(rng()));
  return text;
}

// Runs `f` with the core logger at INFO and returns what it wrote to standard output.
template <typename F>
std::string CaptureInfoLog(F&& f) {
  vorlix::Logger::default_logger().configure("info", false);
  testing::internal::CaptureStdout();
  try {
    f();
  } catch (...) {
    testing::internal::GetCapturedStdout();
    vorlix::Logger::default_logger().Reset();
    throw;
  }
  std::string out = testing::internal::GetCapturedStdout();
  vorlix::Logger::default_logger().Reset();
  return out;
}

class S3KeystoreTest : public testing::Test {
 protected:
  void SetUp() override {
    auto found = FindS3TestServer();
    if (!found) GTEST_SKIP() << kNoS3Server;
    server_ = *found;
    prefix_ = UniqueS3Prefix();
    index_ = RandomIndexId();
  }

  std::string Connection(const std::string& extra = "") const {
    return server_.ConnectionString(prefix_, extra);
  }

  std::unique_ptr<S3Keystore> Make(BackingStoreType role, const std::string& extra = "") {
    vorlix::DBConfig config(vorlix::Location::S3, std::nullopt, Connection(extra));
    return std::make_unique<S3Keystore>(config, role);
  }

  static std::vector<unsigned char> Bytes(const std::string& text) {
    return {text.begin(), text.end()};
  }

  S3TestServer server_;
  std::string prefix_;
  uint64_t index_ = 0;
};

TEST_F(S3KeystoreTest, KeystoresOfOneBucketShareOneClient) {
  // Fresh credentials give this test a cache key of its own.
  const std::string extra = "&access_key=share-" + RandomHex() + "&secret_key=hush-" + RandomHex();
  const std::string key =
      vorlix_encrypted_index::internal::backing_store::ParseS3ConnectionString(Connection(extra))
          .GetCacheKey();
  std::unique_ptr<S3Keystore> first, second, other;
  std::string log = CaptureInfoLog([&] {
    first = Make(BackingStoreType::INDEX, extra);
    second = Make(BackingStoreType::VECTORS, extra);
    EXPECT_EQ(S3ConnectionManager::Instance().RefCount(key), 2u);
    // Other credentials on the same bucket never borrow this client.
    other = Make(BackingStoreType::ID, "&access_key=share-" + RandomHex() + "&secret_key=x");
    first.reset();
    second.reset();
    other.reset();
  });
  EXPECT_EQ(S3ConnectionManager::Instance().RefCount(key), 0u);
  const std::string expected[] = {
      "[INFO] Created new S3 client for: " + key + "\n",
      "[INFO] S3Keystore initialized for bucket: " + server_.bucket + "\n",
      "[INFO] Reusing existing S3 client for: " + key + " (ref_count: 2)\n",
      "[INFO] Released S3 client for: " + key + " (ref_count: 1)\n",
      "[INFO] Released S3 client for: " + key + " (ref_count: 0)\n",
      "[INFO] Destroyed S3 client for: " + key + "\n",
  };
  size_t at = 0;
  for (const auto& line : expected) {
    size_t found = log.find(line, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << log;
    at = found + line.size();
  }
  // The keystore with other credentials made a client of its own.
  size_t created = 0;
  for (size_t p = log.find("Created new S3 client for: "); p != std::string::npos;
       p = log.find("Created new S3 client for: ", p + 1)) {
    ++created;
  }
  EXPECT_EQ(created, 2u);
  EXPECT_EQ(log.find("hush-"), std::string::npos) << "a secret reached the log";
  EXPECT_EQ(log.find("share-"), std::string::npos) << "an access key reached the log";
}

TEST_F(S3KeystoreTest, FailedConnectionCheckGivesItsClientBack) {
  const std::string connection = "s3://no-such-bucket-" + RandomHex() + "?endpoint=" +
                                 server_.endpoint + "&access_key=a&secret_key=b";
  const std::string key =
      vorlix_encrypted_index::internal::backing_store::ParseS3ConnectionString(connection)
          .GetCacheKey();
  vorlix::DBConfig config(vorlix::Location::S3, std::nullopt, connection);
  try {
    S3Keystore store(config, BackingStoreType::CONFIG);
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    const std::string text = e.what();
    EXPECT_EQ(text.rfind("S3 connection check failed for bucket 'no-such-bucket-", 0), 0u) << text;
    // The cause in the README's words, not the bare HTTP status.
    EXPECT_NE(text.find("': bucket 'no-such-bucket-"), std::string::npos) << text;
    EXPECT_NE(text.find("' does not exist"), std::string::npos) << text;
  }
  EXPECT_EQ(S3ConnectionManager::Instance().RefCount(key), 0u);

  vorlix::DBConfig none(vorlix::Location::S3);
  EXPECT_THROW(S3Keystore(none, BackingStoreType::CONFIG), std::invalid_argument);
  vorlix::DBConfig bad(vorlix::Location::S3, std::nullopt, "gs://bucket");
  EXPECT_THROW(S3Keystore(bad, BackingStoreType::CONFIG), std::invalid_argument);
}

TEST_F(S3KeystoreTest, ObjectPrimitives) {
  auto store = Make(BackingStoreType::CONFIG);
  const std::string name = prefix_ + "objects/a";
  EXPECT_TRUE(store->GetObject(name).empty());
  EXPECT_FALSE(store->ObjectExists(name));
  auto [missing, missing_etag] = store->GetObjectWithETag(name);
  EXPECT_TRUE(missing.empty());
  EXPECT_TRUE(missing_etag.empty());
  store->DeleteObject(name);  // a missing object is no error

  // An empty object exists but reads like a missing one.
  store->PutObject(name, nullptr, 0);
  EXPECT_TRUE(store->ObjectExists(name));
  EXPECT_TRUE(store->GetObject(name).empty());

  auto v1 = Bytes("version one");
  store->PutObject(name, v1.data(), v1.size());
  auto [bytes, etag] = store->GetObjectWithETag(name);
  EXPECT_EQ(bytes, v1);
  ASSERT_FALSE(etag.empty());
  if (server_.conditional_writes) {
    auto v2 = Bytes("version two");
    EXPECT_FALSE(store->PutObjectConditional(name, v2.data(), v2.size(), ""));  // exists
    EXPECT_TRUE(store->PutObjectConditional(name, v2.data(), v2.size(), etag));
    EXPECT_FALSE(store->PutObjectConditional(name, v1.data(), v1.size(), etag));  // stale
    EXPECT_EQ(store->GetObject(name), v2);
    EXPECT_TRUE(store->PutObjectConditional(prefix_ + "objects/new", v1.data(), v1.size(), ""));
  }
  store->DeleteObject(name);
  EXPECT_FALSE(store->ObjectExists(name));
}

TEST_F(S3KeystoreTest, ListingFollowsContinuationPages) {
  if (!server_.pagination) GTEST_SKIP() << "the test server does not page listings";
  auto store = Make(BackingStoreType::INDEX);
  // 1001 tiny objects, written by the parallel slab upload; ids are written out of order.
  const size_t n = 1001;
  std::vector<std::vector<unsigned char>> slabs(n, std::vector<unsigned char>{0, 0, 0, 0});
  std::vector<uint64_t> ids(n);
  for (size_t i = 0; i < n; ++i) ids[i] = (i * 7919) % n;
  store->UploadSlabs(index_, slabs, ids);
  auto names = store->ListObjects(store->CreateSlabPrefix(index_));
  ASSERT_EQ(names.size(), n);
  for (size_t i = 0; i < n; ++i) EXPECT_EQ(names[i], store->CreateSlabKey(index_, i));
  EXPECT_EQ(store->GetAllKeys(index_).size(), 0u);  // empty slabs hold no keys
}

TEST_F(S3KeystoreTest, BatchPushesWriteSlabsOfAThousand) {
  auto store = Make(BackingStoreType::VECTORS);
  store->SetValueSize(index_, 8);
  std::vector<uint64_t> keys(2500);
  for (size_t i = 0; i < keys.size(); ++i) keys[i] = 1000000 + i;
  auto rows = Rows(keys.size(), 8, 1);
  std::string log = CaptureInfoLog([&] { store->BatchPushItems(index_, keys, rows); });
  EXPECT_NE(log.find("Pushing 2500 unique items in 3 slabs to S3 (from 2500 total)"), std::string::npos) << log;
  EXPECT_NE(log.find("Items successfully pushed to S3 in 3 slabs"), std::string::npos);

  auto slabs = store->DownloadAllSlabs(index_);
  ASSERT_EQ(slabs.size(), 3u);
  std::vector<size_t> sizes;
  for (const auto& slab : slabs) sizes.push_back(slab[0] | slab[1] << 8);
  EXPECT_EQ(sizes, (std::vector<size_t>{1000, 1000, 500}));

  // Repeated keys: the last row wins; a key pushed again is listed once and reads its new value.
  auto pair = Rows(2, 8, 40);
  log = CaptureInfoLog([&] { store->BatchPushItems(index_, {7, 7}, pair); });
  EXPECT_NE(log.find("Pushing 1 unique items in 1 slabs to S3 (from 2 total)"), std::string::npos) << log;
  auto newer = Rows(1, 8, 90);
  store->BatchPushItems(index_, {keys[5]}, newer);
  auto got = store->BatchGetItems(index_, {7, keys[5], keys[6]});
  EXPECT_EQ(0, std::memcmp(got.row(0), pair.row(1), 8));
  EXPECT_EQ(0, std::memcmp(got.row(1), newer.row(0), 8));
  EXPECT_EQ(0, std::memcmp(got.row(2), rows.row(6), 8));
  auto all = store->GetAllKeys(index_);
  EXPECT_EQ(all.size(), 2501u);
  EXPECT_EQ(std::count(all.begin(), all.end(), keys[5]), 1);
  EXPECT_EQ(store->GetTotalSize(index_), 2501u);
}

TEST_F(S3KeystoreTest, LaterSlabNamesWin) {
  auto store = Make(BackingStoreType::METADATA);
  std::vector<uint64_t> keys = {11};
  std::vector<std::vector<unsigned char>> older = {Bytes("older")}, newer = {Bytes("newer")};
  auto older_slab = vorlix_encrypted_index::internal::backing_store::PackVariableSlab(keys, older, 0, 1);
  auto newer_slab = vorlix_encrypted_index::internal::backing_store::PackVariableSlab(keys, newer, 0, 1);
  // Uploaded in one call, newer first; the names decide.
  store->UploadSlabs(index_, {newer_slab, older_slab}, {0x0000000200000000ull, 0x0000000100000000ull});
  EXPECT_EQ(store->BatchGetVariable(index_, {11, 11})[1], Bytes("newer"));
  EXPECT_EQ(store->BuildKeyValueMap(index_).at(11), Bytes("newer"));

  // Ids from the wall clock: later ids sort later, and the seconds field is the current time.
  uint64_t a = store->GenerateSlabId(), b = store->GenerateSlabId();
  EXPECT_LT(a, b);
  // Within two seconds either way: time() reads a coarser clock, which can lag the one the ids
  // are taken from across a second's boundary.
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  EXPECT_LE(std::llabs(static_cast<int64_t>(a >> 32) - now), 2);
}

// args: connection string, index id, value. Writes the value under key 11 of the index.
const bool kSlabWriter = RegisterChildRole("s3-slab-writer", [](const ChildArgs& args) {
  vorlix::DBConfig config(vorlix::Location::S3, std::nullopt, args.at(0));
  S3Keystore store(config, BackingStoreType::METADATA);
  store.BatchPushVariable(std::stoull(args.at(1)), {11}, {{args[2].begin(), args[2].end()}});
  return 0;
});

// Processes writing one key one after another, each within moments of the last (mostly within
// one second): the value of the last one is read, not the one whose process drew the larger
// random number.
TEST_F(S3KeystoreTest, ALaterWriteOfAnotherProcessWins) {
  for (int writer = 0; writer < 5; ++writer) {
    ChildProcess child("s3-slab-writer",
                       {Connection(), std::to_string(index_), "writer " + std::to_string(writer)});
    ASSERT_EQ(child.Wait(), 0);
  }
  auto store = Make(BackingStoreType::METADATA);
  EXPECT_EQ(store->BatchGetVariable(index_, {11})[0], Bytes("writer 4"));
}

TEST_F(S3KeystoreTest, TombstonesHideAndReleaseKeys) {
  auto store = Make(BackingStoreType::VECTORS);
  store->SetValueSize(index_, 8);
  auto rows = Rows(3, 8, 5);
  store->BatchPushItems(index_, {1, 2, 3}, rows);
  store->BatchDeleteItems(index_, {2});
  auto got = store->BatchGetItems(index_, {1, 2});
  EXPECT_EQ(0, std::memcmp(got.row(0), rows.row(0), 8));
  EXPECT_TRUE(std::all_of(got.row(1), got.row(1) + 8, [](unsigned char c) { return c == 0; }));
  EXPECT_TRUE(store->BatchGetVariable(index_, {2})[0].empty());
  EXPECT_EQ(store->GetItem(index_, 2).size(), 0u);
  auto stored = store->GetObject(store->CreateTombstoneKey(index_));
  ASSERT_EQ(stored.size(), 16u);
  EXPECT_EQ(vorlix::LoadLittleEndian64(stored.data()), 1u);
  EXPECT_EQ(vorlix::LoadLittleEndian64(stored.data() + 8), 2u);

  // Another index of the same keystore is not affected.
  const uint64_t other = index_ + 0x1000;
  store->BatchPushItems(other, {2}, Rows(1, 8, 9));
  EXPECT_EQ(store->GetAllKeys(other), std::vector<unsigned long long>{2});

  // Pushing the only tombstoned key again leaves an empty set.
  store->BatchPushItems(index_, {2}, Rows(1, 8, 77));
  auto emptied = store->GetObject(store->CreateTombstoneKey(index_));
  ASSERT_EQ(emptied.size(), 8u);
  EXPECT_EQ(vorlix::LoadLittleEndian64(emptied.data()), 0u);
  EXPECT_EQ(store->GetTotalSize(index_), 3u);

  // A fresh keystore reads the stored tombstones; one whose count promises more keys than it
  // holds is ignored.
  store->BatchDeleteItems(index_, {1, 3});
  auto fresh = Make(BackingStoreType::VECTORS);
  EXPECT_EQ(fresh->GetTombstones(index_).size(), 2u);
  std::vector<unsigned char> lying(16, 0);
  vorlix::StoreLittleEndian64(5, lying.data());
  fresh->PutObject(fresh->CreateTombstoneKey(index_), lying.data(), lying.size());
  auto third = Make(BackingStoreType::VECTORS);
  EXPECT_TRUE(third->GetTombstones(index_).empty());
  EXPECT_EQ(third->GetTotalSize(index_), 3u);
}

// ---- Removals shared by several processes ----------------------------------------------------

// args: connection string, role number, index id, gate, keys. Removes the keys one call each.
// With a gate (a FIFO path; "-" for none) it builds its keystore, says "ready" and starts once the
// parent opens the gate, so that two removers start at the same moment.
const bool kRemover = RegisterChildRole("s3-remover", [](const ChildArgs& args) {
  vorlix::DBConfig config(vorlix::Location::S3, std::nullopt, args.at(0));
  S3Keystore store(config, static_cast<BackingStoreType>(std::stoi(args.at(1))));
  const uint64_t index = std::stoull(args.at(2));
  if (args.at(3) != "-") {
    SendToParent("ready");
    const int gate = ::open(args[3].c_str(), O_RDONLY);  // returns once the parent opened it
    if (gate < 0) return 1;
    ::close(gate);
  }
  for (size_t i = 4; i < args.size(); ++i) store.BatchDeleteItems(index, {std::stoull(args[i])});
  return 0;
});

class S3RemovalTest : public S3KeystoreTest {
 protected:
  void SetUp() override {
    S3KeystoreTest::SetUp();
    if (!IsSkipped() && !server_.conditional_writes) {
      GTEST_SKIP() << "the test server ignores conditional writes";
    }
  }

  ChildArgs RemoverArgs(BackingStoreType role, const std::string& gate,
                        const std::vector<uint64_t>& keys) const {
    ChildArgs args = {Connection(), std::to_string(static_cast<int>(role)),
                      std::to_string(index_), gate};
    for (uint64_t key : keys) args.push_back(std::to_string(key));
    return args;
  }

  void RemoveInAnotherProcess(BackingStoreType role, const std::vector<uint64_t>& keys) const {
    ChildProcess child("s3-remover", RemoverArgs(role, "-", keys));
    ASSERT_EQ(child.Wait(), 0);
  }
};

// A deletes 1, B deletes 2, A adds 1 again: A's re-add must not put back the removal set it read
// before B's removal.
TEST_F(S3RemovalTest, AReAddKeepsAnotherProcesssRemoval) {
  auto store = Make(BackingStoreType::METADATA);
  store->BatchPushVariable(index_, {1, 2, 3}, {Bytes("one"), Bytes("two"), Bytes("three")});
  store->BatchDeleteItems(index_, {1});
  RemoveInAnotherProcess(BackingStoreType::METADATA, {2});
  store->BatchPushVariable(index_, {1}, {Bytes("one again")});

  auto fresh = Make(BackingStoreType::METADATA);
  EXPECT_EQ(fresh->GetTombstones(index_), (absl::flat_hash_set<uint64_t>{2}));
  auto values = fresh->BatchGetVariable(index_, {1, 2, 3});
  EXPECT_EQ(values[0], Bytes("one again"));
  EXPECT_TRUE(values[1].empty());
  EXPECT_EQ(values[2], Bytes("three"));
  auto keys = fresh->GetAllKeys(index_);
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<unsigned long long>{1, 3}));
}

// Two processes remove 40 keys each, one call per key, starting at the same moment: every
// acknowledged removal is kept.
TEST_F(S3RemovalTest, SimultaneousRemovalsOfTwoProcessesAreAllKept) {
  auto store = Make(BackingStoreType::METADATA);
  std::vector<uint64_t> keys(80), odd, even;
  std::vector<std::vector<unsigned char>> values(80, Bytes("v"));
  for (uint64_t i = 0; i < 80; ++i) {
    keys[i] = 100 + i;
    (i % 2 ? odd : even).push_back(keys[i]);
  }
  store->BatchPushVariable(index_, keys, values);
  TempDir dir;
  const std::string gate = dir.Sub("gate");
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  ChildProcess first("s3-remover", RemoverArgs(BackingStoreType::METADATA, gate, odd));
  ChildProcess second("s3-remover", RemoverArgs(BackingStoreType::METADATA, gate, even));
  ASSERT_EQ(first.ReadLine(), "ready");
  ASSERT_EQ(second.ReadLine(), "ready");
  // Read and write, so the open neither blocks nor closes the gate before both have passed it.
  const int open_gate = ::open(gate.c_str(), O_RDWR);
  ASSERT_GE(open_gate, 0);
  EXPECT_EQ(first.Wait(), 0);
  EXPECT_EQ(second.Wait(), 0);
  ::close(open_gate);

  auto fresh = Make(BackingStoreType::METADATA);
  EXPECT_EQ(fresh->GetTombstones(index_).size(), 80u);
  EXPECT_TRUE(fresh->GetAllKeys(index_).empty());
}

// A store without a RAM cache (the contents role) never serves what another process removed,
// and serves it again once that process adds it back.
TEST_F(S3RemovalTest, ReadsSeeRemovalsOfAnotherProcess) {
  auto store = Make(BackingStoreType::CONTENTS);
  store->BatchPushVariable(index_, {5, 6}, {Bytes("contents five"), Bytes("contents six")});
  auto direct = Bytes("direct");
  store->PushItem(index_, 7, direct.data(), direct.size());
  EXPECT_EQ(store->BatchGetVariable(index_, {5})[0], Bytes("contents five"));
  EXPECT_EQ(store->GetItem(index_, 5).size(), 13u);
  EXPECT_EQ(store->GetItem(index_, 7).size(), direct.size());

  RemoveInAnotherProcess(BackingStoreType::CONTENTS, {5, 7});
  EXPECT_TRUE(store->BatchGetVariable(index_, {5})[0].empty());
  EXPECT_EQ(store->GetItem(index_, 5).size(), 0u);
  EXPECT_EQ(store->GetItem(index_, 7).size(), 0u);
  EXPECT_EQ(store->GetAllKeys(index_), std::vector<unsigned long long>{6});

  auto other = Make(BackingStoreType::CONTENTS);
  other->BatchPushVariable(index_, {5}, {Bytes("back")});
  EXPECT_EQ(store->BatchGetVariable(index_, {5})[0], Bytes("back"));
}

TEST_F(S3KeystoreTest, MapCompareAndSetOnETags) {
  if (!server_.conditional_writes) GTEST_SKIP() << "the test server ignores conditional writes";
  auto store = Make(BackingStoreType::INDEX);
  const uint64_t map_key = 0x42;
  auto data = Bytes("counter map");
  EXPECT_FALSE(store->PushMap(index_, map_key, data.data(), data.size(), 0, 3));
  EXPECT_FALSE(store->ObjectExists(store->CreateMapKey(index_, map_key)));
  EXPECT_TRUE(store->PushMap(index_, map_key, data.data(), data.size(), 0, 0));
  std::string log = CaptureInfoLog(
      [&] { EXPECT_FALSE(store->PushMap(index_, map_key, data.data(), data.size(), 0, 0)); });
  EXPECT_NE(log.find("Version mismatch: expected 0, got 1"), std::string::npos) << log;
  EXPECT_TRUE(store->PushMap(index_, map_key, data.data(), 4, 0, 1));
  auto map = store->GetMap(index_, map_key, 0);
  EXPECT_EQ(map.version, 2u);
  ASSERT_EQ(map.data.size(), 4u);
  EXPECT_EQ(0, std::memcmp(map.data.data(), "coun", 4));

  // A map object of 0 bytes reads as absent, and a create-only write over it is refused.
  const uint64_t empty_key = 0x43;
  store->PutObject(store->CreateMapKey(index_, empty_key), nullptr, 0);
  EXPECT_EQ(store->GetMap(index_, empty_key, 0).version, 0u);
  log = CaptureInfoLog([&] { EXPECT_FALSE(store->PushMap(index_, empty_key, data.data(), 1, 0, 0)); });
  EXPECT_NE(log.find("Map push failed due to version conflict"), std::string::npos) << log;

  // 8 bytes: a version and no data; fewer: an error.
  std::vector<unsigned char> version_only(8, 0);
  vorlix::StoreLittleEndian64(9, version_only.data());
  store->PutObject(store->CreateMapKey(index_, 0x44), version_only.data(), 8);
  auto bare = store->GetMap(index_, 0x44, 0);
  EXPECT_EQ(bare.version, 9u);
  EXPECT_EQ(bare.data.size(), 0u);
  store->PutObject(store->CreateMapKey(index_, 0x45), version_only.data(), 5);
  EXPECT_THROW(store->GetMap(index_, 0x45, 0), std::runtime_error);
  EXPECT_THROW(store->PushMap(index_, 0x45, data.data(), 1, 0, 0), std::runtime_error);
}

TEST_F(S3KeystoreTest, SingleItemObjectsAndIndexDeletion) {
  auto store = Make(BackingStoreType::CONTENTS);
  auto direct = Bytes("direct value");
  store->PushItem(index_, 5, direct.data(), direct.size());
  std::string log = CaptureInfoLog([&] {
    auto item = store->GetItem(index_, 5);
    ASSERT_EQ(item.size(), direct.size());
    EXPECT_EQ(0, std::memcmp(item.data(), direct.data(), direct.size()));
  });
  EXPECT_NE(log.find("Item found in S3 (direct path)"), std::string::npos);
  EXPECT_TRUE(store->BatchGetVariable(index_, {5})[0].empty());  // slabs only
  EXPECT_TRUE(store->GetAllKeys(index_).empty());

  store->BatchPushVariable(index_, {6}, {Bytes("in a slab")});
  log = CaptureInfoLog([&] { EXPECT_EQ(store->GetItem(index_, 6).size(), 9u); });
  EXPECT_NE(log.find("Item found in S3 (slab)"), std::string::npos);
  auto map = Bytes("m");
  store->PushMap(index_, 1, map.data(), map.size(), 2, 0);
  store->BatchDeleteItems(index_, {6});

  // Deleting the index removes slabs, single values, maps and tombstones, so an index of the
  // same id starts empty.
  store->DeleteIndex(index_);
  auto names = store->ListObjects(prefix_);
  EXPECT_TRUE(names.empty()) << names.size() << " objects left, first " << names[0];
  auto fresh = Make(BackingStoreType::CONTENTS);
  EXPECT_EQ(fresh->GetItem(index_, 5).size(), 0u);
  fresh->BatchPushVariable(index_, {6}, {Bytes("again")});
  EXPECT_EQ(fresh->BatchGetVariable(index_, {6})[0], Bytes("again"));  // no stale tombstone
}

TEST_F(S3KeystoreTest, ConfigNamesStayUnderThePrefix) {
  auto store = Make(BackingStoreType::CONFIG);
  const std::vector<std::string> names = {"a.vvs", "a.vei", "b.vei", ".vvs", "c.txt",
                                          "../../escape.vvs", "q?x=1.vvs", "h#frag.vei",
                                          "d/e.vvs", "sp ace+%41.vvs"};
  for (const auto& name : names) {
    auto value = Bytes("value of " + name);
    store->PushConfigItem(name, value.data(), value.size());
  }
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(store->ConfigItemExists(name));
    auto got = store->LoadConfigItem(name);
    EXPECT_EQ(std::string(got.data(), got.data() + got.size()), "value of " + name);
  }
  // Every object sits under the prefix, named exactly as given.
  auto stored = store->ListObjects(prefix_);
  std::vector<std::string> expected;
  for (const auto& name : names) expected.push_back(prefix_ + "config/" + name);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(stored, expected);

  const std::vector<std::string> indexes = {"../../escape", "a", "b", "d/e", "h#frag",
                                            "q?x=1", "sp ace+%41"};
  EXPECT_EQ(store->ListConfigItems(), indexes);
  vorlix::DBConfig location(vorlix::Location::S3, std::nullopt, Connection());
  EXPECT_EQ(ListS3Indexes(location), indexes);
  EXPECT_THROW(ListS3Indexes(vorlix::DBConfig(vorlix::Location::S3)), std::invalid_argument);

  store->DeleteConfigItem("q?x=1.vvs");
  EXPECT_FALSE(store->ConfigItemExists("q?x=1.vvs"));
  EXPECT_TRUE(store->ConfigItemExists("a.vvs"));
  try {
    store->LoadConfigItem("q?x=1.vvs");
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Config item not found");
  }
}

// A config item written on the condition of the tag read with it: refused once other bytes were
// written (also by a write held back and delivered late), never while it is current.
TEST_F(S3KeystoreTest, ConfigItemWrittenOnTheConditionOfItsETag) {
  if (!server_.conditional_writes) GTEST_SKIP() << "the test server ignores conditional writes";
  auto store = Make(BackingStoreType::CONFIG);
  auto first = Bytes("first"), second = Bytes("second"), late = Bytes("late");
  store->PushConfigItem("x.vvs", first.data(), first.size());
  std::string tag;
  EXPECT_EQ(store->LoadConfigItemTagged("x.vvs", &tag).size(), first.size());
  ASSERT_FALSE(tag.empty());

  std::function<bool()> deliver;
  store->hold_next_config_write_for_testing(
      "x.vvs", [&](std::function<bool()> send) { deliver = std::move(send); });
  EXPECT_THROW(store->PushConfigItemIf("x.vvs", late.data(), late.size(), tag),
               StoreUnavailableError);
  ASSERT_TRUE(deliver);
  EXPECT_TRUE(store->PushConfigItemIf("x.vvs", second.data(), second.size(), tag));
  std::string now;
  auto stored = store->LoadConfigItemTagged("x.vvs", &now);
  EXPECT_NE(now, tag);
  EXPECT_FALSE(deliver()) << "the held write on the old tag was taken";
  EXPECT_FALSE(store->PushConfigItemIf("x.vvs", late.data(), late.size(), tag));
  stored = store->LoadConfigItem("x.vvs");
  EXPECT_EQ(std::string(stored.data(), stored.data() + stored.size()), "second");
  // An empty tag writes whatever is stored.
  EXPECT_TRUE(store->PushConfigItemIf("x.vvs", late.data(), late.size(), ""));
  stored = store->LoadConfigItem("x.vvs");
  EXPECT_EQ(std::string(stored.data(), stored.data() + stored.size()), "late");
}

TEST_F(S3KeystoreTest, EagerLoadFillsTheRamCache) {
  vorlix::DBConfig memory(vorlix::Location::THREADSAFEMEMORY);
  // Fixed rows for the vectors role: live entries only, later slabs winning, other widths left
  // out (a read of the store takes them as missing).
  {
    auto store = Make(BackingStoreType::VECTORS);
    ThreadSafeMemoryKeystore cache(memory, BackingStoreType::VECTORS);
    store->SetValueSize(index_, 16);
    auto rows = Rows(1500, 16, 3);
    std::vector<uint64_t> keys(1500);
    for (size_t i = 0; i < keys.size(); ++i) keys[i] = 5000 + i;
    store->BatchPushItems(index_, keys, rows);
    auto newer = Rows(1, 16, 200);
    store->BatchPushItems(index_, {keys[0]}, newer);
    store->BatchPushVariable(index_, {99}, {std::vector<unsigned char>(12, 0xAB)});
    store->BatchDeleteItems(index_, {keys[1]});

    ASSERT_TRUE(store->EagerLoadAllData(index_, &cache));
    EXPECT_EQ(cache.GetValueSizeImpl(index_), 16u);
    EXPECT_EQ(cache.GetTotalSize(index_), 1499u);  // live rows; not key 99
    auto got = cache.BatchGetItemsImpl(index_, {keys[0], keys[1], keys[2], 99});
    EXPECT_EQ(0, std::memcmp(got.row(0), newer.row(0), 16));
    EXPECT_TRUE(std::all_of(got.row(1), got.row(1) + 16, [](unsigned char c) { return c == 0; }));
    EXPECT_EQ(0, std::memcmp(got.row(2), rows.row(2), 16));
    EXPECT_TRUE(std::all_of(got.row(3), got.row(3) + 16, [](unsigned char c) { return c == 0; }));
    EXPECT_FALSE(store->EagerLoadAllData(index_, nullptr));
    cache.DeleteIndexImpl(index_);
  }
  // Variable values for the other roles.
  {
    auto store = Make(BackingStoreType::METADATA);
    ThreadSafeMemoryKeystore cache(memory, BackingStoreType::METADATA);
    store->BatchPushVariable(index_, {1, 2}, {Bytes("{\"a\":1}"), Bytes("")});
    ASSERT_TRUE(store->EagerLoadAllData(index_, &cache));
    auto values = cache.BatchGetVariableImpl(index_, {1, 2, 3});
    EXPECT_EQ(values[0], Bytes("{\"a\":1}"));
    EXPECT_TRUE(values[1].empty());
    EXPECT_TRUE(values[2].empty());
    cache.DeleteIndexImpl(index_);
  }
  // No slabs: false, and the cache keeps its value size.
  {
    auto store = Make(BackingStoreType::INDEX);
    ThreadSafeMemoryKeystore cache(memory, BackingStoreType::INDEX);
    const uint64_t empty = index_ + 0x1000;
    cache.SetValueSizeImpl(empty, 5);
    store->SetValueSize(empty, 24);
    EXPECT_FALSE(store->EagerLoadAllData(empty, &cache));
    EXPECT_EQ(cache.GetValueSizeImpl(empty), 5u);
  }
}

// A stored value that a read of the store takes as missing (a vectors row of another width, one
// written last over a row of the right width) is missing from the loaded copy too, and every other
// value is copied as the store holds it (an index role value of another length whole): reads
// through a keystore that serves the copy answer as reads of the store.
TEST_F(S3KeystoreTest, TheLoadedCopyReadsAsTheStore) {
  constexpr size_t kWidth = 16;
  // role, value size, the writes in order (key, value length; a row of the value size is seeded
  // by its key), the keys read, the keys a read of the store holds.
  struct Case {
    BackingStoreType role;
    size_t width;
    std::vector<std::pair<uint64_t, size_t>> writes;
    std::vector<uint64_t> read, held;
  } cases[] = {
      {BackingStoreType::VECTORS, kWidth,
       {{1, kWidth}, {2, kWidth}, {3, 12}, {4, kWidth}, {5, 12}, {4, 12}, {5, kWidth}},
       {1, 2, 3, 4, 5, 6}, {1, 2, 5}},
      {BackingStoreType::INDEX, 8, {{1, 8}, {2, 8}, {77, 100}}, {1, 2, 77, 6}, {1, 2, 77}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(static_cast<int>(tc.role));
    const uint64_t index = RandomIndexId();
    auto direct = Make(tc.role), cached = Make(tc.role);
    direct->SetValueSize(index, tc.width);
    cached->SetValueSize(index, tc.width);
    for (const auto& [key, length] : tc.writes) {  // one slab each, later slabs winning
      std::vector<unsigned char> value(length);
      for (size_t b = 0; b < length; ++b) value[b] = static_cast<unsigned char>(key * 31 + b + 1);
      direct->BatchPushVariable(index, {key}, {value});
    }
    cached->set_cache_identity(Connection());
    cached->EnableCache();
    cached->EagerLoadCache(index);
    ASSERT_TRUE(cached->IsCacheLoaded(index));

    EXPECT_EQ(cached->BatchContainsItems(index, tc.read), direct->BatchContainsItems(index, tc.read));
    const auto with = cached->BatchGetItems(index, tc.read), without = direct->BatchGetItems(index, tc.read);
    ASSERT_EQ(with.size(), without.size());
    EXPECT_EQ(0, std::memcmp(with.data(), without.data(), with.size()));
    auto listed = cached->GetAllKeys(index);  // the copy's keys
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, std::vector<unsigned long long>(tc.held.begin(), tc.held.end()));
    if (tc.role != BackingStoreType::VECTORS) {
      EXPECT_EQ(cached->BatchGetVariable(index, tc.read), direct->BatchGetVariable(index, tc.read));
    }
    cached->ClearCacheForIndex(index);
  }
}

}  // namespace
}  // namespace vorlix_test
