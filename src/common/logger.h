// The one logging class of the system. A logger writes one formatted line per message:
//   "[YYYY-mm-dd HH:MM:SS][LEVEL] message\n"
// to the console (INFO and WARNING on standard output, everything else on standard error) or,
// when configured, appended to a log file. Messages below the logger's level are dropped at the
// cost of one comparison. All members are thread-safe.
#pragma once

#include <atomic>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>

namespace vorlix {

enum class LogLevel : int32_t { INFO = 0, WARNING = 1, ERROR = 2, CRITICAL = 3 };

// Label printed for a level: "INFO", "WARNING", "ERROR", "CRITICAL", or "UNKNOWN" for any other value.
const char* LogLevelLabel(LogLevel level);

class Logger {
 public:
  // A new logger writes ERROR and above to the console.
  Logger();
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Writes one line when `level` is at or above the logger's level. Never throws.
  void log(LogLevel level, const std::string& message);
  void info(const std::string& message) { log(LogLevel::INFO, message); }
  void warning(const std::string& message) { log(LogLevel::WARNING, message); }
  void error(const std::string& message) { log(LogLevel::ERROR, message); }
  void critical(const std::string& message) { log(LogLevel::CRITICAL, message); }
  // There is no debug level: the message is always dropped.
  void debug(const std::string&) {}

  // Sets the level ("info", "warning", "error", "critical"; exact, case-sensitive) and the
  // destination. With `to_file`, lines are appended to `file_path` (default "vorlix_client.log");
  // a file that cannot be opened is reported on standard error and the console is used instead.
  // Throws std::invalid_argument "Invalid log level: <name>" and changes nothing for another name.
  void configure(const std::string& level_name, bool to_file,
                 const std::optional<std::string>& file_path = std::nullopt);

  // Back to the state of a new logger (ERROR, console). An open file stays open, unused.
  void Reset();

  LogLevel level() const { return level_.load(std::memory_order_relaxed); }
  bool to_file() const;

  // The object Python's Logger.instance() returns; distinct from the default logger.
  static Logger& instance();
  // Fallback logger of both layers, created on first use.
  static Logger& default_logger();

 private:
  std::atomic<LogLevel> level_{LogLevel::ERROR};
  bool to_file_ = false;
  std::ofstream file_;
  mutable std::mutex mutex_;
};

// Logger pointer of the Python-facing layer (borrowed; null means the default logger).
extern std::atomic<Logger*> s_logger;
// The logger of the Python-facing layer and the search mathematics.
Logger& GetLogger();

}  // namespace vorlix

namespace vorlix_encrypted_index::internal::encrypted_index {

struct GlobalContext {
  // Logger pointer of the core engine and the keystores (borrowed; null means the default logger).
  static std::atomic<vorlix::Logger*> s_logger;
};

// The logger of the core engine and the keystores.
vorlix::Logger& GetLogger();

}  // namespace vorlix_encrypted_index::internal::encrypted_index
