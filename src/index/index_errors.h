// Message texts of the index layer that callers and tests match on, kept in one place and reused
// verbatim. None of them ever carries key material, plaintext or connection strings.
#pragma once

#include <cstddef>
#include <string>

namespace vorlix::errors {

inline constexpr char kUnknownIndexType[] = "Unknown index type";
inline constexpr char kUnknownDistanceMetric[] = "Unknown distance metric";
inline constexpr char kConfigBufferEmpty[] = "Could not deserialize index config: buffer is empty";
inline constexpr char kConfigBufferInvalid[] =
    "Could not deserialize index config: buffer is invalid";

// A configuration parameter that the stored record keeps in 32 bits but whose value does not fit.
inline std::string ConfigValueTooLarge(const char* field, size_t value) {
  return std::string("Index config value out of range: ") + field + " " + std::to_string(value) +
         " does not fit in 32 bits";
}

// A configuration whose stored record would exceed the largest record that can be stored.
inline std::string ConfigTooLarge(size_t bytes, size_t limit) {
  return "Index config is too large to store: at least " + std::to_string(bytes) +
         " bytes (limit " + std::to_string(limit) + " bytes)";
}

// Quantizers whose sizes do not fit the quantizer cache blob (32-bit counts and sizes).
inline constexpr char kQuantizersTooLargeForCache[] =
    "Quantizers too large for the quantizer cache";

// A scalar quantizer whose min and scale vectors differ in length.
inline constexpr char kSQLengthMismatch[] = "Scalar quantizer min and scale differ in length";

}  // namespace vorlix::errors
