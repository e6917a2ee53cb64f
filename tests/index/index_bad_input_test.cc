// Input that an index could not read back is refused where it comes in (ids that are not UTF-8,
// metadata that the filters' parser refuses, index names that are not UTF-8), and a refused call
// leaves the index exactly as it was: ids, reads and filtered queries keep working.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "filter/metadata_text.h"
#include "index/operation_errors.h"
#include "index_test_support.h"

namespace vorlix_test {
namespace {

using vorlix::IndexType;
namespace errors = vorlix::errors;

constexpr size_t kLists = 8;

// `depth` nested objects around `leaf`: {"d":{"d":...leaf...}}.
std::string Nested(size_t depth, const std::string& leaf = "1") {
  std::string text;
  for (size_t i = 0; i < depth; ++i) text += "{\"d\":";
  return text + leaf + std::string(depth, '}');
}

// One trained IVFFlat index of 10,000 clustered items ("item<i>", metadata {"group": "g<k>",
// "cluster": c}) in kLists lists, shared by the tests of this suite.
class BadInputTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    data_ = new Clustered(MakeClustered(4, 2, 1250, 4, 7));
    open_ = new OpenIndex(NewIndex(IndexType::IVFFLAT));
    UpsertItems(*open_->index, *data_, 0, data_->size(), false);
    open_->index->TrainIndex(QuickTraining(kLists));
  }
  static void TearDownTestSuite() {
    delete open_;
    delete data_;
  }

  static vorlix::EncryptedIndex& index() { return *open_->index; }

  // A query over every list for the items of group g1.
  static vorlix::QueryResult GroupQuery(const std::string& filter) {
    return QueryVector(index(), data_->row(1), 20, kLists, filter);
  }

  // `postings`: GetNumVectors before the refused calls (it counts deleted items too).
  static void ExpectUnchanged(uint64_t postings) {
    EXPECT_EQ(index().GetNumVectors(), postings);
    EXPECT_EQ(index().ListIDs().size(), data_->size());
    EXPECT_EQ(index().Get({"item1"}, {}).size(), 1u);
    const vorlix::QueryResult hits = GroupQuery(R"({"group":"g1"})");
    ASSERT_EQ(hits.counts[0], 20u);
    for (size_t j = 0; j < hits.counts[0]; ++j) {
      const size_t i = std::stoul(hits.ids[0][j].substr(4));
      EXPECT_EQ(data_->group[i], 1) << hits.ids[0][j];
    }
  }

  static Clustered* data_;
  static OpenIndex* open_;
};

Clustered* BadInputTest::data_ = nullptr;
OpenIndex* BadInputTest::open_ = nullptr;

TEST_F(BadInputTest, ItemsThatCouldNotBeReadBackAreRefusedBeforeAnythingIsWritten) {
  struct Case {
    const char* name;
    std::vector<std::string> ids;
    std::string metadata;  // of the last item
    std::string text;
  };
  const auto metadata_error = [](const std::string& reason) {
    return errors::MetadataNotStorable(0, reason);
  };
  const std::vector<Case> cases = {
      {"id not UTF-8", {"\xff\xfe"}, "", errors::ItemIdNotUtf8(0)},
      {"overlong id", {"x1", "\xc0\xaf"}, "", errors::ItemIdNotUtf8(1)},
      {"encoded surrogate id", {"\xed\xa0\x80"}, "", errors::ItemIdNotUtf8(0)},
      {"lone surrogate escape", {"x"}, R"({"s":"\ud800"})",
       metadata_error("syntax error at byte 13")},
      {"lone surrogate key", {"x"}, R"({"\udfff":1})", metadata_error("syntax error at byte 8")},
      {"string not UTF-8", {"x"}, "{\"s\":\"\xff\"}", metadata_error("syntax error at byte 7")},
      {"integer beyond a double", {"x"}, "{\"n\":1" + std::string(400, '0') + "}",
       metadata_error("invalid JSON value")},
      {"exponent beyond a double", {"x"}, R"({"n":1e400})", metadata_error("invalid JSON value")},
      {"nested 1,001 deep", {"x"}, Nested(1001), metadata_error("nesting deeper than 1000 levels")},
      {"blank", {"x"}, " ", metadata_error("syntax error at byte 2")},
      {"not JSON", {"x"}, "{", metadata_error("syntax error at byte 2")},
  };
  const uint64_t postings = index().GetNumVectors();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vorlix::Array2D<float> rows(c.ids.size(), data_->dim);
    std::vector<std::string> metadata;
    if (!c.metadata.empty()) metadata = std::vector<std::string>(c.ids.size(), c.metadata);
    EXPECT_THROW_TEXT(index().Upsert(c.ids, rows, {}, metadata), std::invalid_argument, c.text);
    ExpectUnchanged(postings);
  }
}

// Metadata exactly at the nesting limit is summarised: pre-filtering keeps its list and a
// filtered query over all lists finds the item.
TEST_F(BadInputTest, MetadataAtTheNestingLimitIsStoredSummarisedAndFound) {
  const std::string metadata =
      "{\"tag\":\"deep\",\"d\":" + Nested(vorlix::kMaxMetadataDepth - 1) + "}";
  vorlix::Array2D<float> row = OneRow(data_->row(2));
  index().Upsert({"deep"}, row, {}, {metadata});
  const vorlix::QueryResult hits =
      QueryVector(index(), data_->row(2), 5, kLists, R"({"tag":"deep"})");
  ASSERT_EQ(hits.counts[0], 1u);
  EXPECT_EQ(hits.ids[0][0], "deep");
  index().Delete({"deep"});
}

TEST_F(BadInputTest, GetAndDeleteRefuseIdsThatAreNotUtf8) {
  const uint64_t postings = index().GetNumVectors();
  EXPECT_THROW_TEXT(index().Get({"item1", "\xff"}, {}), std::invalid_argument,
                    errors::ItemIdNotUtf8(1));
  EXPECT_THROW_TEXT(index().Delete({"item1", "\xff"}), std::invalid_argument,
                    errors::ItemIdNotUtf8(1));
  ExpectUnchanged(postings);
}

TEST(IndexNames, NamesThatAreNotUtf8AreRefused) {
  Site site = MakeSite(StoreKind::kThreadSafeMemory);
  auto client = MakeClient(site);
  const vorlix::IndexIVFFlat config(4, vorlix::DistanceMetric::Euclidean, 1);
  for (const std::string name : {"\xff\xfe", "odd\xed\xa0\x80name", "cut\xe6\x97"}) {
    EXPECT_THROW_TEXT(client->CreateIndex(name, IndexKey(1), config, std::nullopt,
                                          &QuietIndexLogger()),
                      std::invalid_argument, errors::kIndexNameNotUtf8);
  }
  const std::string name = UniqueName("\xc3\xadndice-\xe6\x97\xa5\xe6\x9c\xac");
  EXPECT_NE(client->CreateIndex(name, IndexKey(1), config, std::nullopt, &QuietIndexLogger()),
            nullptr);
  EXPECT_EQ(client->LoadIndex(name, IndexKey(1), &QuietIndexLogger())->index_name(), name);
}

}  // namespace
}  // namespace vorlix_test
