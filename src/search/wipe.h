// Overwrites memory that held plaintext (vector slices, centroid copies) before it is released,
// in a way the compiler may not elide.
#pragma once

#include <openssl/crypto.h>

#include <armadillo>
#include <vector>

namespace vorlix {

inline void WipeMatrix(arma::fmat& m) {
  if (m.n_elem != 0) OPENSSL_cleanse(m.memptr(), m.n_elem * sizeof(float));
}

template <typename T>
void WipeVector(std::vector<T>& v) {
  if (!v.empty()) OPENSSL_cleanse(v.data(), v.size() * sizeof(T));
}

}  // namespace vorlix
