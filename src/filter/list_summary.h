// Per-field list summaries of item metadata.
//
// For every metadata field path that ever occurred, the index keeps one summary buffer: for each
// list (coarse centroid) the numeric range and the 32-bit value codes of the values that field
// took in the list's items. List pre-filtering reads them to skip lists that cannot hold a
// matching item. Summaries only grow: later batches widen ranges and add codes.
//
// The buffer of one field is a FlatBuffers `CentroidMap` (filter/centroid_map.fbs): entries
// ascending by list id, each with its list id, min, max and codes (ascending, unique). Buffers are
// stored encrypted by the engine; this header only builds, merges and decodes plaintext buffers.
//
// Value code: zlib crc32 of a string's UTF-8 bytes, of "true"/"false" for a boolean, and of the
// compact JSON serialisation of an array (so [1.0] and [1] have different codes).
//
// All functions are re-entrant and thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace vorlix {

namespace summary_fb {
struct CentroidMap;
}

// Magnitude of the two sentinel ranges. The default range [-kUnsetRangeBound, +kUnsetRangeBound]
// is what an entry stored without min and max decodes to; the empty range
// [+kUnsetRangeBound, -kUnsetRangeBound] is the starting point of an accumulation.
inline constexpr double kUnsetRangeBound = 9876543211.0;

// The summary of one field over the items of one list.
struct CentroidEntry {
  uint32_t centroid = 0;
  double min = kUnsetRangeBound;   // smallest number seen (empty range when none)
  double max = -kUnsetRangeBound;  // largest number seen
  std::vector<uint32_t> codes;     // value codes of strings, booleans and arrays seen
};

bool HasDefaultRange(const CentroidEntry& entry);
bool HasEmptyRange(const CentroidEntry& entry);

// Field path -> the entries one batch produced for it, one per occurrence, in ingest order.
using CentroidAccumulator = std::map<std::string, std::vector<CentroidEntry>>;
// List id -> summary of one field.
using CentroidListMap = std::map<uint32_t, CentroidEntry>;
// Field path -> its list map.
using CentroidFieldMaps = std::map<std::string, CentroidListMap>;

// crc32 of `bytes` (the value code of a string; of "true"/"false" for booleans).
uint32_t ValueCode(std::string_view bytes);

// Flattens one item's metadata into summary entries for list `list_id`: every object member at
// any depth (also inside arrays) yields a path ("a", "a.b", ...), inserted into `paths`, and one
// entry appended to acc[path] (created even when nothing is appended). Numbers set the range,
// strings and booleans add their code, arrays add the code of the whole array plus the codes and
// range of their string, boolean and number elements; null and objects add an empty entry.
// Recursion follows the metadata's nesting: callers bound it (ParseJsonBounded). Failures are
// logged at CRITICAL and thrown as std::runtime_error "Error while retrieving keys and metadata
// centroid map: " + reason.
void ExtractMetadataCentroidEntries(const nlohmann::json& node, std::set<std::string>& paths,
                                    const uint32_t& list_id, CentroidAccumulator& acc,
                                    const std::string& prefix);

// Merges a batch's entries into the stored buffers. `paths` and `old_buffers` are parallel (an
// empty buffer for a path without a summary); returns one buffer per path in the same order. A
// buffer whose summary already covers every new entry (list present, range inside, codes present)
// is returned byte for byte, as is the buffer of a path without new entries; otherwise the buffer
// is rebuilt from the old map widened by the new entries. Throws std::invalid_argument when the
// two vectors differ in length and std::runtime_error for an old buffer that is not a valid
// summary.
std::vector<std::vector<uint8_t>> MergeMetadataCentroidMaps(
    const std::vector<std::string>& paths, const std::vector<std::vector<uint8_t>>& old_buffers,
    const CentroidAccumulator& acc);

// Serialises a list map (ascending list ids) into a summary buffer.
std::vector<uint8_t> EncodeCentroidMap(const CentroidListMap& map);

// The list map of a verified root table. Absent fields decode as list 0, the default range and no
// codes; a repeated list id keeps its last entry.
CentroidListMap DecodeCentroidMapBuffer(const summary_fb::CentroidMap* root);

// Verifies `buffer` as a summary and decodes it. Throws std::runtime_error
// "Invalid metadata summary buffer" when it does not verify.
CentroidListMap DecodeCentroidMapBytes(const std::vector<uint8_t>& buffer);

// Decodes the buffers of `paths` (parallel vectors) into field maps. An empty buffer is reported
// (WARNING "Warning: Empty metadata buffer for field '<path>'." and the same line on standard
// error) and its path left out. Any failure is logged at CRITICAL and thrown as
// std::runtime_error "Error while converting buffer to map of centroid map: " + reason.
CentroidFieldMaps ConvertBuffersToCentroidMaps(const std::vector<std::string>& paths,
                                               const std::vector<std::vector<uint8_t>>& buffers);

}  // namespace vorlix
