// Captures the lines of the core logger (engine and keystores) in a temporary file for the life
// of the object, at the given level ("info" by default) and above; the previous logger is put
// back on destruction. Not for concurrent use by two captures at once.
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

class CoreLogCapture {
 public:
  explicit CoreLogCapture(const std::string& level = "info") {
    std::mt19937_64 rng(std::random_device{}());
    path_ = (std::filesystem::temp_directory_path() /
             ("vorlix_log_capture_" + std::to_string(rng()) + ".log"))
                .string();
    logger_.configure(level, true, path_);
    previous_ = Slot().exchange(&logger_);
  }
  ~CoreLogCapture() {
    Slot().store(previous_);
    std::remove(path_.c_str());
  }
  CoreLogCapture(const CoreLogCapture&) = delete;
  CoreLogCapture& operator=(const CoreLogCapture&) = delete;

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
  static std::atomic<vorlix::Logger*>& Slot() {
    return vorlix_encrypted_index::internal::encrypted_index::GlobalContext::s_logger;
  }

  std::string path_;
  vorlix::Logger logger_;
  vorlix::Logger* previous_ = nullptr;
};

}  // namespace vorlix_test
