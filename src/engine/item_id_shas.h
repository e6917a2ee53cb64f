// Unmasking of fetched postings: the item key behind each posting value read from the index
// store.
#pragma once

#include <cstdint>
#include <vector>

#include "common/array2d.h"

namespace vorlix_encrypted_index::internal::encrypted_index {

// Item key i = (row i's 8 bytes read little-endian) XOR value_hashes[i]; extra masks are ignored.
// A zero row (a posting the store does not hold) yields the mask itself.
// Throws std::invalid_argument, after an ERROR log, when the rows are not 8 bytes wide (also
// for 0 rows): "Invalid encrypted item ID size"; or when there are fewer masks than rows:
// "value_hashes size must be at least the number of encrypted_item_id_SHAs rows".
std::vector<uint64_t> DecryptItemIdSHAs(const vorlix::Array2D<unsigned char>& encrypted_item_id_SHAs,
                                        const std::vector<uint64_t>& value_hashes);

}  // namespace vorlix_encrypted_index::internal::encrypted_index
