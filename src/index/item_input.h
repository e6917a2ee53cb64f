// Checks of what upsert, get and delete bring into an index, made before anything is read or
// written: an index must never hold an id or a metadata text that its own read paths (list_ids,
// queries, filters, the Python layer's strict UTF-8 decoding) cannot take back.
#pragma once

#include <string>
#include <vector>

#include "common/array2d.h"
#include "common/logger.h"

namespace vorlix {

// Throws std::invalid_argument errors::ItemIdNotUtf8(position) for the first id that is not valid
// UTF-8 (common/utf8.h), after logging the same text at ERROR to `log`.
void CheckItemIds(const std::vector<std::string>& ids, Logger& log);

// Throws std::invalid_argument errors::MetadataNotStorable(position, reason) for the first
// non-empty metadata text that ParseMetadataText (filter/metadata_text.h) refuses, after logging
// the same text at ERROR to `log`. The empty text (no metadata) passes.
void CheckItemMetadata(const std::vector<std::string>& metadata, Logger& log);

// Positions of the first item of every id, ascending: later items of a repeated id are left out.
// A large batch is hashed and compared by the threads of shared steps.
std::vector<size_t> FirstOfEveryId(const std::vector<std::string>& ids);

// The largest Euclidean norm of a vector an index takes, stored or queried. Distances are computed
// in 32-bit floats, where a squared norm or a squared distance above about 3.4e38 overflows to
// infinity and the difference of two infinities is NaN; with both vectors within this norm every
// squared distance stays below 4e36 and every dot product below 1e36, far from that limit even
// after rounding and summing per-subspace distances.
inline constexpr double kMaxVectorNorm = 1e18;

// The position of the first row whose Euclidean norm (summed in double) exceeds kMaxVectorNorm,
// or m.rows() when there is none. Rows must be finite (AllFinite). A large batch is scanned by the
// threads of a shared step.
size_t FirstOverlargeRow(const Array2D<float>& m);

// Whether no element is NaN or infinite. A large batch is scanned by the threads of a shared step
// (common/shared_work.h).
bool AllFinite(const Array2D<float>& m);

}  // namespace vorlix
