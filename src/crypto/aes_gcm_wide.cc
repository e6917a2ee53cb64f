// Built with -maes -mpclmul -mavx512f -mavx512bw -mavx512vl -mvaes -mvpclmulqdq. Nothing but
// intrinsics and C functions is used here, so that no inline function of a shared header is
// compiled for these instruction sets and chosen by the linker for code that runs everywhere.
#include "crypto/aes_gcm_wide.h"

#include <immintrin.h>
#include <string.h>

#include <openssl/crypto.h>

namespace vorlix_encrypted_index::internal::cryptography::wide {
namespace {

#define WIDE_INLINE inline __attribute__((always_inline))

constexpr int kRounds = 14;

// Zeroes a local object that held key material. The empty assembly statement, which may read the
// memory, keeps the compiler from dropping the stores as dead.
WIDE_INLINE void WipeLocal(void* data, size_t size) {
  memset(data, 0, size);
  __asm__ __volatile__("" : : "r"(data) : "memory");
}

// Blocks of one chunk, eight 512-bit registers: its hash is reduced once, and its counter blocks
// (with the tag's own block in the first chunk) go through the AES rounds side by side.
constexpr size_t kChunkBlocks = 32;
constexpr size_t kChunkBytes = kChunkBlocks * 16;

// ---- AES-256 key expansion -------------------------------------------------------------------

// v ^ (v << 32) ^ (v << 64) ^ (v << 96): word i of a round key is the XOR of words 0..i of the
// key two before it, plus the round's word from the key-generation assist.
WIDE_INLINE __m128i PrefixXor(__m128i v) {
  __m128i shifted = _mm_slli_si128(v, 4);
  v = _mm_xor_si128(v, shifted);
  shifted = _mm_slli_si128(shifted, 4);
  v = _mm_xor_si128(v, shifted);
  shifted = _mm_slli_si128(shifted, 4);
  return _mm_xor_si128(v, shifted);
}

WIDE_INLINE __m128i ExpandFirst(__m128i previous, __m128i assist) {
  return _mm_xor_si128(PrefixXor(previous), _mm_shuffle_epi32(assist, 0xff));
}

WIDE_INLINE __m128i ExpandSecond(__m128i first, __m128i previous) {
  return _mm_xor_si128(PrefixXor(previous),
                       _mm_shuffle_epi32(_mm_aeskeygenassist_si128(first, 0x00), 0xaa));
}

// Round keys 2i and 2i+1 (only 2i for the last) from the two before them.
template <int kRcon>
void ExpandPair(__m128i* keys, int i) {
  keys[2 * i] = ExpandFirst(keys[2 * i - 2], _mm_aeskeygenassist_si128(keys[2 * i - 1], kRcon));
  if (2 * i + 1 <= kRounds) keys[2 * i + 1] = ExpandSecond(keys[2 * i], keys[2 * i - 1]);
}

void ExpandKey(const uint8_t* key, __m128i* keys) {
  keys[0] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key));
  keys[1] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key + 16));
  ExpandPair<0x01>(keys, 1);
  ExpandPair<0x02>(keys, 2);
  ExpandPair<0x04>(keys, 3);
  ExpandPair<0x08>(keys, 4);
  ExpandPair<0x10>(keys, 5);
  ExpandPair<0x20>(keys, 6);
  ExpandPair<0x40>(keys, 7);
}

WIDE_INLINE __m128i EncryptBlock(__m128i block, const __m128i* keys) {
  block = _mm_xor_si128(block, keys[0]);
  for (int r = 1; r < kRounds; ++r) block = _mm_aesenc_si128(block, keys[r]);
  return _mm_aesenclast_si128(block, keys[kRounds]);
}

// ---- GHASH --------------------------------------------------------------------------------
// Blocks are byte-reversed on load, so that a field element is one 128-bit integer; the product
// of two is then the carry-less product shifted left by one bit and reduced by
// x^128 + x^7 + x^2 + x + 1. The three partial products (low, middle, high) of several
// multiplications add up before the one shift and reduction, which are linear.

// A function, not a constant: a namespace-scope initializer would run, built for these
// instruction sets, on every processor when the library loads.
WIDE_INLINE __m128i Reversed() {
  return _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
}

