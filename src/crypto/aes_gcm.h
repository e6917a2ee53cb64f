// Batch AES-256-GCM encryption of rows: the one format of every encrypted value the engine
// writes. An encrypted row of a plaintext of L bytes is L + 28 bytes:
//
//   bytes 0..11          IV, 12 fresh random bytes per row (or given by the caller, GivenIvs)
//   bytes 12..12+L-1     ciphertext (same length as the plaintext)
//   bytes 12+L..12+L+15  GCM tag (128 bits)
//
// There is no additional authenticated data. A plaintext row must be shorter than 2^31 bytes.
//
// Absent rows: a fixed-width encrypted row whose first 16 bytes are all zero is absent (a store
// answers a key it does not hold with a zero row); decryption skips it without failing. A
// variable-width entry of 0 bytes is absent too.
//
// Every batch function runs one parallel pass, a shared step (common/shared_work.h): the calling
// thread starts at once and free helper threads join, so a helper the system schedules late never
// holds it up. `threads` names the most threads to use; 0 or less means the calling thread's
// StepThreads(). A batch with too few rows to share out (one range of rows, a small batch), or a
// call from inside a parallel region, stays on the calling thread. Rows are handed out in blocks
// as threads come free.
//
// Errors are raised once per batch after the step ends; a batch that raises returns no
// result (decrypted plaintext of a failed batch is wiped before it is released). All functions
// are reentrant and keep no state between calls.
#pragma once

#include <array>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/array2d.h"
#include "common/variable_rows.h"
#include "crypto/secret_key.h"

namespace vorlix_encrypted_index::internal::cryptography {

inline constexpr size_t kIvSize = 12;
inline constexpr size_t kTagSize = 16;
// Bytes an encrypted row adds to its plaintext (IV and tag).
inline constexpr size_t kEncryptionOverhead = kIvSize + kTagSize;
// Longest plaintext one encrypted row may hold.
inline constexpr size_t kMaxRowBytes = static_cast<size_t>(INT_MAX);

// IVs chosen by the caller for the rows of one encryption call: row r is encrypted under the IV
// bases[r * kIvSize .. r * kIvSize + 11] XOR `mask`. The caller promises what makes a GCM nonce
// safe: the bases are drawn uniformly at random for this call (crypto/random_bytes.h) and no
// base is used twice with one mask under one key (engine/item_write_tag.h states the argument
// for its use). `bases` must hold kIvSize bytes per row of the call.
struct GivenIvs {
  const uint8_t* bases = nullptr;
  std::array<uint8_t, kIvSize> mask{};
};

// Encrypts n rows of `len` bytes, stored back to back at `rows`, each under a fresh IV (or the
// IV `ivs` gives it). Returns n rows of len + 28 bytes (0 x 0 and no random draw when n is 0).
// Throws std::invalid_argument (errors::RowTooLarge) when len exceeds kMaxRowBytes, and
// std::runtime_error "Encryption failed for <F> items" (logged at ERROR) when any row failed.
vorlix::Array2D<unsigned char> EncryptItemsFixed(const uint8_t* rows, size_t n, size_t len,
                                                 const Key& key, int threads = 0,
                                                 const GivenIvs* ivs = nullptr);

// Decrypts n encrypted rows of `row_len` bytes stored back to back at `rows`. Returns n rows of
// row_len - 28 bytes; absent rows stay zero. n = 0 returns 0 x 0 without further checks.
// Throws std::runtime_error "Encrypted payload size too small" when row_len < 28,
// std::invalid_argument (errors::RowTooLarge) when row_len - 28 exceeds kMaxRowBytes, and
// std::runtime_error "Decryption failed for <F> items" when any row fails its tag check (wrong
// key, any altered byte).
vorlix::Array2D<unsigned char> DecryptItemsFixed(const uint8_t* rows, size_t n, size_t row_len,
                                                 const Key& key, int threads = 0);

// As DecryptItemsFixed, but plaintext row r is written at out + r * out_stride; the caller's
// buffer must hold n rows at that stride. The bytes of an absent row are left untouched. On a
// failure every row this call wrote is wiped to zero before the error is raised.
// Additionally throws std::runtime_error "Output row stride too small for plaintext size" when
// out_stride < row_len - 28. n = 0 returns at once.
void DecryptItemsFixedInto(const uint8_t* rows, size_t n, size_t row_len, const Key& key,
                           uint8_t* out, size_t out_stride, int threads = 0);

// One block of DecryptItemsFixedBlocksInto: n encrypted rows back to back at `rows`, plaintext
// row r written at out + r * (the call's out_stride).
struct FixedRowBlock {
  const uint8_t* rows;
  size_t n;
  uint8_t* out;
};

// DecryptItemsFixedInto for several blocks of rows of the same row_len, as one parallel pass
// (one team for all rows rather than one per block). The checks and texts are those of
// DecryptItemsFixedInto. When rows fail, every row of every block this call wrote is wiped and the
// error names the failed rows of the first block that has any, as calling DecryptItemsFixedInto
// block after block would.
void DecryptItemsFixedBlocksInto(const std::vector<FixedRowBlock>& blocks, size_t row_len,
                                 const Key& key, size_t out_stride, int threads = 0);

// DecryptItemsFixedInto on the calling thread (threads = 1), call after call under one key: the
// same bytes, checks and errors, with the key expanded for the kernels once for all the calls
// rather than once a call. The expanded key is wiped when the object is destroyed. Used by one
// thread at a time; must not outlive `key`.
class FixedRowsDecryptor {
 public:
  explicit FixedRowsDecryptor(const Key& key);
  ~FixedRowsDecryptor();
  FixedRowsDecryptor(const FixedRowsDecryptor&) = delete;
  FixedRowsDecryptor& operator=(const FixedRowsDecryptor&) = delete;

