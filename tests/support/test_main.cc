#include <chrono>

#include <gtest/gtest.h>

#include "common/shared_work.h"
#include "crypto/openssl_init.h"
#include "storage/server_wait.h"

int main(int argc, char** argv) {
  vorlix_encrypted_index::internal::cryptography::InitializeOpenSSL();
  // Steps get every thread they ask for, whatever else the machine runs: the tests of parallel
  // work must run it in parallel.
  vorlix::internal::SetTeamGauge(false);
  // A Redis server of the tests shares the machine with them: on a loaded machine its answer to a
  // new connection's set-up can take longer than the default bound, which is not what these tests
  // test (no test here makes a Redis server silent).
  vorlix_encrypted_index::internal::backing_store::SetRedisConnectTimeout(std::chrono::seconds(30));
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
