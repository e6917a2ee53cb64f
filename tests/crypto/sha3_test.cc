/*
 * Tests the SHA3-256 sponge pieces (absorb, pad, squeeze, permute and the Keccak permutation) and
 * the 64-bit and batched hash forms built on them, mostly against a reference SHA3-256. The sponge
 * functions share a caller-owned state, buffer and position, and each test calls them in order:
 * absorb, then Pad, then one squeeze. Further cases check that a squeeze crossing the rate
 * boundary permutes mid-output. They also check that the multi-state permutation and the batched
 * keyed hash agree with one-at-a-time results on each path the processor offers.
 */
#include "crypto/sha3.h"

#include <gtest/gtest.h>

#include <numeric>

#include "crypto/digest.h"
#include "support/reference_digests.h"

namespace vorlix_encrypted_index::internal::cryptography::cpu {
namespace {

using vorlix_test::ReferenceSha3_256;

// Byte i is i * 131 + 7 mod 256, so the first bytes are 7, 138, 13; n = 0 gives an empty vector.
std::vector<uint8_t> Pattern(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 131 + 7);
  return v;
}

std::array<uint8_t, 32> SpongeDigest(const std::vector<uint8_t>& data, size_t split) {
  SpongeState state{};
  SpongeBuffer buffer{};
  size_t position = 0;
  // Absorbing in two calls must not change the digest.
  AbsorbBytes(state, kSha3_256Rate, buffer, position, data.data(), split);
  // The second call continues from the position the first one left, so a partial block carries
  // over in the buffer.
  AbsorbBytes(state, kSha3_256Rate, buffer, position, data.data() + split, data.size() - split);
  Pad(state, kSha3_256Rate, buffer, position);
  return Squeeze256(state, kSha3_256Rate, buffer, position);
}

TEST(Sha3SpongeTest, MatchesOpenSslForEveryLengthUpToThreeHundred) {
  // 135, 136, 137, 271 and 272 put the padding in the last rate byte or need an extra block.
  for (size_t n = 0; n <= 300; ++n) {
    const auto data = Pattern(n);
    const auto expected = ReferenceSha3_256(data);
    // Splitting at n / 3 makes the first absorb empty for lengths 0 to 2.
    ASSERT_EQ(SpongeDigest(data, n / 3), expected) << "length " << n;
    SpongeState state{};
    SpongeBuffer buffer{};
    size_t position = 0;
    AbsorbVariable(state, kSha3_256Rate, buffer, position, data);
    Pad(state, kSha3_256Rate, buffer, position);
    uint64_t head = 0;
    // The 64-bit forms must equal the first 8 digest bytes read big-endian.
    for (int i = 0; i < 8; ++i) head = (head << 8) | expected[i];
    ASSERT_EQ(Squeeze64(state, kSha3_256Rate, buffer, position), head) << "length " << n;
    ASSERT_EQ(SHA3Variable64(data), head) << "length " << n;
    // Two pieces split at n / 3 must hash as one message.
    ASSERT_EQ(SHA3Concat64(data.data(), n / 3, data.data() + n / 3, n - n / 3), head) << "length " << n;
  }
}

TEST(Sha3SpongeTest, DirectFormsOfThirtyTwoBytes) {
  for (uint8_t seed : {0, 1, 0xAB}) {
    std::array<uint8_t, 32> in;
    // Seed 0 gives an all-zero input.
    for (size_t i = 0; i < 32; ++i) in[i] = static_cast<uint8_t>(seed * 37 + i * seed);
    const auto expected = ReferenceSha3_256(in.data(), in.size());
    EXPECT_EQ(SHA3Direct256(in), expected);
    // The fixed 32-byte input must give the same 64-bit value as the variable-length form on equal
    // bytes.
    EXPECT_EQ(SHA3Direct64(in), SHA3Variable64(std::vector<uint8_t>(in.begin(), in.end())));
    SpongeState state{};
    SpongeBuffer buffer{};
    size_t position = 0;
    Absorb(state, kSha3_256Rate, buffer, position, in);
    Pad(state, kSha3_256Rate, buffer, position);
    EXPECT_EQ(Squeeze256(state, kSha3_256Rate, buffer, position), expected);
  }
}

TEST(Sha3SpongeTest, KnownSixtyFourBitValues) {
  EXPECT_EQ(SHA3Variable64(std::vector<uint8_t>{'a', 'b', 'c'}), 0x3A985DA74FE225B2ULL);
  EXPECT_EQ(SHA3Variable64(std::vector<uint8_t>{}), 0xA7FFC6F8BF1ED766ULL);
}

TEST(Sha3SpongeTest, KeccakOfZeroStateIsTheStandardVector) {
  // The permutation of the all-zero state, first and last lanes (FIPS 202 example values).
  SpongeState state{};
  KeccakF(state);
  EXPECT_EQ(state[0], 0xF1258F7940E1DDE7ULL);
  EXPECT_EQ(state[24], 0xEAF1FF7B5CECA249ULL);
}

// A state whose byte i is (i * 7 + 3) mod 256, for checking which bytes a squeeze reads.
SpongeState NumberedState() {
  SpongeState s{};
  // Byte i sits in lane i / 8 at bit 8 * (i % 8), little-endian within each lane; ByteOf reads it
  // back the same way.
  for (size_t i = 0; i < 200; ++i) s[i / 8] |= uint64_t{static_cast<uint8_t>(i * 7 + 3)} << (8 * (i % 8));
  return s;
}

uint8_t ByteOf(const SpongeState& s, size_t i) { return static_cast<uint8_t>(s[i / 8] >> (8 * (i % 8))); }

TEST(Sha3SpongeTest, SqueezeAcrossTheRateBoundaryPermutes) {
  const SpongeState start = NumberedState();
  SpongeState after = start;
  KeccakF(after);

  SpongeState state = start;
  SpongeBuffer buffer{};
  // 4 bytes remain before the 136-byte rate ends, so the squeeze reads 4 from the current state,
  // permutes, then reads 4 more.
  size_t position = 132;
  const uint64_t v = Squeeze64(state, kSha3_256Rate, buffer, position);
  uint64_t expected = 0;
  for (size_t i = 132; i < 136; ++i) expected = (expected << 8) | ByteOf(start, i);
  for (size_t i = 0; i < 4; ++i) expected = (expected << 8) | ByteOf(after, i);
  EXPECT_EQ(v, expected);
  EXPECT_EQ(position, 4u);

  state = start;
  // With 6 bytes left, 26 of the 32 output bytes must come from the permuted state, leaving the
  // position at 26.
  position = 130;
  const auto out = Squeeze256(state, kSha3_256Rate, buffer, position);
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(out[i], ByteOf(start, 130 + i));
  for (size_t i = 0; i < 26; ++i) EXPECT_EQ(out[6 + i], ByteOf(after, i));
  EXPECT_EQ(position, 26u);
}

TEST(Sha3SpongeTest, PermuteFoldsTheBufferInAndClearsIt) {
  SpongeState state{};
  SpongeBuffer buffer{};
  buffer[0] = 0x06;
  buffer[135] = 0x80;
  // Any starting position must be reset to 0.
  size_t position = 17;
  // Permute must fold the buffer into the state, permute, and leave an all-zero buffer.
  Permute(state, buffer, position);
  EXPECT_EQ(position, 0u);
  EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](uint8_t b) { return b == 0; }));
  // That buffer is exactly the padding of the empty message.
  EXPECT_EQ(ByteOf(state, 0), 0xA7);
}

