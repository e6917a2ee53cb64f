// The adaptive probe count: how many lists a query batch probes when the caller leaves the count
// at 0. It is taken from the first query vector only and applies to the whole batch:
//  - an item budget from top_k and the spread of the list sizes (ComputeProbeBudget);
//  - a difficulty factor from how clearly the nearest centroid stands out (ComputeQueryDifficulty);
//  - a walk over the lists nearest to the first query until their items cover
//    budget x difficulty (ComputeAdaptiveNProbes).
// All functions are pure, keep no state, log nothing and are safe from any number of threads.
#pragma once

#include <cstdint>
#include <vector>

#include "common/array2d.h"

namespace vorlix {

// Euclidean distance of `query` (dim floats) to every row of `centroids`, in row order, reading
// the first dim elements of each row: sqrt(max((|q|^2 + |c|^2) - 2 q.c, 0)) in single precision,
// where a negative or NaN value under the root becomes 0. Never negative, never NaN.
// Throws std::invalid_argument when centroids holds rows narrower than dim.
std::vector<float> ComputeFirstQueryCentroidDistances(const float* query, uint64_t dim,
                                                      const Array2D<float>& centroids);

// Item budget (double): 0 when n_lists is 0; otherwise
//   (n_lists / sqrt(n_items)) * scale * top_k * (1 + spread),
// with scale 75 when recall >= 0.99 (else 50) and spread = min(0.15 * cv, 0.3), cv the
// coefficient of variation (population) of the non-zero list sizes; then raised to 2 * top_k
// and finally lowered to 0.5 * n_items (the ceiling wins when the two cross).
double ComputeProbeBudget(uint64_t top_k, const std::vector<uint32_t>& list_sizes,
                          uint64_t n_items, uint64_t n_lists, double recall);

// Difficulty factor from the smallest (d1) and second smallest (d2) distance, NaN ignored:
// 1.0 for fewer than two distances; 0.5 when d1 < 1e-9; else with r = d2 / d1 (single
// precision): 0.7 when r > 1.5, 1.0 when r > 1.2, 1.5 otherwise.
double ComputeQueryDifficulty(const std::vector<float>& distances);

// Probe count, at least 1 and at most max(1, min(distances.size(), n_lists / 2)). Returns 1 when
// n_lists is 0 or list_sizes or distances is empty. Otherwise walks the centroids nearest first
// (NaN distances last, equal distances by index), adding their list sizes, until the items reach
// target = budget x difficulty; a list that would push the total above 1.2 x target is not taken
// unless it is the first; the walk stops at floor(n_lists / 2) lists, at the last centroid, or at
// a centroid beyond the end of list_sizes.
uint64_t ComputeAdaptiveNProbes(uint64_t top_k, const std::vector<float>& distances,
                                const std::vector<uint32_t>& list_sizes, uint64_t n_items,
                                uint64_t n_lists, double recall);

}  // namespace vorlix
