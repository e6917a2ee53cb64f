/*
 * Checks IsValidUtf8 against a table of byte strings and their expected verdicts. Empty text, an
 * embedded NUL and code points up to U+10FFFF must pass. Stray continuation bytes, truncated or
 * overlong sequences, surrogates and values past U+10FFFF must fail.
 */
#include "common/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace vorlix {
namespace {

TEST(Utf8Test, AcceptsWhatPythonDecodesStrictlyAndNothingElse) {
  using namespace std::string_literals;
  // One input and whether IsValidUtf8 must accept it.
  struct Case {
    // A std::string rather than a C string, so that the "a\0b"s case keeps its NUL and the bytes
    // after it.
    std::string text;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain ascii", true},
      {"a\0b"s, true},
      {"\xc3\xa9t\xc3\xa9", true},          // été
      {"\xe6\x97\xa5\xe6\x9c\xac", true},   // 日本
      {"\xf0\x9f\x98\x80", true},           // U+1F600
      {"\xef\xbf\xbf", true},               // U+FFFF
      {"\xf4\x8f\xbf\xbf", true},           // U+10FFFF
      {"\xed\x9f\xbf", true},               // U+D7FF
      {"\xee\x80\x80", true},               // U+E000
      {"\xff\xfe", false},
      {"\x80", false},                      // continuation byte first
      {"\xc3", false},                      // truncated
      {"\xe6\x97", false},
      {"\xc3(", false},                     // bad continuation
      {"\xc0\xaf", false},                  // overlong "/"
      {"\xc1\xbf", false},
      {"\xe0\x80\xaf", false},
      {"\xf0\x80\x80\xaf", false},
      {"\xed\xa0\x80", false},              // U+D800
      {"\xed\xbf\xbf", false},              // U+DFFF
      {"\xf4\x90\x80\x80", false},          // U+110000
      {"\xf5\x80\x80\x80", false},
      {"ok\xe6\x97\xa5\xe6", false},        // truncated at the end
  };
  for (const Case& c : cases) {
    // Printing the text names the failing case, since the loop has no index.
    EXPECT_EQ(IsValidUtf8(c.text), c.valid) << testing::PrintToString(c.text);
  }
}

}  // namespace
}  // namespace vorlix