WIDE_INLINE __m128i Reduce(__m128i low, __m128i middle, __m128i high) {
  __m128i lo = _mm_xor_si128(low, _mm_slli_si128(middle, 8));
  __m128i hi = _mm_xor_si128(high, _mm_srli_si128(middle, 8));
  // [hi:lo] <<= 1
  __m128i lo_carry = _mm_srli_epi32(lo, 31);
  __m128i hi_carry = _mm_srli_epi32(hi, 31);
  lo = _mm_slli_epi32(lo, 1);
  hi = _mm_slli_epi32(hi, 1);
  const __m128i across = _mm_srli_si128(lo_carry, 12);
  hi_carry = _mm_slli_si128(hi_carry, 4);
  lo_carry = _mm_slli_si128(lo_carry, 4);
  lo = _mm_or_si128(lo, lo_carry);
  hi = _mm_or_si128(hi, hi_carry);
  hi = _mm_or_si128(hi, across);
  // Fold the low half into the high one.
  __m128i a = _mm_slli_epi32(lo, 31);
  __m128i b = _mm_slli_epi32(lo, 30);
  __m128i c = _mm_slli_epi32(lo, 25);
  a = _mm_xor_si128(a, b);
  a = _mm_xor_si128(a, c);
  b = _mm_srli_si128(a, 4);
  a = _mm_slli_si128(a, 12);
  lo = _mm_xor_si128(lo, a);
  __m128i d = _mm_srli_epi32(lo, 1);
  __m128i e = _mm_srli_epi32(lo, 2);
  __m128i f = _mm_srli_epi32(lo, 7);
  d = _mm_xor_si128(d, e);
  d = _mm_xor_si128(d, f);
  d = _mm_xor_si128(d, b);
  lo = _mm_xor_si128(lo, d);
  return _mm_xor_si128(hi, lo);
}

WIDE_INLINE __m128i Multiply(__m128i a, __m128i b) {
  const __m128i middle = _mm_xor_si128(_mm_clmulepi64_si128(a, b, 0x10),
                                       _mm_clmulepi64_si128(a, b, 0x01));
  return Reduce(_mm_clmulepi64_si128(a, b, 0x00), middle, _mm_clmulepi64_si128(a, b, 0x11));
}

WIDE_INLINE __m128i FoldLanes(__m512i v) {
  const __m256i half = _mm256_xor_si256(_mm512_castsi512_si256(v),
                                        _mm512_extracti64x4_epi64(v, 1));
  return _mm_xor_si128(_mm256_castsi256_si128(half), _mm256_extracti128_si256(half, 1));
}

// ---- Counter mode and the row ----------------------------------------------------------------

// The mask of the bytes of register q (64 bytes) that lie within the first `bytes` of a chunk.
WIDE_INLINE __mmask64 RegisterMask(size_t bytes, size_t q) {
  if (bytes >= (q + 1) * 64) return ~__mmask64{0};
  if (bytes <= q * 64) return 0;
  return (__mmask64{1} << (bytes - q * 64)) - 1;
}

// What one row's chunks share: the broadcast round keys, the counters, the hash so far and the
// mask of the tag.
struct RowState {
  __m512i keys[kRounds + 1];
  __m512i reverse;
  __m512i iv_lanes;
  __m512i counter_order;
  __m512i counters;
  __m512i tag_mask;
  __m128i hash;
};

// The AES rounds over kAll registers of counter blocks, side by side, under the broadcast round
// keys of `st`; between(r) runs after each middle round r (1 .. kRounds - 1), so that other work
// is issued among the rounds.
template <size_t kAll, typename Between>
WIDE_INLINE void Rounds(const RowState& st, __m512i* x, Between&& between) {
#pragma GCC unroll 16
  for (size_t q = 0; q < kAll; ++q) x[q] = _mm512_xor_si512(x[q], st.keys[0]);
#pragma GCC unroll 16
  for (int r = 1; r < kRounds; ++r) {
#pragma GCC unroll 16
    for (size_t q = 0; q < kAll; ++q) x[q] = _mm512_aesenc_epi128(x[q], st.keys[r]);
    between(r);
  }
#pragma GCC unroll 16
  for (size_t q = 0; q < kAll; ++q) x[q] = _mm512_aesenclast_epi128(x[q], st.keys[kRounds]);
}

template <size_t kAll>
WIDE_INLINE void EncryptRegisters(const RowState& st, __m512i* x) {
  Rounds<kAll>(st, x, [](int) __attribute__((always_inline)) {});
}

