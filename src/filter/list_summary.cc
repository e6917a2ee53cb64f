/*
 * Builds, merges and decodes the per-field list summaries. Extract walks one item's metadata and
 * adds one CentroidEntry per object member to an accumulator keyed by path: numbers set a range,
 * and strings, booleans and arrays add crc32 codes. MergeMetadataCentroidMaps decodes each stored
 * buffer, sorts its codes, and returns the buffer unchanged when Covers finds nothing new.
 * Otherwise it widens the map with the batch entries and re-encodes it with EncodeCentroidMap.
 * Every buffer is verified by FlatBuffers before it is read.
 */
#include "filter/list_summary.h"

#include <zlib.h>

#include <algorithm>
#include <iostream>
#include <stdexcept>

#include "common/logger.h"
#include "filter/centroid_map_generated.h"
#include "filter/filter_messages.h"

namespace vorlix {

// The default range is what EntryFor gives strings and booleans. The merge treats it as "no
// numeric information" and does not widen with it.
bool HasDefaultRange(const CentroidEntry& entry) {
  return entry.min == -kUnsetRangeBound && entry.max == kUnsetRangeBound;
}

// The empty range has min above max, so the first std::min/std::max widening replaces both bounds.
bool HasEmptyRange(const CentroidEntry& entry) {
  return entry.min == kUnsetRangeBound && entry.max == -kUnsetRangeBound;
}

uint32_t ValueCode(std::string_view bytes) {
  // This is the zlib starting value, so chunked calls chain to the same crc as one call over all
  // the bytes. An empty view skips the loop and returns this value.
  uLong crc = crc32(0L, Z_NULL, 0);
  // crc32 takes a 32-bit length; feed long values in pieces.
  const auto* data = reinterpret_cast<const Bytef*>(bytes.data());
  size_t left = bytes.size();
  while (left > 0) {
    // Each chunk is at most 2^30 bytes, which fits the 32-bit uInt length that crc32 accepts.
    uInt chunk = static_cast<uInt>(std::min<size_t>(left, 1u << 30));
    crc = crc32(crc, data, chunk);
    data += chunk;
    left -= chunk;
  }
  return static_cast<uint32_t>(crc);
}

namespace {

// A boolean is coded as its text, so true and the string "true" get the same code.
uint32_t BooleanCode(bool value) { return ValueCode(value ? "true" : "false"); }

// Starting from an empty range, the values 3 then 7 give [3,3] and then [3,7].
void Widen(CentroidEntry& entry, double value) {
  entry.min = std::min(entry.min, value);
  entry.max = std::max(entry.max, value);
}

CentroidEntry EntryFor(const nlohmann::json& value, uint32_t list_id) {
  CentroidEntry entry;
  entry.centroid = list_id;
  if (value.is_number()) {
    entry.min = entry.max = value.get<double>();
  } else if (value.is_string()) {
    entry.min = -kUnsetRangeBound;
    entry.max = kUnsetRangeBound;
    entry.codes.push_back(ValueCode(value.get_ref<const std::string&>()));
  } else if (value.is_boolean()) {
    entry.min = -kUnsetRangeBound;
    entry.max = kUnsetRangeBound;
    entry.codes.push_back(BooleanCode(value.get<bool>()));
  } else if (value.is_array()) {
    entry.codes.push_back(ValueCode(value.dump()));
    for (const auto& element : value) {
      if (element.is_string()) {
        entry.codes.push_back(ValueCode(element.get_ref<const std::string&>()));
      } else if (element.is_boolean()) {
        entry.codes.push_back(BooleanCode(element.get<bool>()));
      } else if (element.is_number()) {
        Widen(entry, element.get<double>());
      }
    }
  }
  return entry;  // null and objects: empty range, no codes
}

// Array elements are walked with the same prefix, so {"a":[{"b":1}]} yields the paths "a" and
// "a.b". A scalar at the top level yields nothing.
void Extract(const nlohmann::json& node, std::set<std::string>& paths, uint32_t list_id,
             CentroidAccumulator& acc, const std::string& prefix) {
  if (node.is_array()) {
    for (const auto& element : node) Extract(element, paths, list_id, acc, prefix);
    return;
  }
  if (!node.is_object()) return;
  for (const auto& item : node.items()) {
    std::string path = prefix.empty() ? item.key() : prefix + "." + item.key();
    paths.insert(path);
    // The entry is appended before recursing, so {"a":{"b":1}} gives "a" an empty entry and "a.b"
    // the range [1,1].
    acc[path].push_back(EntryFor(item.value(), list_id));
    Extract(item.value(), paths, list_id, acc, path);
  }
}

// The binary search needs `sorted` ascending; the merge runs SortUnique on every old list before
// Covers reads it.
bool Contains(const std::vector<uint32_t>& sorted, uint32_t code) {
  return std::binary_search(sorted.begin(), sorted.end(), code);
}

void SortUnique(std::vector<uint32_t>& codes) {
  std::sort(codes.begin(), codes.end());
  codes.erase(std::unique(codes.begin(), codes.end()), codes.end());
}

// True when the old map already says everything the new entries say.
bool Covers(const CentroidListMap& sorted_old, const std::vector<CentroidEntry>& fresh) {
  // Each fresh entry must have its list id in the old map and every one of its codes present
  // there. Unless its range is empty, its range must also lie inside the old range.
  for (const CentroidEntry& entry : fresh) {
    auto it = sorted_old.find(entry.centroid);
    if (it == sorted_old.end()) return false;
    const CentroidEntry& old = it->second;
    if (!HasEmptyRange(entry) && !(old.min <= entry.min && entry.max <= old.max)) return false;
    for (uint32_t code : entry.codes) {
      if (!Contains(old.codes, code)) return false;
    }
  }
  return true;
}

}  // namespace

void ExtractMetadataCentroidEntries(const nlohmann::json& node, std::set<std::string>& paths,
                                    const uint32_t& list_id, CentroidAccumulator& acc,
                                    const std::string& prefix) {
  try {
    Extract(node, paths, list_id, acc, prefix);
  } catch (const std::exception& e) {
    // A failure is reported with the extract prefix and CRITICAL logging, whatever exception type
    // was thrown inside.
    std::string message = std::string(filter_messages::kExtractError) + e.what();
    GetLogger().critical(message);
    throw std::runtime_error(message);
  }
}

std::vector<uint8_t> EncodeCentroidMap(const CentroidListMap& map) {
  flatbuffers::FlatBufferBuilder builder(1024);
  std::vector<flatbuffers::Offset<summary_fb::CentroidEntry>> entries;
  entries.reserve(map.size());
  // The std::map is iterated in ascending key order, so the stored entries come out ascending by
  // list id.
  for (const auto& [list_id, entry] : map) {
    // The codes vector is created before the table builder starts, because FlatBuffers does not
    // allow building another object while a table is open.
    auto codes = builder.CreateVector(entry.codes);
    summary_fb::CentroidEntryBuilder table(builder);
    table.add_max(entry.max);
    table.add_min(entry.min);
    table.add_codes(codes);
    table.add_centroid(list_id);
    entries.push_back(table.Finish());
  }
  auto vector = builder.CreateVector(entries);
  summary_fb::CentroidMapBuilder root(builder);
  root.add_entries(vector);
  builder.Finish(root.Finish());
  return std::vector<uint8_t>(builder.GetBufferPointer(),
                              builder.GetBufferPointer() + builder.GetSize());
}

CentroidListMap DecodeCentroidMapBuffer(const summary_fb::CentroidMap* root) {
  CentroidListMap map;
  // A missing root or missing entries vector decodes to an empty map. A null element is skipped.
  if (root == nullptr || root->entries() == nullptr) return map;
  for (const summary_fb::CentroidEntry* stored : *root->entries()) {
    if (stored == nullptr) continue;
    CentroidEntry entry;
    entry.centroid = stored->centroid();
    entry.min = stored->min();
    entry.max = stored->max();
    if (stored->codes() != nullptr) entry.codes.assign(stored->codes()->begin(), stored->codes()->end());
    map[entry.centroid] = std::move(entry);
  }
  return map;
}

CentroidListMap DecodeCentroidMapBytes(const std::vector<uint8_t>& buffer) {
  // The buffer is verified before GetCentroidMap reads any offset from it.
  flatbuffers::Verifier verifier(buffer.data(), buffer.size());
  if (!summary_fb::VerifyCentroidMapBuffer(verifier)) {
    throw std::runtime_error("Invalid metadata summary buffer");
  }
  return DecodeCentroidMapBuffer(summary_fb::GetCentroidMap(buffer.data()));
}

std::vector<std::vector<uint8_t>> MergeMetadataCentroidMaps(
    const std::vector<std::string>& paths, const std::vector<std::vector<uint8_t>>& old_buffers,
    const CentroidAccumulator& acc) {
  if (paths.size() != old_buffers.size()) {
    throw std::invalid_argument("MergeMetadataCentroidMaps: " + std::to_string(paths.size()) +
                                " paths but " + std::to_string(old_buffers.size()) + " buffers");
  }
  // This static empty vector gives `fresh` something to bind to when the batch has no entries for
  // a path.
  static const std::vector<CentroidEntry> kNoEntries;
  std::vector<std::vector<uint8_t>> result;
  result.reserve(paths.size());
  for (size_t j = 0; j < paths.size(); ++j) {
    const std::vector<uint8_t>& old_buffer = old_buffers[j];
    CentroidListMap map;
    if (!old_buffer.empty()) {
      map = DecodeCentroidMapBytes(old_buffer);
      // Covers binary-searches these codes, so they are sorted and deduplicated first.
      for (auto& [list_id, entry] : map) SortUnique(entry.codes);
    }
    auto found = acc.find(paths[j]);
    const std::vector<CentroidEntry>& fresh = found == acc.end() ? kNoEntries : found->second;

    // The unchanged old buffer is copied through, even when it is empty.
    if (fresh.empty() || (!map.empty() && Covers(map, fresh))) {
      result.push_back(old_buffer);
      continue;
    }
    // For example, if list 3 holds [1,4] and the batch brings the number 7 for list 3 and the
    // string "x" for list 5, list 3 becomes [1,7]. List 5 is created with the empty range and the
    // code of "x".
    for (const CentroidEntry& entry : fresh) {
      auto [it, created] = map.try_emplace(entry.centroid);
      CentroidEntry& target = it->second;
      // try_emplace default-constructs the entry with centroid 0, so a new entry needs its id set.
      if (created) target.centroid = entry.centroid;
      if (!HasDefaultRange(entry)) {
        target.min = std::min(target.min, entry.min);
        target.max = std::max(target.max, entry.max);
      }
      target.codes.insert(target.codes.end(), entry.codes.begin(), entry.codes.end());
    }
    // Appended codes may repeat or be out of order, and the stored format keeps them ascending and
    // unique.
    for (auto& [list_id, entry] : map) SortUnique(entry.codes);
    result.push_back(EncodeCentroidMap(map));
  }
  return result;
}

CentroidFieldMaps ConvertBuffersToCentroidMaps(const std::vector<std::string>& paths,
                                               const std::vector<std::vector<uint8_t>>& buffers) {
  try {
    if (paths.size() != buffers.size()) {
      throw std::invalid_argument(std::to_string(paths.size()) + " paths but " +
                                  std::to_string(buffers.size()) + " buffers");
    }
    CentroidFieldMaps maps;
    for (size_t i = 0; i < paths.size(); ++i) {
      // A path with an empty buffer is left out of `maps`, so readers see that field as having no
      // summary.
      if (buffers[i].empty()) {
        std::string line = "Warning: Empty metadata buffer for field '" + paths[i] + "'.";
        GetLogger().warning(line);
        std::cerr << line << '\n';
        continue;
      }
      maps[paths[i]] = DecodeCentroidMapBytes(buffers[i]);
    }
    return maps;
  } catch (const std::exception& e) {
    std::string message = std::string(filter_messages::kConvertError) + e.what();
    GetLogger().critical(message);
    throw std::runtime_error(message);
  }
}

}  // namespace vorlix
