// The contract every Keystore keeps, as one parameterised suite. A store's test file includes this
// header once and instantiates the suite with a KeystoreContractParam:
//
//   INSTANTIATE_TEST_SUITE_P(RocksDB, KeystoreContractTest,
//                            testing::Values(KeystoreContractParam{"rocksdb", make, caps}));
//
// Each test works on fresh random index ids, so stores whose data outlives the keystore object
// (the thread-safe store, persistent stores) can share one back-end across tests.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <thread>
#include <tuple>
#include <string>
#include <vector>

#include "storage/keystore.h"
#include "support/keystore_fixtures.h"

namespace vorlix_test {

using vorlix_encrypted_index::BackingStoreType;
using vorlix_encrypted_index::internal::backing_store::Keystore;

struct KeystoreContractParam {
  std::string name;
  // Builds a keystore of the given role over the store under test.
  std::function<std::unique_ptr<Keystore>(BackingStoreType)> make;
  // The store keeps named configuration items.
  bool config_items = true;
  // Two keystore objects of one role see the same data.
  bool shared_between_objects = true;
  // Hook run before each test (for example to skip when a server is absent); may call GTEST_SKIP.
  std::function<void()> before_each = [] {};
  // GetAllKeys lists the map key and the version key of a map entry (stores that keep the map as
  // one separate object list only item keys).
  bool map_keys_listed = true;
  // The store keeps write-fence anchors and refuses a fenced write whose owner's anchor was
  // claimed by another (storage/write_fence.h); otherwise only the owner's clock refuses.
  bool store_checks_write_fence = false;
};

inline std::string ContractName(const testing::TestParamInfo<KeystoreContractParam>& info) {
  return info.param.name;
}

class KeystoreContractTest : public testing::TestWithParam<KeystoreContractParam> {
 protected:
  void SetUp() override {
    GetParam().before_each();
    if (IsSkipped()) return;
    index_ = RandomIndexId();
  }
  std::unique_ptr<Keystore> Make(BackingStoreType role = BackingStoreType::VECTORS) {
    return GetParam().make(role);
  }
  uint64_t index_ = 0;
};

TEST_P(KeystoreContractTest, FixedRowsRoundTripAndMissingKeysReadAsZero) {
  auto store = Make(BackingStoreType::VECTORS);
  store->SetValueSize(index_, 16);
  EXPECT_EQ(store->GetValueSize(index_), 16u);
  std::vector<uint64_t> keys = {1, 2, 3, 0xFFFFFFFFFFFFFFFFull};
  auto rows = Rows(keys.size(), 16, 3);
  store->BatchPushItems(index_, keys, rows);
  auto got = store->BatchGetItems(index_, {3, 42, 1, 0xFFFFFFFFFFFFFFFFull});
  ASSERT_EQ(got.rows(), 4u);
  ASSERT_EQ(got.cols(), 16u);
  EXPECT_EQ(0, std::memcmp(got.row(0), rows.row(2), 16));
  EXPECT_TRUE(std::all_of(got.row(1), got.row(1) + 16, [](unsigned char c) { return c == 0; }));
  EXPECT_EQ(0, std::memcmp(got.row(2), rows.row(0), 16));
  EXPECT_EQ(0, std::memcmp(got.row(3), rows.row(3), 16));
  EXPECT_EQ(store->GetTotalSize(index_), 4u);
  EXPECT_EQ(store->BatchGetItems(index_, {}).rows(), 0u);
}

// The presence check answers what a read of the rows would: 1 for a key whose row has a non-zero
// byte, so a stored zero row counts as absent.
TEST_P(KeystoreContractTest, ContainsItemsAgreesWithTheRowsRead) {
  auto store = Make(BackingStoreType::VECTORS);
  store->SetValueSize(index_, 16);
  store->BatchPushItems(index_, {1, 2}, Rows(2, 16, 5));
  store->BatchPushItems(index_, {3}, vorlix::Array2D<unsigned char>(1, 16));  // a zero row
  const std::vector<uint64_t> keys = {2, 42, 1, 3, 2};
  const std::vector<uint8_t> present = store->BatchContainsItems(index_, keys);
  const auto rows = store->BatchGetItems(index_, keys);
  ASSERT_EQ(present.size(), keys.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    const bool non_zero =
        std::any_of(rows.row(i), rows.row(i) + 16, [](unsigned char c) { return c != 0; });
    EXPECT_EQ(present[i], non_zero ? 1 : 0) << "key " << keys[i];
  }
  EXPECT_EQ(present, (std::vector<uint8_t>{1, 0, 1, 0, 1}));
  EXPECT_TRUE(store->BatchContainsItems(index_, {}).empty());
  EXPECT_EQ(store->BatchContainsItems(index_ + 0x2000, {1}), std::vector<uint8_t>{0});
}

// One keystore serves every index of a client: indexes of different dimensions keep their own
// row widths.
TEST_P(KeystoreContractTest, ValueSizesArePerIndex) {
  auto store = Make(BackingStoreType::VECTORS);
  const uint64_t other = index_ + 0x1000;
  store->SetValueSize(index_, 24);
  store->SetValueSize(other, 40);
  EXPECT_EQ(store->GetValueSize(index_), 24u);
  EXPECT_EQ(store->GetValueSize(other), 40u);
  auto narrow = Rows(2, 24, 1), wide = Rows(2, 40, 2);
  store->BatchPushItems(index_, {1, 2}, narrow);
  store->BatchPushItems(other, {1, 2}, wide);
  EXPECT_EQ(0, std::memcmp(store->BatchGetItems(index_, {2}).row(0), narrow.row(1), 24));
  EXPECT_EQ(0, std::memcmp(store->BatchGetItems(other, {2}).row(0), wide.row(1), 40));
  store->DeleteIndex(other);
}

TEST_P(KeystoreContractTest, ReplacingAndDeletingItems) {
  auto store = Make(BackingStoreType::INDEX);
  store->BatchPushItems(index_, {10, 11, 12}, Rows(3, 8, 1));
  auto newer = Rows(1, 8, 99);
  store->BatchPushItems(index_, {11}, newer);
  EXPECT_EQ(0, std::memcmp(store->BatchGetItems(index_, {11}).row(0), newer.row(0), 8));
  store->BatchDeleteItems(index_, {10, 999});
  store->DeleteItem(index_, 12);
  EXPECT_EQ(store->GetTotalSize(index_), 1u);
  auto keys = store->GetAllKeys(index_);
  EXPECT_EQ(keys, std::vector<unsigned long long>{11});
  EXPECT_EQ(store->GetItem(index_, 10).size(), 0u);
}

TEST_P(KeystoreContractTest, VariableValuesRoundTrip) {
  auto store = Make(BackingStoreType::METADATA);
  std::vector<std::vector<unsigned char>> values = {{1}, std::vector<unsigned char>(3000, 7), {4, 5, 6}};
  store->BatchPushVariable(index_, {5, 6, 7}, values);
  auto got = store->BatchGetVariable(index_, {7, 8, 5, 6});
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], values[2]);
  EXPECT_TRUE(got[1].empty());
  EXPECT_EQ(got[2], values[0]);
  EXPECT_EQ(got[3], values[1]);

  // Values handed over (the store may take them instead of copying) read back the same.
  std::vector<std::vector<unsigned char>> handed = values;
  store->BatchPushVariable(index_, {15, 16, 17}, std::move(handed));
  EXPECT_EQ(store->BatchGetVariable(index_, {15, 16, 17}), values);

  const unsigned char single[] = {9, 8, 7, 6, 5};
  store->PushItem(index_, 77, single, sizeof(single));
  auto item = store->GetItem(index_, 77);
  ASSERT_EQ(item.rows(), 1u);
  ASSERT_EQ(item.cols(), 5u);
  EXPECT_EQ(0, std::memcmp(item.data(), single, 5));
}

