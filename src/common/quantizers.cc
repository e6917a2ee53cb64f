#include "common/quantizers.h"

#include <algorithm>
#include <cstring>

namespace vorlix {

namespace {

// Zeroes `bytes` bytes at `p` in a way the compiler may not drop as a dead store: a plain memset
// (wide stores), then a barrier that makes the memory look read.
void Zero(void* p, size_t bytes) {
  if (bytes == 0) return;
  std::memset(p, 0, bytes);
  __asm__ __volatile__("" : : "r"(p) : "memory");
}

}  // namespace

void Quantizers::Wipe() {
  auto wipe_matrices = [](std::vector<QuantizerMatrix>& list) {
    for (auto& q : list) {
      if (q.matrix.data() != nullptr) Zero(q.matrix.data(), q.matrix.size() * sizeof(float));
    }
  };
  wipe_matrices(coarse_centroids);
  wipe_matrices(pq_codebooks);
  for (auto& sq : sq_quantizers) {
    Zero(sq.min.data(), sq.min.size() * sizeof(float));
    Zero(sq.scale.data(), sq.scale.size() * sizeof(float));
  }
}

}  // namespace vorlix
