/*
 * Tests that filter text parses to a normal form where a bare field value becomes {"$eq": value}
 * and operator operands are left as they are. Bad texts and filters are refused with exact
 * messages, or with a prefix for JSON errors. Nesting is bounded both when parsing text and in
 * ValidateFilter. GetFilterFields returns the field paths a filter references. CapturedLog gathers
 * log output so tests can check which refusals were logged.
 */
#include "filter/filter_language.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "filter_test_support.h"

namespace vorlix {
namespace {

using nlohmann::json;

// {"a": {"$eq": <levels - 2 nested arrays>}}: `levels` levels of nesting in all.
std::string NestedFilter(size_t levels) {
  // levels must be at least 2. For example, 5 levels give "[[[]]]" inside the outer object and the
  // $eq object.
  std::string arrays(levels - 2, '[');
  arrays += std::string(levels - 2, ']');
  return "{\"a\": {\"$eq\": " + arrays + "}}";
}

TEST(ParseFiltersTest, AcceptedTextsAndTheirNormalForm) {
  struct Case {
    const char* text;
    const char* expected;
  };
  // Empty text is read as {}, and null and [] are accepted as they are, while [1] below is
  // refused.
  const Case cases[] = {
      {"", "{}"},
      {"null", "null"},
      {"{}", "{}"},
      {"[]", "[]"},
      {R"({"colour": "red"})", R"({"colour": {"$eq": "red"}})"},
      {R"({"": 1})", R"({"": {"$eq": 1}})"},
      {R"({"a": {"b": 1}})", R"({"a": {"$eq": {"b": 1}}})"},
      {R"({"a": []})", R"({"a": {"$eq": []}})"},
      {R"({"$or": [{"a": 1}, {"b": [1, 2]}]})",
       R"({"$or": [{"a": {"$eq": 1}}, {"b": {"$eq": [1, 2]}}]})"},
      {R"({"$not": {"a": 1}})", R"({"$not": {"a": {"$eq": 1}}})"},
      // Inside combining operators a filter may have several members and a field several
      // operators; all must hold.
      {R"({"$and": [{"a": 1, "b": {"$gt": 2, "$lt": 5}}]})",
       R"({"$and": [{"a": {"$eq": 1}, "b": {"$gt": 2, "$lt": 5}}]})"},
      {R"({"$not": {}})", R"({"$not": {}})"},
      {R"({"$or": [{}, {"$nor": []}]})", R"({"$or": [{}, {"$nor": []}]})"},
      {R"({"s": {"$regex": "^a(b|c)$"}})", R"({"s": {"$regex": "^a(b|c)$"}})"},
      {R"({"n": {"$gte": 1.5}})", R"({"n": {"$gte": 1.5}})"},
      // Operands of field operators are values: they are never rewritten.
      {R"({"a": {"$eq": {"b": 1}}})", R"({"a": {"$eq": {"b": 1}}})"},
      {R"({"a": {"$in": [{"b": 1}, 2]}})", R"({"a": {"$in": [{"b": 1}, 2]}})"},
      {R"({"$and": [{"a": {"$ne": {"b": 1}}}, {"c": {"$nin": [{"d": 2}]}}]})",
       R"({"$and": [{"a": {"$ne": {"b": 1}}}, {"c": {"$nin": [{"d": 2}]}}]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Compared as JSON values, so spacing and key order do not matter.
    EXPECT_EQ(ParseFilters(c.text), json::parse(c.expected));
  }
}

TEST(ParseFiltersTest, RejectedTexts) {
  const std::string kJson = "Invalid JSON format for filters: ";
  const std::string kNotObject = "The filters argument must be a JSON object.";
  const std::string kNullOperand = "Invalid query: Operator `$eq` cannot have an empty object or null as a value.";
  struct Case {
    std::string text;
    std::string message;  // exact, or a prefix when it ends in ": "
  };
  // At the top level a field may carry only one operator, while inside $and several are allowed.
  // The same {"$gt", "b"} object therefore fails with different messages at the two levels. 1e400
  // overflows a double and counts as bad JSON. The 200000 brackets are stopped by the text depth
  // limit.
  const Case cases[] = {
      {" ", kJson},
      {"{", kJson},
      {"{} // comment", kJson},
      {R"({"n": 1e400})", kJson},
      {"5", kNotObject},
      {"\"x\"", kNotObject},
      {"true", kNotObject},
      {"[1]", kNotObject},
      {R"({"a": 1, "b": 2})", "The filters argument must contain exactly one top-level filter."},
      {R"({"$foo": []})", "The top-level filter must be one of: $and, $or, $nor, $not."},
      {R"({"price": {"$gt": 1, "$lt": 9}})",
       "A single field can only have one condition. Found multiple conditions for field: price"},
      {R"({"a": {"$gt": 1, "b": 2}})",
       "A single field can only have one condition. Found multiple conditions for field: a"},
      {R"({"price": {"$between": [1, 9]}})", "Unsupported operator: $between for field: price"},
      {R"({"tag": {"$in": {}}})",
       "Invalid query: Operator `$in` cannot have an empty object or null as a value."},
      {R"({"tag": null})", kNullOperand},
      {R"({"tag": {}})", "Invalid query: Operator `$eq` cannot have an empty object or null as a value."},
      // The whole filter is checked, at every depth, by the same rules.
      {R"({"$and": {"a": 1}})", "The value of $and must be an array of filters."},
      {R"({"$or": 5})", "The value of $or must be an array of filters."},
      {R"({"$and": [null]})", "Each filter in the array of $and must be a JSON object."},
      {R"({"$nor": [{"a": 1}, 5]})", "Each filter in the array of $nor must be a JSON object."},
      {R"({"$or": [[]]})", "Each filter in the array of $or must be a JSON object."},
      {R"({"$not": null})", "The value of $not must be a filter (a JSON object)."},
      {R"({"$not": [{"a": 1}]})", "The value of $not must be a filter (a JSON object)."},
      {R"({"$and": [{"$foo": 1}]})",
       "Unsupported operator: $foo. Filters are combined with $and, $or, $nor or $not."},
      {R"({"$and": [{"a": {"$foo": 1}}]})", "Unsupported operator: $foo for field: a"},
      {R"({"$and": [{"a": {"$gt": 1, "b": 2}}]})", "Unsupported operator: b for field: a"},
      {R"({"$not": {"a": null}})", kNullOperand},
      {R"({"$or": [{"a": {"$ne": {}}}]})",
       "Invalid query: Operator `$ne` cannot have an empty object or null as a value."},
      {R"({"a": {"$in": 1}})", "$in/$nin requires an array (Operator `$in` for field: a)"},
      {R"({"$or": [{"a.b": {"$nin": "x"}}]})",
       "$in/$nin requires an array (Operator `$nin` for field: a.b)"},
      {R"({"a": {"$gt": "5"}})", "Operator `$gt` for field: a requires a number."},
      {R"({"$and": [{"a": {"$lte": true}}]})", "Operator `$lte` for field: a requires a number."},
      {R"({"a": {"$exists": 1}})", "Operator `$exists` for field: a requires true or false."},
      {R"({"a": {"$type": "date"}})", "Unsupported type in $type operator: date"},
      {R"({"a": {"$type": 1}})",
       "Operator `$type` for field: a requires a type name: string, number, boolean, array or "
       "object."},
      {R"({"a": {"$regex": 5}})", "Operator `$regex` for field: a requires a string."},
      {R"({"missing": {"$regex": "("}})",
       "Invalid regex pattern for field: missing\nError: missing closing parenthesis at offset 1"},
      {NestedFilter(kMaxFilterTextDepth + 1), kJson + "nesting deeper than 203 levels"},
      {std::string(200000, '[') + std::string(200000, ']'), kJson + "nesting deeper than 203 levels"},
      // The parser's text without its library tag.
      {R"({"a": "\ud800"})", kJson + "parse error at line 1, column 14: syntax error while parsing value - invalid string: surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF; last read: '\"\\ud800\"'"},
  };
  vorlix_test::CapturedLog log(/*process_wide=*/true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 60));
    try {
      ParseFilters(c.text);
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      const std::string what = e.what();
      // A message ending in ": " must start the error text, and the error text must add something
      // after it.
      if (c.message.size() >= 2 && c.message.compare(c.message.size() - 2, 2, ": ") == 0) {
        EXPECT_EQ(what.rfind(c.message, 0), 0u) << what;
        EXPECT_GT(what.size(), c.message.size());
      } else {
        EXPECT_EQ(what, c.message);
      }
    }
  }
  // Validation failures are logged at ERROR before they are thrown; bad JSON is not logged.
  EXPECT_NE(log.Contents().find("[ERROR] The top-level filter must be one of"), std::string::npos);
  // Bad JSON is thrown without being logged.
  EXPECT_EQ(log.Contents().find("Invalid JSON format"), std::string::npos);
}

TEST(ParseFiltersTest, NestingUpToTheLimitIsAccepted) {
  // Exactly the limit is accepted; one level more is refused in the case list above.
  EXPECT_NO_THROW(ParseFilters(NestedFilter(kMaxFilterTextDepth)));
}

TEST(ValidateFilterTest, SubFiltersNestAtMostTheDepthLimit) {
  // Documents built in code are not bounded by the parser; validation bounds them itself.
  auto nested_nots = [](size_t levels) {
    json filter = json::parse(R"({"a": {"$eq": 1}})");
    // Wraps the field filter in `levels` $not layers.
    for (size_t i = 0; i < levels; ++i) filter = json{{"$not", filter}};
    return filter;
  };
  vorlix_test::CapturedLog log(/*process_wide=*/true);
  // One layer fewer than kMaxFilterDepth passes, and kMaxFilterDepth layers are refused.
  EXPECT_TRUE(ValidateFilter(nested_nots(kMaxFilterDepth - 1)));
  try {
    ValidateFilter(nested_nots(kMaxFilterDepth));
    ADD_FAILURE() << "accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "The filter nests deeper than 100 levels.");
  }
}

TEST(ValidateFilterTest, ConditionMustBeAnObject) {
  vorlix_test::CapturedLog log(/*process_wide=*/true);
  // The inner try checks the message and rethrows, so both the exception type and its text are
  // checked.
  EXPECT_THROW(
      {
        try {
          // ValidateFilter gets the document unnormalised, so a bare 5 is not turned into $eq and
          // is refused.
          ValidateFilter(json::parse(R"({"a": 5})"));
        } catch (const std::invalid_argument& e) {
          EXPECT_STREQ(e.what(), "The field condition must be a JSON object.");
          throw;
        }
      },
      std::invalid_argument);
  EXPECT_TRUE(ValidateFilter(json::parse(R"({"a": {"$regex": "x"}})")));
}

TEST(GetFilterFieldsTest, ListsReferencedPathsSortedAndUnique) {
  struct Case {
    const char* filter;
    std::vector<std::string> fields;
  };
  // $not and $nor add no fields, while $and and $or do. A non-operator key inside a field
  // condition adds a dotted path (a.b). A $eq operand object is not searched, and null gives no
  // fields.
  const Case cases[] = {
      {R"({"$or": [{"b": 1}, {"a": 2}, {"b": 3}]})", {"a", "b"}},
      {R"({"$not": {"c": 1}})", {}},
      {R"({"$nor": [{"c": 1}]})", {}},
      {R"({"$and": [{"$or": [{"x.y": 1}]}]})", {"x.y"}},
      {R"({"$and": [{"z": 1}, {"$not": {"c": 1}}, {"a": {"$in": [1]}}]})", {"a", "z"}},
      {R"({"a": {"$gt": 1, "b": 2}})", {"a", "a.b"}},
      {R"({"a": {"$eq": {"b": 1}}})", {"a"}},
      {"null", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter);
    json filter = json::parse(c.filter);
    // Normalising first turns bare values into $eq conditions, as ParseFilters does.
    NormalizeFilter(filter);
    EXPECT_EQ(GetFilterFields(filter), c.fields);
  }
}

}  // namespace
}  // namespace vorlix
