// Overwrites memory that held plaintext (vector slices, centroid copies) before it is released,
// in a way the compiler may not elide.
#pragma once

#include <openssl/crypto.h>

#include <armadillo>

namespace vorlix {

inline void WipeMatrix(arma::fmat& m) {
  if (m.n_elem != 0) OPENSSL_cleanse(m.memptr(), m.n_elem * sizeof(float));
}

// Wipes a matrix when the scope ends, on success and on failure alike.
class MatrixWiper {
 public:
  explicit MatrixWiper(arma::fmat& m) : m_(m) {}
  ~MatrixWiper() { WipeMatrix(m_); }
  MatrixWiper(const MatrixWiper&) = delete;
  MatrixWiper& operator=(const MatrixWiper&) = delete;

 private:
  arma::fmat& m_;
};

}  // namespace vorlix
