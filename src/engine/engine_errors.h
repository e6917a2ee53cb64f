// Message texts of the engine's token and posting code. Callers and tests match on them, so they
// are kept in one place and reused verbatim (including their established wording). None of them
// carries key material, labels or decrypted values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vorlix_encrypted_index::internal::encrypted_index::errors {

inline constexpr char kCudaRequired[] =
    "CUDA support is required, but the library was built without CUDA. Please build and run the "
    "program with CUDA support (e.g., ./build.sh -cuda).";

// Depth checks: the log line and the exception of query-token generation differ by one letter.
inline constexpr char kRoundsAtLeastOne[] = "The number of round should be at least 1.";
inline constexpr char kRoundsAtLestOne[] = "The number of round should be at lest 1.";

inline constexpr char kSeedsMismatch[] = "Number of centroid not matching the number of seeds.";
inline constexpr char kEmptyInput[] = "Empty input";
inline constexpr char kCentroidItemMismatch[] =
    "The number of centroid Ids does not match the number item Ids.";
inline constexpr char kCounterItemMismatch[] =
    "The number of counters does not match the number of item Ids.";
inline constexpr char kInvalidItemIdSize[] = "Invalid encrypted item ID size";
inline constexpr char kValueHashesMismatchLog[] = "value_hashes size mismatch";
inline constexpr char kValueHashesTooFew[] =
    "value_hashes size must be at least the number of encrypted_item_id_SHAs rows";
inline constexpr char kTokenCountTooLarge[] = "Cached token count exceeds the tokens held";

// A list id with no salts-and-seeds record (or no counter) behind it.
inline std::string CentroidIdOutOfRange(uint32_t id, size_t limit) {
  return "Centroid Id " + std::to_string(id) + " out of range (number of centroids: " +
         std::to_string(limit) + ")";
}

}  // namespace vorlix_encrypted_index::internal::encrypted_index::errors
