// Message texts of the metadata filters that more than one source file raises or logs. Callers
// match on some of them, so they are kept verbatim in this one place.
//
// No message built from these ever contains a decrypted metadata value: errors name fields,
// operators, positions and counts only.
#pragma once

namespace vorlix::filter_messages {

inline constexpr char kInvalidFilterJson[] = "Invalid JSON format for filters: ";
inline constexpr char kInvalidMetadataJson[] = "Invalid JSON string provided: ";
inline constexpr char kUnsupportedOperator[] = "Unsupported operator: ";
inline constexpr char kInRequiresArray[] = "$in/$nin requires an array";
inline constexpr char kPreFilteringError[] = "Error while pre-filtering: ";
inline constexpr char kExtractError[] = "Error while retrieving keys and metadata centroid map: ";
inline constexpr char kConvertError[] = "Error while converting buffer to map of centroid map: ";

}  // namespace vorlix::filter_messages
