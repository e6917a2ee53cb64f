#include <gtest/gtest.h>

#include "common/shared_work.h"
#include "crypto/openssl_init.h"

int main(int argc, char** argv) {
  vorlix_encrypted_index::internal::cryptography::InitializeOpenSSL();
  // Steps get every thread they ask for, whatever else the machine runs: the tests of parallel
  // work must run it in parallel.
  vorlix::internal::SetTeamGauge(false);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
