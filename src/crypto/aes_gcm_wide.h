// AES-256-GCM on 512-bit registers: four AES blocks per instruction (VAES) and four carry-less
// multiplies per instruction (VPCLMULQDQ) for the rows of crypto/aes_gcm.h (12-byte IV, no
// additional data, 16-byte tag). On processors without these instructions the library keeps to
// OpenSSL; both give the same bytes. Only this pair of files is built for the wide instruction
// sets, and nothing here may run before vorlix::CpuHasWideAes() (common/cpu_features.h) said yes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vorlix_encrypted_index::internal::cryptography::wide {

// One expanded key: the AES-256 round keys and the first 33 powers of the hash key. Secret:
// wiped when destroyed. Immutable after construction, so one object serves any number of
// threads. Construct only when vorlix::CpuHasWideAes().
class GcmKey {
 public:
  explicit GcmKey(const uint8_t key[32]);
  ~GcmKey();
  GcmKey(const GcmKey&) = delete;
  GcmKey& operator=(const GcmKey&) = delete;

  // Encrypts `len` bytes at `in` into `out` under the 12-byte `iv` and writes the 16-byte tag.
  // `out` may be `in`.
  void Seal(const uint8_t* iv, const uint8_t* in, size_t len, uint8_t* out, uint8_t* tag) const;

  // Decrypts `len` bytes at `in` into `out` and returns whether `tag` matched, compared in
  // constant time. On false the `len` bytes at `out` (which may be `in`) are zero: no
  // unauthenticated plaintext is left for the caller.
  bool Open(const uint8_t* iv, const uint8_t* in, size_t len, const uint8_t* tag,
            uint8_t* out) const;

 private:
  friend class GcmRows;
  // 15 round keys, 16 bytes each.
  alignas(64) uint8_t round_keys_[15 * 16];
  // H^33, H^32, ..., H^1 in the byte-reversed form the multiplier works in, then 32 zero blocks
  // so that the powers of a short last chunk are read at an offset without leaving the array. The
  // kernels index the powers from H^32 (powers()); H^33 lets the last chunk of a row hash its
  // blocks and the row's length block in one sum.
  alignas(64) uint8_t powers_[65 * 16];

  const uint8_t* powers() const { return powers_ + 16; }
};

// Rows one after another on one thread under one GcmKey: Seal and Open are GcmKey's, but the round
// keys are laid out for the wide registers once for the whole run rather than once a row, and
// wiped, with the last row's state, when the object is destroyed. Not shared between threads; must
// not outlive its key.
class GcmRows {
 public:
  explicit GcmRows(const GcmKey& key);
  ~GcmRows();
  GcmRows(const GcmRows&) = delete;
  GcmRows& operator=(const GcmRows&) = delete;

  void Seal(const uint8_t* iv, const uint8_t* in, size_t len, uint8_t* out, uint8_t* tag);
  bool Open(const uint8_t* iv, const uint8_t* in, size_t len, const uint8_t* tag, uint8_t* out);

  // Two Open calls of the same length, rows 0 and 1 of the arrays: opened[r] is row r's answer,
  // and row r's `len` bytes at out[r] are zero when it is false. Rows of at most kPairMaxBytes (one
  // chunk of the kernels) go through them side by side, which is faster than one after the other.
  void OpenPair(const uint8_t* const iv[2], const uint8_t* const in[2], size_t len,
                const uint8_t* const tag[2], uint8_t* const out[2], bool opened[2]);

  // The longest rows OpenPair takes side by side.
  static constexpr size_t kPairMaxBytes = 512;

  // Bytes of the kernels' row state: 15 broadcast round keys, byte orders, counters and hash.
  static constexpr size_t kStateBytes = 21 * 64;

 private:
  const uint8_t* powers_;
  alignas(64) uint8_t state_[kStateBytes];
};

}  // namespace vorlix_encrypted_index::internal::cryptography::wide
