/*
 * Fills a buffer from RAND_bytes in pieces of at most 2^30 bytes.
 */
#include "crypto/random_bytes.h"

#include <algorithm>

#include <openssl/rand.h>

namespace vorlix_encrypted_index::internal::cryptography {

bool FillRandomBytes(uint8_t* out, size_t size) {
  constexpr size_t kPiece = size_t{1} << 30;  // RAND_bytes takes an int count
  while (size > 0) {
    const size_t piece = std::min(size, kPiece);
    // For 3 GiB this makes three 1 GiB draws. It stops at the first failure, and earlier pieces
    // stay written.
    if (RAND_bytes(out, static_cast<int>(piece)) != 1) return false;
    out += piece;
    size -= piece;
  }
  return true;
}

}  // namespace vorlix_encrypted_index::internal::cryptography
