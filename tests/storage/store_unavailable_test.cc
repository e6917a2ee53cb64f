// The reconnection rule of the server-backed keystores, on a simulated connection.
#include "storage/store_unavailable.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/error_text.h"

namespace vorlix_encrypted_index::internal::backing_store {
namespace {

using vorlix_test::ErrorOf;

TEST(ReconnectTest, RefusedAttemptsAreRepeatedButATimeOutIsNot) {
  struct Case {
    std::chrono::milliseconds attempt_takes;
    int succeeds_at;  // 0: never
    int attempts;
    std::string error;
  } cases[] = {
      {std::chrono::milliseconds(0), 0, kReconnectAttempts, "Lost: refused"},
      {std::chrono::milliseconds(0), 2, 2, ""},
      {kReconnectWindow, 0, 1, "Lost: refused"},  // waited for its time-out: given up
  };
  for (const Case& c : cases) {
    int attempts = 0;
    std::string error = ErrorOf([&] {
      Reconnect("Lost", [&] {
        ++attempts;
        std::this_thread::sleep_for(c.attempt_takes);
        if (attempts != c.succeeds_at) throw std::runtime_error("refused");
      });
    });
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(attempts, c.attempts);
  }
  EXPECT_THROW(Reconnect("Lost", [] { throw std::runtime_error("refused"); }),
               StoreUnavailableError);
}

// A server that answers but is not ready (loading its data set) for its first `not_ready`
// attempts, after `refused` refused ones.
TEST(ReconnectTest, AServerNotReadyIsWaitedForWithinTheReadyWait) {
  using std::chrono::milliseconds;
  struct Case {
    int refused;
    int not_ready;  // -1: never ready
    milliseconds ready_wait;
    std::string error;  // "" when it connects
    int attempts;       // 0: not checked (depends on how long the pauses took)
  } cases[] = {
      {0, 5, milliseconds(5000), "", 6},  // more not-ready attempts than kReconnectAttempts
      {2, 3, milliseconds(5000), "", 6},  // refused ones still count, not-ready ones do not
      {0, -1, milliseconds(300), "Lost: LOADING", 0},  // not ready within the wait: given up
      {0, 1, milliseconds(0), "Lost: LOADING", 1},     // no wait asked for
  };
  for (const Case& c : cases) {
    int attempts = 0;
    std::string error = ErrorOf([&] {
      Reconnect(
          "Lost",
          [&] {
            ++attempts;
            if (attempts <= c.refused) throw std::runtime_error("refused");
            if (c.not_ready < 0 || attempts <= c.refused + c.not_ready) {
              throw ServerNotReadyError("LOADING");
            }
          },
          c.ready_wait);
    });
    EXPECT_EQ(error, c.error) << c.refused << " " << c.not_ready;
    if (c.attempts > 0) {
      EXPECT_EQ(attempts, c.attempts) << c.refused << " " << c.not_ready;
    }
  }
  EXPECT_THROW(Reconnect("Lost", [] { throw ServerNotReadyError("LOADING"); },
                         std::chrono::milliseconds(200)),
               StoreUnavailableError);
}

TEST(ConnectWhenReadyTest, WaitsOnlyForAServerNotReady) {
  int attempts = 0;
  ConnectWhenReady("Failed", std::chrono::milliseconds(5000), [&] {
    if (++attempts < 4) throw ServerNotReadyError("LOADING");
  });
  EXPECT_EQ(attempts, 4);
  // Not ready for longer than the wait: unavailable, with the server's reason.
  EXPECT_THROW(ConnectWhenReady("Failed", std::chrono::milliseconds(200),
                                [] { throw ServerNotReadyError("LOADING"); }),
               StoreUnavailableError);
  EXPECT_EQ(ErrorOf([] {
              ConnectWhenReady("Failed", std::chrono::milliseconds(0),
                               [] { throw ServerNotReadyError("LOADING"); });
            }),
            "Failed: LOADING");
  // Any other failure passes unchanged, at once.
  attempts = 0;
  EXPECT_THROW(ConnectWhenReady("Failed", std::chrono::milliseconds(5000),
                                [&] {
                                  ++attempts;
                                  throw std::invalid_argument("bad port");
                                }),
               std::invalid_argument);
  EXPECT_EQ(attempts, 1);
}

// A connection is simulated by a flag: `drops` operations in a row break it while failing.
struct Session {
  bool broken = false;
  int connects = 0;
  int runs = 0;
  int drops = 0;
  bool server_up = true;

  int Run(bool fails_anyway = false) {
    ++runs;
    if (drops > 0) {
      --drops;
      broken = true;
      throw std::runtime_error("HGET command failed");
    }
    if (fails_anyway) throw std::invalid_argument("bad key");
    return 7;
  }
  int RunReconnectingOnce(bool fails_anyway = false) {
    return RunReconnecting([&] { return Run(fails_anyway); }, [&] { return broken; },
                           [] { return std::string("the server closed the connection"); },
                           [&] {
                             Reconnect("Lost", [&] {
                               if (!server_up) throw std::runtime_error("Connection refused");
                               ++connects;
                               broken = false;
                             });
                           });
  }
};

TEST(RunReconnectingTest, ADroppedConnectionIsReplacedAndTheOperationRepeatedOnce) {
  Session healthy;
  EXPECT_EQ(healthy.RunReconnectingOnce(), 7);
  EXPECT_EQ(healthy.connects, 0);

  Session dropped_once{.drops = 1};
  EXPECT_EQ(dropped_once.RunReconnectingOnce(), 7);
  EXPECT_EQ(dropped_once.connects, 1);
  EXPECT_EQ(dropped_once.runs, 2);

  Session dropped_twice{.drops = 2};
  try {
    dropped_twice.RunReconnectingOnce();
    ADD_FAILURE() << "no error";
  } catch (const StoreUnavailableError& e) {
    EXPECT_STREQ(e.what(), "HGET command failed: the server closed the connection");
  }
  EXPECT_EQ(dropped_twice.runs, 2);
  // The next operation finds the connection broken and replaces it before running.
  EXPECT_EQ(dropped_twice.RunReconnectingOnce(), 7);
  EXPECT_EQ(dropped_twice.connects, 2);

  Session server_gone{.drops = 1, .server_up = false};
  EXPECT_EQ(ErrorOf([&] { server_gone.RunReconnectingOnce(); }), "Lost: Connection refused");
  EXPECT_EQ(server_gone.runs, 1);

  // Failures of a healthy connection pass unchanged and are not repeated.
  Session refused;
  EXPECT_THROW(refused.RunReconnectingOnce(true), std::invalid_argument);
  EXPECT_EQ(refused.runs, 1);
}

}  // namespace
}  // namespace vorlix_encrypted_index::internal::backing_store
