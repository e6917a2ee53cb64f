// The distance kernels behind every bulk distance of the search mathematics. A set of vectors is
// a column-major single-precision matrix with one vector per column (d x n holds n vectors of
// dimension d); a single vector is a column of d floats. None of the kernels takes a square root.
//
// Pairwise kernels take X (d x m) and Y (d x n) and return an n x m matrix whose entry (i, j)
// belongs to y_i and x_j. One-to-many kernels take M (d x n) and q (d) and return n distances.
//
// Cosine distances use x / |x| with a zero norm replaced by 1, so a zero vector has distance
// exactly 1 to every vector (another zero vector included).
//
// Clamping, where a kernel clamps:
//  - "at 0 from below": a negative value or NaN becomes 0, anything else passes unchanged;
//  - "to [0, 2]": a value below 0 becomes 0, a value above 2 becomes 2, NaN stays NaN.
//
// No kernel checks its operands: operands of different dimension d (or a norms vector of the
// wrong length) raise the matrix library's std::logic_error; exhausted memory (no room for a BLAS
// work buffer too, search/blas_buffer.h) raises std::bad_alloc; sizes beyond BLAS integers raise
// the library's std::runtime_error. Empty sets give empty results; vectors of dimension 0 give
// squared distances 0 and cosine distances 1.
//
// Every kernel is a pure function, safe to run from any number of threads at once. BLAS runs on
// the calling thread only (see search/blas_threads.h); parallelism comes from the callers.
#pragma once

#include <cstdint>

#include <armadillo>

namespace vorlix {

// D(i, j) = |y_i|^2 + |x_j|^2 - 2 y_i.x_j, unclamped (values slightly below 0 can occur).
arma::fmat SquaredL2DistanceMatrix(const arma::fmat& X, const arma::fmat& Y);

// D(i, j) = 1 - y^_i.x^_j, unclamped (rounding can put a value slightly outside [0, 2]).
arma::fmat CosineDistanceMatrix(const arma::fmat& X, const arma::fmat& Y);

// D(i, j) = y_norms(i) + |x_j|^2 - 2 y_i.x_j, clamped at 0 from below. y_norms holds |y_i|^2 for
// every column of Y and is kept up to date by the caller.
arma::fmat SquaredL2DistanceMatrixWithNorms(const arma::fmat& X, const arma::fmat& Y,
                                            const arma::fvec& y_norms);

// CosineDistanceMatrix clamped to [0, 2].
arma::fmat ClampedCosineDistanceMatrix(const arma::fmat& X, const arma::fmat& Y);

// Assignment kernels: out[j] (for each of the n columns of X) is NearestIndex
// (search/selection.h) over column j of the pairwise matrix named below, so the results are
// exactly those of building that matrix and scanning it; the matrix is never kept whole: the
// products go into `scratch` (grown to k x n floats as needed, reused between calls; it holds
// values derived from X afterwards, for the caller to wipe) and each column is finished and
// scanned while it is in cache. Y has k columns; k = 0 gives 0 for every column.
//
// SquaredL2DistanceMatrixWithNorms(X, Y, y_norms) when `clamp`, else SquaredL2DistanceMatrix(X, Y);
// y_norms holds |y_i|^2 of every column of Y (internal::ColumnSquaredNorms).
void NearestSquaredL2(const arma::fmat& X, const arma::fmat& Y, const float* y_norms, bool clamp,
                      uint32_t* out, arma::fmat& scratch);
// ClampedCosineDistanceMatrix(X, Y) when `clamp`, else CosineDistanceMatrix(X, Y); Y_hat is
// internal::NormalisedColumns(Y).
void NearestCosine(const arma::fmat& X, const arma::fmat& Y_hat, bool clamp, uint32_t* out,
                   arma::fmat& scratch);

// d_j = |q|^2 + |m_j|^2 - 2 q.m_j, clamped at 0 from below.
arma::fvec SquaredL2Distances(const arma::fmat& M, const arma::fvec& q);

// d_j = 1 - q^.m^_j, clamped to [0, 2]; a zero q gives 1 everywhere.
arma::fvec CosineDistances(const arma::fmat& M, const arma::fvec& q);

namespace internal {

// The prepared halves of the kernels above, for callers that measure many vectors against the
// same set (k-means++ seeding) and keep the set's norms or normalised copy between calls. The
// public kernels are built from these, so both give identical values.

// The loop behind SquaredNorm (Dot(v, v, n)) and Dot on every processor: eight partial sums (the
// i-th product, rounded, added to sum i % 8), added pairwise, then the products past the last
// whole eight added in order. The copies for wider instruction sets give its bits.
namespace portable {
float Dot(const float* a, const float* b, size_t n);
}  // namespace portable

// Sum of squares of n floats.
float SquaredNorm(const float* v, size_t n);
// Dot product of n floats.
float Dot(const float* a, const float* b, size_t n);
// out[r] = SquaredNorm(rows + r * stride, n) for r < count: the same values, several rows at once.
void SquaredNorms(const float* rows, size_t count, size_t stride, size_t n, float* out);
// Euclidean norm of n floats, 1 when it is 0 (robust against overflow and underflow).
float NormOrOne(const float* v, size_t n);
// Row vector of the squared norms of A's columns.
arma::frowvec ColumnSquaredNorms(const arma::fmat& A);
// A copy of A with every column divided by NormOrOne of it.
arma::fmat NormalisedColumns(const arma::fmat& A);

// SquaredL2Distances(M, q) with m_norms[j] = |m_j|^2, written into out (n floats).
void SquaredL2DistancesPrepared(const arma::fmat& M, const float* m_norms,
                                const arma::fvec& q, float* out);
// The same with q_norm = SquaredNorm of q given, for callers that score one query against many
// sets. Allocates nothing.
void SquaredL2DistancesPrepared(const arma::fmat& M, const float* m_norms, const arma::fvec& q,
                                float q_norm, float* out);
// CosineDistances(M, q) with M_hat = NormalisedColumns(M), written into out (n floats).
void CosineDistancesPrepared(const arma::fmat& M_hat, const arma::fvec& q, float* out);
// The same with q_hat = q / NormOrOne(q) given in place of q. Allocates nothing.
void CosineDistancesUnit(const arma::fmat& M_hat, const arma::fvec& q_hat, float* out);

// The clamping rules of the header comment.
inline float ClampAtZero(float v) { return v > 0.0f ? v : 0.0f; }
inline float ClampToCosineRange(float v) { return v < 0.0f ? 0.0f : (v > 2.0f ? 2.0f : v); }

}  // namespace internal
}  // namespace vorlix