TEST_P(KeystoreContractTest, BatchWritesRejectBadShapes) {
  auto store = Make(BackingStoreType::VECTORS);
  EXPECT_THROW(store->BatchPushItems(index_, {}, Rows(0, 8, 0)), std::invalid_argument);
  EXPECT_THROW(store->BatchPushItems(index_, {1, 2, 3}, Rows(2, 8, 0)), std::invalid_argument);
  EXPECT_THROW(store->BatchPushVariable(index_, {}, {}), std::invalid_argument);
  EXPECT_THROW(store->BatchPushVariable(index_, {1, 2}, {{1}}), std::invalid_argument);
  EXPECT_EQ(store->GetTotalSize(index_), 0u);
}

TEST_P(KeystoreContractTest, MapCompareAndSet) {
  auto store = Make(BackingStoreType::INDEX);
  const uint64_t map_key = 0xAAAA, version_key = 0xBBBB;
  auto empty = store->GetMap(index_, map_key, version_key);
  EXPECT_EQ(empty.data.size(), 0u);
  EXPECT_EQ(empty.version, 0u);

  std::vector<unsigned char> first(100, 1), second(40, 2);
  EXPECT_TRUE(store->PushMap(index_, map_key, first.data(), first.size(), version_key, 0));
  EXPECT_FALSE(store->PushMap(index_, map_key, second.data(), second.size(), version_key, 0));
  auto got = store->GetMap(index_, map_key, version_key);
  EXPECT_EQ(got.version, 1u);
  ASSERT_EQ(got.data.size(), first.size());
  EXPECT_EQ(0, std::memcmp(got.data.data(), first.data(), first.size()));

  EXPECT_TRUE(store->PushMap(index_, map_key, second.data(), second.size(), version_key, 1));
  got = store->GetMap(index_, map_key, version_key);
  EXPECT_EQ(got.version, 2u);
  ASSERT_EQ(got.data.size(), second.size());

  // The map and version keys are listed among the index's keys.
  if (!GetParam().map_keys_listed) return;
  auto keys = store->GetAllKeys(index_);
  EXPECT_NE(std::find(keys.begin(), keys.end(), map_key), keys.end());
  EXPECT_NE(std::find(keys.begin(), keys.end(), version_key), keys.end());
}

