/*
 * Computes SHA3 walks one leaf at a time, as full paths, as a path turned into another counter's
 * path, and as batches of steps or leaves. FirstChangedLevel finds where two walks part, and
 * WalkFrom rehashes only from that level down. The batched forms gather each level's inputs so
 * that one call hashes them all, and neighbouring leaf walks reuse each other's nodes.
 */
#include "engine/tree_walk.h"

#include <algorithm>
#include <bit>
#include <stdexcept>

#include "crypto/secret_key.h"
#include "crypto/sha3.h"

namespace vorlix_encrypted_index::internal::encrypted_index::cpu {
namespace {

using cryptography::cpu::SHA3Direct256;

// The first level a walk from counter `from` to counter `to` recomputes (depth: none).
uint32_t FirstChangedLevel(uint32_t from, uint32_t to, uint32_t depth) {
  uint32_t changed = from ^ to;
  if (depth < 32) changed &= (uint32_t{1} << depth) - 1;  // bits at depth and above are not walked
  if (changed == 0) return depth;
  // For from = 5, to = 6, depth 4 the changed bits are 0b0011 and bit_width is 2, so levels 0 and
  // 1 are kept and levels 2 and 3 (states[3], states[4]) are rehashed.
  return depth - static_cast<uint32_t>(std::bit_width(changed));
}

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
  const uint32_t first = FirstChangedLevel(from, to, depth);
  if (first < depth) WalkFrom(first, to, depth, states);
}

void StepPathStates(const WalkStep* steps, size_t count, uint32_t depth) {
  if (count > kMaxWalkSteps) throw std::invalid_argument("StepPathStates: too many walks");
  uint32_t first[kMaxWalkSteps];
  uint32_t lowest = depth;
  for (size_t w = 0; w < count; ++w) {
    const WalkStep& step = steps[w];
    if (step.full) {
      // A full step seeds entry 0 and joins at level 0; the others join at the first level where
      // their counters change.
      step.states->resize(static_cast<size_t>(depth) + 1);
      (*step.states)[0] = *step.seed;
      first[w] = 0;
    } else {
      first[w] = FirstChangedLevel(step.from, step.to, depth);
    }
    lowest = std::min(lowest, first[w]);
  }
  Node inputs[kMaxWalkSteps];
  Node* outputs[kMaxWalkSteps];
  for (uint32_t j = lowest; j < depth; ++j) {
    size_t used = 0;
    for (size_t w = 0; w < count; ++w) {
      // Walks that start rehashing at a later level keep their stored node j + 1 here.
      if (first[w] > j) continue;
      PathStates& states = *steps[w].states;
      inputs[used] = states[j];
      inputs[used][0] ^= CounterBit(steps[w].to, depth - 1 - j);
      outputs[used] = &states[j + 1];
      ++used;
    }
    cryptography::cpu::SHA3Direct256Many(inputs, outputs, used);
  }
  // Only the local input copies are wiped; the outputs are the callers' states.
  cryptography::WipeBytes(inputs, sizeof(inputs));
}

LeafWalkScratch::~LeafWalkScratch() {
  cryptography::WipeBytes(inputs_.data(), inputs_.size() * sizeof(Node));
  cryptography::WipeBytes(nodes_.data(), nodes_.size() * sizeof(Node));
}

void WalkLeaves(const Node* const* seeds, const uint32_t* counters, size_t count, uint32_t depth,
                LeafWalkScratch& scratch, Node* leaves) {
  if (count == 0) return;
  if (depth == 0) {
    for (size_t k = 0; k < count; ++k) leaves[k] = *seeds[k];
    return;
  }
  // The five buffers always grow together, so the size of nodes_ stands for all of them.
  if (scratch.nodes_.size() < count) {
    scratch.inputs_.resize(count);
    scratch.nodes_.resize(count);
    scratch.outputs_.resize(count);
    scratch.node_of_.resize(count);
    scratch.shared_.resize(count);
  }
  Node* inputs = scratch.inputs_.data();
  Node* nodes = scratch.nodes_.data();
  Node** outputs = scratch.outputs_.data();
  uint32_t* node_of = scratch.node_of_.data();  // walk k's node of the last level hashed
  uint32_t* shared = scratch.shared_.data();
  for (size_t i = 0; i < count; ++i) outputs[i] = &nodes[i];
  // Walk k shares nodes 1 .. shared[k] with walk k - 1: those of the levels above the highest
  // walked bit in which their counters differ, when they start at the same seed.
  shared[0] = 0;
  for (size_t k = 1; k < count; ++k) {
    // Counters 4 and 5 at depth 3 with one seed pointer give 2: walk k reuses the nodes of levels
    // 0 and 1 and hashes only level 2. Equal seed contents behind distinct pointers share nothing.
    shared[k] = seeds[k] == seeds[k - 1] ? FirstChangedLevel(counters[k - 1], counters[k], depth) : 0;
  }
  for (uint32_t j = 0; j < depth; ++j) {
    const uint32_t position = depth - 1 - j;  // the counter bit level j reads
    uint32_t used = 0;
    for (size_t k = 0; k < count; ++k) {
      if (j < shared[k]) {
        // Walk k - 1 was handled earlier in this same level, so its index is already current.
        node_of[k] = node_of[k - 1];
        continue;
      }
      Node& input = inputs[used];
      // Inputs are copies, so nodes still hold the previous level while this loop reads them, and
      // only the hash call below overwrites them.
      input = j == 0 ? *seeds[k] : nodes[node_of[k]];
      input[0] ^= CounterBit(counters[k], position);
      node_of[k] = used++;
    }
    // The i-th input of the level is hashed into nodes[i], the slot that node_of records.
    cryptography::cpu::SHA3Direct256Many(inputs, outputs, used);
  }
  for (size_t k = 0; k < count; ++k) leaves[k] = nodes[node_of[k]];
}

}  // namespace vorlix_encrypted_index::internal::encrypted_index::cpu
