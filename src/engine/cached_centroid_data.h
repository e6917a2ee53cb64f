// The plaintext of one query-token cache entry: the labels and masks of counters 0 to count - 1
// of one list, and its serialised form, which is what the cache encrypts:
//
//   offset 0                  8 bytes          count
//   offset 8                  4 bytes          last_counter
//   offset 12                 8 x count bytes  keys[0..count)
//   offset 12 + 8 x count     8 x count bytes  values[0..count)
//
// Numbers are in the machine's byte order; the form never leaves the process.
#pragma once

#include <cstdint>
#include <vector>

namespace vorlix_encrypted_index::internal::encrypted_index::cpu {

struct CachedCentroidData {
  std::vector<uint64_t> keys;    // labels of counters 0..count-1
  std::vector<uint64_t> values;  // masks of the same counters
  uint64_t count = 0;            // counters covered
  uint32_t last_counter = 0;     // count - 1: where an extension resumes the walk
};

// Serialised size of an entry of `count` tokens.
inline uint64_t SerializedCacheDataSize(uint64_t count) { return 12 + 16 * count; }

// Clears `out` and writes the serialised form into it (growing its capacity only when it is too
// small). Throws std::invalid_argument "Cached token count exceeds the tokens held" when keys or
// values hold fewer than `count` entries.
void serializeCacheDataInto(const CachedCentroidData& data, std::vector<uint8_t>& out);

// Reads a serialised form into `out` (keys and values resized to its count). Returns false, and
// leaves `out` unchanged, when `bytes` is not exactly 12 + 16 x count bytes long.
bool deserializeCacheDataInto(const std::vector<uint8_t>& bytes, CachedCentroidData& out);

}  // namespace vorlix_encrypted_index::internal::encrypted_index::cpu
