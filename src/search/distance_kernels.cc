#include "search/distance_kernels.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/cpu_features.h"
#include "search/blas_buffer.h"
#include "search/blas_threads.h"
#include "search/distance_kernels_avx2.h"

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

// The finishing of the matrix kernels above, one distance at a time and, where the processor
// has SSE2 (every x86-64 one), four at a time with the same operations in the same order, so that
// both give the same bits: (-2 p + y_norm) + x_norm, optionally clamped at 0, or 1 - p, optionally
// clamped to [0, 2]. (minps(a, b) is a < b ? a : b and maxps(a, b) is a > b ? a : b, NaN
// included, which are the clamping rules as written.)
template <bool kClamp>
struct FinishSquaredL2At {
  const float* y_norms;
  float x_norm;
  float operator()(const float* p, size_t i) const {
    const float v = (-2.0f * p[i] + y_norms[i]) + x_norm;
    return kClamp ? internal::ClampAtZero(v) : v;
  }
#if defined(__SSE2__)
  __m128 Four(const float* p, size_t i) const {
    const __m128 v = _mm_add_ps(
        _mm_add_ps(_mm_mul_ps(_mm_set1_ps(-2.0f), _mm_loadu_ps(p + i)), _mm_loadu_ps(y_norms + i)),
        _mm_set1_ps(x_norm));
    return kClamp ? _mm_max_ps(v, _mm_setzero_ps()) : v;
  }
#endif
  size_t Avx2Lanes(const float* p, size_t k, float* least, uint32_t* at) const {
    return internal::avx2::NearestLanesSquaredL2(p, k, y_norms, x_norm, kClamp, least, at);
  }
};

template <bool kClamp>
struct FinishCosineAt {
  float operator()(const float* p, size_t i) const {
    const float v = 1.0f - p[i];
    return kClamp ? internal::ClampToCosineRange(v) : v;
  }
#if defined(__SSE2__)
  __m128 Four(const float* p, size_t i) const {
    const __m128 v = _mm_sub_ps(_mm_set1_ps(1.0f), _mm_loadu_ps(p + i));
    if (!kClamp) return v;
    // v > 2 ? 2 : v, then below 0 gives 0; NaN passes.
    return _mm_max_ps(_mm_setzero_ps(), _mm_min_ps(_mm_set1_ps(2.0f), v));
  }
#endif
  size_t Avx2Lanes(const float* p, size_t k, float* least, uint32_t* at) const {
    return internal::avx2::NearestLanesCosine(p, k, kClamp, least, at);
  }
};

// NearestIndex (search/selection.h) of the k distances finish(p, 0 .. k - 1), each computed once
// and not stored: eight lanes each keep their least distance and the first index holding it (a
// comparison with NaN is false, so NaN never enters a lane), then the lanes are merged: the least
// of them, and of the lanes holding it (-0 equals +0) the lowest index; 0 when no distance is
// below +infinity. That is the lowest index of the least distance, as NearestIndex finds it.
template <typename Finish>
uint32_t NearestFinished(const float* p, size_t k, const Finish& finish) {
  constexpr size_t kLanes = 8;
  constexpr float kInfinity = std::numeric_limits<float>::infinity();
  alignas(16) float least[kLanes];
  alignas(16) uint32_t at[kLanes];
  size_t i = 0;
  if (CpuHasAvx2()) {
    // The same lanes, four runs of them side by side (search/distance_kernels_avx2.h).
    i = finish.Avx2Lanes(p, k, least, at);
  } else {
#if defined(__SSE2__)
    __m128 least_lo = _mm_set1_ps(kInfinity), least_hi = least_lo;
    __m128i at_lo = _mm_setzero_si128(), at_hi = at_lo;
    __m128i index_lo = _mm_setr_epi32(0, 1, 2, 3), index_hi = _mm_setr_epi32(4, 5, 6, 7);
    const __m128i step = _mm_set1_epi32(static_cast<int>(kLanes));
    auto take = [](__m128 nearer, __m128i index, __m128i at) {
      const __m128i mask = _mm_castps_si128(nearer);
      return _mm_or_si128(_mm_and_si128(mask, index), _mm_andnot_si128(mask, at));
    };
    for (; i + kLanes <= k; i += kLanes) {
      const __m128 lo = finish.Four(p, i), hi = finish.Four(p, i + 4);
      at_lo = take(_mm_cmplt_ps(lo, least_lo), index_lo, at_lo);
      at_hi = take(_mm_cmplt_ps(hi, least_hi), index_hi, at_hi);
      least_lo = _mm_min_ps(lo, least_lo);
      least_hi = _mm_min_ps(hi, least_hi);
      index_lo = _mm_add_epi32(index_lo, step);
      index_hi = _mm_add_epi32(index_hi, step);
    }
    _mm_store_ps(least, least_lo);
    _mm_store_ps(least + 4, least_hi);
    _mm_store_si128(reinterpret_cast<__m128i*>(at), at_lo);
    _mm_store_si128(reinterpret_cast<__m128i*>(at + 4), at_hi);
#else
    std::fill(least, least + kLanes, kInfinity);
    std::fill(at, at + kLanes, 0u);
    for (; i + kLanes <= k; i += kLanes) {
      for (size_t l = 0; l < kLanes; ++l) {
        const float v = finish(p, i + l);
        if (v < least[l]) {
          least[l] = v;
          at[l] = static_cast<uint32_t>(i + l);
        }
      }
    }
#endif
  }
  for (size_t l = 0; i < k; ++i, ++l) {
    const float v = finish(p, i);
    if (v < least[l]) {
      least[l] = v;
      at[l] = static_cast<uint32_t>(i);
    }
  }
  float overall = kInfinity;
  for (float lane : least) overall = lane < overall ? lane : overall;
  if (!(overall < kInfinity)) return 0;
  uint32_t first = std::numeric_limits<uint32_t>::max();
  for (size_t l = 0; l < kLanes; ++l) {
    if (least[l] == overall && at[l] < first) first = at[l];
  }
  return first;
}