// Register q (64 bytes) of a chunk of `bytes` bytes at `data`: whole registers move with plain
// loads and stores, which cost less than masked ones on some processors; only a chunk's last,
// partial register is masked (the bytes past the chunk read as zero and are never written).
WIDE_INLINE __m512i LoadRegister(const uint8_t* data, size_t bytes, size_t q) {
  return bytes >= (q + 1) * 64 ? _mm512_loadu_si512(data + q * 64)
                               : _mm512_maskz_loadu_epi8(RegisterMask(bytes, q), data + q * 64);
}

WIDE_INLINE void StoreRegister(uint8_t* data, size_t bytes, size_t q, __m512i value) {
  if (bytes >= (q + 1) * 64) {
    _mm512_storeu_si512(data + q * 64, value);
  } else {
    _mm512_mask_storeu_epi8(data + q * 64, RegisterMask(bytes, q), value);
  }
}

// The three partial products of the hash of one chunk, summed lane by lane.
struct HashSums {
  __m512i low = _mm512_setzero_si512();
  __m512i middle = _mm512_setzero_si512();
  __m512i high = _mm512_setzero_si512();
};

// The power of H for the first block of a chunk of `bytes` bytes: its n blocks take H^n .. H^1.
WIDE_INLINE const uint8_t* FirstPower(const uint8_t* powers, size_t bytes) {
  return powers + (kChunkBlocks - (bytes + 15) / 16) * 16;
}

// Adds register q of a chunk's ciphertext (zero past the chunk), byte-reversed and times the
// powers of its blocks, to `sums`; `hash`, the row's hash before the chunk, is added to the
// chunk's first block.
WIDE_INLINE void HashRegister(const RowState& st, const uint8_t* first, __m512i cipher, size_t q,
                              __m128i hash, HashSums& sums) {
  __m512i c = _mm512_shuffle_epi8(cipher, st.reverse);
  if (q == 0) c = _mm512_xor_si512(c, _mm512_zextsi128_si512(hash));
  const __m512i h = _mm512_loadu_si512(first + q * 64);
  sums.low = _mm512_xor_si512(sums.low, _mm512_clmulepi64_epi128(c, h, 0x00));
  sums.high = _mm512_xor_si512(sums.high, _mm512_clmulepi64_epi128(c, h, 0x11));
  sums.middle = _mm512_ternarylogic_epi64(sums.middle, _mm512_clmulepi64_epi128(c, h, 0x10),
                                          _mm512_clmulepi64_epi128(c, h, 0x01), 0x96);
}

// The hash of a chunk: (hash + X0) H^n + ... + X(n-1) H.
WIDE_INLINE __m128i ReduceSums(const HashSums& sums) {
  return Reduce(FoldLanes(sums.low), FoldLanes(sums.middle), FoldLanes(sums.high));
}

// Encrypting: the `bytes` bytes (more than (kRegisters - 1) * 64, at most kRegisters * 64) of one
// chunk at `in`, XOR the key stream in x[0..kRegisters), are stored to `out` and that ciphertext
// is hashed into `sums` with the powers from `first`, `hash` added to its first block.
template <size_t kRegisters>
WIDE_INLINE void XorAndHash(const RowState& st, const uint8_t* first, const __m512i* x,
                            const uint8_t* in, uint8_t* out, size_t bytes, __m128i hash,
                            HashSums& sums) {
#pragma GCC unroll 16
  for (size_t q = 0; q < kRegisters; ++q) {
    const __m512i result = _mm512_xor_si512(LoadRegister(in, bytes, q), x[q]);
    StoreRegister(out, bytes, q, result);
    const __m512i cipher =
        bytes >= (q + 1) * 64 ? result : _mm512_maskz_mov_epi8(RegisterMask(bytes, q), result);
    HashRegister(st, first, cipher, q, hash, sums);
  }
}

// Decrypting: the AES rounds over kAll registers of counter blocks (as EncryptRegisters), with
// the hash of kRows rows' ciphertext (kRegisters registers each, chunks of `bytes` bytes at in[k],
// hashed on from hash[k] into sums[k]) worked in between the rounds. The hash does not wait for
// the key stream: its multiplies are issued among the rounds, where they overlap with them,
// rather than after the last round.
template <size_t kRows, size_t kRegisters, size_t kAll>
WIDE_INLINE void RoundsWithHash(const RowState& st, const uint8_t* first, __m512i* x,
                                const uint8_t* const* in, size_t bytes, const __m128i* hash,
                                HashSums* sums) {
  static_assert(kRegisters < kRounds, "one register of each row is hashed after each round");
  Rounds<kAll>(st, x, [&](int r) __attribute__((always_inline)) {
    const size_t q = static_cast<size_t>(r - 1);
    if (q < kRegisters) {
#pragma GCC unroll 2
      for (size_t k = 0; k < kRows; ++k) {
        HashRegister(st, first, LoadRegister(in[k], bytes, q), q, hash[k], sums[k]);
      }
    }
  });
}