  void DecryptInto(const uint8_t* rows, size_t n, size_t row_len, uint8_t* out,
                   size_t out_stride);

 private:
  struct Ciphers;
  const Key& key_;
  std::unique_ptr<Ciphers> ciphers_;
};

// Encrypts each entry (any length, also 0: 28 bytes out). Entry i of the result is the encrypted
// row of items[i], under a fresh IV or the one `ivs` gives it. Throws as EncryptItemsFixed (the
// length check applies to every entry).
std::vector<std::vector<uint8_t>> EncryptItemsVariable(
    const std::vector<std::vector<uint8_t>>& items, const Key& key, int threads = 0,
    const GivenIvs* ivs = nullptr);
// EncryptItemsVariable for texts: entry i of the result is the encrypted row of the bytes of
// texts[i]. Reads the texts where they lie (no plaintext copy is made); same checks and texts.
std::vector<std::vector<uint8_t>> EncryptTexts(std::span<const std::string> texts, const Key& key,
                                               int threads = 0, const GivenIvs* ivs = nullptr);

// Decrypts each entry: one of 28 bytes or more gives its plaintext; an empty entry stays empty
// with no failure; an entry of 1 to 27 bytes counts as a failed row. Throws as
// DecryptItemsFixed.
std::vector<std::vector<uint8_t>> DecryptItemsVariable(
    const std::vector<std::vector<uint8_t>>& rows, const Key& key, int threads = 0);

// DecryptItemsVariable with each plaintext written straight into a string of `out` (resized to
// the rows; an empty row gives an empty string): the same checks and failures, and every string
// wiped before a failure is raised. A short text (an id) then needs no buffer of its own.
void DecryptTextsInto(const vorlix::VariableRows& rows, const Key& key, int threads,
                      std::vector<std::string>& out);

// Whether encryption and decryption run on the wide kernels of crypto/aes_gcm_wide.h (the same
// bytes as OpenSSL, several times faster on short rows): when the processor has them, unless a
// test turned them off.
bool WideKernelsInUse();

namespace internal {
// Tests only: allows or forbids the wide kernels for batches and encryptors created afterwards,
// so that the OpenSSL path is tested on processors that have them. Default: allowed.
void SetWideKernelsAllowed(bool allowed);
}  // namespace internal

}  // namespace vorlix_encrypted_index::internal::cryptography
