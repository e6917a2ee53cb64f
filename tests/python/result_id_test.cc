/*
 * Checks that ParseResultId accepts only leading whitespace, an optional sign, and decimal digits
 * that fill the rest of the text and fit in int64_t, and returns -1 for anything else, including
 * overflow, trailing spaces, hex prefixes and empty text.
 */
#include "python/result_id.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(ResultIdTest, ParsesWholeDecimalTextsAndGivesMinusOneOtherwise) {
  using namespace std::string_literals;
  struct Case {
    // A std::string rather than a C string, so the case with an embedded NUL keeps its trailing
    // "7" and the parser has to reject the whole text instead of stopping at the NUL.
    std::string text;
    int64_t expected;
  } cases[] = {
      {"42", 42},
      {" 42", 42},
      {"\t\n42", 42},
      {"-7", -7},
      {"+5", 5},
      {"0", 0},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", -1},
      {"-9223372036854775809", -1},
      {"99999999999999999999", -1},
      {"42abc", -1},
      {"42 ", -1},
      {"4 2", -1},
      {"0x1F", -1},
      {"", -1},
      {" ", -1},
      {"-", -1},
      {"doc-1", -1},
      {"42\0"s "7", -1},
  };
  for (const auto& c : cases) EXPECT_EQ(vorlix::python::ParseResultId(c.text), c.expected) << '"' << c.text << '"';
}

}  // namespace
