#include "search/ranking/candidate_distances.h"

#include <cmath>
#include <limits>
#include <type_traits>

#include "search/distance_kernels.h"

namespace vorlix {

arma::fvec QueryColumn(const float* q, size_t dim) {
  if (dim == 0) return arma::fvec();
  return arma::fvec(const_cast<float*>(q), dim, /*copy_aux_mem=*/false, /*strict=*/true);
}

template <typename Metric>
void PreparedKernelDistances(const arma::fmat& M, const float* norms, const arma::fvec& q,
                             float* out) {
  const size_t n = M.n_cols;
  if (n == 0) return;
  if constexpr (std::is_same_v<Metric, Cosine>) {
    internal::CosineDistancesPrepared(M, q, out);
  } else {
    internal::SquaredL2DistancesPrepared(M, norms, q, out);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    if (!std::isfinite(internal::SquaredNorm(q.memptr(), q.n_elem))) {
      for (size_t j = 0; j < n; ++j) out[j] = nan;
      return;
    }
    for (size_t j = 0; j < n; ++j) {
      if (!std::isfinite(norms[j])) out[j] = nan;
    }
  }
}

template <typename Metric>
void KernelDistances(const arma::fmat& M, const arma::fvec& q, float* out) {
  if (M.n_cols == 0) return;
  if constexpr (std::is_same_v<Metric, Cosine>) {
    PreparedKernelDistances<Metric>(internal::NormalisedColumns(M), nullptr, q, out);
  } else {
    const arma::frowvec norms = internal::ColumnSquaredNorms(M);
    PreparedKernelDistances<Metric>(M, norms.memptr(), q, out);
  }
}

template <typename Metric>
float ScalarDistance(const float* q, const float* x, size_t dim) {
  if constexpr (std::is_same_v<Metric, Cosine>) {
    float dot = 0.0f, nq = 0.0f, nx = 0.0f;
    for (size_t i = 0; i < dim; ++i) {
      dot += q[i] * x[i];
      nq += q[i] * q[i];
      nx += x[i] * x[i];
    }
    const float w = std::sqrt(nq) * std::sqrt(nx);
    return w != 0.0f ? 1.0f - dot / w : 1.0f;
  } else {
    float s = 0.0f;
    for (size_t i = 0; i < dim; ++i) {
      const float d = q[i] - x[i];
      s += d * d;
    }
    return s;
  }
}

template void PreparedKernelDistances<Cosine>(const arma::fmat&, const float*, const arma::fvec&,
                                              float*);
template void PreparedKernelDistances<Euclidean>(const arma::fmat&, const float*,
                                                 const arma::fvec&, float*);
template void PreparedKernelDistances<SquaredEuclidean>(const arma::fmat&, const float*,
                                                        const arma::fvec&, float*);
template void KernelDistances<Cosine>(const arma::fmat&, const arma::fvec&, float*);
template void KernelDistances<Euclidean>(const arma::fmat&, const arma::fvec&, float*);
template void KernelDistances<SquaredEuclidean>(const arma::fmat&, const arma::fvec&, float*);
template float ScalarDistance<Cosine>(const float*, const float*, size_t);
template float ScalarDistance<Euclidean>(const float*, const float*, size_t);
template float ScalarDistance<SquaredEuclidean>(const float*, const float*, size_t);

}  // namespace vorlix
