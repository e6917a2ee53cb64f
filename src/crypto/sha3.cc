#include "crypto/sha3.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "common/cpu_features.h"
#include "crypto/keccak_lanes.h"
#include "crypto/secret_key.h"

namespace vorlix_encrypted_index::internal::cryptography::cpu {

// The multi-state kernels, each in its own file built for its instruction set (keccak_lanes.h).
void KeccakFx8Avx512(uint64_t* lanes);
void KeccakFx4Avx2(uint64_t* lanes);

namespace {

// Stack that a permutation which has just returned may have left key-derived lanes in: the
// permutations keep their lanes in registers and spill them to their own frames (a few hundred
// bytes for one state, a few KiB for eight), which no wipe of a named object reaches. The
// functions that hash secret inputs zero this much stack below their own frame afterwards; the
// sizes leave room above the frames the compilers in use give the kernels.
constexpr size_t kOneStateStackBytes = 768;
constexpr size_t kManyStatesStackBytes = 4608;

// Zeroes `size` bytes at `data` on the hot paths: an inlined memset, which the empty assembly
// statement after it (it may read the memory) keeps the compiler from dropping as dead stores.
inline void ZeroLocal(void* data, size_t size) {
  std::memset(data, 0, size);
  __asm__ __volatile__("" : : "r"(data) : "memory");
}

// Zeroes about `kBytes` of the stack below the caller's frame, where the frames of the functions
// it called lay. Not inlined, so that its own frame lies where theirs did.
template <size_t kBytes>
[[gnu::noinline]] void WipeStackBelow() {
  uint8_t area[kBytes];
  ZeroLocal(area, sizeof(area));
}

inline uint64_t LoadLane(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}

inline void StoreLane(uint64_t v, uint8_t* p) {
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  std::memcpy(p, &v, 8);
}

inline uint8_t StateByte(const SpongeState& state, size_t i) {
  return static_cast<uint8_t>(state[i / 8] >> (8 * (i % 8)));
}

// The state holding exactly 32 bytes absorbed and padded at rate 136 (one block), unpermuted.
inline void LaySingleBlock(const std::array<uint8_t, 32>& data, SpongeState& s) {
  s.fill(0);
  for (size_t i = 0; i < 4; ++i) s[i] = LoadLane(data.data() + 8 * i);
  s[4] = 0x06;                       // domain byte at position 32
  s[16] = uint64_t{0x80} << 56;      // final bit in byte 135
}

// The first `kLanes` lanes of the permuted single block of `data`; the state and the stack the
// permutation used are wiped.
template <size_t kLanes>
inline std::array<uint64_t, kLanes> PermutedSingleBlock(const std::array<uint8_t, 32>& data) {
  SpongeState s;
  LaySingleBlock(data, s);
  KeccakF(s);
  std::array<uint64_t, kLanes> lanes;
  for (size_t i = 0; i < kLanes; ++i) lanes[i] = s[i];
  ZeroLocal(s.data(), sizeof(s));
  WipeStackBelow<kOneStateStackBytes>();
  return lanes;
}

// Permutes states[0, count) with `kernel`, kWidth states at a time; a last group of fewer states is
// filled up with zero states, which cost no more than permuting the few one at a time.
template <size_t kWidth>
void PermuteInGroups(SpongeState* states, size_t count, void (*kernel)(uint64_t*)) {
  uint64_t lanes[25 * kWidth];
  for (size_t first = 0; first < count; first += kWidth) {
    const size_t group = std::min(kWidth, count - first);
    if (group < kWidth) std::fill(std::begin(lanes), std::end(lanes), 0);
    for (size_t l = 0; l < group; ++l) {
      const SpongeState& state = states[first + l];
      for (size_t i = 0; i < 25; ++i) lanes[i * kWidth + l] = state[i];
    }
    kernel(lanes);
    for (size_t i = 0; i < 25; ++i) {
      for (size_t l = 0; l < group; ++l) states[first + l][i] = lanes[i * kWidth + l];
    }
  }
  WipeBytes(lanes, sizeof(lanes));
}

KeccakPath DetectKeccakPath() {
  if (vorlix::CpuHasAvx512F()) return KeccakPath::kAvx512;
  if (vorlix::CpuHasAvx2()) return KeccakPath::kAvx2;
  return KeccakPath::kScalar;
}

// States of one-block messages hashed together by SHA3Concat64Many.
constexpr size_t kManyGroup = 16;

}  // namespace

KeccakPath BestKeccakPath() {
  static const KeccakPath best = DetectKeccakPath();
  return best;
}

void KeccakFMany(SpongeState* states, size_t count) { KeccakFMany(states, count, BestKeccakPath()); }

void KeccakFMany(SpongeState* states, size_t count, KeccakPath path) {
  if (count == 1) path = KeccakPath::kScalar;
  switch (path) {
    case KeccakPath::kAvx512:
      PermuteInGroups<8>(states, count, KeccakFx8Avx512);
      break;
    case KeccakPath::kAvx2:
      PermuteInGroups<4>(states, count, KeccakFx4Avx2);
      break;
    case KeccakPath::kScalar:
      for (size_t i = 0; i < count; ++i) KeccakF(states[i]);
      break;
  }
  WipeStackBelow<kManyStatesStackBytes>();
}

void KeccakF(SpongeState& state) { lanes::KeccakFLanes<uint64_t, 1>(state.data()); }

void Permute(SpongeState& state, SpongeBuffer& buffer, size_t& position) {
  for (size_t i = 0; i < 25; ++i) state[i] ^= LoadLane(buffer.data() + 8 * i);
  KeccakF(state);
  buffer.fill(0);
  position = 0;
}

void AbsorbBytes(SpongeState& state, size_t rate, SpongeBuffer& buffer, size_t& position,
                 const uint8_t* data, size_t size) {
  while (size > 0) {
    const size_t take = std::min(size, rate - position);
    for (size_t i = 0; i < take; ++i) buffer[position + i] ^= data[i];
    position += take;
    data += take;
    size -= take;
    if (position == rate) Permute(state, buffer, position);
  }
}

void Absorb(SpongeState& state, size_t rate, SpongeBuffer& buffer, size_t& position,
            const std::array<uint8_t, 32>& data) {
  AbsorbBytes(state, rate, buffer, position, data.data(), data.size());
}

void AbsorbVariable(SpongeState& state, size_t rate, SpongeBuffer& buffer, size_t& position,
                    const std::vector<uint8_t>& data) {
  AbsorbBytes(state, rate, buffer, position, data.data(), data.size());
}

void Pad(SpongeState& state, size_t rate, SpongeBuffer& buffer, size_t& position) {
  buffer[position] ^= 0x06;
  buffer[rate - 1] ^= 0x80;
  Permute(state, buffer, position);
}

std::array<uint8_t, 32> Squeeze256(SpongeState& state, size_t rate, SpongeBuffer& buffer,
                                   size_t& position) {
  std::array<uint8_t, 32> out;
  for (auto& byte : out) {
    byte = StateByte(state, position);
    if (++position == rate) Permute(state, buffer, position);
  }
  return out;
}

uint64_t Squeeze64(SpongeState& state, size_t rate, SpongeBuffer& buffer, size_t& position) {
  uint64_t out = 0;
  for (int i = 0; i < 8; ++i) {
    out = (out << 8) | StateByte(state, position);
    if (++position == rate) Permute(state, buffer, position);
  }
  return out;
}

std::array<uint8_t, 32> SHA3Direct256(const std::array<uint8_t, 32>& data) {
  const std::array<uint64_t, 4> digest = PermutedSingleBlock<4>(data);
  std::array<uint8_t, 32> out;
  for (size_t i = 0; i < 4; ++i) StoreLane(digest[i], out.data() + 8 * i);
  return out;
}

void SHA3Direct256Many(const std::array<uint8_t, 32>* in, std::array<uint8_t, 32>* const* out,
                       size_t count) {
  SpongeState states[kManyGroup];
  for (size_t first = 0; first < count; first += kManyGroup) {
    const size_t group = std::min(kManyGroup, count - first);
    for (size_t j = 0; j < group; ++j) LaySingleBlock(in[first + j], states[j]);
    KeccakFMany(states, group);
    for (size_t j = 0; j < group; ++j) {
      for (size_t i = 0; i < 4; ++i) StoreLane(states[j][i], out[first + j]->data() + 8 * i);
    }
  }
  WipeBytes(states, sizeof(states));
}

uint64_t SHA3Direct64(const std::array<uint8_t, 32>& data) {
  // Lane 0 holds digest bytes 0..7 low byte first; SHA3_64 reads them big-endian.
  return __builtin_bswap64(PermutedSingleBlock<1>(data)[0]);
}

uint64_t SHA3Concat64(const uint8_t* first, size_t first_size, const uint8_t* second,
                      size_t second_size) {
  const size_t size = first_size + second_size;
  if (std::endian::native == std::endian::little && size < kSha3_256Rate) {
    // One block: the message, padding and zeros laid straight into the lanes (lane i holds state
    // bytes 8i..8i+7, low byte first, which is memory order on a little-endian host).
    SpongeState s{};
    auto* bytes = reinterpret_cast<uint8_t*>(s.data());
    if (first_size > 0) std::memcpy(bytes, first, first_size);
    if (second_size > 0) std::memcpy(bytes + first_size, second, second_size);
    bytes[size] ^= 0x06;
    bytes[kSha3_256Rate - 1] ^= 0x80;
    KeccakF(s);
    const uint64_t out = __builtin_bswap64(s[0]);
    // The state held the message (for keyed hashes, the key) and, permuted, still determines it.
    ZeroLocal(s.data(), sizeof(s));
    WipeStackBelow<kOneStateStackBytes>();
    return out;
  }
  SpongeState state{};
  SpongeBuffer buffer{};
  size_t position = 0;
  AbsorbBytes(state, kSha3_256Rate, buffer, position, first, first_size);
  AbsorbBytes(state, kSha3_256Rate, buffer, position, second, second_size);
  Pad(state, kSha3_256Rate, buffer, position);
  const uint64_t out = Squeeze64(state, kSha3_256Rate, buffer, position);
  WipeBytes(state.data(), sizeof(state));
  WipeBytes(buffer.data(), sizeof(buffer));
  WipeStackBelow<kOneStateStackBytes>();
  return out;
}

void SHA3Concat64Many(const uint8_t* prefix, size_t prefix_size, const ByteView* messages,
                      size_t count, uint64_t* out) {
  if (std::endian::native != std::endian::little) {
    for (size_t i = 0; i < count; ++i) {
      out[i] = SHA3Concat64(prefix, prefix_size, messages[i].data, messages[i].size);
    }
    return;
  }
  SpongeState states[kManyGroup];
  size_t slots[kManyGroup];
  for (size_t first = 0; first < count; first += kManyGroup) {
    const size_t end = std::min(count, first + kManyGroup);
    // One-block messages are laid into states as SHA3Concat64 does; longer ones go one by one.
    size_t used = 0;
    for (size_t i = first; i < end; ++i) {
      const size_t size = prefix_size + messages[i].size;
      if (size >= kSha3_256Rate) {
        out[i] = SHA3Concat64(prefix, prefix_size, messages[i].data, messages[i].size);
        continue;
      }
      SpongeState& s = states[used];
      s.fill(0);
      auto* bytes = reinterpret_cast<uint8_t*>(s.data());
      if (prefix_size > 0) std::memcpy(bytes, prefix, prefix_size);
      if (messages[i].size > 0) std::memcpy(bytes + prefix_size, messages[i].data, messages[i].size);
      bytes[size] ^= 0x06;
      bytes[kSha3_256Rate - 1] ^= 0x80;
      slots[used++] = i;
    }
    KeccakFMany(states, used);
    for (size_t j = 0; j < used; ++j) out[slots[j]] = __builtin_bswap64(states[j][0]);
  }
  WipeBytes(states, sizeof(states));
}

uint64_t SHA3Variable64(const uint8_t* data, size_t size) {
  return SHA3Concat64(data, size, nullptr, 0);
}

uint64_t SHA3Variable64(const std::vector<uint8_t>& data) {
  return SHA3Variable64(data.data(), data.size());
}

}  // namespace vorlix_encrypted_index::internal::cryptography::cpu
