// The trained state of an index, as the search mathematics reads it and training produces it.
// Plaintext quantizers live only while one operation runs; Wipe() overwrites them with zeros.
#pragma once

#include <cstdint>
#include <vector>

#include "common/array2d.h"

namespace vorlix {

// One trained codebook: `count` codewords, one per row of `matrix`.
struct QuantizerMatrix {
  int32_t count = 0;
  Array2D<float> matrix;
};

// Scalar quantizer of an IVFSQ index: code q of dimension d stands for q * scale[d] + min[d].
struct SQQuantizer {
  int32_t bits = 8;
  std::vector<float> min;
  std::vector<float> scale;
};

struct Quantizers {
  // Trained: one matrix of n_lists x dimension (row i is the centroid of list i). Untrained: empty.
  std::vector<QuantizerMatrix> coarse_centroids;
  // IVFPQ after training: pq_dim matrices of 2^pq_bits x (dimension / pq_dim), in slice order.
  std::vector<QuantizerMatrix> pq_codebooks;
  // IVFSQ after training: exactly one entry.
  std::vector<SQQuantizer> sq_quantizers;
  // Owns the decrypted blob when the matrices above are views into it (quantizer cache reads).
  Array2D<unsigned char> backing_block;

  // Overwrites every matrix value and every min/scale value with zeros; sizes are kept.
  void Wipe();
};

}  // namespace vorlix
