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

// Deepest nesting of sub-filters ("$and", "$or", "$nor" and "$not" inside one another) a filter
// may have.
inline constexpr size_t kMaxFilterDepth = 100;
// Deepest nesting of JSON objects and arrays a filter text may have: each sub-filter level is an
// object in an array, and a field condition adds an object and its operand's array.
inline constexpr size_t kMaxFilterTextDepth = 2 * kMaxFilterDepth + 3;

// The eleven field operators: "$eq", "$ne", "$gt", "$gte", "$lt", "$lte", "$exists", "$regex",
// "$in", "$nin", "$type". Complete before any filter can be parsed; never changed.
extern const std::set<std::string> kSupportedFieldOperators;

// The four combining operators "$and", "$or", "$nor", "$not".
const std::unordered_set<std::string>& TopLevelFilterOperators();

// True for "$and", "$or", "$nor" and "$not".
bool IsCombiningOperator(const std::string& key);

// Parses, normalises and validates a filter text. Every operation that takes a filter calls this
// once, before it reads any item, and hands the document on to the evaluators.
//  - "" gives an empty object (no filter).
//  - The texts null, {} and [] are returned as parsed, neither normalised nor validated.
//  - Anything else is normalised (NormalizeFilter) and validated (ValidateFilter).
// Throws std::invalid_argument "Invalid JSON format for filters: " + reason for text that is not
// JSON or nests deeper than kMaxFilterTextDepth levels (nothing logged), and passes on the
// std::invalid_argument of ValidateFilter.
nlohmann::json ParseFilters(const std::string& filters);

// True for a parsed filter that filters nothing: null, an empty object or an empty array.
bool IsNoFilter(const nlohmann::json& filter);

// Rewrites `filter` in place so that every field path holds a condition object: a bare value v
// (null, scalar, array, or an object without "$" keys) becomes {"$eq": v}. Operands of the
// combining operators are normalised recursively; operands of field operators are values and are
// left untouched, so {"a": {"$eq": {"b": 1}}} and {"a": {"b": 1}} mean the same. Never throws
// except std::bad_alloc. A node that is not an object is left alone.
void NormalizeFilter(nlohmann::json& filter);

// Checks a whole normalised filter, so that a filter the evaluators would misread is refused
// before any item is read, whatever items a query reaches. Returns true, or logs the reason at
// ERROR (GetLogger) and throws std::invalid_argument with it.
//
// The top level is an object with exactly one member. Below it, the same rules hold at every
// depth:
//  - "$and", "$or" and "$nor" take an array (possibly empty) of sub-filters, "$not" one
//    sub-filter; a sub-filter is a JSON object (the empty object matches every item) whose
//    members follow these rules; no other key beginning with "$" combines filters;
//  - any other key is a field path whose condition is an object of supported field operators
//    (one operator at the top level; several, which must all hold, inside combining operators);
//  - no operand is null or an empty object; "$gt", "$gte", "$lt" and "$lte" take a number,
//    "$exists" a boolean, "$in" and "$nin" an array, "$type" one of "string", "number",
//    "boolean", "array", "object", and "$regex" a string that compiles (bounded_regex.h);
//  - sub-filters nest at most kMaxFilterDepth levels.
bool ValidateFilter(const nlohmann::json& filter);

// The field paths a filter refers to, byte-wise ascending and unique. Paths that occur only below
// "$not" or "$nor" are not listed.
std::vector<std::string> GetFilterFields(const nlohmann::json& filter);

// The walk behind GetFilterFields: adds the paths under `node` to `fields`, each prefixed by
// `prefix` + "." when `prefix` is not empty.
void CollectFilterFields(const nlohmann::json& node, std::set<std::string>& fields,
                         const std::string& prefix);

}  // namespace vorlix
