// Small conversions and counts around ingest: byte forms of metadata texts and byte rows, the
// bit mask of a field selection, counter assignment and plain hashes of metadata field names.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/array2d.h"
#include "common/config.h"

namespace vorlix_encrypted_index::internal::encrypted_index {

// The bytes of each string (no terminator), same order.
std::vector<std::vector<uint8_t>> ConvertMetadataToByteVectors(const std::vector<std::string>& texts);

// One byte vector per row, cols bytes each.
std::vector<std::vector<uint8_t>> ConvertArray2DToVectorOfVectors(
    const vorlix::Array2D<unsigned char>& rows);

// Field-selection mask: 1 always set; VECTOR adds 8, METADATA 2, CONTENTS 4; any other value adds
// nothing. An empty selection gives 15 (every field).
uint32_t EnumArrayToItemField(const std::vector<vorlix::ItemFields>& fields);

// Entry i = counts[list_ids[i]] before this call's increment; counts[list_ids[i]] is then
// incremented, in input order, so repeated ids get consecutive values. Throws
// std::invalid_argument (errors::CentroidIdOutOfRange) and changes nothing when a list id is not
// below counts.size().
std::vector<uint32_t> CountCentroids(const std::vector<uint32_t>& list_ids,
                                     std::vector<uint32_t>& counts);

// SHA3_64 of each string's bytes, in a shared step of up to `threads` threads (0 or less:
// StepThreads()).
std::vector<uint64_t> HashMetadataFields(const std::vector<std::string>& fields, int threads = 0);

}  // namespace vorlix_encrypted_index::internal::encrypted_index
