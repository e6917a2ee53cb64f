// The pure pieces of index training: the type parameters it can train, the automatic number of
// lists and the ranges of a scalar quantizer. None keeps state; all are safe from any number of
// threads.
#pragma once

#include <cstdint>

#include "common/array2d.h"
#include "common/config.h"
#include "common/quantizers.h"

namespace vorlix {

// Refuses the type parameters that training can never use, with the texts training gives them,
// so that an index is refused when it is created or first sized rather than when it is trained:
//  - IVFPQ: pq_bits outside 1..16 (errors::InvalidPQBits); a pq_dim that does not divide
//    `dimension` ("Vector dimension must be divisible by the number of subvectors." and the two
//    numbers);
//  - IVFSQ: sq_bits other than 8 or 16 (errors::InvalidSQBits).
// `dimension` 0 (not known yet) and pq_dim 0 (taken from the dimension when it becomes known)
// pass the divisibility test. Throws std::invalid_argument; checks nothing for IVF and IVFFLAT.
void CheckQuantizerSettings(const IndexConfig& config, size_t dimension);

// The number of lists for n vectors of dimension d: 1 below 10,000 vectors; otherwise
// sqrt(n) x f x g truncated (f = 4 below 100,000 vectors, 6 below 1,000,000, else 8; g = 1 for
// d <= 128, else 1 + 0.2 log10(d / 128)), clamped to [16, 65536] and lowered to a power of two.
uint64_t AutomaticListCount(uint64_t n, uint64_t d);

// A scalar quantizer of `bits` (8 or 16, not checked) for the rows of `data`: per dimension the
// minimum and scale = (maximum - minimum) / (2^bits - 1), or 1.0 when every value is equal. NaN
// values are ignored. The rows are scanned once, in blocks over the calling thread's OpenMP team.
// Throws std::bad_alloc.
SQQuantizer TrainScalarQuantizer(const Array2D<float>& data, int bits);

}  // namespace vorlix
