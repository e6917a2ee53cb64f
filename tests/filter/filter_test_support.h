// Helpers of the filter tests: a log captured in a file, and an in-memory summary store.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/logger.h"
#include "filter/list_summary_store.h"

namespace vorlix_test {

// A logger at INFO that appends to a fresh temporary file. With `process_wide`, it also serves
// vorlix::GetLogger() until destroyed.
class CapturedLog {
 public:
  explicit CapturedLog(bool process_wide = false) : process_wide_(process_wide) {
    static int counter = 0;
    path_ = ::testing::TempDir() + "filter_log_" + std::to_string(::getpid()) + "_" +
            std::to_string(counter++) + ".log";
    std::remove(path_.c_str());
    logger_.configure("info", true, path_);
    if (process_wide_) previous_ = vorlix::s_logger.exchange(&logger_);
  }
  ~CapturedLog() {
    if (process_wide_) vorlix::s_logger.store(previous_);
    std::remove(path_.c_str());
  }
  vorlix::Logger& logger() { return logger_; }
  std::string Contents() const {
    std::ifstream in(path_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  bool process_wide_;
  std::string path_;
  vorlix::Logger logger_;
  vorlix::Logger* previous_ = nullptr;
};

// Summaries kept in a map, with call counts.
class MemorySummaryStore : public vorlix::ListSummaryStore {
 public:
  std::vector<std::vector<uint8_t>> RetrieveCentroidMetadata(
      const std::vector<std::string>& paths) override {
    ++reads;
    std::vector<std::vector<uint8_t>> out;
    for (const auto& path : paths) {
      auto it = buffers.find(path);
      out.push_back(it == buffers.end() ? std::vector<uint8_t>() : it->second);
    }
    return out;
  }
  void AddCentroidMetadata(const std::vector<std::string>& paths,
                           const std::vector<std::vector<uint8_t>>& values) override {
    ++writes;
    for (size_t i = 0; i < paths.size(); ++i) buffers[paths[i]] = values[i];
  }

  std::map<std::string, std::vector<uint8_t>> buffers;
  int reads = 0;
  int writes = 0;
};

}  // namespace vorlix_test