TEST_P(KeystoreContractTest, DeleteIndexRemovesEverything) {
  auto store = Make(BackingStoreType::INDEX);
  store->BatchPushItems(index_, {1, 2}, Rows(2, 8, 5));
  std::vector<unsigned char> map(12, 3);
  ASSERT_TRUE(store->PushMap(index_, 50, map.data(), map.size(), 51, 0));
  store->DeleteIndex(index_);
  EXPECT_EQ(store->GetTotalSize(index_), 0u);
  EXPECT_TRUE(store->GetAllKeys(index_).empty());
  EXPECT_EQ(store->GetMap(index_, 50, 51).version, 0u);
  store->DeleteIndex(index_);  // deleting again is harmless
}

TEST_P(KeystoreContractTest, IndexesAndRolesAreSeparateNamespaces) {
  auto vectors = Make(BackingStoreType::VECTORS);
  auto ids = Make(BackingStoreType::ID);
  vectors->BatchPushItems(index_, {1}, Rows(1, 8, 1));
  EXPECT_EQ(ids->GetTotalSize(index_), 0u);
  EXPECT_EQ(vectors->GetTotalSize(index_ + 0x100), 0u);
  if (GetParam().shared_between_objects) {
    auto again = Make(BackingStoreType::VECTORS);
    EXPECT_EQ(again->GetTotalSize(index_), 1u);
  }
}

TEST_P(KeystoreContractTest, ConfigItems) {
  if (!GetParam().config_items) GTEST_SKIP() << "store keeps no configuration items";
  auto store = Make(BackingStoreType::CONFIG);
  const std::string name = "contract_" + std::to_string(index_) + ".vvs";
  EXPECT_FALSE(store->ConfigItemExists(name));
  std::vector<unsigned char> value(300);
  for (size_t i = 0; i < value.size(); ++i) value[i] = static_cast<unsigned char>(i);
  store->PushConfigItem(name, value.data(), value.size());
  EXPECT_TRUE(store->ConfigItemExists(name));
  auto got = store->LoadConfigItem(name);
  ASSERT_EQ(got.size(), value.size());
  EXPECT_EQ(0, std::memcmp(got.data(), value.data(), value.size()));
  store->DeleteConfigItem(name);
  EXPECT_FALSE(store->ConfigItemExists(name));
}

