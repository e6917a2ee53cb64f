// Mini-batch k-means training of codebooks.
//
// The dimension d of the training vectors is cut into n_subvectors equal slices, and for every
// slice an independent k-means finds n_clusters codewords: k-means++ seeding on a random sample of
// the slice, then max_iters iterations, each drawing one random batch (shared by all slices),
// assigning every batch vector to its nearest centroid and pulling that centroid towards it with
// the per-centroid rate 1/count (counts start at 0 in every call and persist across iterations).
// There is no convergence test. Index training calls it with one slice and n_lists clusters (the
// coarse centroids) and, for IVFPQ, with pq_dim slices and 2^pq_bits clusters.
#pragma once

#include <cstdint>
#include <vector>

#include "common/array2d.h"
#include "common/config.h"
#include "common/interruption.h"
#include "common/quantizers.h"
#include "search/metric.h"

namespace vorlix {

struct KMeansParams {
  // Slices of the dimension; one codebook per slice.
  uint64_t n_subvectors = 1;
  // Codewords per codebook (k).
  uint64_t n_clusters = 0;
  // Set to 0 by the callers; not read.
  int32_t option = 0;
  // Mini-batch iterations; all of them run.
  uint64_t max_iters = 0;
  // Vectors per batch; 0 means 1024. A value of n or more gives batches of all n vectors.
  uint64_t batch_size = 0;
  // The caller's convergence tolerance; not read.
  double tolerance = 0.0;
  // Asked on the calling thread before every iteration and every k-means++ seeding step (see
  // common/interruption.h); empty: training always runs to the end.
  StopRequested stop_requested;
};

// Trains one codebook per slice from `data` (n vectors of d floats, one per row; never modified).
// Returns n_subvectors records in slice order, each with count = n_clusters and a freshly
// allocated n_clusters x (d / n_subvectors) array whose row j is codeword j.
//
// With b = min(n, batch_size or 1024) and a seeding sample of p = min(3 * max(b, k), n) vectors,
// a sample smaller than k (that is, fewer vectors than clusters) logs at WARNING through
// vorlix::GetLogger() "Initialization sample size (<p>) is smaller than the number of clusters
// (<k>). KMeans++ may fail to select enough unique centroids." and training continues (codewords
// may repeat).
//
// Cost: each iteration compares b vectors with k codewords of every slice (about 2 b k d
// floating-point operations), and the seeding p vectors with each of the k seeds, so a large k
// (2^pq_bits codewords) or max_iters makes a long call. When params.stop_requested answers true
// at a stop point (before an iteration or a seeding step; on the other threads the next seeding
// step), training stops: every working buffer is wiped and vorlix::Interrupted is thrown.
//
// Euclidean and SquaredEuclidean share one body (squared L2, cached centroid norms); Cosine
// assigns by clamped cosine distance and keeps centroids as running means of the raw slices.
// Seeds come from /dev/urandom and batches from the matrix library's generator: results are
// random and not reproducible.
//
// Throws, logged at ERROR through vorlix::GetLogger(), before any work:
//   std::runtime_error "Unsupported distance metric." for a metric other than 0, 1, 2;
//   std::invalid_argument "Vector dimension must be divisible by the number of subvectors." when
//     n_subvectors is 0 or does not divide d;
//   std::invalid_argument when data has no rows, n_clusters is 0, or n_clusters exceeds the
//     32-bit codeword count of a QuantizerMatrix.
// A failure inside the parallel loops (matrix-library error, exhausted memory) reaches the caller
// unchanged after the loop; partial training state is discarded.
//
// Runs shared steps with StepThreads() of the calling thread: slices are spread over the
// threads, and when there are fewer slices than threads the seeding distances, batch assignments
// and centroid updates of each slice are spread as well (same algorithm, same arithmetic). Every
// working buffer that held training data (samples, gathered batches, centroids) is zeroed before
// the call returns.
std::vector<QuantizerMatrix> TrainKMeansCodebooks(const Array2D<float>& data,
                                                  const KMeansParams& params,
                                                  DistanceMetric metric);

// Bodies: SquaredEuclidean (serving Euclidean too) and Cosine. Same contract without the metric.
template <typename Metric>
std::vector<QuantizerMatrix> TrainKMeansCodebooks(const Array2D<float>& data,
                                                  const KMeansParams& params);

}  // namespace vorlix
