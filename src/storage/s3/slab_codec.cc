/*
 * Encodes and decodes slabs in the layout described in the header: a 4-byte count, one 12-byte
 * index record per entry (an 8-byte key and a 4-byte length), then the values back to back.
 * PackSlab sizes the whole buffer up front and fills the index and the values in one pass.
 * PackVariableSlab turns ranges of parallel vectors into borrowed SlabEntry views.
 * UnpackVariableSlab checks the count, the index and the total value length against the buffer
 * before copying anything, then appends to the caller's vectors and rolls them back if that fails.
 */
#include "storage/s3/slab_codec.h"

#include <cstring>
#include <stdexcept>
#include <string>

#include "common/byte_order.h"

namespace vorlix_encrypted_index::internal::backing_store {

namespace {

void Store32(uint32_t v, unsigned char* p) {
  // The least significant byte is written first, whatever the host's byte order; Load32
  // reassembles the bytes in the same order.
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

uint32_t Load32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

std::vector<unsigned char> PackSlab(const SlabEntry* entries, size_t count) {
  if (count > UINT32_MAX) throw std::invalid_argument("Too many slab entries");
  // Example: two entries of 3 and 0 bytes give 4 + 24 + 3 = 31 bytes.
  size_t total = 4 + 12 * count;
  for (size_t i = 0; i < count; ++i) {
    if (entries[i].size > UINT32_MAX) throw std::invalid_argument("Slab value too large");
    total += entries[i].size;
  }
  std::vector<unsigned char> slab(total);
  unsigned char* p = slab.data();
  Store32(static_cast<uint32_t>(count), p);
  unsigned char* index = p + 4;
  // The value section starts right after the complete index, so index records and values can be
  // written in the same loop.
  unsigned char* values = p + 4 + 12 * count;
  for (size_t i = 0; i < count; ++i) {
    vorlix::StoreLittleEndian64(entries[i].key, index + 12 * i);
    Store32(static_cast<uint32_t>(entries[i].size), index + 12 * i + 8);
    // memcpy is skipped for empty values, whose data pointer may be null, for instance when it
    // comes from an empty vector.
    if (entries[i].size > 0) std::memcpy(values, entries[i].data, entries[i].size);
    values += entries[i].size;
  }
  return slab;
}

std::vector<unsigned char> PackVariableSlab(const std::vector<uint64_t>& keys,
                                            const std::vector<std::vector<unsigned char>>& values,
                                            size_t first, size_t count) {
  // count is compared with keys.size() - first only after first <= keys.size() is known, so
  // nothing can wrap. first + count is then at most keys.size() and cannot overflow in the values
  // check.
  if (first > keys.size() || count > keys.size() - first || first + count > values.size()) {
    throw std::out_of_range("Slab entry range out of bounds");
  }
  std::vector<SlabEntry> entries(count);
  for (size_t i = 0; i < count; ++i) {
    const auto& value = values[first + i];
    entries[i] = SlabEntry{keys[first + i], value.data(), value.size()};
  }
  return PackSlab(entries.data(), count);
}

void UnpackVariableSlab(const std::vector<unsigned char>& slab, std::vector<uint64_t>& keys,
                        std::vector<std::vector<unsigned char>>& values) {
  if (slab.size() < 4) throw std::runtime_error("Invalid variable slab data: too small for header");
  const unsigned char* p = slab.data();
  // n is held in 64 bits, so 12 * n cannot overflow: even 2^32 - 1 entries need only about 51.5 GB
  // of index.
  const uint64_t n = Load32(p);
  const uint64_t index_bytes = 12 * n;
  // slab.size() is at least 4 here, so the subtraction cannot wrap.
  if (slab.size() - 4 < index_bytes) {
    throw std::runtime_error("Invalid variable slab data: truncated index section (expected " +
                             std::to_string(index_bytes) + " bytes for " + std::to_string(n) +
                             " entries)");
  }
  const unsigned char* index = p + 4;
  uint64_t data_bytes = 0;
  // At most 2^32 - 1 lengths, each below 2^32, fit in the 64-bit sum without overflow.
  for (uint64_t i = 0; i < n; ++i) data_bytes += Load32(index + 12 * i + 8);
  if (slab.size() - 4 - index_bytes < data_bytes) {
    throw std::runtime_error("Invalid variable slab data: truncated data section (expected " +
                             std::to_string(data_bytes) + " bytes)");
  }
  // The vectors are reserved before the old sizes are recorded. If reserve throws, neither list
  // has changed yet.
  keys.reserve(keys.size() + n);
  values.reserve(values.size() + n);
  const size_t old_keys = keys.size(), old_values = values.size();
  // Allocation failures while copying values land here, and resizing back to the recorded sizes
  // removes any entries that were partly appended.
  try {
    const unsigned char* data = index + index_bytes;
    for (uint64_t i = 0; i < n; ++i) {
      uint32_t length = Load32(index + 12 * i + 8);
      keys.push_back(vorlix::LoadLittleEndian64(index + 12 * i));
      values.emplace_back(data, data + length);
      data += length;
    }
  } catch (...) {
    keys.resize(old_keys);
    values.resize(old_values);
    throw;
  }
}

}  // namespace vorlix_encrypted_index::internal::backing_store
