// Captures of the log lines the code under test writes, in a temporary file.
#pragma once

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "common/logger.h"

namespace vorlix_test {

// Captures the lines written through one logger slot (a pointer that, when set, replaces the
// process default logger) in a temporary file for the life of the object, at the given level and
// above; the slot's previous logger is put back on destruction. Not for concurrent use by two
// captures of one slot at once.
class LogCapture {
 public:
  LogCapture(std::atomic<vorlix::Logger*>& slot, const std::string& level) : slot_(slot) {
    std::mt19937_64 rng(std::random_device{}());
    path_ = (std::filesystem::temp_directory_path() /
             ("vorlix_log_capture_" + std::to_string(rng()) + ".log"))
                .string();
    logger_.configure(level, true, path_);
    previous_ = slot_.exchange(&logger_);
  }
  ~LogCapture() {
    slot_.store(previous_);
    std::remove(path_.c_str());
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The capturing logger, for objects that take a logger of their own (it must not outlive the
  // capture).
  vorlix::Logger& logger() { return logger_; }

  // Every line written so far.
  std::string Text() const {
    std::ifstream in(path_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  std::atomic<vorlix::Logger*>& slot_;
  std::string path_;
  vorlix::Logger logger_;
  vorlix::Logger* previous_ = nullptr;
};

// The core logger (engine and keystores), at `level` ("info" by default) and above.
class CoreLogCapture : public LogCapture {
 public:
  explicit CoreLogCapture(const std::string& level = "info")
      : LogCapture(vorlix_encrypted_index::internal::encrypted_index::GlobalContext::s_logger,
                   level) {}
};

// The logger of vorlix::GetLogger() (the search mathematics, the filters and the Python-facing
// layer), at `level` ("info" by default) and above.
class SearchLogCapture : public LogCapture {
 public:
  explicit SearchLogCapture(const std::string& level = "info")
      : LogCapture(vorlix::s_logger, level) {}
};

}  // namespace vorlix_test