TEST(Sha3SpongeTest, ManyStatesAtOnceEqualOneAtATime) {
  // Counts around the group widths (4 and 8) on every path this processor has.
  std::vector<KeccakPath> paths = {KeccakPath::kScalar};
  // AVX2 is tested whenever the best path is not scalar; AVX-512 only when it is the best.
  if (BestKeccakPath() != KeccakPath::kScalar) paths.push_back(KeccakPath::kAvx2);
  if (BestKeccakPath() == KeccakPath::kAvx512) paths.push_back(KeccakPath::kAvx512);
  for (KeccakPath path : paths) {
    // Count 0 checks that an empty batch is accepted and changes nothing.
    for (size_t count : {0, 1, 3, 4, 5, 7, 8, 9, 16, 17, 30}) {
      std::vector<SpongeState> states(count);
      for (size_t s = 0; s < count; ++s) {
        // Every lane of every state gets its own value, so states swapped or mixed between groups
        // would be caught.
        for (size_t i = 0; i < 25; ++i) states[s][i] = 0x9E3779B97F4A7C15ULL * (s * 25 + i + 1);
      }
      std::vector<SpongeState> expected = states;
      for (SpongeState& s : expected) KeccakF(s);
      KeccakFMany(states.data(), count, path);
      ASSERT_EQ(states, expected) << "path " << static_cast<int>(path) << ", count " << count;
    }
  }
}

TEST(Sha3SpongeTest, ManyKeyedHashesEqualOneAtATime) {
  // Messages of one block and of two (prefix + message of 136 bytes or more) mixed in one call,
  // over more states than one group holds.
  const auto prefix = Pattern(32);
  std::vector<std::vector<uint8_t>> messages;
  // Every fifth message is 100 + i bytes (100 to 135), so with the 32-byte prefix it spills into a
  // second block; the others are i bytes (0 to 39).
  for (size_t i = 0; i < 40; ++i) messages.push_back(Pattern(i % 5 == 0 ? 100 + i : i));
  std::vector<ByteView> views;
  for (const auto& m : messages) views.push_back({m.data(), m.size()});
  // Prefix size 0 hashes the same messages with no key bytes in front.
  for (size_t prefix_size : {size_t{0}, size_t{32}}) {
    std::vector<uint64_t> got(messages.size());
    SHA3Concat64Many(prefix.data(), prefix_size, views.data(), views.size(), got.data());
    for (size_t i = 0; i < messages.size(); ++i) {
      ASSERT_EQ(got[i], SHA3Concat64(prefix.data(), prefix_size, messages[i].data(), messages[i].size()))
          << "message " << i << ", prefix " << prefix_size;
    }
  }
}

}  // namespace
}  // namespace vorlix_encrypted_index::internal::cryptography::cpu