// A rebuild owner whose fence another client took over (it was paused past its lease) gets every
// write refused, and nothing of them is stored: by the store where it keeps anchors (the owner's
// clock says its lease still runs), by the owner's clock elsewhere. Claims are compare-and-set.
TEST_P(KeystoreContractTest, WriteFenceRefusesAnOwnerThatLostIt) {
  using vorlix_encrypted_index::internal::backing_store::FenceLost;
  using vorlix_encrypted_index::internal::backing_store::WriteFence;
  if (!GetParam().shared_between_objects) GTEST_SKIP() << "one object per store";
  const bool by_store = GetParam().store_checks_write_fence;
  const std::vector<uint8_t> mine(16, 0xA1), theirs(16, 0xB2), third(16, 0xC3);
  auto owner = Make(BackingStoreType::INDEX), other = Make(BackingStoreType::INDEX);
  auto owner_config = Make(BackingStoreType::CONFIG);
  const std::string item = "fence-" + std::to_string(index_) + ".vtr";

  // A clock-checked lease long enough for the owner's writes below on a loaded machine (there an
  // S3 request can wait seconds behind other tests' writes to the one test server), short enough
  // to wait out.
  const auto lease = by_store ? std::chrono::milliseconds(60000) : std::chrono::milliseconds(6000);
  auto fence = std::make_shared<WriteFence>(mine, lease);
  const std::vector<uint8_t> before = owner->ReadWriteFence(index_);
  ASSERT_TRUE(owner->ClaimWriteFence(index_, before, mine));
  ASSERT_TRUE(owner_config->ClaimWriteFence(index_, owner_config->ReadWriteFence(index_), mine));
  owner->SetWriteFence(index_, fence);
  owner_config->SetWriteFence(index_, fence);
  owner->SetValueSize(index_, 16);
  other->SetValueSize(index_, 16);
  // While held, the owner writes.
  owner->BatchPushItems(index_, {1, 2}, Rows(2, 16, 1));
  ASSERT_TRUE(owner->PushMap(index_, 900, Rows(1, 16, 2).data(), 16, 901, 0));
  if (GetParam().config_items) owner_config->PushConfigItem(item, Rows(1, 8, 3).data(), 8);

  if (by_store) {
    EXPECT_EQ(other->ReadWriteFence(index_), mine);
    EXPECT_FALSE(other->ClaimWriteFence(index_, before, theirs)) << "a stale claim was taken";
    ASSERT_TRUE(other->ClaimWriteFence(index_, mine, theirs));
    EXPECT_TRUE(other->ClaimWriteFence(index_, mine, theirs)) << "a claim repeated is held";
    EXPECT_FALSE(other->ClaimWriteFence(index_, mine, third));
    EXPECT_EQ(other->ReadWriteFence(index_), theirs);
    auto other_config = Make(BackingStoreType::CONFIG);
    ASSERT_TRUE(other_config->ClaimWriteFence(index_, mine, theirs));
  } else {
    std::this_thread::sleep_for(lease + lease / 2);  // the owner was held past its lease
  }
  const auto row = Rows(1, 16, 7);
  const std::vector<std::pair<const char*, std::function<void()>>> writes = {
      {"BatchPushItems", [&] { owner->BatchPushItems(index_, {3}, row); }},
      {"BatchPushVariable",
       [&] { owner->BatchPushVariable(index_, {4}, {std::vector<unsigned char>(5, 9)}); }},
      {"PushItem", [&] { owner->PushItem(index_, 5, row.data(), 16); }},
      {"BatchDeleteItems", [&] { owner->BatchDeleteItems(index_, {1}); }},
      {"DeleteItem", [&] { owner->DeleteItem(index_, 2); }},
      {"PushMap", [&] { owner->PushMap(index_, 900, row.data(), 16, 901, 1); }},
      {"PushConfigItem",
       [&] {
         if (!GetParam().config_items) throw FenceLost("skipped");
         owner_config->PushConfigItem(item, row.data(), 16);
       }},
      {"DeleteConfigItem",
       [&] {
         if (!GetParam().config_items) throw FenceLost("skipped");
         owner_config->DeleteConfigItem(item);
       }},
  };
  for (const auto& [name, write] : writes) {
    SCOPED_TRACE(name);
    EXPECT_THROW(write(), FenceLost);
  }
  EXPECT_TRUE(fence->lost());
  // Nothing of the refused writes is stored.
  const auto rows = other->BatchGetItems(index_, {1, 2, 3, 5});
  const auto written = Rows(2, 16, 1);
  EXPECT_EQ(0, std::memcmp(rows.row(0), written.row(0), 16));
  EXPECT_EQ(0, std::memcmp(rows.row(1), written.row(1), 16));
  EXPECT_TRUE(std::all_of(rows.row(2), rows.row(3) + 16, [](unsigned char c) { return c == 0; }));
  EXPECT_TRUE(other->BatchGetVariable(index_, {4})[0].empty());
  EXPECT_EQ(other->GetMap(index_, 900, 901).version, 1u);
  if (GetParam().config_items) {
    auto reader = Make(BackingStoreType::CONFIG);
    const auto stored = reader->LoadConfigItem(item);
    const auto first = Rows(1, 8, 3);
    EXPECT_EQ(std::vector<unsigned char>(stored.data(), stored.data() + stored.size()),
              std::vector<unsigned char>(first.data(), first.data() + 8));
    reader->DeleteConfigItem(item);
  }
  owner->SetWriteFence(index_, nullptr);
  owner_config->SetWriteFence(index_, nullptr);
}

