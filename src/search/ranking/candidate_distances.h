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

#include <openssl/crypto.h>

#include <algorithm>
#include <armadillo>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/array2d.h"
#include "common/parallel.h"
#include "common/shared_work.h"
#include "search/distance_kernels.h"

#include "search/metric.h"

namespace vorlix {

// A column vector over the caller's `dim` floats at q (no copy; an empty vector for dim 0).
// Valid while that memory lives; never written through.
arma::fvec QueryColumn(const float* q, size_t dim);

// Writes M.n_cols distances of q to the columns of M into out.
template <typename Metric>
void KernelDistances(const arma::fmat& M, const arma::fvec& q, float* out);

// KernelDistances with the per-column work done beforehand, giving the same values. For the
// squared-L2 bodies M holds the candidate vectors and norms[j] = internal::SquaredNorm of column
// j; for Cosine M holds the candidates scaled to unit length (internal::NormalisedColumns) and
// norms is not read.
template <typename Metric>
void PreparedKernelDistances(const arma::fmat& M, const float* norms, const arma::fvec& q,
                             float* out);

template <typename Metric>
float ScalarDistance(const float* q, const float* x, size_t dim);

// The queries of one ranking call prepared once for PreparedKernelDistances, which otherwise
// prepares its query on every call: for the squared-L2 bodies each query's squared norm, for
// Cosine each query scaled to unit length (wiped on destruction). Distances gives exactly what
// PreparedKernelDistances gives for the same query. Borrows `queries`, which must outlive it.
// Read-only after construction, so safe from any number of threads.
template <typename Metric>
class KernelQueries {
 public:
  explicit KernelQueries(Array2DView<float> queries);
  KernelQueries(const KernelQueries&) = delete;
  KernelQueries& operator=(const KernelQueries&) = delete;
  ~KernelQueries() {
    if (!unit_.empty()) OPENSSL_cleanse(unit_.data(), unit_.size() * sizeof(float));
  }

  // PreparedKernelDistances<Metric>(M, norms, QueryColumn(queries.row(q), dim), out).
  void Distances(const arma::fmat& M, const float* norms, size_t q, float* out) const;

 private:
  Array2DView<float> queries_;
  std::vector<float> norms_;  // squared-L2 bodies: SquaredNorm of each query
  std::vector<float> unit_;   // Cosine: each query divided by NormOrOne of it
};

// The squared norm (internal::SquaredNorm) of every candidate row, computed once per ranking call
// and read by every query, instead of once per query and list. row(r, buffer) returns the dim
// floats of row r: a pointer into the payload, or `buffer` (dim floats) after decoding into it.
// A norm is NaN exactly when its row holds a NaN (squares never cancel). The norms are derived
// from plaintext and wiped on destruction. Rows are split over a shared step sized to the work.
class CandidateNorms {
 public:
  template <typename Row>
  CandidateNorms(size_t rows, size_t dim, Row&& row);
  CandidateNorms(const CandidateNorms&) = delete;
  CandidateNorms& operator=(const CandidateNorms&) = delete;
  ~CandidateNorms() {
    if (!norms_.empty()) OPENSSL_cleanse(norms_.data(), norms_.size() * sizeof(float));
  }

  const float* data() const { return norms_.data(); }
  float operator[](size_t r) const { return norms_[r]; }

 private:
  std::vector<float> norms_;
};

// The squared norm (internal::SquaredNorm) of each of `count` rows of `width` bytes at `rows`, each
// read as width / 4 floats (0 for rows that are not whole floats): the row summary (vorlix_encrypted_index::RowSummary) a query asks of
// the retrieval of float rows, so that the norms CandidateNorms would compute come with the rows.
void SquaredNormsOfRows(const unsigned char* rows, size_t count, size_t width, float* out);

// Floats of work a thread takes at the least when preparing candidates.
inline constexpr size_t kPrepareGrainFloats = size_t{1} << 20;
// Floats of norm work below which CandidateNorms stays on the calling thread, and rows handed
// out at a time when it does not: the candidates of one query (a few thousand rows) already
// spread over the helpers of a shared step.
inline constexpr size_t kNormGrainFloats = size_t{1} << 16;
inline constexpr size_t kNormRowsPerItem = 256;

template <typename Row>
CandidateNorms::CandidateNorms(size_t rows, size_t dim, Row&& row) : norms_(rows) {
  const size_t items = (rows + kNormRowsPerItem - 1) / kNormRowsPerItem;
  const int team = TeamSize(rows * dim, kNormGrainFloats);
  std::vector<std::vector<float>> buffers(static_cast<size_t>(team));
  const auto wipe = [&] {
    for (auto& b : buffers) OPENSSL_cleanse(b.data(), b.size() * sizeof(float));
  };
  try {
    ShareWork(items, team, [&](size_t item, int slot) {
      std::vector<float>& buffer = buffers[static_cast<size_t>(slot)];
      if (buffer.size() != dim) buffer.resize(dim);
      const size_t end = std::min(rows, (item + 1) * kNormRowsPerItem);
      for (size_t r = item * kNormRowsPerItem; r < end; ++r) {
        norms_[r] = internal::SquaredNorm(row(r, buffer.data()), dim);
      }
    });
  } catch (...) {
    wipe();
    throw;
  }
  wipe();
}

}  // namespace vorlix
