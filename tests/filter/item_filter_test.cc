/*
 * Checks the item-side filter language. MatchesFilter is driven from tables of filter and item
 * JSON pairs after NormalizeFilter. Its errors are checked both as the JSON library's own
 * exceptions and as std::invalid_argument messages, which must also appear at CRITICAL in a
 * process-wide CapturedLog. Regex work is checked for bounds on pattern length and match effort.
 * RegexCache, BuildItemMetadataTable and FilterItems are then exercised on their own; the last two
 * give parsed per-item metadata and the positions of matching items.
 */
#include "filter/item_filter.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "filter/filter_language.h"
#include "filter/metadata_text.h"
#include "filter_test_support.h"

namespace vorlix {
namespace {

using nlohmann::json;

// Parses the text and normalizes it in place, so every case gives MatchesFilter the same form the
// filter functions take; an ill-formed text makes json::parse throw before any matching.
json Normalized(const std::string& text) {
  json filter = json::parse(text);
  NormalizeFilter(filter);
  return filter;
}

// Each row pairs a filter with an item and the expected verdict. For example, an array field
// matches a scalar when any element equals it, while $eq with an array operand needs an element
// equal to that whole array, so ["a", "b"] matches only [["a", "b"]].
TEST(MatchesFilterTest, OperatorsFieldsAndCombinations) {
  struct Case {
    const char* filter;
    const char* item;
    bool matches;
  };
  // Some rows are less obvious. $eq 1 does not match true, and "1" does not match 1, so equality
  // keeps JSON types apart. $ne on a missing field is false, while $nin on a missing field is
  // true. A null field counts as absent for $exists, and $eq null never holds. A top-level null
  // filter matches every item.
  const Case cases[] = {
      // Equality and arrays.
      {R"({"n": {"$eq": 5}})", R"({"n": 5.0})", true},
      {R"({"flag": {"$eq": 1}})", R"({"flag": true})", false},
      {R"({"s": {"$eq": "1"}})", R"({"s": 1})", false},
      {R"({"tags": {"$eq": ["a", "b"]}})", R"({"tags": ["a", "b"]})", false},
      {R"({"tags": {"$eq": ["a", "b"]}})", R"({"tags": [["a", "b"]]})", true},
      {R"({"tags": "a"})", R"({"tags": ["a", "b"]})", true},
      {R"({"tags": {"$ne": "a"}})", R"({"tags": ["a", "b"]})", false},
      {R"({"tags": {"$ne": "a"}})", R"({"tags": []})", true},
      {R"({"tags": {"$ne": "a"}})", R"({"tags": "b"})", true},
      {R"({"a": {"$eq": {"b": 1}}})", R"({"a": {"b": 1}})", true},
      {R"({"a": {"b": 1}})", R"({"a": {"b": 1}})", true},
      {R"({"a": {"$in": [{"b": 1}]}})", R"({"a": {"b": 1}})", true},
      {R"({"a": {"$ne": {"b": 1}}})", R"({"a": {"b": 1}})", false},
      {R"({"a": {"$nin": [{"b": 1}]}})", R"({"a": {"b": 2}})", true},
      // Comparisons: numbers only, any numeric element of an array.
      {R"({"n": {"$gt": 5}})", R"({"n": [1, 7]})", true},
      {R"({"n": {"$gt": 5}})", R"({"n": [1, "9"]})", false},
      {R"({"n": {"$gt": 5}})", R"({"n": 5.5})", true},
      {R"({"n": {"$gt": 5}})", R"({"n": 5})", false},
      {R"({"n": {"$gt": 5}})", R"({"n": "9"})", false},
      {R"({"n": {"$gte": 5}})", R"({"n": 5})", true},
      {R"({"n": {"$lt": 5}})", R"({"n": 5})", false},
      {R"({"n": {"$lte": 5}})", R"({"n": 5})", true},
      {R"({"n": {"$lt": -1}})", R"({"n": -2})", true},
      {R"({"n": {"$gt": "a"}})", R"({"n": "b"})", false},
      {R"({"n": {"$gt": 1}})", R"({"n": true})", false},
      // Membership; a scalar operand is its own single member, an object's members its values.
      {R"({"n": {"$in": [1, 2]}})", R"({"n": 2})", true},
      {R"({"n": {"$in": [1, 2]}})", R"({"n": 3})", false},
      {R"({"n": {"$in": []}})", R"({"n": 3})", false},
      {R"({"n": {"$in": {"k": 2}}})", R"({"n": 2})", true},
      {R"({"tags": {"$in": "x"}})", R"({"tags": ["x", "y"]})", true},
      {R"({"tags": {"$in": [1]}})", R"({"tags": []})", false},
      {R"({"n": {"$nin": [1, 2]}})", R"({"n": 3})", true},
      {R"({"n": {"$nin": [1, 2]}})", R"({"n": 2})", false},
      {R"({"tags": {"$nin": ["a"]}})", R"({"tags": []})", true},
      {R"({"tags": {"$nin": ["a"]}})", R"({"tags": ["b", "a"]})", false},
      // Presence, and missing or null fields.
      {R"({"x": {"$exists": true}})", R"({"x": []})", true},
      {R"({"x": {"$exists": false}})", R"({"x": 0})", false},
      {R"({"x": {"$exists": false}})", R"({})", true},
      {R"({"x": {"$exists": false}})", R"({"x": null})", true},
      {R"({"x": {"$exists": true}})", R"({"x": null})", false},
      {R"({"x": {"$eq": null}})", R"({"x": null})", false},
      {R"({"x": {"$nin": [1]}})", R"({})", true},
      {R"({"x": {"$nin": [1], "$type": "string"}})", R"({})", true},
      {R"({"x": {"$exists": false, "$nin": [1]}})", R"({})", false},
      {R"({"x": {"$ne": 1}})", R"({})", false},
      {R"({"x": {"$exists": false}})", R"([1, 2])", true},
      {R"({"x": {"$eq": 1}})", R"("x")", false},
      // Paths go through nested objects only.
      {R"({"a.b": 1})", R"({"a": {"b": 1}})", true},
      {R"({"a.b": 1})", R"({"a.b": 1})", false},
      {R"({"a.b": 1})", R"({"a": [{"b": 1}]})", false},
      {R"({"a.b.c": {"$exists": false}})", R"({"a": {"b": 5}})", true},
      {R"({"": 1})", R"({"": 1})", true},
      // Regular expressions (found anywhere, case-sensitive, "$" only at the very end).
      {R"({"s": {"$regex": "^h"}})", R"({"s": "hello"})", true},
      {R"({"s": {"$regex": "l+o$"}})", R"({"s": "hello"})", true},
      {R"({"s": {"$regex": "H"}})", R"({"s": "hello"})", false},
      {R"({"s": {"$regex": "o$"}})", R"({"s": "hello\n"})", false},
      {R"({"s": {"$regex": "^\u00fc.\u00ef$"}})", R"({"s": "\u00fcn\u00ef"})", true},
      {R"({"s": {"$regex": "\\u0041"}})", R"({"s": "A"})", true},
      {R"({"s": {"$regex": "5"}})", R"({"s": 5})", false},
      {R"({"s": {"$regex": "a"}})", R"({"s": ["abc"]})", false},
      // Types.
      {R"({"v": {"$type": "number"}})", R"({"v": 5})", true},
      {R"({"v": {"$type": "number"}})", R"({"v": 18446744073709551615})", true},
      {R"({"v": {"$type": "number"}})", R"({"v": 5.5})", true},
      {R"({"v": {"$type": "string"}})", R"({"v": "5"})", true},
      {R"({"v": {"$type": "boolean"}})", R"({"v": false})", true},
      {R"({"v": {"$type": "object"}})", R"({"v": {}})", true},
      {R"({"v": {"$type": "array"}})", R"({"v": [1]})", true},
      {R"({"v": {"$type": "number"}})", R"({"v": [1]})", false},
      // Combining operators.
      {R"({"$or": []})", R"({})", false},
      {R"({"$and": []})", R"({})", true},
      {R"({"$nor": []})", R"({})", true},
      {R"({"$not": {}})", R"({})", false},
      {R"({"$or": null})", R"({})", false},
      {R"({"$and": [{"a": 1}, {"$or": [{"b": 2}, {"c": {"$exists": true}}]}]})",
       R"({"a": 1, "c": "x"})", true},
      {R"({"$and": [{"a": 1}, {"$or": [{"b": 2}, {"c": {"$exists": true}}]}]})", R"({"a": 1})",
       false},
      {R"({"$nor": [{"a": 1}, {"b": 2}]})", R"({"b": 2})", false},
      {R"({"$not": {"a": {"$gt": 3}}})", R"({"a": 2})", true},
      {R"({"$and": [null, []]})", R"({})", true},
      {R"({"a": 1, "b": 2})", R"({"a": 1, "b": 3})", false},
      // Unknown "$" keys inside combining operators are field paths; a bare value never holds.
      {R"({"$and": [{"$foo": {"$eq": 5}}]})", R"({"$foo": 5})", true},
      {R"({"$and": [{"$foo": 5}]})", R"({"$foo": 5})", false},
      {R"({"$and": [{"x": {"$foo": 1}}]})", R"({})", false},
      {"null", R"({"a": 1})", true},
  };
  // SCOPED_TRACE names the failing filter and item, since one test body covers every row.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.filter) + " on " + c.item);
    EXPECT_EQ(MatchesFilter(Normalized(c.filter), json::parse(c.item)), c.matches);
  }
}

// MatchesFilter takes no logger, so the log is installed process-wide to capture the CRITICAL
// lines it writes.
TEST(MatchesFilterTest, Errors) {
  vorlix_test::CapturedLog log(/*process_wide=*/true);
  auto run = [](const char* filter, const char* item) {
    return MatchesFilter(Normalized(filter), json::parse(item));
  };
  // Malformed sub-filters and operands raise the JSON library's own errors.
  EXPECT_THROW(run(R"({"$and": [5]})", "{}"), json::invalid_iterator);
  EXPECT_THROW(run(R"({"$or": [[1]]})", "{}"), json::invalid_iterator);
  EXPECT_THROW(run(R"({"$not": "x"})", "{}"), json::invalid_iterator);
  // Operands of the wrong scalar type raise json::type_error instead: $exists wants a boolean, and
  // $regex and $type want a string.
  EXPECT_THROW(run(R"({"x": {"$exists": 1}})", R"({"x": 1})"), json::type_error);
  EXPECT_THROW(run(R"({"x": {"$regex": 5}})", R"({"x": "s"})"), json::type_error);
  EXPECT_THROW(run(R"({"x": {"$type": 5}})", R"({"x": "s"})"), json::type_error);

  struct Case {
    const char* filter;
    const char* item;
    const char* message;
  };
  // Language errors are std::invalid_argument with an exact text. For a bad pattern, the text
  // names the field path and the compiler's error with its offset but leaves the pattern out. An
  // unknown $ key inside a field condition is reported as an unsupported operator.
  const Case cases[] = {
      {R"({"x": {"$type": "date"}})", R"({"x": 1})", "Unsupported type in $type operator: date"},
      {R"({"$and": [{"x": {"$foo": 1}}]})", R"({"x": 1})", "Unsupported operator: $foo"},
      // A pattern may hold a query term: it is not in the text nor in the log.
      {R"({"x": {"$regex": "Quelor("}})", R"({"x": "a"})",
       "Invalid regex pattern for field: x\nError: missing closing parenthesis at offset 7"},
      {R"({"$or": [{"p.q": {"$regex": "Quelor[" }}]})", R"({"p": {"q": "a"}})",
       "Invalid regex pattern for field: p.q\nError: missing terminating ] for character class at "
       "offset 7"},
  };
  // Each case must throw; reaching ADD_FAILURE means the call returned normally.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter);
    try {
      run(c.filter, c.item);
      ADD_FAILURE() << "no error";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), c.message);
      // The message must appear in the log right after the "[CRITICAL] " level tag, not just
      // somewhere in its text.
      EXPECT_NE(log.Contents().find(std::string("[CRITICAL] ") + c.message), std::string::npos);
    }
  }
  // "Quelor" occurs only inside the patterns, so finding it nowhere in the log shows that neither
  // the messages nor any other log line copied them.
  EXPECT_EQ(log.Contents().find("Quelor"), std::string::npos) << log.Contents();
  // A bad pattern only fails where it is used on a string.
  EXPECT_FALSE(run(R"({"$or": [{"x": {"$regex": "("}}]})", R"({"x": 5})"));
  // With no x at all, the broken "(" is never used either, so the filter simply does not match.
  EXPECT_FALSE(run(R"({"$or": [{"x": {"$regex": "("}}]})", "{}"));
}

// The subject is 100 KiB of 'a' followed by '!', so each nested or alternating pattern can fail at
// the end only after trying very many ways to split the run of a's. Each one must stop with the
// match-limit error instead of running to completion.
TEST(MatchesFilterTest, RegexWorkIsBounded) {
  const std::string subject = std::string(100 * 1024, 'a') + "!";
  json item = {{"s", subject}};
  for (const char* pattern : {"(a+)+$", "(a|aa)+$", "^(a|a?)+$", "(.*a){20}$"}) {
    SCOPED_TRACE(pattern);
    json filter = {{"s", {{"$regex", pattern}}}};
    try {
      MatchesFilter(filter, item);
      ADD_FAILURE() << "no error";
    } catch (const std::invalid_argument& e) {
      const std::string what = e.what();
      // rfind at position 0 checks that the message starts with the limit text; the second check
      // keeps any piece of the subject out of the message.
      EXPECT_EQ(what.rfind("Regex match limit exceeded for field: s", 0), 0u) << what;
      EXPECT_EQ(what.find("aaaa"), std::string::npos);
    }
  }
  // One byte over BoundedRegex::kMaxPatternBytes is refused before any matching, with the limit,
  // 4096, spelled out in the message.
  json long_pattern = {{"s", {{"$regex", std::string(BoundedRegex::kMaxPatternBytes + 1, 'a')}}}};
  try {
    MatchesFilter(long_pattern, item);
    ADD_FAILURE() << "no error";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(),
                 "Invalid regex pattern for field: s\nError: pattern longer than 4096 bytes");
  }
  // Benign patterns over long subjects still answer.
  EXPECT_TRUE(MatchesFilter(json{{"s", {{"$regex", "a!$"}}}}, item));
  // The loop stops at exactly 102400 bytes, 51200 "ab" pairs. A repeated group anchored at both
  // ends must still match them, so the limit does not cut off work that grows only linearly with
  // the subject.
  std::string pairs;
  while (pairs.size() < 100 * 1024) pairs += "ab";
  EXPECT_TRUE(MatchesFilter(json{{"s", {{"$regex", "^(ab)*$"}}}}, json{{"s", pairs}}));
}

// Get keys on the pair of pattern and field. The same pair returns the same object by address, a
// new field compiles a separate object, and a bad pattern throws std::invalid_argument from Get
// itself.
TEST(RegexCacheTest, CompilesEachPatternOncePerField) {
  RegexCache cache;
  BoundedRegex& first = cache.Get("^a", "x");
  EXPECT_EQ(&cache.Get("^a", "x"), &first);
  EXPECT_NE(&cache.Get("^a", "y"), &first);
  EXPECT_TRUE(first.Search("abc"));
  EXPECT_FALSE(first.Search("bac"));
  EXPECT_THROW(cache.Get("(", "x"), std::invalid_argument);
}

TEST(BuildItemMetadataTableTest, ParsesTextsAndHidesBadContent) {
  // Arrays nested exactly kMaxMetadataDepth levels deep are the most allowed and must still parse.
  const std::string deepest =
      std::string(kMaxMetadataDepth, '[') + std::string(kMaxMetadataDepth, ']');
  // An empty text becomes an empty object, and a table built from items only leaves the centroid
  // columns empty.
  MetadataTable table = BuildItemMetadataTable({"", R"({"a": 1})", "[]", deepest});
  ASSERT_EQ(table.item_metadata.size(), 4u);
  EXPECT_EQ(table.item_metadata[0], json::object());
  EXPECT_EQ(table.item_metadata[1], json::parse(R"({"a": 1})"));
  EXPECT_TRUE(table.centroid_metadata.empty());
  EXPECT_TRUE(table.centroid_ids.empty());

  // Parse failures are logged through the process-wide logger, so it is captured from here on.
  vorlix_test::CapturedLog log(/*process_wide=*/true);
  struct Case {
    std::string text;
    std::string message;
  };
  // Each message gives only where or how parsing failed, never the input. The word "secret" in the
  // inputs lets the log check at the end prove that. An out-of-range number and nesting one level
  // past kMaxMetadataDepth each get their own message.
  const Case cases[] = {
      {R"({"secret": tru)", "Invalid JSON string provided: syntax error at byte 15"},
      {" ", "Invalid JSON string provided: syntax error at byte 2"},
      {R"({"secret": 1e999})", "Invalid JSON string provided: invalid JSON value"},
      // The same nesting limit as upsert and the list summaries (metadata_text.h).
      {std::string(kMaxMetadataDepth + 1, '[') + std::string(kMaxMetadataDepth + 1, ']'),
       "Invalid JSON string provided: nesting deeper than 1000 levels"},
  };
  for (const Case& c : cases) {
    try {
      // The first text is valid, so each throw shows that a single bad item fails the whole table.
      BuildItemMetadataTable({"{}", c.text});
      ADD_FAILURE() << "accepted " << c.text;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(e.what(), c.message);
    }
  }
  EXPECT_EQ(log.Contents().find("secret"), std::string::npos);
  EXPECT_NE(log.Contents().find("[CRITICAL] Invalid JSON string provided"), std::string::npos);
}

TEST(FilterItemsTest, ReturnsMatchingPositionsAndValidatesOnRequest) {
  // Item 1 has empty metadata, which parses to an empty object, so it is the only item matched by
  // $exists false; positions follow input order.
  MetadataTable table =
      BuildItemMetadataTable({R"({"c": "red"})", "", R"({"c": "blue"})", R"({"c": "red"})"});
  EXPECT_EQ(FilterItems(table, ParseFilters(R"({"c": "red"})"), true),
            (std::vector<uint32_t>{0, 3}));
  EXPECT_EQ(FilterItems(table, ParseFilters(R"({"c": {"$exists": false}})"), true),
            (std::vector<uint32_t>{1}));
  vorlix_test::CapturedLog log(/*process_wide=*/true);
  // Passed raw, without ParseFilters, a top-level object of two field conditions is refused when
  // validation is requested and matches nothing when it is not.
  json two_members = json::parse(R"({"c": {"$eq": "red"}, "d": {"$eq": 1}})");
  EXPECT_THROW(FilterItems(table, two_members, true), std::invalid_argument);
  EXPECT_TRUE(FilterItems(table, two_members, false).empty());
}

}  // namespace
}  // namespace vorlix
