/*
 * Picks how many lists a query batch probes, from one query's distances to the centroids.
 * ComputeAdaptiveNProbes takes an item target from ComputeProbeBudget, scales it by
 * ComputeQueryDifficulty, then sums list sizes nearest centroid first until the target is covered.
 * The distances it walks have the form ComputeFirstQueryCentroidDistances returns. No state is
 * kept between calls.
 */
#include "search/adaptive_probes.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>
#include <numeric>
#include <stdexcept>

#include "search/selection.h"

namespace vorlix {
namespace {

constexpr double kSpreadWeight = 0.15;
constexpr double kSpreadCap = 0.3;
constexpr double kBudgetScale = 50.0;
constexpr double kHighRecallBudgetScale = 75.0;
constexpr double kHighRecall = 0.99;
constexpr float kNearZeroDistance = 1e-9f;
constexpr float kEasyRatio = 1.5f;
constexpr float kModerateRatio = 1.2f;
constexpr double kOvershootFactor = 1.2;

}  // namespace

std::vector<float> ComputeFirstQueryCentroidDistances(const float* query, uint64_t dim,
                                                      const Array2D<float>& centroids) {
  // The width check is skipped when there are no centroids, so any dim then yields an empty
  // vector.
  if (centroids.rows() != 0 && centroids.cols() < dim) {
    throw std::invalid_argument("Centroid rows are narrower than the query dimension.");
  }
  float qq = 0.0f;
  for (uint64_t k = 0; k < dim; ++k) qq += query[k] * query[k];
  std::vector<float> distances(centroids.rows());
  for (size_t i = 0; i < centroids.rows(); ++i) {
    const float* c = centroids.row(i);
    float cc = 0.0f;
    float dot = 0.0f;
    for (uint64_t k = 0; k < dim; ++k) {
      cc += c[k] * c[k];
      dot += c[k] * query[k];
    }
    // Near the centroid, rounding can make the expanded form slightly negative. The test clamps
    // that to 0, and it also turns NaN into 0, since NaN > 0 is false.
    const float s = (qq + cc) - 2.0f * dot;
    distances[i] = std::sqrt(s > 0.0f ? s : 0.0f);
  }
  return distances;
}

double ComputeProbeBudget(uint64_t top_k, const std::vector<uint32_t>& list_sizes,
                          uint64_t n_items, uint64_t n_lists, double recall) {
  if (n_lists == 0) return 0.0;
  double k = 0.0;
  double sum = 0.0;
  // Empty lists count neither in k nor in the mean. Sizes {10, 30, 0} give mean 20, variance 100,
  // cv 0.5 and spread 0.075.
  for (uint32_t size : list_sizes) {
    if (size != 0) {
      k += 1.0;
      sum += size;
    }
  }
  double cv = 0.0;
  if (k > 0.0 && sum > 0.0) {
    const double mean = sum / k;
    double variance = 0.0;
    for (uint32_t size : list_sizes) {
      if (size != 0) variance += (size - mean) * (size - mean);
    }
    variance /= k;
    cv = std::sqrt(variance) / mean;
  }
  const double spread = std::min(kSpreadWeight * cv, kSpreadCap);
  const double scale = recall >= kHighRecall ? kHighRecallBudgetScale : kBudgetScale;
  // Example: 100 lists, 10000 items, top_k 10, recall 0.9 give (100/100) * 50 * 10 * 1.075 =
  // 537.5, which lies between the floor 20 and the ceiling 5000.
  const double base = (static_cast<double>(n_lists) / std::sqrt(static_cast<double>(n_items))) *
                      scale * static_cast<double>(top_k) * (1.0 + spread);
  double budget = base;
  const double floor = 2.0 * static_cast<double>(top_k);
  const double ceiling = 0.5 * static_cast<double>(n_items);
  // The ceiling comes last, so it wins. With n_items 0 the base is infinite and the budget ends at
  // 0.
  if (budget < floor) budget = floor;
  if (budget > ceiling) budget = ceiling;
  return budget;
}

double ComputeQueryDifficulty(const std::vector<float>& distances) {
  if (distances.size() < 2) return 1.0;
  float d1 = FLT_MAX;
  float d2 = FLT_MAX;
  // NaN fails both tests and is skipped. If every distance is NaN, d1 = d2 = FLT_MAX, the ratio is
  // 1 and the difficulty is 1.5.
  for (float v : distances) {
    if (v < d1) {
      d2 = d1;
      d1 = v;
    } else if (v < d2) {
      d2 = v;
    }
  }
  if (d1 < kNearZeroDistance) return 0.5;
  // Example: d1 2 and d2 4 give ratio 2, above 1.5, so 0.7.
  const float ratio = d2 / d1;
  if (ratio > kEasyRatio) return 0.7;
  if (ratio > kModerateRatio) return 1.0;
  return 1.5;
}

uint64_t ComputeAdaptiveNProbes(uint64_t top_k, const std::vector<float>& distances,
                                const std::vector<uint32_t>& list_sizes, uint64_t n_items,
                                uint64_t n_lists, double recall) {
  if (n_lists == 0 || list_sizes.empty()) return 1;
  const double budget = ComputeProbeBudget(top_k, list_sizes, n_items, n_lists, recall);
  const double difficulty = ComputeQueryDifficulty(distances);
  if (distances.empty()) return 1;

  std::vector<uint32_t> order(distances.size());
  std::iota(order.begin(), order.end(), 0u);
  std::sort(order.begin(), order.end(), NearerIndex(distances.data()));

  const double target = budget * difficulty;
  const double ceiling = kOvershootFactor * target;
  const uint64_t cap = n_lists / 2;
  uint64_t total = 0;
  uint64_t count = 0;
  for (size_t pos = 0; pos < order.size(); ++pos) {
    const uint32_t c = order[pos];
    if (c >= list_sizes.size()) break;
    total += list_sizes[c];
    // Target 376.25 (537.5 x 0.7) gives ceiling 451.5. Sizes 200, 150, 120 reach totals 200, 350,
    // 470; the third passes the ceiling, so 2 lists.
    if (count > 0 && static_cast<double>(total) > ceiling) break;
    ++count;
    // The negated test also stops on a NaN target. With n_lists 1 the cap is 0, so the walk stops
    // after the first list.
    if (!(static_cast<double>(total) < target) || count >= cap) break;
  }
  // count is 0 only when the nearest centroid's index lies past list_sizes.
  return count == 0 ? 1 : count;
}

}  // namespace vorlix
