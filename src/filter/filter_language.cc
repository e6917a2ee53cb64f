#include "filter/filter_language.h"

#include <stdexcept>

#include "common/logger.h"
#include "filter/bounded_json.h"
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
  if (filters.empty()) return nlohmann::json::object();
  nlohmann::json document;
  try {
    document = ParseJsonBounded(filters, kMaxFilterDepth);
  } catch (const nlohmann::json::exception& e) {  // syntax errors and out-of-range numbers
    throw std::invalid_argument(std::string(filter_messages::kInvalidFilterJson) + e.what());
  } catch (const JsonDepthError& e) {
    throw std::invalid_argument(std::string(filter_messages::kInvalidFilterJson) + e.what());
  }
  if (document.is_null() || (document.is_object() && document.empty()) ||
      (document.is_array() && document.empty())) {
    return document;
  }
  NormalizeFilter(document);
  ValidateFilter(document);
  return document;
}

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

bool ValidateFilter(const nlohmann::json& filter) {
  if (!filter.is_object()) Reject("The filters argument must be a JSON object.");
  if (filter.size() != 1) Reject("The filters argument must contain exactly one top-level filter.");
  const auto member = filter.begin();
  const std::string& key = member.key();
  const nlohmann::json& condition = member.value();
  if (IsOperatorKey(key)) {
    if (TopLevelFilterOperators().count(key) == 0) {
      Reject("The top-level filter must be one of: $and, $or, $nor, $not.");
    }
    return true;
  }
  if (!condition.is_object()) Reject("The field condition must be a JSON object.");
  if (condition.size() != 1) {
    Reject("A single field can only have one condition. Found multiple conditions for field: " +
           key);
  }
  const auto first = condition.begin();
  const std::string& op = first.key();
  const nlohmann::json& operand = first.value();
  if (kSupportedFieldOperators.count(op) == 0) {
    Reject(std::string(filter_messages::kUnsupportedOperator) + op + " for field: " + key);
  }
  if (operand.is_null() || (operand.is_object() && operand.empty())) {
    Reject("Invalid query: Operator `" + op + "` cannot have an empty object or null as a value.");
  }
  return true;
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
    if (key == "$and" || key == "$or") {
      // Array elements, object values, a scalar once, null never.
      for (const auto& sub : item.value()) CollectFilterFields(sub, fields, prefix);
    } else if (!IsOperatorKey(key)) {
      std::string path = prefix.empty() ? key : prefix + "." + key;
      fields.insert(path);
      CollectFilterFields(item.value(), fields, path);
    }
  }
}

std::vector<std::string> GetFilterFields(const nlohmann::json& filter) {
  std::set<std::string> fields;
  CollectFilterFields(filter, fields, "");
  return {fields.begin(), fields.end()};
}

}  // namespace vorlix
