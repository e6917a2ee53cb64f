/*
 * Checks that InterpreterVersionMatches accepts a running version text only when it is "3.11"
 * followed by nothing or by a non-digit, so a longer minor number such as 110, another minor
 * version, or empty text never matches.
 */
#include "python/interpreter_version.h"

#include <gtest/gtest.h>

namespace {

TEST(InterpreterVersionTest, OnlyTheCompiledMinorVersionMatches) {
  struct Case {
    const char* running;
    bool matches;
  } cases[] = {
      {"3.11.9 (main, Apr  2 2024, 08:25:04) [GCC 12.2.0]", true},
      {"3.11.0", true},
      {"3.11", true},
      {"3.11+ (custom build)", true},
      {"3.110.1", false},
      {"3.12.1 (main)", false},
      {"3.10.13", false},
      {"3.1 (ancient)", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(vorlix::python::InterpreterVersionMatches("3.11", c.running), c.matches) << c.running;
}

}  // namespace