// Decrypting: `in` XOR the key stream in x[0..kRegisters), `bytes` bytes, stored to `out`.
template <size_t kRegisters>
WIDE_INLINE void XorInto(const __m512i* x, const uint8_t* in, uint8_t* out, size_t bytes) {
#pragma GCC unroll 16
  for (size_t q = 0; q < kRegisters; ++q) {
    StoreRegister(out, bytes, q, _mm512_xor_si512(LoadRegister(in, bytes, q), x[q]));
  }
}

// The hash of a row of `len` bytes from the sums of its last chunk, whose n blocks were hashed
// with H^(n+1) .. H^2 (one power more than a chunk's own: FirstPower(...) - 16, which makes them
// the product of the chunk's hash and H): the length block times H is added to the same sums
// (64 bits of additional-data length, none, and 64 of ciphertext length, in bits, big-endian;
// byte-reversed, the ciphertext length is the low 64 bits), and the whole is reduced once.
WIDE_INLINE __m128i LastHash(const uint8_t* powers, HashSums& sums, size_t len) {
  // The length block has a zero upper half: two of its four partial products are zero.
  const __m128i lengths = _mm_set_epi64x(0, static_cast<long long>(len * 8));
  const __m128i h =
      _mm_load_si128(reinterpret_cast<const __m128i*>(powers + (kChunkBlocks - 1) * 16));
  sums.low = _mm512_xor_si512(sums.low,
                              _mm512_zextsi128_si512(_mm_clmulepi64_si128(lengths, h, 0x00)));
  sums.middle = _mm512_xor_si512(sums.middle,
                                 _mm512_zextsi128_si512(_mm_clmulepi64_si128(lengths, h, 0x10)));
  return ReduceSums(sums);
}

// The tag of a row whose whole hash is `hash`: back in byte order, plus `tag_mask`, the encryption
// of IV || 1.
WIDE_INLINE __m128i Tag(__m128i hash, __m128i tag_mask) {
  return _mm_xor_si128(_mm_shuffle_epi8(hash, Reversed()), tag_mask);
}

// One chunk of `bytes` bytes (more than (kRegisters - 1) * 64, at most kRegisters * 64): its
// counter blocks, with the tag's own block when kWithTag, go through the rounds side by side;
// the result is stored and the ciphertext hashed on from st.hash. When kLast, the chunk ends a
// row of `len` bytes and st.hash becomes the row's whole hash (LastHash). Unrolled for each
// register count so that every block stays in a register.
template <size_t kRegisters, bool kWithTag, bool kDecrypting, bool kLast>
WIDE_INLINE void Chunk(RowState& st, const uint8_t* powers, const uint8_t* in, uint8_t* out,
                       size_t bytes, size_t len) {
  constexpr size_t kAll = kRegisters + (kWithTag ? 1 : 0);
  const __m512i step = _mm512_set_epi32(4, 0, 0, 0, 4, 0, 0, 0, 4, 0, 0, 0, 4, 0, 0, 0);
  __m512i x[kAll];
#pragma GCC unroll 16
  for (size_t q = 0; q < kRegisters; ++q) {
    x[q] = _mm512_or_si512(st.iv_lanes, _mm512_shuffle_epi8(st.counters, st.counter_order));
    st.counters = _mm512_add_epi32(st.counters, step);
  }
  if constexpr (kWithTag) x[kRegisters] = st.tag_mask;
  const uint8_t* first = FirstPower(powers, bytes) - (kLast ? 16 : 0);
  HashSums sums;
  if constexpr (kDecrypting) {
    RoundsWithHash<1, kRegisters, kAll>(st, first, x, &in, bytes, &st.hash, &sums);
    XorInto<kRegisters>(x, in, out, bytes);
  } else {
    EncryptRegisters<kAll>(st, x);
    XorAndHash<kRegisters>(st, first, x, in, out, bytes, st.hash, sums);
  }
  st.hash = kLast ? LastHash(powers, sums, len) : ReduceSums(sums);
  if constexpr (kWithTag) st.tag_mask = x[kRegisters];
}

