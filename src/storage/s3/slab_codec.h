// The slab object format of the S3 keystore: many (key, value) entries in one immutable object.
//
//   offset          size   field
//   0               4      N, the number of entries (unsigned 32-bit)
//   4 + 12 i        8      key of entry i (unsigned 64-bit)
//   12 + 12 i       4      length L(i) of the value of entry i (unsigned 32-bit)
//   4 + 12 N        sum L  the values of entries 0 .. N-1, back to back
//
// All integers little-endian and unaligned. A reader ignores bytes after the value section.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vorlix_encrypted_index::internal::backing_store {

// One entry to pack; the value bytes are borrowed.
struct SlabEntry {
  uint64_t key;
  const unsigned char* data;
  size_t size;
};

// The slab of `count` entries. Throws std::invalid_argument "Slab value too large" for a value of
// 4 GiB or more and "Too many slab entries" for 2^32 entries or more.
std::vector<unsigned char> PackSlab(const SlabEntry* entries, size_t count);

// Entries first .. first + count - 1 of parallel key and value lists. Throws std::out_of_range
// when the range exceeds either list.
std::vector<unsigned char> PackVariableSlab(const std::vector<uint64_t>& keys,
                                            const std::vector<std::vector<unsigned char>>& values,
                                            size_t first, size_t count);

// Appends the slab's entries to `keys` and `values`; on failure neither list is changed. Throws
// std::runtime_error:
//   "Invalid variable slab data: too small for header"
//   "Invalid variable slab data: truncated index section (expected 12N bytes for N entries)"
//   "Invalid variable slab data: truncated data section (expected S bytes)"
void UnpackVariableSlab(const std::vector<unsigned char>& slab, std::vector<uint64_t>& keys,
                        std::vector<std::vector<unsigned char>>& values);

}  // namespace vorlix_encrypted_index::internal::backing_store
