// Codebook encoding: for every vector and every codebook, the index of the codebook's nearest
// codeword to one slice of the vector.
//
// With m codebooks and vectors of dimension D, codebook b covers the slice of d_sub = D / m
// elements starting at b * d_sub. Codebook b has k_b = count (read as unsigned 32-bit) codewords,
// taken from its matrix block as k_b rows of d_sub floats. Code (r, b) is the codeword nearest to
// slice b of vector r: ties go to the lower index, and a NaN distance never wins (a slice whose
// distances are all NaN gets code 0). Nothing is subtracted from the vectors first.
//
// Used with the coarse centroids as the only codebook (the code is the list of a vector) and with
// the product-quantizer codebooks (the codes are an IVFPQ payload row). Euclidean and
// SquaredEuclidean give identical codes; Cosine compares normalised slices, so a zero slice has
// distance 1 to every codeword and gets code 0.
//
// Checks, all made before any code is written (so a failed call leaves `out` untouched), in this
// order, each logged at ERROR through vorlix::GetLogger():
//   metric not 0, 1 or 2 (fronts only): std::runtime_error "Unsupported distance metric.";
//   D is not a multiple of m (m = 0 with D > 0 included): std::invalid_argument
//     "Vector dimension must be divisible by the number of subvectors.";
//   out not n x m (Into forms): std::invalid_argument
//     "Output view dimensions do not match expected dimensions";
//   D = 0 with at least one codebook: std::invalid_argument;
//   a codebook with k_b > 0 whose matrix has fewer than k_b rows or not d_sub columns:
//     std::invalid_argument.
// A codebook with count 0 writes nothing (its column stays 0, or as it was in `out`).
// Exhausted memory raises std::bad_alloc, also from inside the parallel loop (after it ends).
//
// Runs one shared step (common/shared_work.h) over (codebook, block of 256 vectors) pairs with up
// to StepThreads() of the calling thread; vectors and codebooks are read only and must not change
// during the call.
#pragma once

#include <vector>

#include "common/array2d.h"
#include "common/config.h"
#include "common/quantizers.h"
#include "search/metric.h"

namespace vorlix {

// Returns the n x m codes in a new array (zeroed first; no block when n * m is 0).
Array2D<unsigned int> EncodeWithCodebooks(const Array2D<float>& vectors,
                                          const std::vector<QuantizerMatrix>& codebooks,
                                          DistanceMetric metric);

// Writes code (r, b) to out.data[r * out.cols + b]; out must be n x m.
void EncodeWithCodebooksInto(const Array2D<float>& vectors,
                             const std::vector<QuantizerMatrix>& codebooks,
                             Array2DView<unsigned int> out, DistanceMetric metric);

// Bodies: SquaredEuclidean (serving Euclidean too) and Cosine.
template <typename Metric>
Array2D<unsigned int> EncodeWithCodebooks(const Array2D<float>& vectors,
                                          const std::vector<QuantizerMatrix>& codebooks);

template <typename Metric>
void EncodeWithCodebooksInto(const Array2D<float>& vectors,
                             const std::vector<QuantizerMatrix>& codebooks,
                             Array2DView<unsigned int> out);

}  // namespace vorlix
