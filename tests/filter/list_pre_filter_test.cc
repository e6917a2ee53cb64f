/*
 * Checks PreFilterLists, which reads per-list summaries from a ListSummaryStore, keeps the lists
 * whose summary may satisfy a filter, and hands out quantizers narrowed to those lists through the
 * caller's FilteredQuantizers. Summaries are first written by UpdateListSummaries from item
 * metadata texts and their list numbers. Each test then runs filters parsed by ParseFilters and
 * checks candidate lists, list sizes and the narrowed matrices. Lower-level pieces are tested
 * directly: CentroidMayMatch, FilterCentroids and the wiping of released quantizers. A randomized
 * property test checks that a list holding an item matched by FilterItems is never pruned.
 */
#include "filter/list_pre_filter.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "filter/filter_language.h"
#include "filter/summary_update.h"
#include "filter_test_support.h"

namespace vorlix {
namespace {

using nlohmann::json;

// n lists of 2-dimensional centroids (row i = {i, i + 0.5}), one PQ codebook, one SQ quantizer.
Quantizers TrainedQuantizers(uint32_t n) {
  Quantizers q;
  QuantizerMatrix coarse;
  // count matches the number of rows; PreFilterLists refuses a zero count, as
  // RefusesAnIndexWithoutCoarseCentroids shows.
  coarse.count = static_cast<int32_t>(n);
  coarse.matrix = Array2D<float>(n, 2);
  for (uint32_t i = 0; i < n; ++i) {
    coarse.matrix.row(i)[0] = static_cast<float>(i);
    coarse.matrix.row(i)[1] = static_cast<float>(i) + 0.5f;
  }
  q.coarse_centroids.push_back(std::move(coarse));
  QuantizerMatrix codebook;
  codebook.count = 2;
  // Four values in 2 columns give a 2 by 2 codebook with rows {1, 2} and {3, 4}.
  codebook.matrix = Array2D<float>(std::vector<float>{1, 2, 3, 4}, 2);
  q.pq_codebooks.push_back(std::move(codebook));
  q.sq_quantizers.push_back(SQQuantizer{8, {0.f, 1.f}, {0.5f, 0.25f}});
  return q;
}

// Three lists:
//   0: price 1 and 4, colour "red", tag ["a", "b"], flag true
//   1: price 3 and 9, colour 5,     tag 7,          flag false
//   2: price "cheap", colour "blue", no tag, no flag
class PreFilterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Five items go to lists 0, 0, 1, 1 and 2, so each list's summary merges the fields of its
    // items as the class comment lists; the fixture log receives the update's messages.
    UpdateListSummaries({R"({"price": 1, "colour": "red", "tag": ["a", "b"], "flag": true})",
                         R"({"price": 4})",
                         R"({"price": 3, "colour": 5, "tag": 7, "flag": false})",
                         R"({"price": 9})",
                         R"({"price": "cheap", "colour": "blue"})"},
                        {0, 0, 1, 1, 2}, store_, log_.logger());
  }

  // Every run reuses filtered_, so each successful run replaces the quantizers it held.
  PreFilterResult Run(const std::string& filters) {
    return PreFilterLists(ParseFilters(filters), quantizers_, sizes_, store_, filtered_,
                          log_.logger());
  }

  Quantizers quantizers_ = TrainedQuantizers(3);
  // One size per list; the sizes of the kept lists come back in result.list_sizes.
  std::vector<uint32_t> sizes_ = {20, 30, 40};
  vorlix_test::MemorySummaryStore store_;
  FilteredQuantizers filtered_;
  vorlix_test::CapturedLog log_;
};