// The last chunk of a row, of any length from 1 to kChunkBytes.
template <bool kWithTag, bool kDecrypting>
WIDE_INLINE void LastChunk(RowState& st, const uint8_t* powers, const uint8_t* in, uint8_t* out,
                           size_t bytes, size_t len) {
  switch ((bytes + 63) / 64) {
    case 1: return Chunk<1, kWithTag, kDecrypting, true>(st, powers, in, out, bytes, len);
    case 2: return Chunk<2, kWithTag, kDecrypting, true>(st, powers, in, out, bytes, len);
    case 3: return Chunk<3, kWithTag, kDecrypting, true>(st, powers, in, out, bytes, len);
    case 4: return Chunk<4, kWithTag, kDecrypting, true>(st, powers, in, out, bytes, len);
    case 5: return Chunk<5, kWithTag, kDecrypting, true>(st, powers, in, out, bytes, len);
    case 6: return Chunk<6, kWithTag, kDecrypting, true>(st, powers, in, out, bytes, len);
    case 7: return Chunk<7, kWithTag, kDecrypting, true>(st, powers, in, out, bytes, len);
    default: return Chunk<8, kWithTag, kDecrypting, true>(st, powers, in, out, bytes, len);
  }
}

// Sets up what every row under one key shares: the round keys broadcast to all four lanes and the
// byte orders.
WIDE_INLINE void PrepareRows(RowState& st, const __m128i* keys) {
  for (int r = 0; r <= kRounds; ++r) st.keys[r] = _mm512_broadcast_i32x4(keys[r]);
  st.reverse = _mm512_broadcast_i32x4(Reversed());
  st.counter_order = _mm512_broadcast_i32x4(
      _mm_set_epi8(12, 13, 14, 15, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1));
}

// Runs counter mode over `len` bytes from `in` to `out` with the counters of `iv` (the first
// data block takes counter 2) and returns the tag: the hash of the ciphertext and its length
// block, back in byte order, plus the encryption of IV || 1. The ciphertext is the input when
// decrypting and the output when encrypting. `st` holds what PrepareRows set up.
template <bool kDecrypting>
WIDE_INLINE __m128i CounterAndTag(RowState& st, const uint8_t* powers, const uint8_t* iv,
                                  const uint8_t* in, size_t len, uint8_t* out) {
  // Lanes hold IV || counter; the counter, a native integer in the top dword of each lane, is
  // turned big-endian by a shuffle that also clears the IV bytes, and then OR-ed into the IV.
  st.iv_lanes = _mm512_broadcast_i32x4(_mm_maskz_loadu_epi8(0x0fff, iv));
  st.counters = _mm512_set_epi32(5, 0, 0, 0, 4, 0, 0, 0, 3, 0, 0, 0, 2, 0, 0, 0);
  // Counter 1 (lane 0 is what counts): encrypted beside the first chunk, it masks the tag.
  st.tag_mask = _mm512_or_si512(
      st.iv_lanes,
      _mm512_shuffle_epi8(_mm512_set_epi32(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0),
                          st.counter_order));
  st.hash = _mm_setzero_si128();

  if (len == 0) {
    // Nothing to hash and a zero length block: the hash is zero.
    EncryptRegisters<1>(st, &st.tag_mask);
  } else if (len <= kChunkBytes) {
    LastChunk<true, kDecrypting>(st, powers, in, out, len, len);
  } else {
    Chunk<kChunkBytes / 64, true, kDecrypting, false>(st, powers, in, out, kChunkBytes, len);
    size_t offset = kChunkBytes;
    for (; len - offset > kChunkBytes; offset += kChunkBytes) {
      Chunk<kChunkBytes / 64, false, kDecrypting, false>(st, powers, in + offset, out + offset,
                                                         kChunkBytes, len);
    }
    LastChunk<false, kDecrypting>(st, powers, in + offset, out + offset, len - offset, len);
  }
  return Tag(st.hash, _mm512_castsi512_si128(st.tag_mask));
}

WIDE_INLINE void SealRow(RowState& st, const uint8_t* powers, const uint8_t* iv, const uint8_t* in,
                         size_t len, uint8_t* out, uint8_t* tag) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(tag),
                   CounterAndTag<false>(st, powers, iv, in, len, out));
}

