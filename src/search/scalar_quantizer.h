// Scalar quantization of IVFSQ payloads: one unsigned code per dimension, 8-bit (uint8_t) or
// 16-bit (uint16_t). With the quantizer's per-dimension `min` and `scale`:
//   code  c = round(clamp((x - min[k]) * (1 / scale[k]), 0, C)), halves away from zero, where
//           C is 255 or 65535 and NaN clamps to C;
//   value x = c * scale[k] + min[k], as one fused multiply-add.
// The caller picks the 8-bit or 16-bit instance from the quantizer's `bits`; neither reads it.
// Scales are expected positive and are not checked. Values outside the quantizer's range never
// fail: they clamp to 0 or C.
//
// Both operations run one shared step (common/shared_work.h) over ranges of rows, with up to
// StepThreads() of the calling thread (a small batch on the calling thread alone), each output row
// written by one thread; inputs are read only.
#pragma once

#include <cstdint>

#include "common/array2d.h"
#include "common/quantizers.h"

namespace vorlix {

// Writes the codes of `embeddings` (n x d) into `out` (n x d, caller's writable memory); every
// element of out is written and nothing else. Throws std::invalid_argument, logged at ERROR,
// before writing anything:
//   "Embedding dimension does not match SQ quantizer dimension. Expected <min size>, got <d>"
//     when d differs from the length of min or of scale;
//   "Output view dimensions do not match input embeddings" when out is not n x d.
template <typename Code>
void QuantizeSQ(const Array2D<float>& embeddings, const SQQuantizer& sq, Array2DView<Code> out);

// A new n x d float array decoded from `codes`. Throws std::invalid_argument, logged at ERROR,
// "Quantized embedding dimension does not match SQ quantizer dimension. Expected <min size>,
// got <d>" when d differs from the length of min or of scale; std::bad_alloc when memory runs out.
template <typename Code>
Array2D<float> DequantizeSQ(Array2DView<Code> codes, const SQQuantizer& sq);

extern template void QuantizeSQ<uint8_t>(const Array2D<float>&, const SQQuantizer&,
                                         Array2DView<uint8_t>);
extern template void QuantizeSQ<uint16_t>(const Array2D<float>&, const SQQuantizer&,
                                          Array2DView<uint16_t>);
extern template Array2D<float> DequantizeSQ<uint8_t>(Array2DView<uint8_t>, const SQQuantizer&);
extern template Array2D<float> DequantizeSQ<uint16_t>(Array2DView<uint16_t>, const SQQuantizer&);

}  // namespace vorlix
