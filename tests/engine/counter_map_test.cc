// The counter map on its own: its stored form, adopting a stored entry, and the compare-and-set
// loop (refusals, retried and passed failures, the commit check) over a fake back-end, with the
// back-off replaced so that no attempt sleeps.
#include "engine/counter_map.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crypto/aes_gcm.h"
#include "engine/client.h"
#include "engine/engine_errors.h"
#include "storage/store_unavailable.h"
#include "engine/client_test_support.h"
#include "support/error_text.h"
#include "support/interposed_keystore.h"

namespace vorlix_test {
namespace {

using vorlix_encrypted_index::ClientContext;
using vorlix_encrypted_index::CommitRefused;
using vorlix_encrypted_index::CounterMap;
using vorlix_encrypted_index::kCounterMapKey;
using vorlix_encrypted_index::kCounterMapVersionKey;
using vorlix_encrypted_index::kReplacedRowKey;
using vorlix_encrypted_index::kReplacedRowSlots;
using vorlix_encrypted_index::internal::backing_store::GetMapResult;
using vorlix_encrypted_index::internal::cryptography::EncryptItemsFixed;
using vorlix_encrypted_index::internal::cryptography::SecretKey;
namespace errors = vorlix_encrypted_index::internal::encrypted_index::errors;

constexpr uint64_t kIndex = 7;

class CounterMapCommitTest : public ClientTestBase {
 protected:
  CounterMapCommitTest() : key_(TestIndexKey(5)) {
    context_.index_id = kIndex;
    context_.index_key = &key_;
    context_.threads = 1;
    context_.logger = &QuietLogger();
    NewBackEnd();
  }

  // Starts over on an empty back-end.
  void NewBackEnd() {
    backend_ = std::make_shared<FakeBackend>();
    store_ = std::make_unique<FakePersistentKeystore>(backend_, BackingStoreType::INDEX);
    context_.index_store = store_.get();
  }

  // A counter map whose back-off counts its calls instead of sleeping.
  CounterMap Map() {
    CounterMap map(context_);
    map.set_back_off([this] { return ++back_offs_, 0; });
    return map;
  }

  // Stores `counters` as another writer would (compare-and-set on the stored version).
  void CommitElsewhere(const std::vector<uint32_t>& counters) {
    FakePersistentKeystore rival(backend_, BackingStoreType::INDEX);
    const std::vector<unsigned char> row = EncryptedMapRow(counters, key_.bytes());
    const uint64_t version = Stored().version;
    ASSERT_TRUE(rival.PushMap(kIndex, kCounterMapKey, row.data(), row.size(),
                                  kCounterMapVersionKey, version));
  }

  GetMapResult Stored() { return store_->GetMapImpl(kIndex, kCounterMapKey, kCounterMapVersionKey); }

