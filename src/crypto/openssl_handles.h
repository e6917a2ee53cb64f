// Owning handles for the OpenSSL objects of the crypto layer. Every EVP context the system
// creates lives in one of these, so that no early return or exception can leak one.
#pragma once

#include <memory>

#include <openssl/evp.h>

namespace vorlix_encrypted_index::internal::cryptography {

struct CipherContextDeleter {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
struct DigestContextDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextDeleter>;
using DigestContext = std::unique_ptr<EVP_MD_CTX, DigestContextDeleter>;

// A new cipher context, or an empty handle when OpenSSL cannot allocate one. Never throws.
inline CipherContext NewCipherContext() { return CipherContext(EVP_CIPHER_CTX_new()); }

// A new digest context, or an empty handle when OpenSSL cannot allocate one. Never throws.
inline DigestContext NewDigestContext() { return DigestContext(EVP_MD_CTX_new()); }

}  // namespace vorlix_encrypted_index::internal::cryptography
