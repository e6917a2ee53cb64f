/*
 * Runs OpenSSL's crypto and SSL initialisation once per process.
 */
#include "crypto/openssl_init.h"

#include <openssl/crypto.h>
#include <openssl/ssl.h>

namespace vorlix_encrypted_index::internal::cryptography {

void InitializeOpenSSL() {
  // A function-local static is initialised once, even when several threads call at the same time.
  static const bool done = [] {
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
    OPENSSL_init_ssl(0, nullptr);
    return true;
  }();
  (void)done;
}

}  // namespace vorlix_encrypted_index::internal::cryptography
