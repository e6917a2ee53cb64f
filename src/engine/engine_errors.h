// Message texts of the engine (tokens, postings and the core client). Callers and tests match on
// them, so they are kept in one place and reused verbatim (including their established wording).
// None of them carries key material, labels or decrypted values.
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

// ---- Core client -------------------------------------------------------------------------------
inline constexpr char kMissingKeystore[] = "Every keystore of the index must be given";
inline constexpr char kNegativeDepth[] = "Tree depth must not be negative";
inline constexpr char kNegativeListCount[] = "Number of lists must not be negative";
inline constexpr char kEmptyRow[] = "Data size must be a multiple of the number of columns";
inline constexpr char kIndexConfigEmpty[] = "Could not deserialize index config: buffer is empty";
inline constexpr char kIndexConfigInvalid[] = "Could not deserialize index config: buffer is invalid";
inline constexpr char kCorruptCounterMap[] = "Stored counter map is corrupted";
inline constexpr char kCentroidIdsMismatch[] = "Mismatch between size of centroid IDs and item IDs";
inline constexpr char kPayloadRowsMismatch[] = "Mismatch between size of payload tokens and item IDs";
inline constexpr char kPayloadWidthMismatch[] = "Mismatch between payload row width and payload size";
inline constexpr char kMetadataMismatch[] = "Mismatch between size of metadata and item IDs";
inline constexpr char kContentsMismatch[] = "Mismatch between size of contents and item IDs";
inline constexpr char kBatchPartsMismatch[] = "Keys, postings and items of a batch differ in number";
inline constexpr char kFieldBuffersMismatch[] = "Mismatch between number of fields and buffers";
inline constexpr char kTokenCountMismatch[] = "Token generation produced unexpected number of tokens";
inline constexpr char kRowCountMismatch[] =
    "Store returned a different number of rows than keys requested";
inline constexpr int kMapAttempts = 100;

// The stored parameter item is of another incarnation: the index was deleted and made again.
inline constexpr char kIndexReplaced[] = "The index was deleted and made again by another client";
inline constexpr char kNoRandomBytes[] = "Could not draw random bytes";
inline std::string IndexExists(const std::string& name) {
  return "Index name " + name + " already exists";
}
inline std::string MapUpdateFailed(int attempts) {
  return "Failed to update map in " + std::to_string(attempts) + " retries.";
}
inline std::string ParameterItemSurvived(const std::string& name) {
  return "Failed to delete index config for " + name;
}
inline std::string ConfigItemSurvived(const std::string& name) {
  return "Failed to delete VVS config for " + name;
}

// A list id with no salts-and-seeds record (or no counter) behind it.
inline std::string CentroidIdOutOfRange(uint32_t id, size_t limit) {
  return "Centroid Id " + std::to_string(id) + " out of range (number of centroids: " +
         std::to_string(limit) + ")";
}

}  // namespace vorlix_encrypted_index::internal::encrypted_index::errors
