// Small helpers shared by the benchmark programs.
#pragma once

#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "common/array2d.h"
#include "common/logger.h"

namespace vorlix_bench {

// Resident memory of this process in KiB (0 when it cannot be read).
inline long ResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// A logger for indexes and clients whose lines nobody reads; lives as long as the process.
inline vorlix::Logger& QuietLogger() {
  static vorlix::Logger* logger = [] {
    auto* l = new vorlix::Logger();
    l->configure("critical", false);
    return l;
  }();
  return *logger;
}

// n rows of dim floats: a centre of `centers` (n_centers rows) picked at random plus unit
// Gaussian noise, drawn from `engine`.
inline vorlix::Array2D<float> ClusteredRows(size_t n, size_t dim, const std::vector<float>& centers,
                                            size_t n_centers, std::mt19937& engine) {
  std::normal_distribution<float> noise(0.0f, 1.0f);
  std::uniform_int_distribution<size_t> pick(0, n_centers - 1);
  vorlix::Array2D<float> out(n, dim);
  for (size_t i = 0; i < n; ++i) {
    const float* c = centers.data() + pick(engine) * dim;
    for (size_t e = 0; e < dim; ++e) out.row(i)[e] = c[e] + noise(engine);
  }
  return out;
}

}  // namespace vorlix_bench
