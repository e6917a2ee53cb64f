// Laying single-precision matrices of the matrix library over existing memory. A row-major array
// of n rows and d columns occupies exactly the memory of a d x n column-major matrix, so each
// row becomes one column (one vector) without copying.
#pragma once

#include <armadillo>

#include "common/array2d.h"

namespace vorlix {

// A d x n matrix (d = cols, n = rows) that borrows the array's memory: valid while the array's
// block lives, never resized. Callers must not write through it unless they own the array.
inline arma::fmat ColumnView(const Array2D<float>& array) {
  if (array.size() == 0) return arma::fmat(array.cols(), array.rows());
  return arma::fmat(array.data(), array.cols(), array.rows(), /*copy_aux_mem=*/false,
                    /*strict=*/true);
}

// A d x n matrix over n vectors of d floats stored back to back at `data`.
inline arma::fmat ColumnView(const float* data, size_t d, size_t n) {
  if (d == 0 || n == 0) return arma::fmat(d, n);
  return arma::fmat(const_cast<float*>(data), d, n, /*copy_aux_mem=*/false, /*strict=*/true);
}

}  // namespace vorlix
