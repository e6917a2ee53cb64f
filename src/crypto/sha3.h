// The own SHA3-256 sponge (Keccak-f[1600], 24 rounds, rate 136 bytes, padding 0x06 ... 0x80) of
// the hot paths: tree walks and keyed 64-bit hashes hash 32-byte or short inputs many times per
// item, and a stack-held sponge avoids the per-call setup of a library digest. It computes
// exactly the SHA3-256 of the general digest functions (crypto/digest.h).
//
// The sponge is four values the caller owns and passes to every step:
//   state     the 1600-bit state as 25 lanes; lane i holds state bytes 8i..8i+7, low byte first
//   rate      bytes absorbed per permutation (136 for SHA3-256, the only rate in use)
//   buffer    absorb buffer: input is XORed into it, and it into the state only on a permutation
//   position  next byte of the buffer (absorbing) or of the state (squeezing); 0 after a
//             permutation
// A fresh sponge is all zero with position 0. The steps are pure functions of their arguments:
// thread-safe, no allocation, nothing thrown.
//
// SHA3_64(x), the reduction behind every 64-bit key the engine derives from a hash, is the first
// 8 bytes of SHA3-256(x) read big-endian (first digest byte most significant).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace vorlix_encrypted_index::internal::cryptography::cpu {

using SpongeState = std::array<uint64_t, 25>;
using SpongeBuffer = std::array<uint8_t, 200>;

inline constexpr size_t kSha3_256Rate = 136;

// Keccak-f[1600] applied to the state in place.
void KeccakF(SpongeState& state);

// How KeccakFMany permutes: one state at a time, four at once (AVX2) or eight at once (AVX-512).
enum class KeccakPath { kScalar, kAvx2, kAvx512 };
// The widest path this processor (and its operating system) supports; fixed for the process.
KeccakPath BestKeccakPath();

// Keccak-f[1600] applied to each of `count` states in place; equal to KeccakF on each. Independent
// states are permuted several at once on the given path (default: the best one), which must be
// supported by the processor. Scratch copies of the states, and the stack the kernels spilled
// lanes to, are wiped.
void KeccakFMany(SpongeState* states, size_t count);
void KeccakFMany(SpongeState* states, size_t count, KeccakPath path);

// XORs the whole buffer into the state, permutes, and zeroes the buffer and the position.
void Permute(SpongeState& state, SpongeBuffer& buffer, size_t& position);

// Absorbs bytes: XORs them into the buffer from the position on, permuting whenever the position
// reaches the rate. `rate` must be between 1 and 200.
void Absorb(SpongeState& state, size_t rate, SpongeBuffer& buffer, size_t& position,
            const std::array<uint8_t, 32>& data);
void AbsorbVariable(SpongeState& state, size_t rate, SpongeBuffer& buffer, size_t& position,
                    const std::vector<uint8_t>& data);
void AbsorbBytes(SpongeState& state, size_t rate, SpongeBuffer& buffer, size_t& position,
                 const uint8_t* data, size_t size);

// SHA3 padding (0x06 at the position, 0x80 into byte rate - 1) and the last absorbing
// permutation. Squeezing starts at position 0 afterwards.
void Pad(SpongeState& state, size_t rate, SpongeBuffer& buffer, size_t& position);

// The next 32 output bytes (state byte at the position onwards, permuting at the rate).
std::array<uint8_t, 32> Squeeze256(SpongeState& state, size_t rate, SpongeBuffer& buffer,
                                   size_t& position);
// The next 8 output bytes as a number, the first byte most significant.
uint64_t Squeeze64(SpongeState& state, size_t rate, SpongeBuffer& buffer, size_t& position);

// The one-shot hashes below hash secrets (keys, seeds): each wipes its sponge state and the stack
// its permutations used before it returns.

// SHA3-256 of 32 bytes.
std::array<uint8_t, 32> SHA3Direct256(const std::array<uint8_t, 32>& data);
// SHA3_64 of 32 bytes.
uint64_t SHA3Direct64(const std::array<uint8_t, 32>& data);
// *out[i] = SHA3Direct256(in[i]) for i < count, several at a time (KeccakFMany). The outputs may
// not overlap the inputs. The sponge states, which held the inputs, are wiped.
void SHA3Direct256Many(const std::array<uint8_t, 32>* in, std::array<uint8_t, 32>* const* out,
                       size_t count);
// SHA3_64 of any number of bytes (also none).
uint64_t SHA3Variable64(const std::vector<uint8_t>& data);
uint64_t SHA3Variable64(const uint8_t* data, size_t size);
// SHA3_64 of `first` followed by `second` (either may be empty), without joining them first. A
// message shorter than the rate (all keyed hashes of the engine) costs one permutation.
uint64_t SHA3Concat64(const uint8_t* first, size_t first_size, const uint8_t* second,
                      size_t second_size);

// Bytes a caller owns.
struct ByteView {
  const uint8_t* data;
  size_t size;
};

// out[i] = SHA3Concat64(prefix, prefix_size, messages[i].data, messages[i].size) for i < count,
// computed several at a time (KeccakFMany). The sponge states, which held prefix and messages,
// are wiped.
void SHA3Concat64Many(const uint8_t* prefix, size_t prefix_size, const ByteView* messages,
                      size_t count, uint64_t* out);

}  // namespace vorlix_encrypted_index::internal::cryptography::cpu
