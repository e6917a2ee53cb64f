/*
 * Tests the trapdoor helpers: bit lists of a counter, read most significant bit first; the depth
 * where two counters' paths part; node derivation as an HMAC-SHA-256 chain from a root over a
 * counter's bits; and the trapdoor lists that cover counters 0..n. CoveredUpTo adds up the
 * counters each trapdoor reaches, so the last test can check coverage.
 */
#include "engine/trapdoors.h"

#include <gtest/gtest.h>

#include "crypto/hmac.h"

namespace vorlix_encrypted_index::internal::encrypted_index {
namespace {

using cryptography::HMACMode;

TEST(TrapdoorsTest, BitHelpers) {
  // 6 in 4 bits is 0110, read from the highest bit.
  EXPECT_EQ(ConvertToBinaryRevert(6, 4), (std::vector<uint8_t>{0, 1, 1, 0}));
  EXPECT_EQ(ConvertToBinaryRevert(6, 0), std::vector<uint8_t>{});
  EXPECT_EQ(ConvertToBinaryRevert(1, 34).front(), 0);  // positions past bit 31 read as 0
  EXPECT_EQ(ConvertToBinaryRevert(1, 34).back(), 1);
  struct Case {
    uint32_t a, b, depth, expected;
  } cases[] = {{5, 4, 3, 3}, {4, 0, 3, 1}, {6, 6, 3, 3}, {0, 0x80000000u, 32, 1}, {9, 9, 0, 0}};
  for (const auto& tc : cases) {
    EXPECT_EQ(ClosestCommonNode(tc.a, tc.b, tc.depth), tc.expected) << tc.a << " " << tc.b;
  }
}

TEST(TrapdoorsTest, NodesAreHmacChainsKeyedByTheBits) {
  std::array<uint8_t, 32> root;
  for (size_t i = 0; i < 32; ++i) root[i] = static_cast<uint8_t>(i);
  // Depth 0 returns the root unchanged.
  EXPECT_EQ(GenerateNodeRevert(3, root, 0), root);

  // At each level the node's first byte is XORed with that level's bit, and the result is HMACed
  // with the bit list as key.
  const std::vector<uint8_t> bits = {1, 0};  // counter 2 over two levels
  std::vector<uint8_t> node(root.begin(), root.end());
  node[0] ^= 1;
  node = cryptography::ComputeHMAC(bits, node, HMACMode::SHA_256);
  node[0] ^= 0;
  node = cryptography::ComputeHMAC(bits, node, HMACMode::SHA_256);
  const auto got = GenerateNodeRevert(2, root, 2);
  EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.end()), node);

  // 5 and 4 at depth 3 give a leaf trapdoor equal to counter 5's full walk.
  const Trapdoor t = LargestCommonTrapdoor(root, 5, 4, 3);
  EXPECT_EQ(t.remaining_depth, 0u);
  EXPECT_EQ(t.node, GenerateNodeRevert(5, root, 3));
}

// The counters a trapdoor list reaches, as consecutive ranges from 0.
uint64_t CoveredUpTo(const std::vector<Trapdoor>& trapdoors) {
  uint64_t next = 0;
  // The sum is 64-bit, so 33 trapdoors summing to 2^32 do not overflow.
  for (const auto& t : trapdoors) next += uint64_t{1} << t.remaining_depth;
  return next;
}

TEST(TrapdoorsTest, TrapdoorsCoverEveryCounterUpToN) {
  cryptography::Key key{};
  key[0] = 9;
  // n = 0 gives a single leaf trapdoor.
  const auto single = GenerateTrapdoors(4, key, 0, 32);
  ASSERT_EQ(single.size(), 1u);
  EXPECT_EQ(single[0].remaining_depth, 0u);

  const std::vector<uint8_t> id = {4, 0, 0, 0};
  // The root is the HMAC of list id 4, written as 4 little-endian bytes.
  const auto root = cryptography::ComputeHMAC256(key, id);
  EXPECT_EQ(single[0].node, GenerateNodeRevert(0, root, 32));

  // n = 5 at depth 3 gives a depth-2 subtree for 0..3, then leaves 4 and 5: 4 + 1 + 1 = 6
  // counters.
  const auto five = GenerateTrapdoors(4, key, 5, 3);
  ASSERT_EQ(five.size(), 3u);
  EXPECT_EQ(five[0].remaining_depth, 2u);  // 0..3
  EXPECT_EQ(five[1].remaining_depth, 0u);  // 4
  EXPECT_EQ(five[2].remaining_depth, 0u);  // 5
  EXPECT_EQ(five[0].node, GenerateNodeRevert(0, root, 1));

  // Coverage must go past n, so counter n itself is reached.
  for (uint32_t n : {1u, 6u, 7u, 1000u}) EXPECT_GT(CoveredUpTo(GenerateTrapdoors(1, key, n, 32)), n);

  // The largest counter ends after its last trapdoor instead of wrapping the start around.
  const auto all = GenerateTrapdoors(1, key, 0xFFFFFFFFu, 32);
  EXPECT_EQ(all.size(), 33u);
  EXPECT_EQ(CoveredUpTo(all), uint64_t{1} << 32);
}

}  // namespace
}  // namespace vorlix_encrypted_index::internal::encrypted_index