// Every write of stored data passes the keystore's fence gate. With a fence registered for the
// index (and so for config items), each write is taken while the fence holds, and refused with
// FenceLost, nothing of it stored, once the fence is lost, however it was lost: marked lost (a
// store found another owner at the anchor), the anchor claimed by another client (where the store
// checks anchors, the store itself refuses), or the lease over by the owner's clock (elsewhere).
TEST_P(KeystoreContractTest, EveryWritePassesTheFenceGate) {
  using vorlix_encrypted_index::internal::backing_store::FenceLost;
  using vorlix_encrypted_index::internal::backing_store::GetMapResult;
  using vorlix_encrypted_index::internal::backing_store::WriteFence;
  const bool by_store = GetParam().store_checks_write_fence;
  const bool shared = GetParam().shared_between_objects;
  const bool config = GetParam().config_items && shared;  // read back by another object
  constexpr size_t kWidth = 16;
  enum class Loss { kMarked, kClaimed, kLapsed };
  struct Case {
    const char* name;
    Loss loss;
    bool applies;
  };
  const Case cases[] = {{"marked lost", Loss::kMarked, true},
                        {"anchor claimed by another client", Loss::kClaimed, by_store && shared},
                        {"lease over by the owner's clock", Loss::kLapsed, !by_store}};
  unsigned char token_byte = 0xA0;
  for (const Case& tc : cases) {
    if (!tc.applies) continue;
    SCOPED_TRACE(tc.name);
    const uint64_t index = RandomIndexId();
    const std::string item = "gate-" + std::to_string(index) + ".vtr";
    const std::vector<uint8_t> mine(16, token_byte++), theirs(16, 0x5A);
    auto owner = Make(BackingStoreType::INDEX);
    auto owner_config = Make(BackingStoreType::CONFIG);
    std::unique_ptr<Keystore> other, other_config;
    if (shared) {
      other = Make(BackingStoreType::INDEX);
      other_config = Make(BackingStoreType::CONFIG);
      other->SetValueSize(index, kWidth);
    }
    Keystore& reader = shared ? *other : *owner;
    owner->SetValueSize(index, kWidth);
    owner->BatchPushItems(index, {5, 6}, Rows(2, kWidth, 40));  // for the deletes of round 1
    ASSERT_TRUE(owner->ClaimWriteFence(index, owner->ReadWriteFence(index), mine));
    ASSERT_TRUE(
        owner_config->ClaimWriteFence(index, owner_config->ReadWriteFence(index), mine));
    auto fence = std::make_shared<WriteFence>(mine, std::chrono::minutes(10));
    owner->SetWriteFence(index, fence);
    owner_config->SetWriteFence(index, fence);

    // Every write operation, with the bytes of its round (1: fence held, 2: fence lost).
    const auto writes = [&](unsigned char round) {
      const auto row = Rows(1, kWidth, round);
      const std::vector<unsigned char> value(row.data(), row.data() + kWidth);
      const std::vector<unsigned char> tagged(kWidth, static_cast<unsigned char>(round + 100));
      const std::vector<std::vector<unsigned char>> values = {value};
      std::vector<std::pair<std::string, std::function<void()>>> all = {
          {"BatchPushItems", [&] { owner->BatchPushItems(index, {1}, row); }},
          {"BatchPushVariable", [&] { owner->BatchPushVariable(index, {2}, values); }},
          {"BatchPushVariable of values taken",
           [&] {
             std::vector<std::vector<unsigned char>> taken = values;
             owner->BatchPushVariable(index, {3}, std::move(taken));
           }},
          {"PushItem", [&] { owner->PushItem(index, 4, value.data(), kWidth); }},
          {"PushMap", [&] { owner->PushMap(index, 900, value.data(), kWidth, 901, round - 1); }},
          {"BatchDeleteItems", [&] { owner->BatchDeleteItems(index, {round == 1 ? 5u : 1u}); }},
          {"DeleteItem", [&] { owner->DeleteItem(index, round == 1 ? 6 : 2); }},
      };
      if (config) {
        all.push_back({"DeleteConfigItem", [&] { owner_config->DeleteConfigItem(item); }});
        all.push_back({"PushConfigItem",
                       [&] { owner_config->PushConfigItem(item, value.data(), kWidth); }});
        all.push_back({"PushConfigItemIf", [&] {
                         std::string tag;
                         owner_config->LoadConfigItemTagged(item, &tag);
                         owner_config->PushConfigItemIf(item, tagged.data(), kWidth, tag);
                       }});
      }
      for (const auto& [name, write] : all) {
        SCOPED_TRACE(name);
        if (round == 1) {
          EXPECT_NO_THROW(write());
        } else {
          EXPECT_THROW(write(), FenceLost);
        }
      }
    };
    // What is stored: the values of keys 1 to 6, the map, the config item.
    using Stored = std::tuple<std::vector<std::vector<unsigned char>>, std::vector<unsigned char>,
                              uint64_t, std::vector<unsigned char>>;
    const auto stored = [&]() -> Stored {
      const GetMapResult map = reader.GetMap(index, 900, 901);
      std::vector<unsigned char> item_bytes;
      if (config) {
        Keystore& config_reader = *other_config;
        const auto bytes = config_reader.LoadConfigItem(item);
        item_bytes.assign(bytes.data(), bytes.data() + bytes.size());
      }
      // Key 4 by GetItem: a store may keep values of PushItem apart from its batches.
      auto values = reader.BatchGetVariable(index, {1, 2, 3, 5, 6});
      const auto single = reader.GetItem(index, 4);
      values.insert(values.begin() + 3,
                    std::vector<unsigned char>(single.data(), single.data() + single.size()));
      return {values,
              std::vector<unsigned char>(map.data.data(), map.data.data() + map.data.size()),
              map.version, item_bytes};
    };

    writes(1);
    const Stored held = stored();
    const auto r1 = Rows(1, kWidth, 1);
    const std::vector<unsigned char> v1(r1.data(), r1.data() + kWidth);
    EXPECT_EQ(std::get<0>(held), (std::vector<std::vector<unsigned char>>{v1, v1, v1, v1, {}, {}}));
    EXPECT_EQ(std::get<1>(held), v1);
    EXPECT_EQ(std::get<2>(held), 1u);
    if (config) EXPECT_EQ(std::get<3>(held), std::vector<unsigned char>(kWidth, 101));

    switch (tc.loss) {
      case Loss::kMarked:
        fence->MarkLost();
        break;
      case Loss::kClaimed:
        ASSERT_TRUE(other->ClaimWriteFence(index, mine, theirs));
        if (config) ASSERT_TRUE(other_config->ClaimWriteFence(index, mine, theirs));
        break;
      case Loss::kLapsed: {
        // The same owner, its lease over: registered with a lease that ends at once.
        fence = std::make_shared<WriteFence>(mine, std::chrono::milliseconds(1));
        owner->SetWriteFence(index, fence);
        owner_config->SetWriteFence(index, fence);
        while (WriteFence::Clock::now() <= *fence->LeaseEnd()) std::this_thread::yield();
        break;
      }
    }
    writes(2);
    EXPECT_TRUE(fence->lost());
    EXPECT_EQ(stored(), held) << "a refused write changed what is stored";

    owner->SetWriteFence(index, nullptr);
    owner_config->SetWriteFence(index, nullptr);
    if (config) other_config->DeleteConfigItem(item);
  }
}

}  // namespace vorlix_test
