// Message texts of the index operations (lifecycle, upsert, query, item reads, training) and the
// client that callers and tests match on, kept in one place and reused verbatim. None of them
// carries key material, plaintext values or connection strings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace vorlix::errors {

inline constexpr char kNotConnected[] =
    "Not connected to any index. Please call `CreateIndex()` or `LoadIndex()` before calling this "
    "function.";

// ---- Lifecycle and client ---------------------------------------------------------------------
inline constexpr char kEmptyIndexName[] = "Index name cannot be an empty string.";
inline constexpr char kIndexNameTooLong[] = "Index name cannot be longer than 255 characters.";
inline constexpr char kIndexNameNotUtf8[] = "Index name must be valid UTF-8 text.";
inline constexpr char kIndexNameHasNul[] = "Index name cannot contain a NUL character.";
// `shown_name` is the name as it may appear in a message (UTF-8; see ShownIndexName).
inline std::string IndexDoesNotExist(const std::string& shown_name) {
  return "Index '" + shown_name + "' does not exist at this location.";
}
// A training that found its index deleted by another object or process: it stopped, and wrote
// nothing more.
inline std::string DeletedDuringTraining(const std::string& shown_name) {
  return "Index '" + shown_name +
         "' does not exist at this location: the index was deleted during the training.";
}
// The engine's decryption failure while opening an index, with what it means there.
inline std::string KeyDoesNotOpenIndex(const std::string& failure, const std::string& shown_name) {
  return failure + ": the given key does not open index '" + shown_name + "'.";
}
inline constexpr char kEmptyIndexKey[] =
    "Index key cannot be all zero bytes: use a random 32-byte key.";
inline constexpr char kZeroLists[] = "n_lists cannot be 0.";
inline constexpr char kBadIndexType[] = "Index type must be IVF, IVFFLAT, IVFPQ, or IVFSQ.";
inline constexpr char kBadMetric[] = "Metric must be Cosine, Euclidean or SquaredEuclidean.";
inline constexpr char kMemoryLoad[] =
    "Memory location is not supported for loading an existing index.";
inline constexpr char kMemoryConfigItems[] =
    "MemoryKeystore does not support PushConfigItem and LoadConfigItem yet";

// ---- Several writers of one index ---------------------------------------------------------------
// Why a counter commit was refused (the operation waits and tries again; these never reach the
// caller).
inline constexpr char kStoredConfigChanged[] = "The stored index configuration changed";
inline constexpr char kIndexBeingRebuilt[] = "The index is being rebuilt by a training";
// How long an upsert or a training waits for another client's training to end.
inline constexpr int kBusyWaitSeconds = 600;
inline constexpr char kIndexBusy[] =
    "The index is being trained by another client; gave up waiting for the training to end.";
// A query, get or id listing that meets a rebuild under way (or one whose trainer stopped and that
// no writer has finished yet): the stored rows and the stored configuration may not match.
inline constexpr char kIndexRebuilding[] =
    "The index is being rebuilt by a training; its items cannot be read until the rebuild ends. "
    "Try again later: the next call of any client finishes a rebuild whose trainer stopped once "
    "its lease has lapsed.";
// A wait that ended because the rebuild of a stopped training could not be taken over.
inline std::string RebuildTakeOverFailed(const std::string& cause) {
  return "A training stopped during its rebuild and left the index fenced, and finishing or "
         "undoing that rebuild failed: " +
         cause +
         " Make sure every store of the index is reachable, then call the operation again.";
}
// A rebuild owner (a training, or a client finishing another's rebuild) that found it lost its
// fence: it was out of touch with the store for `seconds` by its own clock (paused, or cut off)
// and another client took the rebuild over meanwhile. Nothing of it is written afterwards.
inline std::string TrainingLostFence(double seconds) {
  char shown[32];
  std::snprintf(shown, sizeof(shown), "%.1f", seconds < 0 ? 0.0 : seconds);
  return std::string("This training lost its fence after a pause of ") + shown +
         " s; another client finished or rolled back the rebuild";
}
// An upsert whose writes a training's fence refused (it writes its batch again after the rebuild).
inline constexpr char kUpsertMetTraining[] =
    "A training began while this batch was written; writing it again once the rebuild is done";

// ---- Upsert -------------------------------------------------------------------------------------
inline constexpr char kVectorIdMismatch[] = "Mismatch between the number of vectors and IDs.";
inline constexpr char kEmptyBatch[] = "Vectors and IDs cannot be empty.";
inline constexpr char kContentsMismatch[] = "Mismatch between the number of vectors and items.";
inline constexpr char kMetadataMismatch[] = "Mismatch between the number of vectors and metadata.";
inline constexpr char kNonFiniteVectors[] = "Vectors must not contain NaN or infinite values.";
// An item whose vector is longer than the index takes (index/item_input.h, kMaxVectorNorm).
inline std::string VectorNormTooLarge(size_t position) {
  return "Item at index " + std::to_string(position) +
         ": the vector's Euclidean norm is above 1e18, the largest an index takes (distances "
         "are computed in 32-bit floats and would overflow); scale the vectors down.";
}
inline constexpr char kDuplicateIds[] = "Warning: Duplicate IDs detected. Skipping duplicate IDs.";
inline constexpr char kIngestPrefix[] = "Error ingesting: ";
inline constexpr char kMetadataUpdatePrefix[] = "Error updating metadata: ";
// What a batch write that failed part-way left behind, after the failure's own text.
inline constexpr char kBatchRemoved[] =
    "Nothing of this batch is stored: what was written before the failure was removed again "
    "(together with any earlier items of the batch's ids).";
