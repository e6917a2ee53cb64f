// The one order in which the search mathematics selects nearest candidates: ascending distance,
// NaN ranked as +infinity (a bad value is never "nearest"), and equal distances by lower index.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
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

// Writes the indices of the k nearest of distances[0 .. n) to out[0 .. k), nearest first.
// Requires k <= n. `scratch` is reused between calls to avoid allocating per query.
inline void SelectNearest(const float* distances, uint32_t n, uint32_t k, uint32_t* out,
                          std::vector<std::pair<float, uint32_t>>& scratch) {
  if (k == 0) return;
  if (k == 1) {
    uint32_t best = 0;
    float best_key = SelectionKey(distances[0]);
    for (uint32_t i = 1; i < n; ++i) {
      const float key = SelectionKey(distances[i]);
      if (key < best_key) {
        best_key = key;
        best = i;
      }
    }
    out[0] = best;
    return;
  }
  scratch.resize(n);
  for (uint32_t i = 0; i < n; ++i) scratch[i] = {SelectionKey(distances[i]), i};
  std::partial_sort(scratch.begin(), scratch.begin() + k, scratch.end());
  for (uint32_t j = 0; j < k; ++j) out[j] = scratch[j].second;
}

}  // namespace vorlix
