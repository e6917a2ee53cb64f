/*
 * Implements the Logger. log() checks the atomic level without taking the lock, builds the
 * timestamped line outside the lock, then writes it under mutex_ to the file or the console.
 * configure() and Reset() change the level and the destination under that same mutex. The two
 * process-wide loggers are allocated on first use and never freed. Each layer's GetLogger() falls
 * back to the default logger when its borrowed pointer is null.
 */
#include "common/logger.h"

#include <ctime>
#include <iostream>
#include <stdexcept>

namespace vorlix {

const char* LogLevelLabel(LogLevel level) {
  switch (level) {
    case LogLevel::INFO: return "INFO";
    case LogLevel::WARNING: return "WARNING";
    case LogLevel::ERROR: return "ERROR";
    case LogLevel::CRITICAL: return "CRITICAL";
  }
  return "UNKNOWN";
}

Logger::Logger() = default;

Logger::~Logger() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (file_.is_open()) file_.close();
}

void Logger::log(LogLevel level, const std::string& message) {
  // The level is read relaxed and without the mutex, so a message logged during a configure() may
  // be filtered by either the old level or the new one.
  if (static_cast<int32_t>(level) < static_cast<int32_t>(level_.load(std::memory_order_relaxed))) {
    return;
  }
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  // strftime returns 0 when the text does not fit, and then an empty stamp is appended; the
  // 19-character stamp fits in 32 bytes.
  size_t n = std::strftime(stamp, sizeof(stamp), "%Y-%m-%d %H:%M:%S", &local);

  std::string line;
  line.reserve(message.size() + 40);
  line.append("[").append(stamp, n).append("][").append(LogLevelLabel(level)).append("] ");
  line.append(message).push_back('\n');

  std::lock_guard<std::mutex> lock(mutex_);
  if (to_file_ && file_.is_open()) {
    file_ << line;
    file_.flush();
  } else if (static_cast<int32_t>(level) < 2) {
    std::cout << line << std::flush;
  } else {
    std::cerr << line << std::flush;
  }
}

void Logger::configure(const std::string& level_name, bool to_file,
                       const std::optional<std::string>& file_path) {
  LogLevel new_level;
  if (level_name == "info") {
    new_level = LogLevel::INFO;
  } else if (level_name == "warning") {
    new_level = LogLevel::WARNING;
  } else if (level_name == "error") {
    new_level = LogLevel::ERROR;
  } else if (level_name == "critical") {
    new_level = LogLevel::CRITICAL;
  } else {
    throw std::invalid_argument("Invalid log level: " + level_name);
  }
  // The level and the path are settled before the lock, so an invalid name throws with nothing
  // changed.
  const std::string path = file_path.value_or("vorlix_client.log");

  std::lock_guard<std::mutex> lock(mutex_);
  level_.store(new_level, std::memory_order_relaxed);
  to_file_ = to_file;
  if (to_file) {
    if (file_.is_open()) file_.close();
    // Clears error flags left by an earlier failed open, so that the check below reflects only
    // this open.
    file_.clear();
    file_.open(path, std::ios::out | std::ios::app);
    if (!file_.is_open() || file_.fail() || file_.bad()) {
      std::cerr << "[Logger] Failed to open log file: " << path << '\n' << std::flush;
      if (file_.is_open()) file_.close();
      to_file_ = false;
    }
  }
}

void Logger::Reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  level_.store(LogLevel::ERROR, std::memory_order_relaxed);
  to_file_ = false;
}

bool Logger::to_file() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return to_file_;
}

Logger& Logger::instance() {
  static Logger* const logger = new Logger();  // lives until process exit, never destroyed early
  return *logger;
}

Logger& Logger::default_logger() {
  // Never deleted, so log calls made while other statics are destroyed still find it.
  static Logger* const logger = new Logger();
  return *logger;
}

std::atomic<Logger*> s_logger{nullptr};

Logger& GetLogger() {
  Logger* logger = s_logger.load(std::memory_order_acquire);
  return logger ? *logger : Logger::default_logger();
}

}  // namespace vorlix

namespace vorlix_encrypted_index::internal::encrypted_index {

std::atomic<vorlix::Logger*> GlobalContext::s_logger{nullptr};

vorlix::Logger& GetLogger() {
  vorlix::Logger* logger = GlobalContext::s_logger.load(std::memory_order_acquire);
  return logger ? *logger : vorlix::Logger::default_logger();
}

}  // namespace vorlix_encrypted_index::internal::encrypted_index
