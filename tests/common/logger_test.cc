/*
 * Tests Logger by capturing stdout and stderr around single calls: the line format, which levels
 * reach which stream under each threshold, rejection of unknown level names, appending to a log
 * file with a console fallback, and GetLogger() returning the default logger rather than
 * Logger::instance().
 */
#include "common/logger.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

namespace vorlix {
namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct Captured {
  std::string out, err;
};

// Redirects both streams only around f, so each check sees just the output of the calls inside it
// and which stream received it.
template <typename F>
Captured Capture(F&& f) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  f();
  Captured c;
  c.out = testing::internal::GetCapturedStdout();
  c.err = testing::internal::GetCapturedStderr();
  return c;
}

TEST(LoggerTest, LineFormatIsTimeThenLabelThenMessage) {
  Logger logger;
  auto c = Capture([&] { logger.error("Mismatch"); });
  // The whole of stderr must match: bracketed date and time to the second, the bracketed label,
  // one space, the message and a newline.
  EXPECT_TRUE(std::regex_match(
      c.err, std::regex(R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\]\[ERROR\] Mismatch\n)")))
      << c.err;
  // An empty message still gets its label and the space after it.
  auto empty = Capture([&] { logger.critical(""); });
  EXPECT_TRUE(empty.err.ends_with("][CRITICAL] \n")) << empty.err;
}

TEST(LoggerTest, LevelRouting) {
  // Threshold "error" drops INFO and WARNING; under "info", INFO and WARNING go to stdout and
  // ERROR to stderr; "critical" drops ERROR; the out-of-range level 7 goes to stderr.
  struct Case {
    const char* level;
    LogLevel message_level;
    bool to_stdout, to_stderr;
  } cases[] = {
      {"error", LogLevel::INFO, false, false},     {"error", LogLevel::WARNING, false, false},
      {"error", LogLevel::ERROR, false, true},     {"error", LogLevel::CRITICAL, false, true},
      {"info", LogLevel::INFO, true, false},       {"info", LogLevel::WARNING, true, false},
      {"info", LogLevel::ERROR, false, true},      {"critical", LogLevel::ERROR, false, false},
      {"info", static_cast<LogLevel>(7), false, true},
  };
  for (const auto& tc : cases) {
    Logger logger;
    logger.configure(tc.level, false);
    auto c = Capture([&] { logger.log(tc.message_level, "m"); });
    EXPECT_EQ(!c.out.empty(), tc.to_stdout) << tc.level << " " << static_cast<int>(tc.message_level);
    EXPECT_EQ(!c.err.empty(), tc.to_stderr) << tc.level << " " << static_cast<int>(tc.message_level);
  }
  Logger logger;
  logger.configure("info", false);
  auto unknown = Capture([&] { logger.log(static_cast<LogLevel>(7), "x"); });
  EXPECT_NE(unknown.err.find("[UNKNOWN] x"), std::string::npos);
  auto debug = Capture([&] { logger.debug("never"); });
  EXPECT_TRUE(debug.out.empty() && debug.err.empty());
}

TEST(LoggerTest, InvalidLevelNamesChangeNothing) {
  Logger logger;
  logger.configure("warning", false);
  for (const char* name : {"debug", "INFO", "", "Warning"}) {
    try {
      // Names match case-sensitively; a rejected name leaves the level and file mode as they were,
      // although this call asks for a file.
      logger.configure(name, true);
      FAIL() << name;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), std::string("Invalid log level: ") + name);
    }
    EXPECT_EQ(logger.level(), LogLevel::WARNING);
    EXPECT_FALSE(logger.to_file());
  }
}

TEST(LoggerTest, FileLoggingAppendsAndFallsBack) {
  auto dir = std::filesystem::temp_directory_path() / ("vorlix_logger_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto old_cwd = std::filesystem::current_path();
  // The default file name vorlix_client.log is relative, so the test moves into its own directory,
  // named by process id, to keep the file there.
  std::filesystem::current_path(dir);
  {
    Logger logger;
    logger.configure("warning", true);
    logger.warning("first");
    // Configuring the same file again appends: "first" is still there afterwards.
    logger.configure("warning", true);
    logger.warning("second");
    logger.info("dropped");
    std::string text = ReadFile("vorlix_client.log");
    EXPECT_NE(text.find("[WARNING] first\n"), std::string::npos);
    EXPECT_NE(text.find("[WARNING] second\n"), std::string::npos);
    EXPECT_EQ(text.find("dropped"), std::string::npos);

    // Back to the console: the file stays open but receives nothing more.
    logger.configure("error", false);
    auto c = Capture([&] { logger.error("console"); });
    EXPECT_NE(c.err.find("[ERROR] console"), std::string::npos);
    EXPECT_EQ(ReadFile("vorlix_client.log").find("console"), std::string::npos);

    // A path that cannot be opened: message, new level kept, console used.
    std::string bad = (dir / "missing" / "x.log").string();
    auto failed = Capture([&] { logger.configure("info", true, bad); });
    EXPECT_EQ(failed.err, "[Logger] Failed to open log file: " + bad + "\n");
    EXPECT_EQ(logger.level(), LogLevel::INFO);
    EXPECT_FALSE(logger.to_file());
    auto info = Capture([&] { logger.info("to console"); });
    EXPECT_NE(info.out.find("[INFO] to console"), std::string::npos);
  }
  // Leaves the temporary directory before removing it and restores the working directory for later
  // tests.
  std::filesystem::current_path(old_cwd);
  std::filesystem::remove_all(dir);
}

TEST(LoggerTest, InstanceIsNotTheDefaultLogger) {
  Logger& a = Logger::instance();
  EXPECT_EQ(&a, &Logger::instance());
  EXPECT_NE(&a, &Logger::default_logger());
  // The checks below hold only while s_logger is null: GetLogger() then returns the default
  // logger, so setting instance() to "info" leaves it at ERROR.
  ASSERT_EQ(s_logger.load(), nullptr);
  a.configure("info", false);
  EXPECT_EQ(GetLogger().level(), LogLevel::ERROR);
  EXPECT_EQ(&GetLogger(), &Logger::default_logger());
  EXPECT_EQ(&vorlix_encrypted_index::internal::encrypted_index::GetLogger(), &Logger::default_logger());
  // Puts the shared instance back to "error" so later tests in the process see that threshold.
  a.configure("error", false);
}

}  // namespace
}  // namespace vorlix
