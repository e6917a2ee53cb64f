#include "engine/tree_walk.h"

#include <bit>

#include "crypto/sha3.h"

namespace vorlix_encrypted_index::internal::encrypted_index::cpu {
namespace {

using cryptography::cpu::SHA3Direct256;

// states[j + 1] from states[j] for levels first..depth-1 of the walk of `counter`.
void WalkFrom(uint32_t first, uint32_t counter, uint32_t depth, PathStates& states) {
  for (uint32_t j = first; j < depth; ++j) {
    Node node = states[j];
    node[0] ^= CounterBit(counter, depth - 1 - j);
    states[j + 1] = SHA3Direct256(node);
  }
}

}  // namespace

Node GenerateNodeSHA3(uint32_t counter, const Node& seed, uint32_t depth) {
  Node node = seed;
  for (uint32_t j = 0; j < depth; ++j) {
    node[0] ^= CounterBit(counter, depth - 1 - j);
    node = SHA3Direct256(node);
  }
  return node;
}

void RecomputePathStates(const Node& seed, uint32_t counter, uint32_t depth, PathStates& states) {
  states.resize(static_cast<size_t>(depth) + 1);
  states[0] = seed;
  WalkFrom(0, counter, depth, states);
}

void AdvancePathStates(uint32_t from, uint32_t to, uint32_t depth, PathStates& states) {
  uint32_t changed = from ^ to;
  if (depth < 32) changed &= (uint32_t{1} << depth) - 1;  // bits at depth and above are not walked
  if (changed == 0) return;
  const uint32_t width = static_cast<uint32_t>(std::bit_width(changed));
  WalkFrom(depth - width, to, depth, states);
}

}  // namespace vorlix_encrypted_index::internal::encrypted_index::cpu