// The products Y^T X (k x n) in `scratch`, grown as needed; then, per column j, the nearest of
// the distances make_finish(j) gives from its products, while the column is in cache.
template <typename MakeFinish>
void NearestColumns(const arma::fmat& X, const arma::fmat& Y, arma::fmat& scratch, uint32_t* out,
                    MakeFinish&& make_finish) {
  const size_t k = Y.n_cols, n = X.n_cols;
  if (n == 0) return;
  if (k == 0) {
    std::fill(out, out + n, 0u);
    return;
  }
  if (scratch.n_elem < k * n) scratch.set_size(k * n, 1);
  const BlasBufferLease lease;
  arma::fmat P(scratch.memptr(), k, n, /*copy_aux_mem=*/false, /*strict=*/true);
  P = Y.t() * X;  // the library raises std::logic_error for different dimensions
  for (size_t j = 0; j < n; ++j) out[j] = NearestFinished(P.colptr(j), k, make_finish(j));
}

// out[j] = m_j.q for every column of M, by the library's product written in place (which raises
// std::logic_error for a q of another dimension, an empty M included).
void ProductInto(const arma::fmat& M, const arma::fvec& q, float* out) {
  const BlasBufferLease lease;
  if (M.n_cols == 0) {
    const arma::fvec none = M.t() * q;
    return;
  }
  arma::fvec dots(out, M.n_cols, /*copy_aux_mem=*/false, /*strict=*/true);
  dots = M.t() * q;
}

}  // namespace

namespace internal {

namespace portable {

float Dot(const float* a, const float* b, size_t n) {
  // Eight independent partial sums keep the adder pipeline full without reassociating anything
  // the compiler would have to prove.
  float acc[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    for (size_t l = 0; l < 8; ++l) acc[l] += a[i + l] * b[i + l];
  }
  float s = ((acc[0] + acc[1]) + (acc[2] + acc[3])) + ((acc[4] + acc[5]) + (acc[6] + acc[7]));
  for (; i < n; ++i) s += a[i] * b[i];
  return s;
}

}  // namespace portable

float SquaredNorm(const float* v, size_t n) {
  return CpuHasAvx2() ? avx2::SquaredNorm(v, n) : portable::Dot(v, v, n);
}

float Dot(const float* a, const float* b, size_t n) {
  return CpuHasAvx2() ? avx2::Dot(a, b, n) : portable::Dot(a, b, n);
}

void SquaredNorms(const float* rows, size_t count, size_t stride, size_t n, float* out) {
  if (CpuHasAvx2()) return avx2::SquaredNorms(rows, count, stride, n, out);
  for (size_t r = 0; r < count; ++r) {
    const float* row = rows + r * stride;
    out[r] = portable::Dot(row, row, n);
  }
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
  SquaredNorms(A.memptr(), A.n_cols, A.n_rows, A.n_rows, norms.memptr());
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
  SquaredL2DistancesPrepared(M, m_norms, q, SquaredNorm(q.memptr(), q.n_elem), out);
}

void SquaredL2DistancesPrepared(const arma::fmat& M, const float* m_norms, const arma::fvec& q,
                                float q_norm, float* out) {
  ProductInto(M, q, out);
  for (size_t j = 0; j < M.n_cols; ++j) {
    out[j] = ClampAtZero((q_norm + m_norms[j]) - 2.0f * out[j]);
  }
}

void CosineDistancesPrepared(const arma::fmat& M_hat, const arma::fvec& q, float* out) {
  const float norm = NormOrOne(q.memptr(), q.n_elem);
  const arma::fvec q_hat = q / norm;
  CosineDistancesUnit(M_hat, q_hat, out);
}

void CosineDistancesUnit(const arma::fmat& M_hat, const arma::fvec& q_hat, float* out) {
  ProductInto(M_hat, q_hat, out);
  for (size_t j = 0; j < M_hat.n_cols; ++j) out[j] = ClampToCosineRange(1.0f - out[j]);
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

void NearestSquaredL2(const arma::fmat& X, const arma::fmat& Y, const float* y_norms, bool clamp,
                      uint32_t* out, arma::fmat& scratch) {
  const arma::frowvec x_norms = internal::ColumnSquaredNorms(X);
  if (clamp) {
    NearestColumns(X, Y, scratch, out,
                   [&](size_t j) { return FinishSquaredL2At<true>{y_norms, x_norms[j]}; });
  } else {
    NearestColumns(X, Y, scratch, out,
                   [&](size_t j) { return FinishSquaredL2At<false>{y_norms, x_norms[j]}; });
  }
}

void NearestCosine(const arma::fmat& X, const arma::fmat& Y_hat, bool clamp, uint32_t* out,
                   arma::fmat& scratch) {
  const arma::fmat X_hat = internal::NormalisedColumns(X);
  if (clamp) {
    NearestColumns(X_hat, Y_hat, scratch, out, [](size_t) { return FinishCosineAt<true>{}; });
  } else {
    NearestColumns(X_hat, Y_hat, scratch, out, [](size_t) { return FinishCosineAt<false>{}; });
  }
}

}  // namespace vorlix
