// The text of the exception a call throws, for tests that check error messages.
#pragma once

#include <exception>
#include <string>

namespace vorlix_test {

// The what() text of the std::exception `call` throws, or "" when it throws nothing.
template <typename F>
std::string ErrorOf(F&& call) {
  try {
    call();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

}  // namespace vorlix_test
