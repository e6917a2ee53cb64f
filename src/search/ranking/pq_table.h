// The arithmetic of IVFPQ ranking: slice distances between a query slice and codewords, the
// per-query table of them, and item distances summed from that table. Every function here adds
// and multiplies in the order its comment states, in single precision, so the grouped forms
// (several codewords, several rows at once) give exactly the values of the one-at-a-time forms
// and a ranking does not depend on how its work is grouped. Pure; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "search/metric.h"

namespace vorlix {

namespace internal {
// SliceDistances for squared L2 and for Cosine.
void SquaredL2SliceDistances(const float* x, const float* columns, size_t d_sub, size_t k,
                             float* out);
void CosineSliceDistances(const float* x, const float* columns, size_t d_sub, size_t k,
                          float* out);
}  // namespace internal

// out[c] = ScalarDistance<Metric>(x, codeword c, d_sub) (search/ranking/candidate_distances.h:
// sums in element order, cosine exactly 1 for a zero vector) for the k codewords of one codebook given
// transposed: columns[e * k + c] is element e of codeword c. Codewords are taken 64 at a time, so
// the loops over them are contiguous and vectorise (with 256-bit vectors on x86-64-v3 processors:
// the same operations lane by lane).
template <typename Metric>
void SliceDistances(const float* x, const float* columns, size_t d_sub, size_t k, float* out) {
  if constexpr (std::is_same_v<Metric, Cosine>) {
    internal::CosineSliceDistances(x, columns, d_sub, k, out);
  } else {
    internal::SquaredL2SliceDistances(x, columns, d_sub, k, out);
  }
}

inline constexpr size_t kTableLanes = 8;

// True when every one of the kTableLanes sums is at least bound (NaN never is).
inline bool AllAtLeast(const float* sums, float bound) {
  bool all = true;
  for (size_t j = 0; j < kTableLanes; ++j) all = all && sums[j] >= bound;
  return all;
}

// Item distances read from a table of m x k slice distances (row s for slice s): for n code rows
// of m codes each (every code below k),
//   out[i] = ((0 + table[0 * k + c_i[0]]) + table[1 * k + c_i[1]]) + ... + table[(m-1) * k + c_i[m-1]]
// added in slice order, the value of the one-row loop. Rows are summed kTableLanes at a time so
// that the additions of different rows overlap (one row alone is a chain of dependent additions).
// code_row(i) returns the m codes of row i (const uint32_t* or const uint8_t*).
//
// `bound` lets a caller that drops every distance of at least bound skip work: for a table whose
// entries are never negative (squared L2), a group of kTableLanes rows whose partial sums after a
// multiple of 4 slices are all at least bound stops there and gets those partial sums, which are
// at least bound and at most the full sums. Every other row gets its exact sum. The default
// (+infinity) stops only groups already at +infinity, whose full sums are +infinity or NaN.
template <typename CodeRow>
void TableDistances(const float* table, size_t m, size_t k, size_t n, CodeRow&& code_row,
                    float* out, float bound = std::numeric_limits<float>::infinity()) {
  size_t i = 0;
  for (; i + kTableLanes <= n; i += kTableLanes) {
    decltype(code_row(i)) codes[kTableLanes];
    float sums[kTableLanes];
    for (size_t j = 0; j < kTableLanes; ++j) {
      codes[j] = code_row(i + j);
      sums[j] = 0.0f;
    }
    for (size_t s = 0; s < m; ++s) {
      const float* slice = table + s * k;
      for (size_t j = 0; j < kTableLanes; ++j) sums[j] += slice[codes[j][s]];
      if (s % 4 == 3 && s + 1 < m && AllAtLeast(sums, bound)) break;
    }
    for (size_t j = 0; j < kTableLanes; ++j) out[i + j] = sums[j];
  }
  for (size_t r = i; r < n; ++r) {
    const auto* code = code_row(r);
    float sum = 0.0f;
    for (size_t s = 0; s < m; ++s) sum += table[s * k + code[s]];
    out[r] = sum;
  }
}

// TableDistances of the n rows rows[0 .. n-1] of a code matrix with m codes per row (row r's codes
// at codes + r * m), the same values. On processors with AVX2 the eight rows of a group are summed
// in one vector (codes transposed in registers, table entries gathered); elsewhere it is the
// portable loop above, `bound` included. k must be below 2^31.
void TableDistancesOfRows(const float* table, size_t m, size_t k, const uint32_t* codes,
                          const uint32_t* rows, size_t n, float* out,
                          float bound = std::numeric_limits<float>::infinity());
void TableDistancesOfRows(const float* table, size_t m, size_t k, const uint8_t* codes,
                          const uint32_t* rows, size_t n, float* out,
                          float bound = std::numeric_limits<float>::infinity());

}  // namespace vorlix
