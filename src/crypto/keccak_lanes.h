// Keccak-f[1600] over several independent states at once, one state per element of a vector
// type (GCC vector extensions), or over one state with V = uint64_t. keccak_avx512.cc and
// keccak_avx2.cc instantiate it for their instruction sets and are compiled with them enabled;
// everything here has internal linkage, so code built for a wider instruction set than the
// machine has is never shared with another file.
//
// `lanes` holds 25 groups of kWidth words: word l of group i is lane i of state l. It is read
// and written in place; no alignment is required.
//
// The lanes live in registers and in the spill slots of the permutation's own frame, which no C++
// object names: a caller that permutes secret states wipes the stack below its frame afterwards
// (sha3.cc).
#pragma once

#include <cstdint>

namespace vorlix_encrypted_index::internal::cryptography::cpu::lanes {
namespace {

constexpr uint64_t kRoundConstants[24] = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808AULL, 0x8000000080008000ULL,
    0x000000000000808BULL, 0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL,
    0x000000000000008AULL, 0x0000000000000088ULL, 0x0000000080008009ULL, 0x000000008000000AULL,
    0x000000008000808BULL, 0x800000000000008BULL, 0x8000000000008089ULL, 0x8000000000008003ULL,
    0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800AULL, 0x800000008000000AULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL,
};

template <typename V>
inline V Rotl(V x, int n) {
  return (x << n) | (x >> (64 - n));
}

template <typename V, int kWidth>
inline void KeccakFLanes(uint64_t* lanes) {
  V a[25];
  for (int i = 0; i < 25; ++i) __builtin_memcpy(&a[i], lanes + i * kWidth, sizeof(V));
  V a00 = a[0], a01 = a[1], a02 = a[2], a03 = a[3], a04 = a[4], a05 = a[5], a06 = a[6], a07 = a[7],
    a08 = a[8], a09 = a[9], a10 = a[10], a11 = a[11], a12 = a[12], a13 = a[13], a14 = a[14],
    a15 = a[15], a16 = a[16], a17 = a[17], a18 = a[18], a19 = a[19], a20 = a[20], a21 = a[21],
    a22 = a[22], a23 = a[23], a24 = a[24];
  for (int round = 0; round < 24; ++round) {
    const V c0 = a00 ^ a05 ^ a10 ^ a15 ^ a20;
    const V c1 = a01 ^ a06 ^ a11 ^ a16 ^ a21;
    const V c2 = a02 ^ a07 ^ a12 ^ a17 ^ a22;
    const V c3 = a03 ^ a08 ^ a13 ^ a18 ^ a23;
    const V c4 = a04 ^ a09 ^ a14 ^ a19 ^ a24;
    const V d0 = c4 ^ Rotl(c1, 1);
    const V d1 = c0 ^ Rotl(c2, 1);
    const V d2 = c1 ^ Rotl(c3, 1);
    const V d3 = c2 ^ Rotl(c4, 1);
    const V d4 = c3 ^ Rotl(c0, 1);
    const V b00 = a00 ^ d0;
    const V b01 = Rotl(a06 ^ d1, 44);
    const V b02 = Rotl(a12 ^ d2, 43);
    const V b03 = Rotl(a18 ^ d3, 21);
    const V b04 = Rotl(a24 ^ d4, 14);
    const V b05 = Rotl(a03 ^ d3, 28);
    const V b06 = Rotl(a09 ^ d4, 20);
    const V b07 = Rotl(a10 ^ d0, 3);
    const V b08 = Rotl(a16 ^ d1, 45);
    const V b09 = Rotl(a22 ^ d2, 61);
    const V b10 = Rotl(a01 ^ d1, 1);
    const V b11 = Rotl(a07 ^ d2, 6);
    const V b12 = Rotl(a13 ^ d3, 25);
    const V b13 = Rotl(a19 ^ d4, 8);
    const V b14 = Rotl(a20 ^ d0, 18);
    const V b15 = Rotl(a04 ^ d4, 27);
    const V b16 = Rotl(a05 ^ d0, 36);
    const V b17 = Rotl(a11 ^ d1, 10);
    const V b18 = Rotl(a17 ^ d2, 15);
    const V b19 = Rotl(a23 ^ d3, 56);
    const V b20 = Rotl(a02 ^ d2, 62);
    const V b21 = Rotl(a08 ^ d3, 55);
    const V b22 = Rotl(a14 ^ d4, 39);
    const V b23 = Rotl(a15 ^ d0, 41);
    const V b24 = Rotl(a21 ^ d1, 2);
    a00 = b00 ^ (~b01 & b02);
    a01 = b01 ^ (~b02 & b03);
    a02 = b02 ^ (~b03 & b04);
    a03 = b03 ^ (~b04 & b00);
    a04 = b04 ^ (~b00 & b01);
    a05 = b05 ^ (~b06 & b07);
    a06 = b06 ^ (~b07 & b08);
    a07 = b07 ^ (~b08 & b09);
    a08 = b08 ^ (~b09 & b05);
    a09 = b09 ^ (~b05 & b06);
    a10 = b10 ^ (~b11 & b12);
    a11 = b11 ^ (~b12 & b13);
    a12 = b12 ^ (~b13 & b14);
    a13 = b13 ^ (~b14 & b10);
    a14 = b14 ^ (~b10 & b11);
    a15 = b15 ^ (~b16 & b17);
    a16 = b16 ^ (~b17 & b18);
    a17 = b17 ^ (~b18 & b19);
    a18 = b18 ^ (~b19 & b15);
    a19 = b19 ^ (~b15 & b16);
    a20 = b20 ^ (~b21 & b22);
    a21 = b21 ^ (~b22 & b23);
    a22 = b22 ^ (~b23 & b24);
    a23 = b23 ^ (~b24 & b20);
    a24 = b24 ^ (~b20 & b21);
    a00 ^= kRoundConstants[round];
  }
  const V out[25] = {a00, a01, a02, a03, a04, a05, a06, a07, a08, a09, a10, a11, a12,
                     a13, a14, a15, a16, a17, a18, a19, a20, a21, a22, a23, a24};
  for (int i = 0; i < 25; ++i) __builtin_memcpy(lanes + i * kWidth, &out[i], sizeof(V));
}

}  // namespace
}  // namespace vorlix_encrypted_index::internal::cryptography::cpu::lanes
