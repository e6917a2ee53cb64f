// Error texts of candidate ranking, kept in one place. Where the log line and the exception text
// differ (a final period), both are listed. Texts that name a family start with its label
// ("RankIVF", "RankIVFFlatMetric", "RankIVFSQMetric", "RankIVFPQMetric"); the functions below
// build them. No text carries a decrypted value: only counts, positions and offsets.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include "common/logger.h"
#include "search/search_errors.h"

namespace vorlix::ranking_errors {

// Logs `log` at ERROR through vorlix::GetLogger() and throws E(what).
template <typename E>
[[noreturn]] void LogAndThrow(const std::string& log, const std::string& what) {
  // The log line is written before the throw, so it is recorded even when a caller catches the
  // exception; `log` and `what` may differ, as with the paired texts below.
  GetLogger().error(log);
  throw E(what);
}

// Both the log line and the exception use the same text, so here the two match exactly, unlike the
// Log/plain pairs.
[[noreturn]] inline void UnsupportedMetric() {
  LogAndThrow<std::runtime_error>(search_errors::kUnsupportedMetric,
                                  search_errors::kUnsupportedMetric);
}

// Each pair is a log text ending in a period and an exception text without it; keep the two in
// step when either changes.
inline constexpr char kIdsAndRowsLog[] = "Matching IDs and embeddings have different sizes.";
inline constexpr char kIdsAndRows[] = "Matching IDs and embeddings have different sizes";

inline constexpr char kFlatQueryDimensionLog[] =
    "Query embedding dimension does not match item embedding.";
inline constexpr char kFlatQueryDimension[] =
    "Query embedding dimension does not match item embedding";
// The NaN texts have a single form that carries the family label, with no separate log variant.
inline constexpr char kFlatNanEmbeddings[] = "RankIVFFlatMetric: NaN detected in batch embeddings.";
inline constexpr char kFlatNanQuery[] =
    "RankIVFFlatMetric: NaN detected in batch query embedding.";
inline constexpr char kFlatNanDistances[] =
    "RankIVFFlatMetric: NaN detected in batch computed distances.";

inline constexpr char kSqQueryDimensionLog[] =
    "Query embedding dimension does not match SQ embedding dimension.";
inline constexpr char kSqQueryDimension[] =
    "Query embedding dimension does not match SQ embedding dimension";

inline constexpr char kPqQueryDimensionLog[] =
    "Query embedding dimension does not match product quantizer.";
inline constexpr char kPqQueryDimension[] =
    "Query embedding dimension does not match product quantizer";
inline constexpr char kPqNoCodebooks[] = "RankIVFPQMetric: no product-quantizer codebooks given";

// Base-10 digits with no separators, e.g. Decimal(4294967295) gives "4294967295"; all numbers in
// these texts go through it.
inline std::string Decimal(uint64_t v) { return std::to_string(v); }

// A probe position whose list would end beyond the offsets.
inline std::string CentroidIndex(const char* label, uint64_t position, uint64_t offsets) {
  // A probe position p needs offsets[p + 1], so p = 7 with 8 offsets fails and gives "<label>:
  // centroid_idx (7) + 1 >= centroid_to_matching_indices.size() (8)".
  return std::string(label) + ": centroid_idx (" + Decimal(position) +
         ") + 1 >= centroid_to_matching_indices.size() (" + Decimal(offsets) + ")";
}

inline std::string IvfEnd(uint64_t end, uint64_t keys) {
  // Unlike SqEnd and PqEnd, this compares the list end against the number of item keys rather than
  // payload rows.
  return "RankIVF: end_idx (" + Decimal(end) + ") > matching_ids.size() (" + Decimal(keys) + ")";
}

inline std::string FlatEnd(uint64_t start, uint64_t count, uint64_t rows) {
  // Reports the start and the list length, not the end: start 100, bucket_size 50 and rows 120
  // mean the list would end at 150.
  return "RankIVFFlatMetric: embedding access out of bounds. start_index=" + Decimal(start) +
         ", bucket_size=" + Decimal(count) + ", embeddings.rows()=" + Decimal(rows);
}

inline std::string SqEnd(uint64_t end, uint64_t rows) {
  // E.g. a list ending at 130 over a 120-row SQ payload gives "RankIVFSQMetric: end_index (130) >
  // sq_embeddings.rows() (120)".
  return "RankIVFSQMetric: end_index (" + Decimal(end) + ") > sq_embeddings.rows() (" +
         Decimal(rows) + ")";
}

inline std::string PqEnd(uint64_t end, uint64_t rows) {
  return "RankIVFPQMetric: end_index (" + Decimal(end) + ") > pq_embeddings.rows() (" +
         Decimal(rows) + ")";
}

inline std::string FlatNoCols(uint64_t rows, uint64_t cols) {
  return "RankIVFFlatMetric: embeddings has rows but no cols. rows=" + Decimal(rows) +
         ", cols=" + Decimal(cols);
}

// Applies only when metadata is included and there is not exactly one text per item key.
inline std::string MetadataSize(const char* label, uint64_t texts, uint64_t keys) {
  return std::string(label) + ": metadata.size() (" + Decimal(texts) + ") != item_ids.size() (" +
         Decimal(keys) + ")";
}

// Preconditions of the candidate batch that every family checks before ranking.
inline std::string PresenceSize(const char* label, uint64_t flags, uint64_t keys) {
  return std::string(label) + ": present.size() (" + Decimal(flags) + ") != item_ids.size() (" +
         Decimal(keys) + ")";
}

inline std::string TooManyCandidates(const char* label, uint64_t keys) {
  // Rows are addressed as uint32_t on the ranking paths, so the key count must fit in 32 bits.
  return std::string(label) + ": " + Decimal(keys) +
         " candidates exceed the 4294967295 one ranking call can address";
}

// Offsets must not decrease, so that every list has start <= end; position 3 names offsets[3] and
// offsets[4].
inline std::string DecreasingOffsets(const char* label, uint64_t position) {
  return std::string(label) + ": offsets[" + Decimal(position) + "] > offsets[" +
         Decimal(position + 1) + "]";
}

inline std::string ProbeRows(const char* label, uint64_t rows, uint64_t n_queries) {
  return std::string(label) + ": probes.rows() (" + Decimal(rows) + ") != n_queries (" +
         Decimal(n_queries) + ")";
}

inline std::string QueryRows(const char* label, uint64_t rows, uint64_t n_queries) {
  // Uses "<" because extra query rows are allowed; only a shortfall is an error.
  return std::string(label) + ": queries.rows (" + Decimal(rows) + ") < n_queries (" +
         Decimal(n_queries) + ")";
}

inline std::string IvfDistanceShape(uint64_t rows, uint64_t cols, uint64_t probe_rows,
                                    uint64_t probe_cols) {
  return "RankIVF: centroid_distances (" + Decimal(rows) + " x " + Decimal(cols) +
         ") does not match probes (" + Decimal(probe_rows) + " x " + Decimal(probe_cols) + ")";
}

// Each payload row holds one code per codebook, so the column count must equal the codebook count.
inline std::string PqCodeWidth(uint64_t codes, uint64_t codebooks) {
  return "RankIVFPQMetric: pq_embeddings.cols() (" + Decimal(codes) +
         ") != number of codebooks (" + Decimal(codebooks) + ")";
}

inline std::string PqCodebookShape(uint64_t codebook, uint64_t rows, uint64_t cols, uint64_t k,
                                   uint64_t d_sub) {
  // A codebook may be larger than k x d_sub; only a smaller one is rejected.
  return "RankIVFPQMetric: codebook " + Decimal(codebook) + " is " + Decimal(rows) + " x " +
         Decimal(cols) + ", expected at least " + Decimal(k) + " codewords of " +
         Decimal(d_sub) + " floats";
}

inline std::string PqCodeRange(uint64_t row, uint64_t k) {
  // Every code c must satisfy c < k, the codebook size, before it can index a codeword.
  return "RankIVFPQMetric: candidate row " + Decimal(row) +
         " holds a code not below the codebook size (" + Decimal(k) + ")";
}

}  // namespace vorlix::ranking_errors
