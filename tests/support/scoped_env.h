// Sets (or unsets) one environment variable for the life of the object and restores the earlier
// state afterwards. The environment is process-wide: use it only where no other thread reads it.
#pragma once

#include <stdlib.h>

#include <optional>
#include <string>

namespace vorlix_test {

class ScopedEnv {
 public:
  // `value` std::nullopt unsets the variable.
  ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
    if (const char* old = getenv(name_.c_str())) old_ = old;
    if (value) {
      setenv(name_.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace vorlix_test
