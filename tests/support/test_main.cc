#include <gtest/gtest.h>

#include "crypto/openssl_init.h"

int main(int argc, char** argv) {
  vorlix_encrypted_index::internal::cryptography::InitializeOpenSSL();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