WIDE_INLINE bool OpenRow(RowState& st, const uint8_t* powers, const uint8_t* iv, const uint8_t* in,
                         size_t len, const uint8_t* tag, uint8_t* out) {
  // Compared in registers, all 16 bytes at once: no branch and no early exit on the first
  // differing byte, and the expected tag is never stored.
  const __m128i difference = _mm_xor_si128(CounterAndTag<true>(st, powers, iv, in, len, out),
                                           _mm_loadu_si128(reinterpret_cast<const __m128i*>(tag)));
  if (_mm_testz_si128(difference, difference) != 0) return true;
  // Unauthenticated plaintext never reaches the caller.
  if (len != 0) OPENSSL_cleanse(out, len);
  return false;
}

// Two rows of `len` bytes each (1 to GcmRows::kPairMaxBytes) under their own IVs, decrypted side
// by side: the counter blocks of both rows and the two tags' own blocks (lanes 0 and 1 of one
// register) go through the rounds together, which keeps more blocks in flight than one short row
// fills and spends one register of tag blocks on two rows, and each row's hash is its own. The bytes and the tags are those of two OpenRow calls.
// Writes the tag of row r, XOR-ed with the expected one, to difference[r].
template <size_t kRegisters>
WIDE_INLINE void OpenPairChunk(RowState& st, const uint8_t* powers, const uint8_t* const* iv,
                               const uint8_t* const* in, uint8_t* const* out,
                               const uint8_t* const* tag, size_t len, __m128i* difference) {
  constexpr size_t kAll = 2 * kRegisters + 1;
  const __m512i step = _mm512_set_epi32(4, 0, 0, 0, 4, 0, 0, 0, 4, 0, 0, 0, 4, 0, 0, 0);
  const __m512i first_counters = _mm512_set_epi32(5, 0, 0, 0, 4, 0, 0, 0, 3, 0, 0, 0, 2, 0, 0, 0);
  const __m512i tag_counter = _mm512_shuffle_epi8(
      _mm512_set_epi32(1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0), st.counter_order);
  __m512i x[kAll];
  __m512i tag_blocks[2];
#pragma GCC unroll 2
  for (size_t r = 0; r < 2; ++r) {
    const __m512i iv_lanes = _mm512_broadcast_i32x4(_mm_maskz_loadu_epi8(0x0fff, iv[r]));
    __m512i counters = first_counters;
#pragma GCC unroll 16
    for (size_t q = 0; q < kRegisters; ++q) {
      x[r * kRegisters + q] =
          _mm512_or_si512(iv_lanes, _mm512_shuffle_epi8(counters, st.counter_order));
      counters = _mm512_add_epi32(counters, step);
    }
    tag_blocks[r] = _mm512_or_si512(iv_lanes, tag_counter);
  }
  // Lane 0: the first row's IV || 1; lane 1: the second row's.
  x[2 * kRegisters] = _mm512_mask_blend_epi64(0x0c, tag_blocks[0], tag_blocks[1]);
  const __m128i start[2] = {_mm_setzero_si128(), _mm_setzero_si128()};
  HashSums sums[2];
  RoundsWithHash<2, kRegisters, kAll>(st, FirstPower(powers, len) - 16, x, in, len, start, sums);
  const __m128i tag_masks[2] = {_mm512_castsi512_si128(x[2 * kRegisters]),
                                _mm512_extracti32x4_epi32(x[2 * kRegisters], 1)};
#pragma GCC unroll 2
  for (size_t r = 0; r < 2; ++r) {
    XorInto<kRegisters>(x + r * kRegisters, in[r], out[r], len);
    difference[r] = _mm_xor_si128(Tag(LastHash(powers, sums[r], len), tag_masks[r]),
                                  _mm_loadu_si128(reinterpret_cast<const __m128i*>(tag[r])));
  }
}

