// The distances ranking computes between a query and decoded candidate vectors (IVFFlat rows,
// dequantised IVFSQ rows), in two forms:
//  - KernelDistances: one call of the one-to-many kernel over a d x n matrix (one candidate per
//    column): SquaredL2Distances for Euclidean and SquaredEuclidean, CosineDistances for Cosine.
//    The squared-L2 kernel clamps NaN to 0, which would make a row holding NaN or infinity the
//    nearest of all; here such a candidate (or every candidate, for such a query) gets NaN
//    instead, which the heaps rank as +infinity. Otherwise the values are the kernel's.
//  - ScalarDistance: the row-by-row formula, single precision, sums in dimension order, no
//    clamping: squared L2 = sum of (q_i - x_i)^2; cosine = 1 - dot / (sqrt(|q|^2) sqrt(|x|^2)),
//    exactly 1 when that product is 0 (a zero vector on either side, or dimension 0).
// Euclidean ranks by squared L2: its root is taken only when a result is written.
// Pure functions, safe from any thread; BLAS runs on the calling thread.
#pragma once

#include <armadillo>
#include <cstddef>

#include "search/metric.h"

namespace vorlix {

// A column vector over the caller's `dim` floats at q (no copy; an empty vector for dim 0).
// Valid while that memory lives; never written through.
arma::fvec QueryColumn(const float* q, size_t dim);

// Writes M.n_cols distances of q to the columns of M into out.
template <typename Metric>
void KernelDistances(const arma::fmat& M, const arma::fvec& q, float* out);

template <typename Metric>
float ScalarDistance(const float* q, const float* x, size_t dim);

}  // namespace vorlix
