/*
 * Evaluates a parsed filter against item metadata documents, and turns metadata texts into the
 * table those evaluations read. MatchesFilter walks the filter's members recursively. It resolves
 * each field path with ResolveFieldPath, sends missing or null values to MissingFieldSatisfies,
 * and passes present ones through EvaluateFilterOperator one operator at a time. FilterItems, or
 * each overload called without a cache, creates one RegexCache and threads it through every call,
 * so a "$regex" pattern is compiled once per query. Unsupported operators and "$type" names are
 * logged at CRITICAL and then thrown as std::invalid_argument.
 */
#include "filter/item_filter.h"

#include <algorithm>
#include <stdexcept>
#include <string_view>

#include "common/logger.h"
#include "filter/filter_language.h"
#include "filter/filter_messages.h"
#include "filter/metadata_text.h"

namespace vorlix {

namespace {

// Each rejection raised here is logged at CRITICAL and thrown with the same text.
[[noreturn]] void Fail(const std::string& message) {
  GetLogger().critical(message);
  throw std::invalid_argument(message);
}

// The operand as a string; a non-string raises the JSON library's type error.
const std::string& StringOperand(const nlohmann::json& operand) {
  if (!operand.is_string()) (void)operand.get<std::string>();  // throws type_error
  return operand.get_ref<const std::string&>();
}

// Members of an operand: array elements, object values, a scalar itself, nothing for null.
bool AnyMemberEquals(const nlohmann::json& operand, const nlohmann::json& value) {
  // For "$in"/"$nin", a scalar operand therefore acts as a one-member set, so {"$in": 3} holds for
  // the value 3. An object operand is matched by its values, not its keys.
  for (const auto& member : operand) {
    if (member == value) return true;
  }
  return false;
}

template <typename Compare>
bool CompareNumber(const nlohmann::json& value, const nlohmann::json& operand, Compare compare) {
  if (!operand.is_number()) return false;
  const double bound = operand.get<double>();
  if (value.is_array()) {
    // An array value holds when any numeric element satisfies the comparison, and non-numeric
    // elements are skipped. For example, [1, "x", 7] with "$gt" 5 holds through 7.
    return std::any_of(value.begin(), value.end(), [&](const nlohmann::json& element) {
      return element.is_number() && compare(element.get<double>(), bound);
    });
  }
  return value.is_number() && compare(value.get<double>(), bound);
}

bool TypeMatches(const std::string& name, const nlohmann::json& value) {
  if (name == "string") return value.is_string();
  if (name == "number") return value.is_number();
  if (name == "boolean") return value.is_boolean();
  if (name == "array") return value.is_array();
  if (name == "object") return value.is_object();
  Fail("Unsupported type in $type operator: " + name);
}

}  // namespace

const nlohmann::json* ResolveFieldPath(const nlohmann::json& item, const std::string& path) {
  const nlohmann::json* current = &item;
  std::string_view rest = path;
  while (true) {
    // Every segment but the last must lead to an object and arrays are never entered, so "a.b"
    // finds nothing in {"a": [{"b": 1}]}.
    if (!current->is_object()) return nullptr;
    const size_t dot = rest.find('.');
    if (dot == std::string_view::npos) {
      auto it = current->find(std::string(rest));
      return it == current->end() ? nullptr : &*it;
    }
    auto it = current->find(std::string(rest.substr(0, dot)));
    if (it == current->end() || !it->is_object()) return nullptr;
    current = &*it;
    rest.remove_prefix(dot + 1);
  }
}

bool MissingFieldSatisfies(const nlohmann::json& condition) {
  if (!condition.is_object() || condition.empty()) return false;
  auto first = condition.begin();
  if (condition.size() == 1 && first.key() == "$exists" && first.value() == false) return true;
  // Object keys iterate in sorted order, so the first key is the alphabetically smallest operator.
  // {"$nin": [1], "$regex": "x"} holds, while {"$lt": 3, "$nin": [1]} starts with "$lt" and fails.
  return first.key() == "$nin";
}

bool EvaluateFilterOperator(const std::string& op, const nlohmann::json& value,
                            const nlohmann::json& operand, const std::string& field,
                            RegexCache& regexes) {
  const bool is_array = value.is_array();
  if (op == "$eq") {
    // For an array value, equality means containment: [1, 2] with "$eq" 2 holds because 2 is an
    // element.
    if (is_array) return std::find(value.begin(), value.end(), operand) != value.end();
    return value == operand;
  }
  if (op == "$ne") {
    if (is_array) return std::find(value.begin(), value.end(), operand) == value.end();
    return value != operand;
  }
  if (op == "$gt") return CompareNumber(value, operand, [](double a, double b) { return a > b; });
  if (op == "$gte") return CompareNumber(value, operand, [](double a, double b) { return a >= b; });
  if (op == "$lt") return CompareNumber(value, operand, [](double a, double b) { return a < b; });
  if (op == "$lte") return CompareNumber(value, operand, [](double a, double b) { return a <= b; });
  if (op == "$in" || op == "$nin") {
    // found is true when the value, or for an array any element, equals a member of the operand.
    // "$nin" returns the negation, so an empty operand makes "$in" false and "$nin" true.
    bool found;
    if (is_array) {
      found = std::any_of(value.begin(), value.end(),
                          [&](const nlohmann::json& element) { return AnyMemberEquals(operand, element); });
    } else {
      found = AnyMemberEquals(operand, value);
    }
    return op == "$in" ? found : !found;
  }
  // The value is known to be present and non-null here, so "$exists": true holds and "$exists":
  // false fails. A non-boolean operand throws the library's type_error.
  if (op == "$exists") return operand.get<bool>();
  if (op == "$regex") {
    // Array values never match, and this check comes before the operand's type is checked. For
    // every other value, a non-string pattern throws before the value's type is looked at.
    if (is_array) return false;
    const std::string& pattern = StringOperand(operand);
    if (!value.is_string()) return false;
    return regexes.Get(pattern, field).Search(value.get_ref<const std::string&>());
  }
  // For an array value this tests the array itself, so only "array" holds.
  if (op == "$type") return TypeMatches(StringOperand(operand), value);
  Fail(std::string(filter_messages::kUnsupportedOperator) + op);
}

bool EvaluateFilterOperator(const std::string& op, const nlohmann::json& value,
                            const nlohmann::json& operand) {
  RegexCache regexes;
  return EvaluateFilterOperator(op, value, operand, std::string(), regexes);
}

bool MatchesFilter(const nlohmann::json& filter, const nlohmann::json& item, RegexCache& regexes) {
  // key() raises invalid_iterator for a filter that is a scalar or a non-empty array.
  for (auto it = filter.begin(); it != filter.end(); ++it) {
    // The loop returns false at the first member that fails and true when all hold, so null and {}
    // match every item.
    const std::string& key = it.key();
    const nlohmann::json& operand = it.value();
    if (key == "$or") {
      bool any = false;
      for (const auto& sub : operand) {
        if (MatchesFilter(sub, item, regexes)) {
          any = true;
          break;
        }
      }
      // When no sub-filter holds, including for an empty "$or" array, the whole filter fails;
      // empty "$and" and "$nor" arrays hold.
      if (!any) return false;
    } else if (key == "$and") {
      for (const auto& sub : operand) {
        if (!MatchesFilter(sub, item, regexes)) return false;
      }
    } else if (key == "$nor") {
      for (const auto& sub : operand) {
        if (MatchesFilter(sub, item, regexes)) return false;
      }
    } else if (key == "$not") {
      if (MatchesFilter(operand, item, regexes)) return false;
    } else {
      const nlohmann::json* value = ResolveFieldPath(item, key);
      // A null value counts as missing, so {"a": null} behaves like {} for field "a".
      if (value == nullptr || value->is_null()) {
        if (!MissingFieldSatisfies(operand)) return false;
        continue;
      }
      if (!operand.is_object()) return false;
      for (auto condition = operand.begin(); condition != operand.end(); ++condition) {
        if (!EvaluateFilterOperator(condition.key(), *value, condition.value(), key, regexes)) {
          return false;
        }
      }
    }
  }
  return true;
}

bool MatchesFilter(const nlohmann::json& filter, const nlohmann::json& item) {
  RegexCache regexes;
  return MatchesFilter(filter, item, regexes);
}

MetadataTable BuildItemMetadataTable(const std::vector<std::string>& texts) {
  MetadataTable table;
  table.item_metadata.reserve(texts.size());
  for (const std::string& text : texts) {
    if (text.empty()) {
      table.item_metadata.emplace_back(nlohmann::json::object());
      continue;
    }
    // The document is appended before parsing so that ParseMetadataText fills it in place, keeping
    // positions aligned with candidate order. A refusal discards the whole table by throwing.
    nlohmann::json& document = table.item_metadata.emplace_back();
    const std::string problem = ParseMetadataText(text, document);
    if (!problem.empty()) {
      const std::string message = std::string(filter_messages::kInvalidMetadataJson) + problem;
      GetLogger().critical(message);
      throw std::invalid_argument(message);
    }
  }
  return table;
}

std::vector<uint32_t> FilterItems(const MetadataTable& table, const nlohmann::json& filter,
                                  bool validate) {
  if (validate) ValidateFilter(filter);
  // One cache serves the whole scan, so each distinct pattern is compiled once however many items
  // are tested.
  RegexCache regexes;
  std::vector<uint32_t> matches;
  for (size_t i = 0; i < table.item_metadata.size(); ++i) {
    if (MatchesFilter(filter, table.item_metadata[i], regexes)) {
      matches.push_back(static_cast<uint32_t>(i));
    }
  }
  return matches;
}

}  // namespace vorlix
