/*
 * Narrows the lists a filtered search visits by using per-list summaries of the filter's fields,
 * and builds quantizers restricted to the surviving lists. PreFilterLists fetches one summary
 * buffer per field from the ListSummaryStore and converts them into a MetadataTable. It then runs
 * FilterCentroids, whose CentroidMayMatch drops a list only when the summaries prove that no item
 * in it can match; any doubt keeps the list. The kept ids select rows of every coarse centroid
 * matrix into a new Quantizers held by `filtered`, next to cloned PQ codebooks and copied SQ
 * quantizers. The result's quantizers pointer names either the caller's quantizers or the object
 * inside `filtered`, so that object must outlive the result.
 */
#include "filter/list_pre_filter.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <stdexcept>

#include "filter/filter_language.h"
#include "filter/filter_messages.h"

namespace vorlix {

// A null pointer is ignored; otherwise Wipe runs before the object is deleted.
void QuantizersWiper::operator()(Quantizers* quantizers) const noexcept {
  if (quantizers == nullptr) return;
  quantizers->Wipe();
  delete quantizers;
}

namespace {

[[noreturn]] void InRequiresArray() {
  GetLogger().critical(filter_messages::kInRequiresArray);
  throw std::invalid_argument(filter_messages::kInRequiresArray);
}

bool HasCode(const CentroidEntry& entry, uint32_t code) {
  return std::find(entry.codes.begin(), entry.codes.end(), code) != entry.codes.end();
}

bool InRange(const CentroidEntry& entry, double value) {
  return entry.min <= value && value <= entry.max;
}

// Whether a number equal (by the JSON library's rules) to `number` may lie in the entry's range.
// Signed and unsigned integers compare as 64-bit patterns, so -1 also stands for 2^64 - 1.
bool NumberMayBeInRange(const CentroidEntry& entry, const nlohmann::json& number) {
  // The default range carries no numeric information, so it cannot rule a number out.
  if (HasDefaultRange(entry)) return true;
  if (InRange(entry, number.get<double>())) return true;
  if (number.is_number_integer() && !number.is_number_unsigned()) {
    const int64_t value = number.get<int64_t>();
    // Example: with a range of [0, 2e19], -1 misses as itself, but its bit pattern 2^64 - 1 (about
    // 1.8e19) lies inside the range, so the list is kept.
    return value < 0 && InRange(entry, static_cast<double>(static_cast<uint64_t>(value)));
  }
  if (number.is_number_unsigned()) {
    const uint64_t value = number.get<uint64_t>();
    return value > static_cast<uint64_t>(INT64_MAX) &&
           InRange(entry, static_cast<double>(static_cast<int64_t>(value)));
  }
  return false;
}

uint32_t CodeOf(const nlohmann::json& scalar) {
  // Booleans are coded through the texts "true" and "false", so a boolean and the string of the
  // same spelling give the same code here.
  if (scalar.is_boolean()) return ValueCode(scalar.get<bool>() ? "true" : "false");
  return ValueCode(scalar.get_ref<const std::string&>());
}

// One operator of a field condition against the field's summary in one list.
bool OperatorMayMatch(const std::string& op, const nlohmann::json& operand,
                      const CentroidEntry& entry) {
  // Summaries hold nothing that could disprove these operators, so they never drop a list.
  if (op == "$exists" || op == "$regex" || op == "$type") return true;
  if (operand.is_number()) {
    // A number is not accepted as an "$in" operand here: it is logged at CRITICAL and thrown.
    if (op == "$in") InRequiresArray();
    if (HasDefaultRange(entry)) return true;
    const double bound = operand.get<double>();
    if (op == "$eq") return NumberMayBeInRange(entry, operand);
    // A list can hold a value above the bound only if its maximum does. A range of [2, 9] is
    // dropped by {"$gt": 9} but kept by {"$gte": 9}.
    if (op == "$gt") return entry.max > bound;
    if (op == "$gte") return entry.max >= bound;
    if (op == "$lt") return entry.min < bound;
    if (op == "$lte") return entry.min <= bound;
    return true;
  }
  if (operand.is_string() || operand.is_boolean()) {
    // Equality needs the operand's code among the list's recorded codes; every other operator,
    // such as "$ne", keeps the list.
    if (op == "$eq") return HasCode(entry, CodeOf(operand));
    if (op == "$in") InRequiresArray();
    return true;
  }
  if (operand.is_array()) {
    if (op != "$in") return true;
    // The list stays when any element might occur in it. An empty array keeps nothing, just as
    // "$in": [] fails for every item.
    for (const auto& element : operand) {
      if (element.is_number()) {
        if (NumberMayBeInRange(entry, element)) return true;
      } else if (element.is_string() || element.is_boolean()) {
        if (HasCode(entry, CodeOf(element))) return true;
      } else {
        return true;  // null, arrays and objects are not recorded in summaries
      }
    }
    return false;
  }
  if (op == "$in") InRequiresArray();  // null or object operand
  return true;
}

const CentroidEntry* FindEntry(const MetadataTable& table, const std::string& path,
                               uint32_t list) {
  auto field = table.centroid_metadata.find(path);
  if (field == table.centroid_metadata.end()) return nullptr;
  auto entry = field->second.find(list);
  return entry == field->second.end() ? nullptr : &entry->second;
}

bool FieldMayMatch(const MetadataTable& table, const std::string& path,
                   const nlohmann::json& condition, uint32_t list) {
  if (!condition.is_object()) return false;  // never holds for an item either
  const CentroidEntry* entry = FindEntry(table, path, list);
  // Without an entry, only three conditions keep the list: a lone {"$exists": false}, a condition
  // whose first key in sorted order is "$nin", or one whose first key is "$ne".
  if (entry == nullptr) {
    // No item of the list has the field: only conditions a missing field can satisfy remain.
    return MissingFieldSatisfies(condition) ||
           (!condition.empty() && condition.begin().key() == "$ne");
  }
  // With a summary, each operator of the condition must survive OperatorMayMatch, mirroring the
  // item rule that every operator must hold.
  for (auto it = condition.begin(); it != condition.end(); ++it) {
    if (!OperatorMayMatch(it.key(), it.value(), *entry)) return false;
  }
  return true;
}

}  // namespace

bool CentroidMayMatch(const MetadataTable& table, const nlohmann::json& filter, uint32_t list) {
  // Members combine as in MatchesFilter, so an empty "$or" array drops the list, just as it fails
  // every item.
  for (auto it = filter.begin(); it != filter.end(); ++it) {
    const std::string& key = it.key();  // invalid_iterator for scalars and non-empty arrays
    const nlohmann::json& operand = it.value();
    if (key == "$and") {
      for (const auto& sub : operand) {
        if (!CentroidMayMatch(table, sub, list)) return false;
      }
    } else if (key == "$or") {
      bool any = false;
      for (const auto& sub : operand) {
        if (CentroidMayMatch(table, sub, list)) {
          any = true;
          break;
        }
      }
      if (!any) return false;
    } else if (key == "$not" || key == "$nor") {
      continue;  // summaries cannot show that a sub-filter fails for every item
    } else if (!key.empty() && key[0] == '$') {
      continue;  // an unknown "$" key: its summaries are never fetched, so it cannot rule out
    } else if (!FieldMayMatch(table, key, operand, list)) {
      return false;
    }
  }
  return true;
}

std::vector<uint32_t> FilterCentroids(const MetadataTable& table, const nlohmann::json& filter,
                                      bool validate) {
  // The returned ids keep the order of table.centroid_ids.
  if (validate) ValidateFilter(filter);
  std::vector<uint32_t> kept;
  for (uint32_t list : table.centroid_ids) {
    if (CentroidMayMatch(table, filter, list)) kept.push_back(list);
  }
  return kept;
}

MetadataTable BuildCentroidMetadataTable(const CentroidFieldMaps& field_maps,
                                         const std::vector<uint32_t>& list_ids) {
  MetadataTable table;
  table.centroid_metadata = field_maps;
  table.centroid_ids = list_ids;
  return table;
}

namespace {

std::vector<uint32_t> SizesOf(const std::vector<uint32_t>& lists,
                              const std::vector<uint32_t>& list_sizes) {
  std::vector<uint32_t> sizes;
  sizes.reserve(lists.size());
  for (uint32_t list : lists) sizes.push_back(list < list_sizes.size() ? list_sizes[list] : 0);
  return sizes;
}

// The rows of `lists` (ids below the matrix's count and row count) in the order given.
QuantizerMatrix SelectRows(const QuantizerMatrix& source, const std::vector<uint32_t>& lists) {
  // Usable rows are bounded by both the declared count (a negative count reads as 0) and the
  // matrix's row count. For example, a count of 4 with lists [1, 3, 5] gives a 2-row matrix
  // holding rows 1 and 3.
  const size_t bound =
      std::min(static_cast<size_t>(std::max(source.count, 0)), source.matrix.rows());
  const size_t cols = source.matrix.cols();
  size_t kept = 0;
  for (uint32_t list : lists) kept += list < bound ? 1 : 0;
  QuantizerMatrix out;
  out.matrix = Array2D<float>(kept, cols);
  size_t row = 0;
  for (uint32_t list : lists) {
    if (list >= bound) continue;
    if (cols != 0) std::memcpy(out.matrix.row(row), source.matrix.row(list), cols * sizeof(float));
    ++row;
  }
  // count is the number of rows actually copied, which can be fewer than lists.size(). Row r then
  // pairs with lists[r] only when no id was skipped.
  out.count = static_cast<int32_t>(kept);
  return out;
}

}  // namespace

PreFilterResult PreFilterLists(const nlohmann::json& filter, const Quantizers& quantizers,
                               const std::vector<uint32_t>& list_sizes,
                               ListSummaryStore& summaries, FilteredQuantizers& filtered,
                               Logger& logger) {
  // This check sits before the try block, so its runtime_error reaches the caller without the
  // pre-filtering prefix.
  if (quantizers.coarse_centroids.empty() || quantizers.coarse_centroids[0].count <= 0) {
    const std::string message =
        "PreFiltering: the index has no coarse centroids; train the index first";
    logger.error(message);
    throw std::runtime_error(message);
  }
  // The first coarse matrix's count defines the list ids 0..n-1 that are tested below.
  const uint32_t n = static_cast<uint32_t>(quantizers.coarse_centroids[0].count);
  // This fallback keeps every list, points at the caller's quantizers and leaves `filtered`
  // untouched.
  auto all_lists = [&] {
    PreFilterResult result;
    result.candidate_lists.resize(n);
    for (uint32_t i = 0; i < n; ++i) result.candidate_lists[i] = i;
    result.quantizers = &quantizers;
    result.list_sizes = SizesOf(result.candidate_lists, list_sizes);
    return result;
  };

  if (IsNoFilter(filter)) return all_lists();
  logger.info("PreFiltering");

  try {
    const std::vector<std::string> fields = GetFilterFields(filter);
    std::vector<std::vector<uint8_t>> buffers;
    // A filter with no listed field paths, such as one whose fields all sit below "$not", fetches
    // nothing and keeps every list.
    if (!fields.empty()) buffers = summaries.RetrieveCentroidMetadata(fields);
    if (buffers.empty()) {
      logger.info("Client metadata buffers are empty, returning all " + std::to_string(n) +
                  " centroids");
      return all_lists();
    }
    // A mismatch in the buffer count is thrown here and re-raised below with the pre-filtering
    // prefix.
    if (buffers.size() != fields.size()) {
      throw std::runtime_error("summary store returned " + std::to_string(buffers.size()) +
                               " buffers for " + std::to_string(fields.size()) + " fields");
    }
    const CentroidFieldMaps maps = ConvertBuffersToCentroidMaps(fields, buffers);

    size_t ignored = 0;
    for (const auto& [path, lists] : maps) {
      // Entries for list ids at or above n are never looked up. For example, with n = 4, a field
      // summarised for lists {2, 5, 7} counts 2 ignored entries.
      ignored += static_cast<size_t>(std::distance(lists.lower_bound(n), lists.end()));
    }
    if (ignored != 0) {
      logger.warning("PreFiltering: ignoring " + std::to_string(ignored) +
                     " summary entries of lists beyond the " + std::to_string(n) + " lists");
    }
    // Every list is tested, also those without any summary of the filter's fields: their items
    // lack those fields, which some conditions accept.
    std::vector<uint32_t> ids(n);
    for (uint32_t i = 0; i < n; ++i) ids[i] = i;
    const MetadataTable table = BuildCentroidMetadataTable(maps, ids);
    PreFilterResult result;
    result.candidate_lists = FilterCentroids(table, filter, false);

    FilteredQuantizers reduced(new Quantizers());
    for (const QuantizerMatrix& coarse : quantizers.coarse_centroids) {
      // Every coarse matrix is cut to the same kept lists, in the order FilterCentroids returned
      // them.
      reduced->coarse_centroids.push_back(SelectRows(coarse, result.candidate_lists));
    }
    for (const QuantizerMatrix& codebook : quantizers.pq_codebooks) {
      // PQ codebooks and SQ quantizers are carried over whole; the codebook matrices are copied by
      // Clone.
      reduced->pq_codebooks.push_back(QuantizerMatrix{codebook.count, codebook.matrix.Clone()});
    }
    reduced->sq_quantizers = quantizers.sq_quantizers;

    result.list_sizes = SizesOf(result.candidate_lists, list_sizes);
    // The reduced quantizers move into the caller's `filtered`, and result.quantizers points into
    // it, so `filtered` must stay alive and unchanged while the result is used.
    filtered = std::move(reduced);
    result.quantizers = filtered.get();
    return result;
  } catch (const std::exception& e) {
    // Any std::exception, including the std::invalid_argument of the "$in" checks and JSON library
    // errors, is re-raised as std::runtime_error with the pre-filtering prefix. Callers therefore
    // no longer see the original exception type.
    const std::string message = std::string(filter_messages::kPreFilteringError) + e.what();
    logger.critical(message);
    throw std::runtime_error(message);
  }
}

}  // namespace vorlix
