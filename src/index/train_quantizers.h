// The pure pieces of index training: the automatic number of lists and the ranges of a scalar
// quantizer. Both keep no state and are safe from any number of threads.
#pragma once

#include <cstdint>

#include "common/array2d.h"
#include "common/quantizers.h"

namespace vorlix {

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
