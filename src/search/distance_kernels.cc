#include "search/distance_kernels.h"

#include <cfloat>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "search/blas_buffer.h"
#include "search/blas_threads.h"

namespace vorlix {
namespace {

// BLAS is pinned while the library loads, before any kernel below can run.
const bool kBlasPinned = (InitBlasThreads(), true);

// P (n x m) becomes (-2 P(i, j) + y_norms(i)) + x_norms(j), optionally clamped at 0.
template <bool kClamp>
void FinishSquaredL2(arma::fmat& P, const float* y_norms, const arma::frowvec& x_norms) {
  const size_t n = P.n_rows;
  if (n == 0) return;
  for (size_t j = 0; j < P.n_cols; ++j) {
    float* col = P.memptr() + j * n;
    const float xn = x_norms[j];
    for (size_t i = 0; i < n; ++i) {
      const float v = (-2.0f * col[i] + y_norms[i]) + xn;
      col[i] = kClamp ? internal::ClampAtZero(v) : v;
    }
  }
}

// P (n x m) of normalised dot products becomes 1 - P(i, j), optionally clamped to [0, 2].
template <bool kClamp>
void FinishCosine(arma::fmat& P) {
  float* p = P.memptr();
  for (size_t i = 0, n = P.n_elem; i < n; ++i) {
    const float v = 1.0f - p[i];
    p[i] = kClamp ? internal::ClampToCosineRange(v) : v;
  }
}

arma::fmat SquaredL2Matrix(const arma::fmat& X, const arma::fmat& Y, const float* y_norms,
                           bool clamp) {
  const BlasBufferLease lease;
  arma::fmat P = Y.t() * X;  // the library raises std::logic_error for different dimensions
  const arma::frowvec x_norms = internal::ColumnSquaredNorms(X);
  if (clamp) {
    FinishSquaredL2<true>(P, y_norms, x_norms);
  } else {
    FinishSquaredL2<false>(P, y_norms, x_norms);
  }
  return P;
}

arma::fmat CosineMatrix(const arma::fmat& X, const arma::fmat& Y, bool clamp) {
  const BlasBufferLease lease;
  arma::fmat P = internal::NormalisedColumns(Y).t() * internal::NormalisedColumns(X);
  if (clamp) {
    FinishCosine<true>(P);
  } else {
    FinishCosine<false>(P);
  }
  return P;
}

}  // namespace

namespace internal {

float SquaredNorm(const float* v, size_t n) {
  // Eight independent partial sums keep the adder pipeline full without reassociating anything
  // the compiler would have to prove.
  float acc[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    for (size_t l = 0; l < 8; ++l) acc[l] += v[i + l] * v[i + l];
  }
  float s = ((acc[0] + acc[1]) + (acc[2] + acc[3])) + ((acc[4] + acc[5]) + (acc[6] + acc[7]));
  for (; i < n; ++i) s += v[i] * v[i];
  return s;
}

float Dot(const float* a, const float* b, size_t n) {
  float acc[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    for (size_t l = 0; l < 8; ++l) acc[l] += a[i + l] * b[i + l];
  }
  float s = ((acc[0] + acc[1]) + (acc[2] + acc[3])) + ((acc[4] + acc[5]) + (acc[6] + acc[7]));
  for (; i < n; ++i) s += a[i] * b[i];
  return s;
}

float NormOrOne(const float* v, size_t n) {
  const float s = SquaredNorm(v, n);
  if (s >= FLT_MIN && s <= FLT_MAX) return std::sqrt(s);
  // Zero, underflow, overflow or NaN: scale by the largest magnitude first.
  float scale = 0.0f;
  bool nan = false;
  for (size_t i = 0; i < n; ++i) {
    const float a = std::fabs(v[i]);
    if (std::isnan(a)) nan = true;
    if (a > scale) scale = a;
  }
  if (nan) return std::numeric_limits<float>::quiet_NaN();
  if (scale == 0.0f) return 1.0f;
  if (std::isinf(scale)) return scale;
  float t = 0.0f;
  for (size_t i = 0; i < n; ++i) {
    const float r = v[i] / scale;
    t += r * r;
  }
  return scale * std::sqrt(t);
}

arma::frowvec ColumnSquaredNorms(const arma::fmat& A) {
  arma::frowvec norms(A.n_cols, arma::fill::zeros);
  if (A.n_rows == 0) return norms;
  for (size_t j = 0; j < A.n_cols; ++j) norms[j] = SquaredNorm(A.colptr(j), A.n_rows);
  return norms;
}

arma::fmat NormalisedColumns(const arma::fmat& A) {
  arma::fmat out(A.n_rows, A.n_cols);
  if (A.n_rows == 0) return out;
  for (size_t j = 0; j < A.n_cols; ++j) {
    const float* src = A.colptr(j);
    float* dst = out.colptr(j);
    const float norm = NormOrOne(src, A.n_rows);
    for (size_t i = 0; i < A.n_rows; ++i) dst[i] = src[i] / norm;
  }
  return out;
}

void SquaredL2DistancesPrepared(const arma::fmat& M, const float* m_norms,
                                const arma::fvec& q, float* out) {
  const BlasBufferLease lease;
  const arma::fvec dots = M.t() * q;
  const float s = SquaredNorm(q.memptr(), q.n_elem);
  for (size_t j = 0; j < dots.n_elem; ++j) {
    out[j] = ClampAtZero((s + m_norms[j]) - 2.0f * dots[j]);
  }
}

void CosineDistancesPrepared(const arma::fmat& M_hat, const arma::fvec& q, float* out) {
  const float norm = NormOrOne(q.memptr(), q.n_elem);
  const arma::fvec q_hat = q / norm;
  const BlasBufferLease lease;
  const arma::fvec dots = M_hat.t() * q_hat;
  for (size_t j = 0; j < dots.n_elem; ++j) out[j] = ClampToCosineRange(1.0f - dots[j]);
}

}  // namespace internal

arma::fmat SquaredL2DistanceMatrix(const arma::fmat& X, const arma::fmat& Y) {
  const arma::frowvec y_norms = internal::ColumnSquaredNorms(Y);
  return SquaredL2Matrix(X, Y, y_norms.memptr(), /*clamp=*/false);
}

arma::fmat CosineDistanceMatrix(const arma::fmat& X, const arma::fmat& Y) {
  return CosineMatrix(X, Y, /*clamp=*/false);
}

arma::fmat SquaredL2DistanceMatrixWithNorms(const arma::fmat& X, const arma::fmat& Y,
                                            const arma::fvec& y_norms) {
  if (y_norms.n_elem != Y.n_cols) {
    throw std::logic_error("SquaredL2DistanceMatrixWithNorms: incompatible sizes: " +
                           std::to_string(y_norms.n_elem) + " norms for " +
                           std::to_string(Y.n_cols) + " vectors");
  }
  return SquaredL2Matrix(X, Y, y_norms.memptr(), /*clamp=*/true);
}

arma::fmat ClampedCosineDistanceMatrix(const arma::fmat& X, const arma::fmat& Y) {
  return CosineMatrix(X, Y, /*clamp=*/true);
}

arma::fvec SquaredL2Distances(const arma::fmat& M, const arma::fvec& q) {
  arma::fvec out(M.n_cols);
  const arma::frowvec norms = internal::ColumnSquaredNorms(M);
  internal::SquaredL2DistancesPrepared(M, norms.memptr(), q, out.memptr());
  return out;
}

arma::fvec CosineDistances(const arma::fmat& M, const arma::fvec& q) {
  arma::fvec out(M.n_cols);
  internal::CosineDistancesPrepared(internal::NormalisedColumns(M), q, out.memptr());
  return out;
}

}  // namespace vorlix