  std::shared_ptr<FakeBackend> backend_;
  SecretKey key_;
  std::unique_ptr<FakePersistentKeystore> store_;
  ClientContext context_;
  int back_offs_ = 0;
};

TEST_F(CounterMapCommitTest, StoredFormIsLittleEndianCountersUnderTheIndexKey) {
  CounterMap map = Map();
  const std::vector<uint32_t> counters = {0, 1, 0x01020304u, 0xFFFFFFFFu};
  const std::vector<uint8_t> row = map.Encode(counters);
  ASSERT_EQ(row.size(), 16u + 28u);
  vorlix::Array2D<unsigned char> plain = vorlix_encrypted_index::internal::cryptography::
      DecryptItemsFixed(row.data(), 1, row.size(), key_.bytes());
  const std::vector<unsigned char> expected = {0, 0, 0, 0, 1, 0, 0, 0, 4, 3, 2, 1, 255, 255, 255, 255};
  EXPECT_EQ(std::vector<unsigned char>(plain.data(), plain.data() + plain.size()), expected);

  GetMapResult entry;
  entry.data = vorlix::Array2D<unsigned char>(std::vector<unsigned char>(row.begin(), row.end()), row.size());
  entry.version = 3;
  EXPECT_EQ(map.Decode(entry), counters);
  EXPECT_EQ(map.Decode(GetMapResult()), std::vector<uint32_t>{});
  // A row starting with 16 zero bytes would decrypt as "no map": it is refused instead.
  std::fill(entry.data.data(), entry.data.data() + 16, 0);
  EXPECT_EQ(ErrorOf([&] { map.Decode(entry); }), errors::kCorruptCounterMap);
}

TEST_F(CounterMapCommitTest, AdoptPadsShortMapsKeepsLongOnesAndReportsTheStoredCount) {
  struct Case {
    const char* label;
    std::optional<std::vector<uint32_t>> stored;
    std::vector<uint32_t> counters;
    size_t stored_lists;
    uint64_t version;
  };
  const Case cases[] = {
      {"no map", std::nullopt, {0, 0, 0}, 3, 0},
      {"shorter map", std::vector<uint32_t>{4, 5}, {4, 5, 0}, 2, 1},
      {"longer map", std::vector<uint32_t>{1, 2, 3, 4, 5}, {1, 2, 3, 4, 5}, 5, 1},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.label);
    NewBackEnd();
    if (tc.stored) CommitElsewhere(*tc.stored);
    CounterMap map = Map();
    EXPECT_EQ(map.Adopt(map.ReadBackEnd(), 3), tc.stored_lists);
    EXPECT_EQ(map.counters(), tc.counters);
    EXPECT_EQ(map.version(), tc.version);
    EXPECT_EQ(map.StoredListCount(tc.stored_lists), tc.stored ? tc.stored_lists : 0u);
    EXPECT_FALSE(map.wiped());
    EXPECT_TRUE(map.Store());
    EXPECT_TRUE(map.wiped());
    EXPECT_EQ(map.counters(), std::vector<uint32_t>(tc.counters.size(), 0));
  }
}

// Each map push of a commit meets what the hook makes of it: a rival commit first (a refusal), a
// failed write, or success.
TEST_F(CounterMapCommitTest, CommitRetriesRefusalsAndStoreFailuresButPassesOtherFailures) {
  enum class Push { kRefused, kFails, kUnreachable, kBadArgument, kStored };
  struct Case {
    const char* label;
    std::vector<Push> pushes;  // the last one repeats
    std::string error;
    int refusals_seen;  // calls of after_refusal
    int back_offs;
    std::vector<uint32_t> stored;  // the counters stored at the end
  };
  const std::string gave_up = errors::MapUpdateFailed(errors::kMapAttempts);
  const Case cases[] = {
      {"stored at once", {Push::kStored}, "", 0, 0, {1, 2}},
      {"two rivals first", {Push::kRefused, Push::kRefused, Push::kStored}, "", 2, 2, {3, 2}},
      {"two failed writes first", {Push::kFails, Push::kFails, Push::kStored}, "", 0, 2, {1, 2}},
      {"always refused", {Push::kRefused}, gave_up, 100, 100, {100, 0}},
      {"always failing", {Push::kFails}, gave_up, 0, 100, {}},
      {"unreachable server", {Push::kUnreachable}, "server gone", 0, 0, {}},
      {"bad argument", {Push::kBadArgument}, "bad row", 0, 0, {}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.label);
    NewBackEnd();
    back_offs_ = 0;
    size_t pushes = 0;
    int rivals = 0;
    bool in_rival = false;
    backend_->before_write = [&](FakeWrite op, uint64_t) {
      if (op != FakeWrite::kPushMap || in_rival) return;
      switch (tc.pushes[std::min(pushes++, tc.pushes.size() - 1)]) {
        case Push::kRefused:
          in_rival = true;
          CommitElsewhere({static_cast<uint32_t>(++rivals), 0});
          in_rival = false;
          break;
        case Push::kFails: throw std::runtime_error("write failed");
        case Push::kUnreachable:
          throw vorlix_encrypted_index::internal::backing_store::StoreUnavailableError("server gone");
        case Push::kBadArgument: throw std::invalid_argument("bad row");
        case Push::kStored: break;
      }
    };
    CounterMap map = Map();
    int refusals_seen = 0;
    // One item on list 0, two on list 1: committed on top of whatever the rivals stored.
    const std::string error =
        ErrorOf([&] { map.CommitBatch({1, 0, 1}, 2, [&] { ++refusals_seen; }); });
    backend_->before_write = nullptr;
    EXPECT_EQ(error, tc.error);
    EXPECT_EQ(refusals_seen, tc.refusals_seen);
    EXPECT_EQ(back_offs_, tc.back_offs);
    const GetMapResult stored = Stored();
    EXPECT_EQ(stored.data.size() == 0 ? std::vector<uint32_t>{} : map.Decode(stored), tc.stored);
  }
}

TEST_F(CounterMapCommitTest, CommitCheckSeesTheStoredListCountOnEveryAttemptAndCanRefuse) {
  CounterMap map = Map();
  std::vector<size_t> seen;
  map.set_commit_check([&](size_t stored_lists) { seen.push_back(stored_lists); });
  // No map stored: the check sees 0; the values are the first counters of each list.
  EXPECT_EQ(map.CommitBatch({0, 0, 2}, 3, [] {}), (std::vector<uint32_t>{0, 1, 0}));
  EXPECT_EQ(seen, std::vector<size_t>{0});
  // A rival's commit of a 4-list map refuses the next push; the retry sees 4 lists.
  bool rival_done = false;
  backend_->before_write = [&](FakeWrite op, uint64_t) {
    if (op != FakeWrite::kPushMap || rival_done) return;
    rival_done = true;
    CommitElsewhere({5, 0, 1, 0});
  };
  EXPECT_EQ(map.CommitBatch({2}, 3, [] {}), std::vector<uint32_t>{1});
  backend_->before_write = nullptr;
  EXPECT_EQ(seen, (std::vector<size_t>{0, 3, 4}));
  EXPECT_EQ(map.Decode(Stored()), (std::vector<uint32_t>{5, 0, 2, 0}));

  // A refusing check ends the commit before the push.
  const GetMapResult before = Stored();
  map.set_commit_check([](size_t) { throw CommitRefused("configuration changed"); });
  EXPECT_THROW(map.CommitBatch({0}, 4, [] {}), CommitRefused);
  EXPECT_TRUE(SameEntry(Stored(), before));
}

TEST_F(CounterMapCommitTest, ResizeKeepsOnlyAStoredMapOfTheRightSize) {
  CounterMap map = Map();
  map.Resize(3, [] {});
  EXPECT_EQ(map.Decode(Stored()), (std::vector<uint32_t>{0, 0, 0}));
  CommitElsewhere({4, 5, 6});
  map.Resize(3, [] {});
  EXPECT_EQ(map.Decode(Stored()), (std::vector<uint32_t>{4, 5, 6}));
  map.Resize(2, [] {});
  EXPECT_EQ(map.Decode(Stored()), (std::vector<uint32_t>{0, 0}));
  EXPECT_EQ(Stored().version, 4u);
}

// A batch's push is committed but its reply lost (the store connects again and repeats it, which
// is refused); meanwhile other writers may commit on top. The batch's counters are taken once
// whenever the replacement record tells what happened, and count as refused (taken a second time)
// in the two cases where it cannot.
TEST_F(CounterMapCommitTest, PushWhoseReplyWasLostIsRecognisedAfterWritersOnTop) {
  enum class OnTop { kNobody, kOneWriter, kThreeWriters, kWriterWithoutRecord, kSlotReused };
  struct Case {
    const char* label;
    OnTop on_top;
    bool taken_twice;
  };
  const Case cases[] = {
      {"nobody on top", OnTop::kNobody, false},
      {"one writer on top", OnTop::kOneWriter, false},
      {"three writers on top", OnTop::kThreeWriters, false},
      {"a writer on top that records nothing", OnTop::kWriterWithoutRecord, true},
      {"the record slot taken by a later version", OnTop::kSlotReused, true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.label);
    NewBackEnd();
    CommitElsewhere({4, 0});
    const uint64_t start = Stored().version;
    auto interposed = std::make_unique<InterposedKeystore>(
        std::make_unique<FakePersistentKeystore>(backend_, BackingStoreType::INDEX));
    interposed->lose_map_replies = 1;
    // Writers on top commit one item on list 1 each, through counter maps of their own.
    auto writer_on_top = [&] {
      CounterMap other = Map();
      other.CommitBatch({1}, 2, [] {});
    };
    interposed->after_lost_reply = [&] {
      switch (tc.on_top) {
        case OnTop::kNobody: break;
        case OnTop::kOneWriter: writer_on_top(); break;
        case OnTop::kThreeWriters: for (int i = 0; i < 3; ++i) writer_on_top(); break;
        case OnTop::kWriterWithoutRecord: CommitElsewhere({6, 1}); break;
        case OnTop::kSlotReused: {
          writer_on_top();
          // What a writer over version start + 1 + kReplacedRowSlots leaves in the same slot.
          const uint64_t later = start + 1 + kReplacedRowSlots;
          std::vector<unsigned char> record(20, 7);
          for (int b = 0; b < 8; ++b) record[b] = static_cast<unsigned char>(later >> (8 * b));
          const auto sealed = EncryptItemsFixed(record.data(), 1, record.size(), key_.bytes(), 1);
          store_->PushItem(kIndex, kReplacedRowKey + later % kReplacedRowSlots, sealed.data(),
                           sealed.size());
          break;
        }
      }
    };
    ClientContext context = context_;
    context.index_store = interposed.get();
    CounterMap map(context);
    map.set_back_off([] { return 0; });
    int refusals = 0;
    // Two items on list 0: counters 4 and 5, or 6 and 7 when the lost push counted as refused.
    const std::vector<uint32_t> values = map.CommitBatch({0, 0}, 2, [&] { ++refusals; });
    EXPECT_EQ(interposed->lose_map_replies, 0);
    EXPECT_EQ(refusals, tc.taken_twice ? 1 : 0);
    EXPECT_EQ(values, tc.taken_twice ? (std::vector<uint32_t>{6, 7}) : (std::vector<uint32_t>{4, 5}));
  }
}

}  // namespace
}  // namespace vorlix_test
