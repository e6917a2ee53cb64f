/*
 * Turns filter text into a checked JSON filter. ParseFilters parses with a nesting limit, returns
 * no-filter documents untouched, rewrites bare field values into $eq conditions, then checks
 * structure and operands, so validation sees only explicit operators. The top level holds exactly
 * one member with one condition; below it, members and conditions may be several. GetFilterFields
 * collects the field paths a filter names. Errors are std::invalid_argument, and those raised
 * through Reject are logged at error level first.
 */
#include "filter/filter_language.h"

#include <stdexcept>

#include "common/logger.h"
#include "filter/bounded_json.h"
#include "filter/bounded_regex.h"
#include "filter/filter_messages.h"

namespace vorlix {

const std::set<std::string> kSupportedFieldOperators = {
    "$eq", "$ne", "$gt", "$gte", "$lt", "$lte", "$exists", "$regex", "$in", "$nin", "$type"};

const std::unordered_set<std::string>& TopLevelFilterOperators() {
  static const std::unordered_set<std::string> operators = {"$and", "$or", "$nor", "$not"};
  return operators;
}

bool IsCombiningOperator(const std::string& key) {
  return key == "$and" || key == "$or" || key == "$nor" || key == "$not";
}

namespace {

bool IsOperatorKey(const std::string& key) { return !key.empty() && key[0] == '$'; }

bool HasOperatorKey(const nlohmann::json& object) {
  for (const auto& item : object.items()) {
    if (IsOperatorKey(item.key())) return true;
  }
  return false;
}

[[noreturn]] void Reject(const std::string& message) {
  GetLogger().error(message);
  throw std::invalid_argument(message);
}

}  // namespace

nlohmann::json ParseFilters(const std::string& filters) {
  // Empty text becomes an empty object, which IsNoFilter counts as no filter.
  if (filters.empty()) return nlohmann::json::object();
  nlohmann::json document;
  try {
    document = ParseJsonBounded(filters, kMaxFilterTextDepth);
  } catch (const nlohmann::json::exception& e) {  // syntax errors and out-of-range numbers
    // The parser's own text without its "[json.exception...] " tag.
    std::string reason = e.what();
    const size_t tag_end = reason.find("] ");
    if (reason.rfind("[json.exception.", 0) == 0 && tag_end != std::string::npos) {
      reason.erase(0, tag_end + 2);
    }
    throw std::invalid_argument(std::string(filter_messages::kInvalidFilterJson) + reason);
  } catch (const JsonDepthError& e) {
    // JsonDepthError is not a json exception, so it needs its own handler.
    throw std::invalid_argument(std::string(filter_messages::kInvalidFilterJson) + e.what());
  }
  // null, {} or [] skip normalization and validation.
  if (IsNoFilter(document)) return document;
  NormalizeFilter(document);
  ValidateFilter(document);
  return document;
}

// {"age": 30} becomes {"age": {"$eq": 30}}, and {"a": {"x": 1}}, which has no operator key,
// becomes {"a": {"$eq": {"x": 1}}}; conditions that already use an operator stay as they are.
void NormalizeFilter(nlohmann::json& filter) {
  if (!filter.is_object()) return;
  for (auto& item : filter.items()) {
    const std::string& key = item.key();
    nlohmann::json& value = item.value();
    if (IsOperatorKey(key)) {
      // Only combining operators hold sub-filters; every other operand is a value.
      if (!IsCombiningOperator(key)) continue;
      if (value.is_object()) {
        NormalizeFilter(value);
      } else if (value.is_array()) {
        for (auto& element : value) {
          // Non-object elements are left for ValidateCombination to reject.
          if (element.is_object()) NormalizeFilter(element);
        }
      }
      continue;
    }
    if (value.is_object() && HasOperatorKey(value)) {
      NormalizeFilter(value);  // a condition; field paths mixed into it get wrapped too
    } else {
      nlohmann::json wrapped = nlohmann::json::object();
      wrapped["$eq"] = std::move(value);
      value = std::move(wrapped);
    }
  }
}

namespace {

std::string OperatorForField(const std::string& op, const std::string& field) {
  return "Operator `" + op + "` for field: " + field;
}

// The operand of one field operator, at any depth.
void ValidateOperand(const std::string& field, const std::string& op,
                     const nlohmann::json& operand) {
  // Checked first, so an unknown operator is reported before any operand check.
  if (kSupportedFieldOperators.count(op) == 0) {
    Reject(std::string(filter_messages::kUnsupportedOperator) + op + " for field: " + field);
  }
  // null and {} fail for every operator; an empty array passes here and is judged per operator.
  if (operand.is_null() || (operand.is_object() && operand.empty())) {
    Reject("Invalid query: Operator `" + op + "` cannot have an empty object or null as a value.");
  }
  // $eq and $ne fall through every branch below and accept any non-null operand.
  if (op == "$gt" || op == "$gte" || op == "$lt" || op == "$lte") {
    if (!operand.is_number()) Reject(OperatorForField(op, field) + " requires a number.");
  } else if (op == "$exists") {
    if (!operand.is_boolean()) Reject(OperatorForField(op, field) + " requires true or false.");
  } else if (op == "$in" || op == "$nin") {
    if (!operand.is_array()) {
      Reject(std::string(filter_messages::kInRequiresArray) + " (" + OperatorForField(op, field) +
             ")");
    }
  } else if (op == "$type") {
    if (!operand.is_string()) {
      Reject(OperatorForField(op, field) +
             " requires a type name: string, number, boolean, array or object.");
    }
    const std::string& name = operand.get_ref<const std::string&>();
    if (name != "string" && name != "number" && name != "boolean" && name != "array" &&
        name != "object") {
      Reject("Unsupported type in $type operator: " + name);
    }
  } else if (op == "$regex") {
    if (!operand.is_string()) Reject(OperatorForField(op, field) + " requires a string.");
    // Compiled and dropped at once, so a pattern that does not compile or is too long fails at
    // validation, with BoundedRegex's error logged at CRITICAL.
    const BoundedRegex compiled(operand.get_ref<const std::string&>(), field);  // throws if bad
    (void)compiled;
  }
}

void ValidateSubFilter(const nlohmann::json& filter, size_t depth);

// The operand of a combining operator.
void ValidateCombination(const std::string& op, const nlohmann::json& operand, size_t depth) {
  // $not takes one filter object and the others take an array; an empty array passes.
  if (op == "$not") {
    if (!operand.is_object()) Reject("The value of $not must be a filter (a JSON object).");
    ValidateSubFilter(operand, depth + 1);
    return;
  }
  if (!operand.is_array()) Reject("The value of " + op + " must be an array of filters.");
  for (const nlohmann::json& sub : operand) {
    if (!sub.is_object()) Reject("Each filter in the array of " + op + " must be a JSON object.");
    ValidateSubFilter(sub, depth + 1);
  }
}

// A filter below the top level: any number of members (all must hold).
void ValidateSubFilter(const nlohmann::json& filter, size_t depth) {
  // The sub-filters of a top-level combination are at depth 2, and each further $and, $or, $nor or
  // $not adds one.
  if (depth > kMaxFilterDepth) {
    Reject("The filter nests deeper than " + std::to_string(kMaxFilterDepth) + " levels.");
  }
  for (const auto& member : filter.items()) {
    const std::string& key = member.key();
    const nlohmann::json& value = member.value();
    if (IsCombiningOperator(key)) {
      ValidateCombination(key, value, depth);
    } else if (IsOperatorKey(key)) {
      Reject(std::string(filter_messages::kUnsupportedOperator) + key +
             ". Filters are combined with $and, $or, $nor or $not.");
    } else {
      // Below the top level a field may carry several operators, each checked, e.g. {"$gt": 1,
      // "$lt": 5}.
      if (!value.is_object()) Reject("The field condition must be a JSON object.");
      if (value.empty()) Reject("The field condition names no operator for field: " + key);
      for (const auto& condition : value.items()) {
        ValidateOperand(key, condition.key(), condition.value());
      }
    }
  }
}

}  // namespace

bool ValidateFilter(const nlohmann::json& filter) {
  if (!filter.is_object()) Reject("The filters argument must be a JSON object.");
  // Two fields at the top level must be joined under $and.
  if (filter.size() != 1) Reject("The filters argument must contain exactly one top-level filter.");
  const auto member = filter.begin();
  const std::string& key = member.key();
  const nlohmann::json& condition = member.value();
  if (IsOperatorKey(key)) {
    if (TopLevelFilterOperators().count(key) == 0) {
      Reject("The top-level filter must be one of: $and, $or, $nor, $not.");
    }
    ValidateCombination(key, condition, 1);
    return true;
  }
  if (!condition.is_object()) Reject("The field condition must be a JSON object.");
  // {"a": {"$gt": 1, "$lt": 5}} is rejected here, though the same condition passes inside $and.
  if (condition.size() != 1) {
    Reject("A single field can only have one condition. Found multiple conditions for field: " +
           key);
  }
  const auto first = condition.begin();
  ValidateOperand(key, first.key(), first.value());
  // Always true when it returns; every failure throws.
  return true;
}

bool IsNoFilter(const nlohmann::json& filter) {
  // Scalars other than null do not count as no filter.
  return filter.is_null() || ((filter.is_object() || filter.is_array()) && filter.empty());
}

void CollectFilterFields(const nlohmann::json& node, std::set<std::string>& fields,
                         const std::string& prefix) {
  if (node.is_array()) {
    for (const auto& element : node) CollectFilterFields(element, fields, prefix);
    return;
  }
  if (!node.is_object()) return;
  for (const auto& item : node.items()) {
    const std::string& key = item.key();
    // Only $and and $or are descended into; every other $-key adds no field.
    if (key == "$and" || key == "$or") {
      // Array elements, object values, a scalar once, null never.
      for (const auto& sub : item.value()) CollectFilterFields(sub, fields, prefix);
    } else if (!IsOperatorKey(key)) {
      std::string path = prefix.empty() ? key : prefix + "." + key;
      fields.insert(path);
      // {"a": {"b": {"$gt": 1}}} yields "a" and "a.b": the value of each field is searched with
      // its path as the prefix.
      CollectFilterFields(item.value(), fields, path);
    }
  }
}

std::vector<std::string> GetFilterFields(const nlohmann::json& filter) {
  std::set<std::string> fields;
  CollectFilterFields(filter, fields, "");
  // The set makes the result sorted and free of duplicates.
  return {fields.begin(), fields.end()};
}

}  // namespace vorlix