inline constexpr char kBatchMayBePartlyStored[] =
    "Part of this batch may be stored; upsert the whole batch again or delete its ids.";
inline constexpr char kBatchRemovalFailed[] = " Removing it failed: ";
inline constexpr char kNoSQQuantizers[] = "No SQ quantizers found. Please train the index first.";
inline constexpr char kUnsupportedSQBits[] =
    "Unsupported sq_bits value. Only 8 or 16 are supported.";
inline constexpr char kUnsupportedQuantizationType[] = "Unsupported index type for quantization.";
inline constexpr char kUnsupportedRankingType[] = "Unsupported index type for ranking.";
inline constexpr char kQuantizedCountMismatch[] =
    "Mismatch between the number of quantized embeddings and IDs.";
inline constexpr char kUnsupportedMetric[] = "Unsupported distance metric.";

// Neither message repeats the id or the metadata: they are the caller's plaintext.
inline std::string ItemIdNotUtf8(size_t position) {
  return "Item ids must be valid UTF-8 text; the id at position " + std::to_string(position) +
         " is not.";
}
inline std::string MetadataNotStorable(size_t position, const std::string& reason) {
  return "The metadata of the item at position " + std::to_string(position) +
         " cannot be stored (" + reason +
         "): metadata must be JSON whose strings are valid Unicode without lone surrogates, whose "
         "numbers fit a double and whose objects and arrays nest at most 1000 levels deep.";
}

inline std::string DimensionMismatch(size_t given, size_t configured) {
  return "The dimension of the vectors provided (" + std::to_string(given) +
         ") doesn't match the index configuration (" + std::to_string(configured) + ").";
}

// A list id from encoding that the engine's counter map does not cover.
inline std::string ListIdOutOfRange(uint32_t list, size_t lists) {
  return "List id " + std::to_string(list) + " from encoding is out of range (number of lists: " +
         std::to_string(lists) + ")";
}

// ---- Query --------------------------------------------------------------------------------------
inline constexpr char kEmptyQueries[] = "Query vectors cannot be empty.";
inline constexpr char kNonFiniteQueries[] =
    "Query vectors must not contain NaN or infinite values.";
inline std::string QueryNormTooLarge(size_t position) {
  return "Query vector " + std::to_string(position) +
         ": its Euclidean norm is above 1e18, the largest an index takes (distances are computed "
         "in 32-bit floats and would overflow); scale the vectors down.";
}
inline constexpr char kDimensionUnset[] =
    "Index dimension is not set. Please upsert vectors first to auto-detect dimension.";
inline constexpr char kUntrainedScanWarning[] =
    "Warning: querying untrained index with more than 50000 indexed vectors.\nQueries may be "
    "slow; consider calling `TrainIndex()` to speed up queries.";

inline std::string FilteredCentroidOutOfRange(uint64_t position, size_t candidates) {
  return "Invalid filtered centroid index: " + std::to_string(position) +
         " (mapping size: " + std::to_string(candidates) + ")";
}

// ---- Item reads ---------------------------------------------------------------------------------
inline constexpr char kByteVectorSize[] = "Byte vector size is not a multiple of float size.";
inline constexpr char kPQCodesMismatch[] =
    "Stored product-quantizer codes do not match the index's codebooks.";

// ---- Training -----------------------------------------------------------------------------------
inline constexpr char kRetrainRefused[] =
    "IVF and IVFPQ indexes can only be trained once. Retraining is not supported.";
inline constexpr char kTooFewForLists[] =
    "Number of embeddings is less than the 2 * n_lists. Please ingest more data before training.";
inline constexpr uint64_t kMinTrainingVectors = 10000;
inline constexpr uint64_t kMaxLists = 2147483647;
inline constexpr uint64_t kMaxPQBits = 16;

inline std::string NotEnoughToTrain() {
  return "Not enough vectors to train. At least " + std::to_string(kMinTrainingVectors) +
         " vectors are required.";
}
inline std::string InvalidSQBits(uint64_t bits) {
  return "Invalid sq_bits value: " + std::to_string(bits) +
         ". Only 8 or 16 bits are supported for scalar quantization.";
}
inline std::string TooManyLists(uint64_t n_lists) {
  return "n_lists " + std::to_string(n_lists) + " is too large: at most " +
         std::to_string(kMaxLists) + " lists are supported.";
}
inline std::string InvalidPQBits(uint64_t bits) {
  return "Invalid pq_bits value: " + std::to_string(bits) + ". pq_bits must be between 1 and " +
         std::to_string(kMaxPQBits) + ".";
}
// A codebook of more codewords than there are vectors to train it from.
inline std::string TooManyCodewords(uint64_t bits, uint64_t vectors) {
  uint64_t most = 0;
  while (most < kMaxPQBits && (uint64_t{2} << most) <= vectors) ++most;
  return "pq_bits " + std::to_string(bits) + " asks for " + std::to_string(uint64_t{1} << bits) +
         " codewords per subvector, more than the " + std::to_string(vectors) +
         " vectors to train them from: pq_bits can be at most " + std::to_string(most) +
         " for this many vectors.";
}
inline constexpr char kZeroPQDim[] = "pq_dim cannot be 0.";
inline constexpr char kStoredRowWidth[] = "Stored vectors do not match the index dimension.";

}  // namespace vorlix::errors
