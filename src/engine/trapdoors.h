// The trapdoor family: an HMAC-SHA-256 tree over the bits of a counter, exported for outside
// callers (the engine's own postings use the SHA3 walk of engine/tree_walk.h instead). A
// trapdoor is a node of that tree together with the depth still to walk below it; the trapdoors
// of a counter n together reach every counter from 0 to n. Thread-safe; no state.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "crypto/secret_key.h"

namespace vorlix_encrypted_index::internal::encrypted_index {

struct Trapdoor {
  std::array<uint8_t, 32> node;
  uint32_t remaining_depth;
};

// `len` bytes; byte i = bit (len - 1 - i) of value (0 or 1). Bits at 32 and above read as 0.
std::vector<uint8_t> ConvertToBinaryRevert(uint32_t value, uint32_t len);

// Compares the bits of a and b from bit depth - 1 down to 0, counting the bits examined, and
// returns the count at the first difference (a difference in the top bit gives 1), or depth when
// none differs.
uint32_t ClosestCommonNode(uint32_t a, uint32_t b, uint32_t depth);

// Walks `len` levels from `root`: bits = ConvertToBinaryRevert(counter, len); at level i the node
// with bits[i] XORed into byte 0 is HMAC-SHA-256'd under the key `bits` (len bytes of 0 or 1).
// len = 0 returns the root. Throws as ComputeHMAC.
std::array<uint8_t, 32> GenerateNodeRevert(uint32_t counter, const std::array<uint8_t, 32>& root,
                                           uint32_t len);

// {GenerateNodeRevert(a, root, len), depth - len} with len = ClosestCommonNode(a, b, depth).
Trapdoor LargestCommonTrapdoor(const std::array<uint8_t, 32>& root, uint32_t a, uint32_t b,
                               uint32_t depth);

// The trapdoors of counters 0 to n of a list: root = HMAC-SHA3-256(key, list id as 4 bytes
// little-endian); from s = 0, take i = ClosestCommonNode(s, n, depth), emit
// {GenerateNodeRevert(s, root, i), depth - i} and advance s by 2^(depth - i), until s > n. The
// running start is 64-bit, so n = 2^32 - 1 ends after its last trapdoor.
std::vector<Trapdoor> GenerateTrapdoors(uint32_t list_id, const cryptography::Key& key, uint32_t n,
                                        uint32_t depth);

}  // namespace vorlix_encrypted_index::internal::encrypted_index
