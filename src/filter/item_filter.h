// Evaluation of a parsed filter against item metadata, and the table of parsed metadata that the
// item and list evaluators read.
//
// Semantics, for a normalised filter (filter_language.h):
//  - An object filter holds when every member holds. "$and" / "$or" / "$nor" take an array (or
//    object) of sub-filters; "$not" takes one sub-filter. Null and empty filters match everything.
//  - Any other key is a field path, resolved through nested objects at its dots (array elements
//    are not addressed). A present, non-null value must satisfy every operator of its condition.
//    A missing or null value satisfies only a lone {"$exists": false} and conditions whose first
//    operator (in key order) is "$nin".
//  - A condition that is not an object (possible only under an unknown "$" key inside a combining
//    operator) never holds.
//  - A sub-filter that is a string, number, boolean or non-empty array raises the JSON library's
//    nlohmann::json::invalid_iterator.
//
// Errors and log lines never contain metadata values: they name operators, fields and positions.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "filter/bounded_regex.h"
#include "filter/list_summary.h"

namespace vorlix {

// Inputs of the item and list evaluators; each builder fills only its own members.
struct MetadataTable {
  // One parsed metadata document per candidate, in candidate order (BuildItemMetadataTable).
  std::vector<nlohmann::json> item_metadata;
  // Field path -> list id -> list summary (BuildCentroidMetadataTable, list_pre_filter.h).
  std::map<std::string, std::map<uint32_t, CentroidEntry>> centroid_metadata;
  // The lists to test (BuildCentroidMetadataTable).
  std::vector<uint32_t> centroid_ids;
};

// Parses one metadata text per candidate; the empty text stands for {}. Any other text is read
// by ParseMetadataText (metadata_text.h: strict JSON, at most kMaxMetadataDepth levels). A text it
// refuses is logged at CRITICAL (GetLogger) and raised as std::invalid_argument "Invalid JSON
// string provided: " + its reason (the text itself is not repeated).
MetadataTable BuildItemMetadataTable(const std::vector<std::string>& texts);

// Positions (ascending) of the items of `table.item_metadata` that match `filter`. With `validate`
// the filter first goes through ValidateFilter. Each distinct "$regex" pattern is compiled once
// per call. Errors as MatchesFilter.
std::vector<uint32_t> FilterItems(const MetadataTable& table, const nlohmann::json& filter,
                                  bool validate);

// Whether `item` matches `filter`. `regexes` holds the compiled patterns of the query (the
// overload without it compiles afresh). Throws std::invalid_argument for an unsupported operator,
// "$type" name or regex problem (see bounded_regex.h), and the JSON library's exceptions for a
// malformed sub-filter or a non-boolean "$exists" / non-string "$regex" or "$type" operand.
bool MatchesFilter(const nlohmann::json& filter, const nlohmann::json& item);
bool MatchesFilter(const nlohmann::json& filter, const nlohmann::json& item, RegexCache& regexes);

// One operator against a field value that is present and not null. `field` names the field in
// regex errors. Equality is the JSON library's (5 equals 5.0; 1 does not equal true). For an array
// value, "$eq"/"$in" hold when some element matches, "$ne"/"$nin" when none does, comparisons
// when some numeric element satisfies them, "$regex" never and "$type" only for "array".
// Unsupported operators and "$type" names are logged at CRITICAL and thrown as
// std::invalid_argument ("Unsupported operator: " + op, "Unsupported type in $type operator: " +
// name).
bool EvaluateFilterOperator(const std::string& op, const nlohmann::json& value,
                            const nlohmann::json& operand);
bool EvaluateFilterOperator(const std::string& op, const nlohmann::json& value,
                            const nlohmann::json& operand, const std::string& field,
                            RegexCache& regexes);

// The value at `path` in `item`, or nullptr when the field is missing.
const nlohmann::json* ResolveFieldPath(const nlohmann::json& item, const std::string& path);

// Whether a field that is missing or null satisfies `condition`.
bool MissingFieldSatisfies(const nlohmann::json& condition);

}  // namespace vorlix
