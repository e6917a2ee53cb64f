// The one order in which the search mathematics selects nearest candidates: ascending distance,
// NaN ranked as +infinity (a bad value is never "nearest"), and equal distances by lower index.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

namespace vorlix {

// Distance as a sort key: NaN becomes +infinity.
inline float SelectionKey(float distance) {
  return std::isnan(distance) ? std::numeric_limits<float>::infinity() : distance;
}

// Strict weak order of candidate indices by their distances in `distances`.
struct NearerIndex {
  const float* distances;
  bool operator()(uint32_t a, uint32_t b) const {
    const float ka = SelectionKey(distances[a]);
    const float kb = SelectionKey(distances[b]);
    return ka < kb || (ka == kb && a < b);
  }
};

// Index of the nearest of distances[0 .. n) in this order: the lowest index holding the least
// distance, 0 when n is 0 or no distance is below +infinity (all NaN or +infinity). Exact (no
// rounding is involved), and laid out so that the compiler compares several distances at once.
inline uint32_t NearestIndex(const float* distances, size_t n) {
  constexpr float kInfinity = std::numeric_limits<float>::infinity();
  // Eight lanes in two vectors of four, which the compiler maps to vector instructions (the same
  // selects written lane by lane it turns into one comparison at a time).
  using Four = float __attribute__((vector_size(16)));
  const Four infinity = Four{} + kInfinity;
  Four low = infinity, high = infinity;
  // The least distance first: a comparison with NaN is false, so NaN never replaces a lane.
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    Four a, b;
    std::memcpy(&a, distances + i, sizeof(a));
    std::memcpy(&b, distances + i + 4, sizeof(b));
    low = a < low ? a : low;
    high = b < high ? b : high;
  }
  float least = kInfinity;
  for (int l = 0; l < 4; ++l) least = low[l] < least ? low[l] : least;
  for (int l = 0; l < 4; ++l) least = high[l] < least ? high[l] : least;
  for (; i < n; ++i) least = distances[i] < least ? distances[i] : least;
  if (!(least < kInfinity)) return 0;
  // Then its first position (-0 and +0 are equal here, as they are to the order above).
  uint32_t best = 0;
  while (!(distances[best] == least)) ++best;
  return best;
}

// Writes the indices of the k nearest of distances[0 .. n) to out[0 .. k), nearest first.
// Requires k <= n. `scratch` is reused between calls to avoid allocating per query.
inline void SelectNearest(const float* distances, uint32_t n, uint32_t k, uint32_t* out,
                          std::vector<std::pair<float, uint32_t>>& scratch) {
  if (k == 0) return;
  if (k == 1) {
    out[0] = NearestIndex(distances, n);
    return;
  }
  scratch.resize(n);
  for (uint32_t i = 0; i < n; ++i) scratch[i] = {SelectionKey(distances[i]), i};
  std::partial_sort(scratch.begin(), scratch.begin() + k, scratch.end());
  for (uint32_t j = 0; j < k; ++j) out[j] = scratch[j].second;
}

}  // namespace vorlix
