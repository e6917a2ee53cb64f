/*
 * GenerateTrapdoors turns the list id into an HMAC root. For each start counter it asks
 * ClosestCommonNode how many levels GenerateNodeRevert walks from that root, then moves the start
 * past the counters that the trapdoor's remaining depth spans. Nothing is kept between calls.
 */
#include "engine/trapdoors.h"

#include <algorithm>

#include "crypto/hmac.h"

namespace vorlix_encrypted_index::internal::encrypted_index {
namespace {

// Positions of 32 and above give 0, so a 32-bit value is never shifted that far, which C++ leaves
// undefined.
uint32_t Bit(uint32_t value, uint32_t position) {
  return position < 32 ? (value >> position) & 1u : 0u;
}

}  // namespace

std::vector<uint8_t> ConvertToBinaryRevert(uint32_t value, uint32_t len) {
  std::vector<uint8_t> bits(len);
  // The most significant of the len bits comes first: value 6 with len 4 gives {0, 1, 1, 0}.
  for (uint32_t i = 0; i < len; ++i) bits[i] = static_cast<uint8_t>(Bit(value, len - 1 - i));
  return bits;
}

uint32_t ClosestCommonNode(uint32_t a, uint32_t b, uint32_t depth) {
  for (uint32_t examined = 1; examined <= depth; ++examined) {
    const uint32_t position = depth - examined;
    // For a = 5, b = 7, depth 4, bits 3 and 2 agree and bit 1 differs, so 3 is returned.
    if (Bit(a, position) != Bit(b, position)) return examined;
  }
  return depth;
}

std::array<uint8_t, 32> GenerateNodeRevert(uint32_t counter, const std::array<uint8_t, 32>& root,
                                           uint32_t len) {
  const std::vector<uint8_t> bits = ConvertToBinaryRevert(counter, len);
  std::vector<uint8_t> node(root.begin(), root.end());
  for (uint32_t i = 0; i < len; ++i) {
    node[0] ^= bits[i];
    node = cryptography::ComputeHMAC(bits, node, cryptography::HMACMode::SHA_256);
  }
  std::array<uint8_t, 32> out;
  std::copy_n(node.begin(), out.size(), out.begin());
  return out;
}

Trapdoor LargestCommonTrapdoor(const std::array<uint8_t, 32>& root, uint32_t a, uint32_t b,
                               uint32_t depth) {
  const uint32_t len = ClosestCommonNode(a, b, depth);
  return {GenerateNodeRevert(a, root, len), depth - len};
}

std::vector<Trapdoor> GenerateTrapdoors(uint32_t list_id, const cryptography::Key& key, uint32_t n,
                                        uint32_t depth) {
  std::vector<uint8_t> id_bytes(4);
  for (int b = 0; b < 4; ++b) id_bytes[b] = static_cast<uint8_t>(list_id >> (8 * b));
  const std::array<uint8_t, 32> root = cryptography::ComputeHMAC256(key, id_bytes);
  std::vector<Trapdoor> trapdoors;
  uint64_t start = 0;
  do {
    const uint32_t s = static_cast<uint32_t>(start);
    const uint32_t common = ClosestCommonNode(s, n, depth);
    // For n = 5, depth 3: s = 0 gives common 1 and remaining depth 2, so start becomes 4; s = 4
    // gives 3, start 5; s = 5 gives 3, start 6 > 5, which ends with three trapdoors.
    trapdoors.push_back({GenerateNodeRevert(s, root, common), depth - common});
    // depth - common is at most 31 for any depth: two counters below 2^32 first differ at bit 31
    // or lower, and equal counters give common = depth.
    start += uint64_t{1} << std::min<uint32_t>(depth - common, 63);
  } while (start <= n);
  return trapdoors;
}

}  // namespace vorlix_encrypted_index::internal::encrypted_index
