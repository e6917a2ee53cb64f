#include "common/quantizers.h"

#include <algorithm>

namespace vorlix {

void Quantizers::Wipe() {
  auto wipe_matrices = [](std::vector<QuantizerMatrix>& list) {
    for (auto& q : list) {
      if (q.matrix.data() != nullptr) {
        volatile float* p = q.matrix.data();
        for (size_t i = 0, n = q.matrix.size(); i < n; ++i) p[i] = 0.0f;
      }
    }
  };
  wipe_matrices(coarse_centroids);
  wipe_matrices(pq_codebooks);
  for (auto& sq : sq_quantizers) {
    std::fill(sq.min.begin(), sq.min.end(), 0.0f);
    std::fill(sq.scale.begin(), sq.scale.end(), 0.0f);
  }
}

}  // namespace vorlix
