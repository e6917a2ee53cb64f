// The public-operation guard: what a failure sends to telemetry and standard error, nesting, and
// that the exception comes out unchanged.
#include "index/operation_guard.h"

#include <gtest/gtest.h>

#include <thread>

#include "telemetry/telemetry_aggregator.h"

namespace vorlix {
namespace {

using internal::TelemetryAggregator;
using internal::TelemetryOptions;

// Derived from invalid_argument so the test can catch it by its own type. That shows the guard
// rethrows the original object rather than a base-class copy.
struct CustomError : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

// Collects the descriptions of pending error records, in the order they were recorded.
std::vector<std::string> Descriptions(const TelemetryAggregator& telemetry) {
  std::vector<std::string> out;
  for (const auto& r : telemetry.PendingErrors()) out.push_back(r.description);
  return out;
}

// A value-returning body passes its result through, and a void body still runs. No stderr output
// and no error record appear.
TEST(OperationGuardTest, SuccessReturnsTheBodysValueAndReportsNothing) {
  TelemetryAggregator telemetry("key", TelemetryOptions{});
  testing::internal::CaptureStderr();
  const int value = RunPublicOperation("Get", &telemetry, [] { return 41 + 1; });
  std::string text = "unchanged";
  RunPublicOperation("Delete", &telemetry, [&] { text = "ran"; });
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(value, 42);
  EXPECT_EQ(text, "ran");
  EXPECT_TRUE(telemetry.PendingErrors().empty());
}

TEST(OperationGuardTest, FailureIsReportedAndRethrownUnchanged) {
  TelemetryAggregator telemetry("key", TelemetryOptions{});
  // The very exception object thrown comes out, with its own type.
  const std::exception_ptr original = std::make_exception_ptr(CustomError("Vector contains NaN"));
  testing::internal::CaptureStderr();
  try {
    RunPublicOperation("Upsert", &telemetry, [&] { std::rethrow_exception(original); });
    ADD_FAILURE() << "no exception";
  } catch (const CustomError& e) {
    EXPECT_EQ(std::current_exception(), original);
    EXPECT_STREQ(e.what(), "Vector contains NaN");
  }
  try {
    // A thrown value not derived from std::exception is reported as "Unknown exception" and
    // rethrown unchanged as an int.
    RunPublicOperation("Query", &telemetry, [] { throw 7; });
    ADD_FAILURE() << "no exception";
  } catch (int v) {
    EXPECT_EQ(v, 7);
  }
  // Each failure writes one stderr line, "[ERROR] " followed by the same description that
  // telemetry receives.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[ERROR] Exception in Upsert: Vector contains NaN\n"
            "[ERROR] Unknown exception in Query\n");
  EXPECT_EQ(Descriptions(telemetry),
            (std::vector<std::string>{"Exception in Upsert: Vector contains NaN",
                                      "Unknown exception in Query"}));
}

// Each nesting level logs to stderr, but only the innermost guard sends to telemetry. A later
// failure through the same path is sent again, not suppressed.
TEST(OperationGuardTest, NestedFailureIsSentOnceByTheInnermostGuard) {
  TelemetryAggregator telemetry("key", TelemetryOptions{});
  // An outer LoadIndex guard wraps an inner EncryptedIndex guard, both holding the same
  // aggregator.
  auto load = [&](const char* message) {
    return RunPublicOperation("LoadIndex", &telemetry, [&] {
      return RunPublicOperation("EncryptedIndex", &telemetry,
                                [&]() -> int { throw std::runtime_error(message); });
    });
  };
  testing::internal::CaptureStderr();
  EXPECT_THROW(load("Encrypted payload size too small"), std::runtime_error);
  EXPECT_THROW(load("second failure"), std::runtime_error);  // a later failure is sent again
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[ERROR] Exception in EncryptedIndex: Encrypted payload size too small\n"
            "[ERROR] Exception in LoadIndex: Encrypted payload size too small\n"
            "[ERROR] Exception in EncryptedIndex: second failure\n"
            "[ERROR] Exception in LoadIndex: second failure\n");
  EXPECT_EQ(Descriptions(telemetry),
            (std::vector<std::string>{"Exception in EncryptedIndex: Encrypted payload size too small",
                                      "Exception in EncryptedIndex: second failure"}));

  // An inner guard without an aggregator leaves the report to the outer one.
  TelemetryAggregator outer("key", TelemetryOptions{});
  testing::internal::CaptureStderr();
  // The inner guard has no aggregator, so the outer one records the failure under its own name,
  // LoadIndex.
  EXPECT_THROW(RunPublicOperation("LoadIndex", &outer,
                                  [] { RunPublicOperation("EncryptedIndex", nullptr,
                                                          [] { throw std::logic_error("x"); }); }),
               std::logic_error);
  // Stops the capture; the text is not checked here.
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(Descriptions(outer), std::vector<std::string>{"Exception in LoadIndex: x"});
}

// Four threads each fail 10 times, and all 40 records must arrive. A failure on one thread must
// not be taken as nested inside another thread's.
TEST(OperationGuardTest, ThreadsReportIndependently) {
  TelemetryAggregator telemetry("key", TelemetryOptions{});
  testing::internal::CaptureStderr();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        try {
          RunPublicOperation("Delete", &telemetry, [&] {
            throw std::runtime_error("thread " + std::to_string(t));
          });
        } catch (const std::runtime_error&) {
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(telemetry.PendingErrors().size(), 40u);
}

}  // namespace
}  // namespace vorlix
