// Error texts of the search mathematics, kept in one place. Where the log line and the exception
// text differ (a final period), both are listed.
#pragma once

namespace vorlix::search_errors {

inline constexpr char kUnsupportedMetric[] = "Unsupported distance metric.";
inline constexpr char kNoQueries[] = "No query embeddings provided.";
inline constexpr char kIndivisibleDimension[] =
    "Vector dimension must be divisible by the number of subvectors.";
inline constexpr char kOutputViewLog[] = "Output view dimensions do not match expected dimensions.";
inline constexpr char kOutputView[] = "Output view dimensions do not match expected dimensions";
inline constexpr char kSqOutputViewLog[] = "Output view dimensions do not match input embeddings.";
inline constexpr char kSqOutputView[] = "Output view dimensions do not match input embeddings";
inline constexpr char kSqDimensionPrefix[] =
    "Embedding dimension does not match SQ quantizer dimension. Expected ";
inline constexpr char kSqCodesDimensionPrefix[] =
    "Quantized embedding dimension does not match SQ quantizer dimension. Expected ";
inline constexpr char kGotInfix[] = ", got ";

// Preconditions of the coarse quantizer and the codebooks.
inline constexpr char kNoCoarseQuantizer[] = "Coarse quantizer list is empty.";
inline constexpr char kTooFewCentroidRows[] =
    "Coarse quantizer holds fewer centroid rows than its count.";
inline constexpr char kCentroidDimension[] =
    "Centroid dimension does not match the query dimension.";
inline constexpr char kCodebookTooShort[] = "Codebook holds fewer codewords than its count.";
inline constexpr char kCodebookWidth[] = "Codebook width does not match the subvector width.";
inline constexpr char kZeroDimension[] = "Vectors of dimension 0 cannot be encoded.";

// Preconditions of k-means training.
inline constexpr char kNoTrainingVectors[] = "K-means training needs at least one vector.";
inline constexpr char kNoClusters[] = "K-means training needs at least one cluster.";
inline constexpr char kTooManyClusters[] = "K-means cluster count exceeds 2147483647.";

}  // namespace vorlix::search_errors