// Two rows of the same length (1 to GcmRows::kPairMaxBytes bytes) as two OpenRow calls would open
// them.
WIDE_INLINE void OpenPairRows(RowState& st, const uint8_t* powers, const uint8_t* const* iv,
                              const uint8_t* const* in, uint8_t* const* out,
                              const uint8_t* const* tag, size_t len, bool* opened) {
  __m128i difference[2];
  switch ((len + 63) / 64) {
    case 1: OpenPairChunk<1>(st, powers, iv, in, out, tag, len, difference); break;
    case 2: OpenPairChunk<2>(st, powers, iv, in, out, tag, len, difference); break;
    case 3: OpenPairChunk<3>(st, powers, iv, in, out, tag, len, difference); break;
    case 4: OpenPairChunk<4>(st, powers, iv, in, out, tag, len, difference); break;
    case 5: OpenPairChunk<5>(st, powers, iv, in, out, tag, len, difference); break;
    case 6: OpenPairChunk<6>(st, powers, iv, in, out, tag, len, difference); break;
    case 7: OpenPairChunk<7>(st, powers, iv, in, out, tag, len, difference); break;
    default: OpenPairChunk<8>(st, powers, iv, in, out, tag, len, difference); break;
  }
  for (size_t r = 0; r < 2; ++r) {
    opened[r] = _mm_testz_si128(difference[r], difference[r]) != 0;
    // Unauthenticated plaintext never reaches the caller.
    if (!opened[r]) OPENSSL_cleanse(out[r], len);
  }
}

static_assert(sizeof(RowState) <= GcmRows::kStateBytes && alignof(RowState) <= 64);
static_assert(GcmRows::kPairMaxBytes <= kChunkBytes);

#undef WIDE_INLINE

}  // namespace

GcmKey::GcmKey(const uint8_t key[32]) {
  __m128i* keys = reinterpret_cast<__m128i*>(round_keys_);
  ExpandKey(key, keys);
  const __m128i h = _mm_shuffle_epi8(EncryptBlock(_mm_setzero_si128(), keys), Reversed());
  __m128i* powers = reinterpret_cast<__m128i*>(powers_);
  __m128i power = h;
  for (int i = kChunkBlocks; i >= 0; --i) {  // H at the end, H^2 before it, ...
    _mm_store_si128(powers + i, power);
    power = Multiply(power, h);
  }
  for (size_t i = kChunkBlocks + 1; i <= 2 * kChunkBlocks; ++i) {
    _mm_store_si128(powers + i, _mm_setzero_si128());
  }
}

GcmKey::~GcmKey() {
  OPENSSL_cleanse(round_keys_, sizeof(round_keys_));
  OPENSSL_cleanse(powers_, sizeof(powers_));
}

void GcmKey::Seal(const uint8_t* iv, const uint8_t* in, size_t len, uint8_t* out,
                  uint8_t* tag) const {
  RowState st;
  PrepareRows(st, reinterpret_cast<const __m128i*>(round_keys_));
  SealRow(st, powers(), iv, in, len, out, tag);
  WipeLocal(&st, sizeof(st));
}

bool GcmKey::Open(const uint8_t* iv, const uint8_t* in, size_t len, const uint8_t* tag,
                  uint8_t* out) const {
  RowState st;
  PrepareRows(st, reinterpret_cast<const __m128i*>(round_keys_));
  const bool opened = OpenRow(st, powers(), iv, in, len, tag, out);
  WipeLocal(&st, sizeof(st));
  return opened;
}

GcmRows::GcmRows(const GcmKey& key) : powers_(key.powers()) {
  PrepareRows(*reinterpret_cast<RowState*>(state_),
              reinterpret_cast<const __m128i*>(key.round_keys_));
}

// The broadcast round keys (960 bytes) and the last row's hash state.
GcmRows::~GcmRows() { OPENSSL_cleanse(state_, sizeof(state_)); }

void GcmRows::Seal(const uint8_t* iv, const uint8_t* in, size_t len, uint8_t* out,
                   uint8_t* tag) {
  SealRow(*reinterpret_cast<RowState*>(state_), powers_, iv, in, len, out, tag);
}

bool GcmRows::Open(const uint8_t* iv, const uint8_t* in, size_t len, const uint8_t* tag,
                   uint8_t* out) {
  return OpenRow(*reinterpret_cast<RowState*>(state_), powers_, iv, in, len, tag, out);
}

void GcmRows::OpenPair(const uint8_t* const iv[2], const uint8_t* const in[2], size_t len,
                       const uint8_t* const tag[2], uint8_t* const out[2], bool opened[2]) {
  RowState& st = *reinterpret_cast<RowState*>(state_);
  if (len == 0 || len > kPairMaxBytes) {
    for (size_t r = 0; r < 2; ++r) {
      opened[r] = OpenRow(st, powers_, iv[r], in[r], len, tag[r], out[r]);
    }
    return;
  }
  OpenPairRows(st, powers_, iv, in, out, tag, len, opened);
}

}  // namespace vorlix_encrypted_index::internal::cryptography::wide
