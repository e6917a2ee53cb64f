// The SHA3 tree walk that places a posting. The walk of counter n over depth D starts at a list's
// seed and descends D levels, each steered by one bit of n, most significant used bit first:
//
//   node(0)     = seed
//   node(j + 1) = SHA3-256(node(j) with bit (D - 1 - j) of n XORed into byte 0),  j = 0..D-1
//   leaf        = node(D)
//
// Bits of n at position D and above do not enter the walk (for D < 32, counters that agree in
// their low D bits share a walk); the engine uses D = 32, giving every 32-bit counter its own
// leaf. All hashing uses the own stack-held sponge. Thread-safe; nothing is allocated except
// where a states vector has to grow.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace vorlix_encrypted_index::internal::encrypted_index::cpu {

using Node = std::array<uint8_t, 32>;
// The nodes of one walk: entry j is node(j), entry 0 the seed, entry D the leaf.
using PathStates = std::vector<Node>;

// Bit `position` of the counter as 0 or 1; positions of 32 and above read as 0.
inline uint8_t CounterBit(uint32_t counter, uint32_t position) {
  return position < 32 ? static_cast<uint8_t>((counter >> position) & 1u) : 0;
}

// The leaf of the walk of `counter`. Depth 0 returns the seed.
Node GenerateNodeSHA3(uint32_t counter, const Node& seed, uint32_t depth);

// Resizes `states` to depth + 1 and fills it with the walk of `counter`.
void RecomputePathStates(const Node& seed, uint32_t counter, uint32_t depth, PathStates& states);

// Turns `states`, the walk of counter `from`, into the walk of counter `to`, recomputing only the
// levels at and below the highest walked bit in which the two counters differ (about two hashes
// per step when counting up). `states` must hold depth + 1 entries.
void AdvancePathStates(uint32_t from, uint32_t to, uint32_t depth, PathStates& states);

// One step of one of several independent walks: `states` becomes the walk of counter `to`, by
// RecomputePathStates from `seed` when `full`, else by AdvancePathStates from counter `from`.
struct WalkStep {
  const Node* seed;
  uint32_t from;
  uint32_t to;
  bool full;
  PathStates* states;
};

inline constexpr size_t kMaxWalkSteps = 16;

// Takes up to kMaxWalkSteps steps of distinct walks together, hashing the nodes all of them
// need at one level at once (several per instruction where the processor allows); the result
// equals taking each step alone. Throws std::invalid_argument for more steps. The scratch copies
// of nodes are wiped.
void StepPathStates(const WalkStep* steps, size_t count, uint32_t depth);

// Per-thread scratch of WalkLeaves, grown as needed and reused from call to call; it holds tree
// nodes, which it wipes on destruction. Not thread-safe: one thread uses it at a time.
class LeafWalkScratch {
 public:
  LeafWalkScratch() = default;
  ~LeafWalkScratch();
  LeafWalkScratch(const LeafWalkScratch&) = delete;
  LeafWalkScratch& operator=(const LeafWalkScratch&) = delete;

 private:
  friend void WalkLeaves(const Node* const* seeds, const uint32_t* counters, size_t count,
                         uint32_t depth, LeafWalkScratch& scratch, Node* leaves);
  std::vector<Node> inputs_, nodes_;
  std::vector<Node*> outputs_;
  std::vector<uint32_t> node_of_, shared_;
};

// The leaves of `count` walks at once: leaves[k] = GenerateNodeSHA3(counters[k], *seeds[k], depth).
// The walks are taken level by level, and walks next to each other (k - 1 and k) with the same
// seed pointer share the nodes on which their walked bits agree, so a run of one seed with
// counters in ascending order costs about two hashes per walk plus one per level for the run;
// each level is hashed in one call, several nodes per instruction. Any order gives the same
// leaves. Nothing is allocated once `scratch` has held as many walks. Thread-safe for distinct
// scratch objects.
void WalkLeaves(const Node* const* seeds, const uint32_t* counters, size_t count, uint32_t depth,
                LeafWalkScratch& scratch, Node* leaves);

}  // namespace vorlix_encrypted_index::internal::encrypted_index::cpu
