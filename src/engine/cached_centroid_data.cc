/*
 * Converts one query-token cache entry to and from its flat byte form: a 12-byte header (count,
 * then last_counter) followed by the whole keys block and then the whole values block. Serialising
 * first checks that both vectors hold at least count entries; deserialising checks that the byte
 * length matches the header's count before it writes anything to the output, so a rejected input
 * never alters the entry.
 */
#include "engine/cached_centroid_data.h"

#include <cstring>
#include <stdexcept>

#include "engine/engine_errors.h"

namespace vorlix_encrypted_index::internal::encrypted_index::cpu {

void serializeCacheDataInto(const CachedCentroidData& data, std::vector<uint8_t>& out) {
  const uint64_t count = data.count;
  if (data.keys.size() < count || data.values.size() < count) {
    throw std::invalid_argument(errors::kTokenCountTooLarge);
  }
  const size_t size = static_cast<size_t>(SerializedCacheDataSize(count));
  out.clear();
  if (out.capacity() < size) out.reserve(size);
  out.resize(size);
  uint8_t* p = out.data();
  std::memcpy(p, &count, 8);
  std::memcpy(p + 8, &data.last_counter, 4);
  if (count > 0) {
    std::memcpy(p + 12, data.keys.data(), 8 * count);
    std::memcpy(p + 12 + 8 * count, data.values.data(), 8 * count);
  }
}

bool deserializeCacheDataInto(const std::vector<uint8_t>& bytes, CachedCentroidData& out) {
  if (bytes.size() < 12) return false;
  uint64_t count = 0;
  std::memcpy(&count, bytes.data(), 8);
  const size_t body = bytes.size() - 12;
  // For example, count 2 needs 12 + 32 = 44 bytes: the body of 32 divides by 16 to give 2 and
  // passes. The check runs before `out` is touched, so a short or padded input returns false and
  // leaves the entry unchanged.
  if (body % 16 != 0 || body / 16 != count) return false;
  out.count = count;
  std::memcpy(&out.last_counter, bytes.data() + 8, 4);
  out.keys.resize(count);
  out.values.resize(count);
  if (count > 0) {
    std::memcpy(out.keys.data(), bytes.data() + 12, 8 * count);
    std::memcpy(out.values.data(), bytes.data() + 12 + 8 * count, 8 * count);
  }
  return true;
}

}  // namespace vorlix_encrypted_index::internal::encrypted_index::cpu
