// The metadata filter language: a JSON document of field conditions combined by "$and", "$or",
// "$nor" and "$not". This header turns a filter text into a parsed, normalised and validated
// document and lists the metadata field paths a filter refers to.
//
// After normalisation every key that does not begin with "$" is a field path (dots separate the
// names of nested objects) whose value is a condition object of field operators, e.g.
//   {"colour": "red"}  ->  {"colour": {"$eq": "red"}}
//
// All functions are re-entrant and thread-safe.
#pragma once

#include <cstddef>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

namespace vorlix {

// Deepest nesting of objects and arrays a filter text may have.
inline constexpr size_t kMaxFilterDepth = 100;

// The eleven field operators: "$eq", "$ne", "$gt", "$gte", "$lt", "$lte", "$exists", "$regex",
// "$in", "$nin", "$type". Complete before any filter can be parsed; never changed.
extern const std::set<std::string> kSupportedFieldOperators;

// The four combining operators "$and", "$or", "$nor", "$not".
const std::unordered_set<std::string>& TopLevelFilterOperators();

// True for "$and", "$or", "$nor" and "$not".
bool IsCombiningOperator(const std::string& key);

// Parses, normalises and validates a filter text.
//  - "" gives an empty object (no filter).
//  - The texts null, {} and [] are returned as parsed, neither normalised nor validated.
//  - Anything else is normalised (NormalizeFilter) and validated (ValidateFilter).
// Throws std::invalid_argument "Invalid JSON format for filters: " + reason for text that is not
// JSON or nests deeper than kMaxFilterDepth levels (nothing logged), and passes on the
// std::invalid_argument of ValidateFilter.
nlohmann::json ParseFilters(const std::string& filters);

// Rewrites `filter` in place so that every field path holds a condition object: a bare value v
// (null, scalar, array, or an object without "$" keys) becomes {"$eq": v}. Operands of the
// combining operators are normalised recursively; operands of field operators are values and are
// left untouched, so {"a": {"$eq": {"b": 1}}} and {"a": {"b": 1}} mean the same. Never throws
// except std::bad_alloc. A node that is not an object is left alone.
void NormalizeFilter(nlohmann::json& filter);

// Checks the top level of a normalised filter: one member, which is either a combining operator
// (its operand is not inspected) or a field path with exactly one supported operator whose
// operand is neither null nor an empty object. Returns true, or logs the reason at ERROR
// (GetLogger) and throws std::invalid_argument with it.
bool ValidateFilter(const nlohmann::json& filter);

// The field paths a filter refers to, byte-wise ascending and unique. Paths that occur only below
// "$not" or "$nor" are not listed.
std::vector<std::string> GetFilterFields(const nlohmann::json& filter);

// The walk behind GetFilterFields: adds the paths under `node` to `fields`, each prefixed by
// `prefix` + "." when `prefix` is not empty.
void CollectFilterFields(const nlohmann::json& node, std::set<std::string>& fields,
                         const std::string& prefix);

}  // namespace vorlix
