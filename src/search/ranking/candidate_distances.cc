/*
 * Computes candidate distances for ranking in three ways that give matching values.
 * KernelDistances prepares the candidate matrix on each call, PreparedKernelDistances takes
 * columns prepared beforehand, and KernelQueries also prepares each query once, so its Distances
 * only calls the kernel. Every squared-L2 path goes through SquaredL2KernelDistances, which
 * replaces the kernel's value with NaN wherever a norm is not finite. ScalarDistance is the
 * row-by-row formula, used without a kernel. The explicit instantiations at the end give each
 * declared template its three metric forms.
 */
#include "search/ranking/candidate_distances.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>

#include "search/distance_kernels.h"

namespace vorlix {

arma::fvec QueryColumn(const float* q, size_t dim) {
  // With dim 0 a plain empty vector is returned, so q is neither borrowed nor read.
  if (dim == 0) return arma::fvec();
  // Borrows the caller's memory without copying, and strict keeps the vector from being resized
  // off it. The const_cast only satisfies the constructor; nothing writes through it.
  return arma::fvec(const_cast<float*>(q), dim, /*copy_aux_mem=*/false, /*strict=*/true);
}

void SquaredNormsOfRows(const unsigned char* rows, size_t count, size_t width, float* out) {
  // Rows that are not whole floats are refused by ranking before it reads any norm.
  if (width % sizeof(float) != 0) {
    // A width of 10 bytes, for example, gives 0 for every row rather than reading partial floats.
    std::fill(out, out + count, 0.0f);
    return;
  }
  // A width of 12 bytes gives dim 3; the rows lie back to back, each dim floats long.
  const size_t dim = width / sizeof(float);
  internal::SquaredNorms(reinterpret_cast<const float*>(rows), count, dim, dim, out);
}

namespace {

// The squared-L2 kernel with the query's squared norm given, and the NaN rule of the header.
void SquaredL2KernelDistances(const arma::fmat& M, const float* norms, const arma::fvec& q,
                              float q_norm, float* out) {
  const size_t n = M.n_cols;
  // The kernel writes all n values first. The checks below only overwrite some of them with NaN,
  // so the two steps cannot be swapped.
  internal::SquaredL2DistancesPrepared(M, norms, q, q_norm, out);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // A non-finite query norm overrides every value the kernel wrote.
  if (!std::isfinite(q_norm)) {
    for (size_t j = 0; j < n; ++j) out[j] = nan;
    return;
  }
  // A select rather than a branch, so that the loop runs on vectors.
  for (size_t j = 0; j < n; ++j) out[j] = std::isfinite(norms[j]) ? out[j] : nan;
}

}  // namespace

template <typename Metric>
void PreparedKernelDistances(const arma::fmat& M, const float* norms, const arma::fvec& q,
                             float* out) {
  // With no candidates, out is left untouched and the query's norm is not computed.
  if (M.n_cols == 0) return;
  if constexpr (std::is_same_v<Metric, Cosine>) {
    internal::CosineDistancesPrepared(M, q, out);
  } else {
    // The query's squared norm is recomputed on each call; KernelQueries stores it instead.
    SquaredL2KernelDistances(M, norms, q, internal::SquaredNorm(q.memptr(), q.n_elem), out);
  }
}

template <typename Metric>
KernelQueries<Metric>::KernelQueries(Array2DView<float> queries) : queries_(queries) {
  const size_t dim = queries.cols;
  if constexpr (std::is_same_v<Metric, Cosine>) {
    // Cosine keeps one unit-length copy of every query (rows x dim floats) and leaves norms_
    // empty. The squared-L2 bodies keep one norm per query and leave unit_ empty, so the
    // destructor's wipe skips them.
    unit_.resize(queries.rows * dim);
    for (size_t q = 0; q < queries.rows; ++q) {
      const float* row = queries.row(q);
      const float norm = internal::NormOrOne(row, dim);
      for (size_t i = 0; i < dim; ++i) unit_[q * dim + i] = row[i] / norm;
    }
  } else {
    norms_.resize(queries.rows);
    for (size_t q = 0; q < queries.rows; ++q) {
      norms_[q] = internal::SquaredNorm(queries.row(q), dim);
    }
  }
}

template <typename Metric>
void KernelQueries<Metric>::Distances(const arma::fmat& M, const float* norms, size_t q,
                                      float* out) const {
  if (M.n_cols == 0) return;
  const size_t dim = queries_.cols;
  if constexpr (std::is_same_v<Metric, Cosine>) {
    // The query is already scaled, so the unit-query kernel is called and norms is not read.
    internal::CosineDistancesUnit(M, QueryColumn(unit_.data() + q * dim, dim), out);
  } else {
    // The stored norm is the same SquaredNorm that PreparedKernelDistances would compute for this
    // query, so the values match.
    SquaredL2KernelDistances(M, norms, QueryColumn(queries_.row(q), dim), norms_[q], out);
  }
}

template <typename Metric>
void KernelDistances(const arma::fmat& M, const arma::fvec& q, float* out) {
  if (M.n_cols == 0) return;
  if constexpr (std::is_same_v<Metric, Cosine>) {
    // Cosine normalises a copy of M's columns on every call. The squared-L2 bodies compute the
    // column norms, which live until the call returns.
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
    // For q = (3, 4) against itself: dot 25, w = 5 * 5 = 25, distance 0. Against x = (0, 0), w is
    // 0 and the result is exactly 1.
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

// These explicit instantiations serve the header's declarations; Euclidean gets the same
// squared-L2 body as SquaredEuclidean.
template void PreparedKernelDistances<Cosine>(const arma::fmat&, const float*, const arma::fvec&,
                                              float*);
template void PreparedKernelDistances<Euclidean>(const arma::fmat&, const float*,
                                                 const arma::fvec&, float*);
template void PreparedKernelDistances<SquaredEuclidean>(const arma::fmat&, const float*,
                                                        const arma::fvec&, float*);
template class KernelQueries<Cosine>;
template class KernelQueries<Euclidean>;
template class KernelQueries<SquaredEuclidean>;
template void KernelDistances<Cosine>(const arma::fmat&, const arma::fvec&, float*);
template void KernelDistances<Euclidean>(const arma::fmat&, const arma::fvec&, float*);
template void KernelDistances<SquaredEuclidean>(const arma::fmat&, const arma::fvec&, float*);
template float ScalarDistance<Cosine>(const float*, const float*, size_t);
template float ScalarDistance<Euclidean>(const float*, const float*, size_t);
template float ScalarDistance<SquaredEuclidean>(const float*, const float*, size_t);

}  // namespace vorlix