TEST_F(PreFilterTest, KeepsOnlyListsThatMayMatch) {
  struct Case {
    const char* filter;
    std::vector<uint32_t> lists;
  };
  // Numeric conditions test the min and max each list records. List 0 spans 1 to 4 and list 1
  // spans 3 to 9, so $gt 5 keeps only list 1 and $lte 3 keeps both. Equality with 2 keeps list 0
  // because 2 lies in its range, though no item holds 2. List 2 has only a string price and is
  // never kept by a number. $nor is not narrowed, so red list 0 survives the last $and case.
  const Case cases[] = {
      {R"({"price": {"$gt": 5}})", {1}},
      {R"({"price": {"$gte": 9}})", {1}},
      {R"({"price": {"$lt": 3}})", {0}},
      {R"({"price": {"$lte": 3}})", {0, 1}},
      {R"({"price": 2})", {0}},
      {R"({"price": 100})", {}},
      {R"({"price": "cheap"})", {2}},
      {R"({"colour": "red"})", {0}},
      {R"({"colour": "blue"})", {2}},
      {R"({"colour": {"$in": ["blue", 5]}})", {1, 2}},
      {R"({"tag": {"$in": ["a", 7]}})", {0, 1}},
      {R"({"tag": {"$in": ["zzz", 8]}})", {}},
      {R"({"tag": {"$in": []}})", {}},
      {R"({"flag": true})", {0}},
      {R"({"flag": {"$in": [false]}})", {1}},
      // Values that summaries do not record keep every list that has the field.
      {R"({"tag": {"$in": [null]}})", {0, 1}},
      {R"({"tag": {"$in": [["a", "b"]]}})", {0, 1}},
      {R"({"tag": {"$in": [{"k": 1}]}})", {0, 1}},
      {R"({"tag": {"$eq": ["a", "b"]}})", {0, 1}},
      // Operators the summaries cannot decide keep every list that has the field...
      {R"({"tag": {"$regex": "^x"}})", {0, 1}},
      {R"({"tag": {"$exists": true}})", {0, 1}},
      {R"({"tag": {"$type": "string"}})", {0, 1}},
      // ...and conditions a missing field can satisfy keep the lists without it as well.
      {R"({"tag": {"$exists": false}})", {0, 1, 2}},
      {R"({"tag": {"$nin": ["a"]}})", {0, 1, 2}},
      {R"({"tag": {"$ne": "a"}})", {0, 1, 2}},
      {R"({"$or": [{"colour": "red"}, {"flag": false}]})", {0, 1}},
      {R"({"$and": [{"price": 1}, {"$or": []}]})", {}},
      {R"({"$and": [{"price": {"$gt": 2}}, {"colour": "blue"}]})", {}},
      {R"({"$and": [{"$nor": [{"colour": "red"}]}, {"price": {"$lt": 3}}]})", {0}},
      {R"({"never": 1})", {}},
      {R"({"never": {"$exists": false}})", {0, 1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter);
    PreFilterResult result = Run(c.filter);
    EXPECT_EQ(result.candidate_lists, c.lists);
    // Every filtered run points result.quantizers at the object now owned by filtered_, even when
    // no list is kept.
    EXPECT_EQ(result.quantizers, filtered_.get());
  }
}

TEST_F(PreFilterTest, FilteredQuantizersHoldTheCandidateRows) {
  // $gte 4 keeps lists 0 and 1, so the narrowed coarse matrix holds their two rows and row 1 is
  // list 1's {1, 1.5}. The PQ codebook is an equal copy in separate storage, the SQ scale is
  // carried over, and backing_block stays empty.
  PreFilterResult result = Run(R"({"price": {"$gte": 4}})");
  ASSERT_EQ(result.candidate_lists, (std::vector<uint32_t>{0, 1}));
  EXPECT_EQ(result.list_sizes, (std::vector<uint32_t>{20, 30}));
  const Quantizers& q = *result.quantizers;
  ASSERT_EQ(q.coarse_centroids.size(), 1u);
  EXPECT_EQ(q.coarse_centroids[0].count, 2);
  ASSERT_EQ(q.coarse_centroids[0].matrix.rows(), 2u);
  EXPECT_EQ(q.coarse_centroids[0].matrix.row(1)[1], 1.5f);
  ASSERT_EQ(q.pq_codebooks.size(), 1u);
  EXPECT_NE(q.pq_codebooks[0].matrix.data(), quantizers_.pq_codebooks[0].matrix.data());
  EXPECT_EQ(q.pq_codebooks[0].matrix.row(1)[0], 3.f);
  EXPECT_EQ(q.pq_codebooks[0].count, 2);
  EXPECT_EQ(q.sq_quantizers[0].scale, quantizers_.sq_quantizers[0].scale);
  EXPECT_TRUE(q.backing_block.empty());

  // With no candidate, the coarse matrix has zero rows but keeps its 2 columns.
  PreFilterResult none = Run(R"({"never": 1})");
  EXPECT_TRUE(none.candidate_lists.empty());
  EXPECT_TRUE(none.list_sizes.empty());
  EXPECT_EQ(none.quantizers->coarse_centroids[0].matrix.rows(), 0u);
  EXPECT_EQ(none.quantizers->coarse_centroids[0].matrix.cols(), 2u);
}

// None of these texts narrows the lists. The empty text, {}, null and [] give no filter, and a
// top-level $not or $nor is not narrowed by summaries. So the original quantizers come back and
// filtered_ stays null.
TEST_F(PreFilterTest, NoFilterOrNoFieldReturnsEveryList) {
  const std::vector<uint32_t> all = {0, 1, 2};
  for (const char* filters : {"", "{}", "null", "[]", R"({"$not": {"price": {"$gt": 5}}})",
                              R"({"$nor": [{"price": 1}]})"}) {
    SCOPED_TRACE(filters);
    vorlix_test::CapturedLog log;
    PreFilterResult result =
        PreFilterLists(ParseFilters(filters), quantizers_, {7}, store_, filtered_, log.logger());
    EXPECT_EQ(result.candidate_lists, all);
    EXPECT_EQ(result.quantizers, &quantizers_);
    EXPECT_EQ(result.list_sizes, (std::vector<uint32_t>{7, 0, 0}));
    EXPECT_EQ(filtered_, nullptr);
    const std::string text = log.Contents();
    // Only texts that open an object with a quoted key hold a filter, and only those make
    // PreFilterLists log that it returns all 3 centroids; the others leave the log empty.
    const bool has_filter = filters[0] == '{' && filters[1] == '"';
    EXPECT_EQ(text.empty(), !has_filter);
    if (has_filter) {
      EXPECT_NE(text.find("Client metadata buffers are empty, returning all 3 centroids"),
                std::string::npos);
    }
  }
}

TEST_F(PreFilterTest, SummariesOfListsBeyondTheIndexAreIgnored) {
  // A summary for list 7 lies beyond the three coarse centroids, so it is ignored with a log line.
  // As a result, price 50 keeps nothing and $gt 0 still keeps only lists 0 and 1.
  UpdateListSummaries({R"({"price": 50})"}, {7}, store_, log_.logger());
  EXPECT_EQ(Run(R"({"price": 50})").candidate_lists, std::vector<uint32_t>{});
  EXPECT_EQ(Run(R"({"price": {"$gt": 0}})").candidate_lists, (std::vector<uint32_t>{0, 1}));
  EXPECT_NE(log_.Contents().find("ignoring 1 summary entries of lists beyond the 3 lists"),
            std::string::npos);
}

TEST_F(PreFilterTest, ErrorsKeepThePreviousFilteredQuantizers) {
  // A successful run fills filtered_ first. The failing store then throws from
  // RetrieveCentroidMetadata, PreFilterLists reports that as a std::runtime_error prefixed "Error
  // while pre-filtering: ", and filtered_ keeps the earlier quantizers.
  Run(R"({"price": 2})");
  const Quantizers* previous = filtered_.get();
  ASSERT_NE(previous, nullptr);
  // A store failure is reported as a pre-filtering error.
  struct FailingStore : vorlix_test::MemorySummaryStore {
    std::vector<std::vector<uint8_t>> RetrieveCentroidMetadata(const std::vector<std::string>&) override {
      throw std::runtime_error("Decryption failed for 1 items");
    }
  } failing;
  try {
    PreFilterLists(ParseFilters(R"({"price": 1})"), quantizers_, sizes_, failing, filtered_,
                   log_.logger());
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Error while pre-filtering: Decryption failed for 1 items");
  }
  EXPECT_EQ(filtered_.get(), previous);
}

// An index with no coarse centroid matrix and one whose count is 0 are both refused with
// std::runtime_error, for an empty filter and for a field filter alike.
TEST(PreFilterListsTest, RefusesAnIndexWithoutCoarseCentroids) {
  vorlix_test::MemorySummaryStore store;
  vorlix_test::CapturedLog log;
  FilteredQuantizers filtered;
  Quantizers untrained;
  EXPECT_THROW(PreFilterLists(json::object(), untrained, {}, store, filtered, log.logger()),
               std::runtime_error);
  Quantizers zero = TrainedQuantizers(1);
  zero.coarse_centroids[0].count = 0;
  EXPECT_THROW(PreFilterLists(ParseFilters(R"({"a": 1})"), zero, {}, store, filtered, log.logger()),
               std::runtime_error);
}

TEST(QuantizersWiperTest, ZeroesValuesBeforeRelease) {
  std::vector<float> coarse = {1, 2, 3, 4};
  std::vector<float> codebook = {5, 6};
  auto* q = new Quantizers();
  // The matrices borrow the test's vectors, so the zeros written when FilteredQuantizers releases
  // its object show up in coarse and codebook.
  q->coarse_centroids.push_back(QuantizerMatrix{2, Array2D<float>::Borrow(coarse.data(), 2, 2)});
  q->pq_codebooks.push_back(QuantizerMatrix{1, Array2D<float>::Borrow(codebook.data(), 1, 2)});
  FilteredQuantizers owned(q);
  owned.reset();
  EXPECT_EQ(coarse, std::vector<float>(4, 0.f));
  EXPECT_EQ(codebook, std::vector<float>(2, 0.f));
}

TEST(CentroidMayMatchTest, SignedAndUnsignedIntegersMatchAsTheJsonLibraryCompares) {
  // The JSON library takes -1 and 2^64 - 1 as equal; the summary test must agree.
  MetadataTable items = BuildItemMetadataTable({R"({"n": 18446744073709551615})"});
  json filter = ParseFilters(R"({"n": -1})");
  ASSERT_EQ(FilterItems(items, filter, true).size(), 1u);
  std::set<std::string> paths;
  CentroidAccumulator acc;
  ExtractMetadataCentroidEntries(items.item_metadata[0], paths, 0, acc, "");
  CentroidFieldMaps maps;
  maps["n"][0] = acc["n"][0];
  EXPECT_TRUE(CentroidMayMatch(BuildCentroidMetadataTable(maps, {0}), filter, 0));
}

TEST(CentroidMayMatchTest, AnEntryWithoutARangeCannotRuleNumbersOut) {
  // An entry stored without min and max (the default range) says nothing about numbers.
  CentroidFieldMaps maps;
  // Entry 0 keeps the wide unset range and must be kept for any number. Entry 1 has min above max,
  // so no number fits it and it is dropped. Both carry only the string code "x".
  maps["n"][0] = CentroidEntry{0, -kUnsetRangeBound, kUnsetRangeBound, {ValueCode("x")}};
  maps["n"][1] = CentroidEntry{1, kUnsetRangeBound, -kUnsetRangeBound, {ValueCode("x")}};
  const MetadataTable table = BuildCentroidMetadataTable(maps, {0, 1});
  for (const char* filter : {R"({"n": 5})", R"({"n": {"$gt": 5}})", R"({"n": {"$in": [5]}})"}) {
    SCOPED_TRACE(filter);
    EXPECT_EQ(FilterCentroids(table, ParseFilters(filter), true), std::vector<uint32_t>{0});
  }
  // An empty $or rules out even a list that has the field, and $nor never rules one out, even
  // though list 0 holds "x".
  EXPECT_FALSE(CentroidMayMatch(table, json::parse(R"({"$or": []})"), 0));
  EXPECT_TRUE(CentroidMayMatch(table, json::parse(R"({"$nor": [{"n": "x"}]})"), 0));
}

// ---- Pre-filtering never drops a list that holds a matching item -------------------------------

class RandomMetadata {
 public:
  explicit RandomMetadata(uint32_t seed) : rng_(seed) {}

  json Scalar() {
    // Values are chosen to collide often: integers -5 to 5, eighths from -12.5 to 12.375, integral
    // doubles 0 to 4, four strings with "x" and "y" drawn twice as often, both booleans, null, and
    // the -1 and 2^64 - 1 pair the JSON library takes as equal.
    switch (Pick(8)) {
      case 0: return static_cast<int64_t>(Pick(11)) - 5;
      case 1: return (static_cast<double>(Pick(200)) - 100) / 8;
      case 2: return kStrings[Pick(4)];
      case 3: return Pick(2) == 0;
      case 4: return nullptr;
      case 5: return Pick(2) == 0 ? json(-1) : json(18446744073709551615ull);
      case 6: return static_cast<double>(Pick(5));  // integral doubles, equal to integers
      default: return kStrings[Pick(2)];
    }
  }

  json Value(int depth = 0) {
    // Below depth 2, one draw in three is an array of up to 3 elements or an object of up to 2
    // fields, with one element in five nested. From depth 2 only scalars come, which bounds the
    // nesting.
    switch (Pick(depth < 2 ? 6 : 4)) {
      case 4: {
        json array = json::array();
        for (size_t i = Pick(4); i > 0; --i) array.push_back(Pick(5) == 0 ? Value(depth + 1) : Scalar());
        return array;
      }
      case 5: {
        json object = json::object();
        for (size_t i = Pick(3); i > 0; --i) object[kFields[Pick(3)]] = Value(depth + 1);
        return object;
      }
      default: return Scalar();
    }
  }

  json Item() {
    json item = json::object();
    for (const char* field : kFields) {
      // Each of a, b and c is present with probability two in three.
      if (Pick(3) != 0) item[field] = Value();
    }
    return item;
  }

  // Operands mostly fit their operator, and $type names only the five supported types. Comparisons
  // get an eighth from -6.25 to 6.125, or a random scalar one draw in six, which ParseFilters may
  // refuse.
  json Operand(const std::string& op) {
    if (op == "$exists") return Pick(2) == 0;
    if (op == "$regex") return kPatterns[Pick(4)];
    if (op == "$type") return kTypes[Pick(5)];
    if (op == "$in" || op == "$nin") {
      json array = json::array();
      for (size_t i = Pick(4); i > 0; --i) array.push_back(Pick(6) == 0 ? Value(1) : Scalar());
      return array;
    }
    if (op == "$eq" || op == "$ne") return Pick(4) == 0 ? Value(1) : Scalar();
    return Pick(6) == 0 ? Scalar() : json((static_cast<double>(Pick(100)) - 50) / 8);
  }

  json Condition() {
    static const char* kOps[] = {"$eq", "$ne", "$gt", "$gte", "$lt", "$lte",
                                 "$exists", "$regex", "$in", "$nin", "$type"};
    json condition = json::object();
    // One operator, or two in one draw of four; drawing the same operator twice overwrites it,
    // leaving one.
    for (size_t i = 1 + (Pick(4) == 0 ? 1 : 0); i > 0; --i) {
      std::string op = kOps[Pick(11)];
      condition[op] = Operand(op);
    }
    return condition;
  }

  std::string Path() {
    static const char* kPaths[] = {"a", "b", "c", "a.b", "c.a", "a.c", "b.b"};
    return kPaths[Pick(7)];
  }

  json Filter(int depth = 0) {
    // Below depth 3, a third of the draws are field conditions, a sixth $not, and half a combiner
    // over 0 to 3 sub-filters. At depth 3 only field conditions come, so the tree stays finite.
    const size_t kind = Pick(depth < 3 ? 6 : 2);
    if (kind < 2) return json{{Path(), Condition()}};
    if (kind == 2) return json{{"$not", Filter(depth + 1)}};
    static const char* kCombiners[] = {"$and", "$or", "$nor"};
    json subs = json::array();
    for (size_t i = Pick(4); i > 0; --i) subs.push_back(Filter(depth + 1));
    return json{{kCombiners[kind - 3], subs}};
  }

 private:
  // Uniform over 0 to n - 1 from the one engine, so a seed fixes the whole sequence of items and
  // filters.
  size_t Pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

  static constexpr const char* kFields[] = {"a", "b", "c"};
  static constexpr const char* kStrings[] = {"x", "y", "zz", "x y"};
  static constexpr const char* kPatterns[] = {"^x", "y", "z$", "x|y"};
  static constexpr const char* kTypes[] = {"string", "number", "boolean", "array", "object"};
  std::mt19937 rng_;
};

TEST(PreFilterPropertyTest, NeverDropsAListHoldingAMatchingItem) {
  // For each of three seeds, 400 random items are spread over 10 of the 12 lists and their
  // summaries are built. Then 400 accepted random filters are checked: every list holding an item
  // that FilterItems matches must be among the candidates of PreFilterLists.
  constexpr uint32_t kLists = 12;
  constexpr size_t kItems = 400;
  size_t pruned = 0, checked = 0;
  for (uint32_t seed : {1u, 2u, 3u}) {
    RandomMetadata random(seed);
    std::mt19937 rng(seed * 7919);
    std::vector<std::string> texts;
    std::vector<uint32_t> lists;
    for (size_t i = 0; i < kItems; ++i) {
      texts.push_back(random.Item().dump());
      // Lists 10 and 11 stay empty; list 9 gets items without metadata only.
      lists.push_back(static_cast<uint32_t>(rng() % 10));
      if (lists.back() == 9) texts.back() = "";
    }
    vorlix_test::MemorySummaryStore store;
    vorlix_test::CapturedLog log(/*process_wide=*/true);  // refused filters are logged
    // Batches are kItems / 4 = 100 items, so the store is written four times and list summaries
    // merge across calls.
    for (size_t start = 0; start < kItems; start += kItems / 4) {  // several batches merge
      std::vector<std::string> batch(texts.begin() + start, texts.begin() + start + kItems / 4);
      std::vector<uint32_t> batch_lists(lists.begin() + start, lists.begin() + start + kItems / 4);
      UpdateListSummaries(batch, batch_lists, store, log.logger());
    }
    const MetadataTable items = BuildItemMetadataTable(texts);
    const Quantizers quantizers = TrainedQuantizers(kLists);
    const std::vector<uint32_t> sizes(kLists, 1);
    FilteredQuantizers filtered;

    for (int f = 0; f < 400; ++f) {
      // Random filters the language accepts (the generator also makes ill-formed operands).
      std::string text;
      json filter;
      // Draws repeat until ParseFilters accepts one; the $and wrapper places each draw under a
      // combining operator.
      while (filter.is_null()) {
        text = json{{"$and", json::array({random.Filter()})}}.dump();
        try {
          filter = ParseFilters(text);
        } catch (const std::invalid_argument&) {
        }
      }
      SCOPED_TRACE(text);
      std::set<uint32_t> holding;
      // The lists of every matching item; each one must survive pre-filtering.
      for (uint32_t position : FilterItems(items, filter, true)) holding.insert(lists[position]);

      PreFilterResult result = PreFilterLists(filter, quantizers, sizes, store, filtered, log.logger());
      const std::set<uint32_t> kept(result.candidate_lists.begin(), result.candidate_lists.end());
      for (uint32_t list : holding) {
        EXPECT_EQ(kept.count(list), 1u) << "list " << list << " dropped";
      }
      // Removed lists are summed over all runs as 12 minus the kept count. The final check asks
      // for more than one per filter on average.
      pruned += kLists - kept.size();
      ++checked;
    }
  }
  // The check is only meaningful if pre-filtering actually prunes.
  EXPECT_GT(pruned, checked);
}

}  // namespace
}  // namespace vorlix
