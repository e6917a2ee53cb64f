#include "search/kmeans.h"

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <exception>
#include <limits>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>

#include "common/interruption.h"
#include "common/logger.h"
#include "common/shared_work.h"
#include "search/logged_errors.h"
#include "search/column_view.h"
#include "search/distance_kernels.h"
#include "search/search_errors.h"
#include "search/wipe.h"

namespace vorlix {
namespace {

namespace errors = search_errors;

constexpr uint64_t kDefaultBatchSize = 1024;
// Batch columns per assignment work item: bounds each thread's products to k x 256 floats, which
// stay in cache while each column is scanned for its nearest centroid.
constexpr size_t kMaxAssignChunk = 256;
constexpr size_t kMinAssignChunk = 64;
// Batch vectors per work item of the gathering of several slices.
constexpr size_t kGatherRows = 512;
// Sample floats per thread below which a seeding step is not worth spreading over threads.
constexpr size_t kMinSeedingFloatsPerThread = size_t{1} << 15;
// A seeding vector is skipped when its centroid lies this many weights from the newest centroid
// (4 by the triangle inequality, plus a margin for rounding).
constexpr float kPruneFactor = 4.01f;

template <typename Metric>
constexpr bool kSquaredL2 = !std::is_same_v<Metric, Cosine>;

[[noreturn]] void Fail(const char* message) {
  GetLogger().error(message);
  throw std::invalid_argument(message);
}

// Draws indices 0 .. n - 1 without replacement, in random order. Keeps one permutation of all n
// indices; every draw of b is a partial Fisher-Yates shuffle of that permutation, so each batch is
// a uniformly random b-subset in uniformly random order at a cost of O(b).
class IndexSampler {
 public:
  explicit IndexSampler(size_t n) : order_(n) {
    std::iota(order_.begin(), order_.end(), size_t{0});
    std::random_device device("/dev/urandom");
    std::seed_seq seed{device(), device(), device(), device()};
    engine_.seed(seed);
  }
  // The first b entries of the returned span are the draw; valid until the next Draw.
  const size_t* Draw(size_t b) {
    const size_t n = order_.size();
    for (size_t i = 0; i < b && i + 1 < n; ++i) {
      std::uniform_int_distribution<size_t> pick(i, n - 1);
      std::swap(order_[i], order_[pick(engine_)]);
    }
    return order_.data();
  }

 private:
  std::vector<size_t> order_;
  std::mt19937_64 engine_;
};

// Runs body(i, slot) for i in [0, count) in one shared step (common/shared_work.h) of
// min(threads, count) threads, inline when that is one: the items are cut into about eight
// ranges per thread, which the threads take as they come free (a thread the scheduler has not
// run is never waited for). `slot` is unique among the threads running at once (0 on the calling
// thread), for per-thread scratch. Failures are logged and rethrown unchanged after the step.
template <typename Body>
void ParallelFor(size_t count, int threads, Body&& body) {
  threads = static_cast<int>(std::min<size_t>(static_cast<size_t>(std::max(threads, 1)), count));
  if (threads <= 1) {
    for (size_t i = 0; i < count; ++i) body(i, size_t{0});
    return;
  }
  const size_t ranges = std::min(count, static_cast<size_t>(threads) * 8);
  const size_t per = (count + ranges - 1) / ranges;
  ShareWork((count + per - 1) / per, threads, [&](size_t range, int slot) {
    RunLogged([&] {
      const size_t end = std::min(count, (range + 1) * per);
      for (size_t i = range * per; i < end; ++i) body(i, static_cast<size_t>(slot));
    });
  });
}

// The stop points of one call (common/interruption.h). The caller's hook is asked on the calling
// thread only; once it has answered true (or thrown), every thread stops at its next stop point.
// A stop seen inside a parallel step leaves it early through ParallelFor's failure handling
// (Interrupted is not logged as an error); after the step, RethrowStop passes on the hook's own
// exception when it threw, whichever thread's stop the step reported first.
class StopPoints {
 public:
  explicit StopPoints(const StopRequested& requested)
      : requested_(requested), caller_(std::this_thread::get_id()) {}

  // Throws Interrupted when a stop was asked for, asking the hook first on the calling thread.
  void Check() {
    if (!stopped_.load(std::memory_order_relaxed) && requested_ &&
        std::this_thread::get_id() == caller_) {
      bool stop = false;
      try {
        stop = requested_();
      } catch (...) {
        hook_failure_ = std::current_exception();
        stopped_.store(true, std::memory_order_relaxed);
        throw;
      }
      if (stop) stopped_.store(true, std::memory_order_relaxed);
    }
    if (stopped_.load(std::memory_order_relaxed)) throw Interrupted();
  }

  // On the calling thread, after a step that ended with Interrupted.
  [[noreturn]] void RethrowStop() {
    if (hook_failure_) std::rethrow_exception(hook_failure_);
    throw Interrupted();
  }

 private:
  const StopRequested& requested_;
  const std::thread::id caller_;
  std::atomic<bool> stopped_{false};
  std::exception_ptr hook_failure_;  // written and read on the calling thread only
};

// Working state of one slice for one call.
struct Slice {
  arma::fmat centroids;       // g x k, one codeword per column
  std::vector<float> counts;  // k, 0 at the start of the iterations
  arma::fvec norms;           // k squared centroid norms (squared-L2 family only)
};

struct Shape {
  size_t n, d, m, k, g, b, p;
};

// Copies slice `s` of the vectors listed in `rows` (count of them) into the columns of `out`.
void Gather(const Array2D<float>& data, const Shape& shape, size_t s, const size_t* rows,
            size_t count, float* out, int threads) {
  const size_t g = shape.g;
  if (g == 0) return;
  ParallelFor(count, count >= 4096 ? threads : 1, [&](size_t i, size_t) {
    const float* src = data.row(rows == nullptr ? i : rows[i]) + s * g;
    std::copy(src, src + g, out + i * g);
  });
}

// k-means++ on a sample of slice s, written into `centroids` (g x k). `threads` > 1 spreads the
// distance computations of every seeding step over that many threads.
//
// Each step measures the newest centroid against every sample vector and keeps, per vector, the
// smaller of that distance and its weight. A vector whose weight came from centroid a cannot get
// a smaller distance from the new centroid c when d(c, a) >= 4 * weight: for squared L2 the
// triangle inequality gives |x - c| >= |c - a| - |x - a| >= |x - a|, and cosine distances are half
// the squared distances between normalised vectors (a zero vector, at distance 1 from everything,
// never meets the bound). Such vectors are skipped, which leaves their weights as the full
// computation would (up to rounding) and spares reading them.
template <typename Metric>
void SeedSlice(const Array2D<float>& data, const Shape& shape, size_t s, int threads,
               StopPoints& stops, arma::fmat& centroids) {
  const size_t g = shape.g;
  const size_t k = shape.k;
  if (g == 0) return;  // codewords of dimension 0 hold nothing to seed

  // The sample S: p random vectors, or all n in stored order. A one-slice call with every vector
  // in the sample reads the training matrix where it lies.
  arma::fmat gathered;
  arma::fmat normalised;
  const MatrixWiper wipe_gathered(gathered);
  const MatrixWiper wipe_normalised(normalised);
  bool in_place = false;
  size_t q = shape.n;
  if (shape.p < shape.n) {
    IndexSampler sampler(shape.n);
    const size_t* pick = sampler.Draw(shape.p);
    q = shape.p;
    gathered.set_size(g, q);
    Gather(data, shape, s, pick, q, gathered.memptr(), threads);
  } else if (g == shape.d) {
    in_place = true;
  } else {
    gathered.set_size(g, q);
    Gather(data, shape, s, nullptr, q, gathered.memptr(), threads);
  }
  const float* sample = in_place ? data.data() : gathered.memptr();

  // The vectors distances are taken between: S itself with its squared norms, or S normalised.
  std::vector<float> norms;
  const float* points = sample;
  if constexpr (kSquaredL2<Metric>) {
    norms.resize(q);
    ParallelFor(q, q * g >= kMinSeedingFloatsPerThread ? threads : 1, [&](size_t i, size_t) {
      norms[i] = internal::SquaredNorm(sample + i * g, g);
    });
  } else {
    normalised = internal::NormalisedColumns(ColumnView(sample, g, q));
    points = normalised.memptr();
  }
  // The seeding distance from sample column c (a centroid) to sample column i, as the one-to-many
  // kernels compute it: clamped at 0 for squared L2, to [0, 2] for cosine.
  auto distance = [&](size_t i, size_t c) {
    const float dot = internal::Dot(points + i * g, points + c * g, g);
    if constexpr (kSquaredL2<Metric>) {
      return internal::ClampAtZero((norms[c] + norms[i]) - 2.0f * dot);
    } else {
      return internal::ClampToCosineRange(1.0f - dot);
    }
  };

  std::random_device device("/dev/urandom");
  std::mt19937 engine(device());
  std::uniform_int_distribution<size_t> uniform(0, q - 1);
  std::vector<size_t> chosen(k);
  chosen[0] = uniform(engine);

  constexpr uint32_t kNoOwner = std::numeric_limits<uint32_t>::max();
  std::vector<float> weights(q, FLT_MAX);
  std::vector<uint32_t> owner(q, kNoOwner);
  std::vector<float> to_newest(k, 0.0f);  // distance of each earlier centroid to the newest
  threads = static_cast<int>(std::clamp<size_t>(q * g / kMinSeedingFloatsPerThread, 1,
                                                static_cast<size_t>(std::max(threads, 1))));
  const size_t n_blocks = static_cast<size_t>(threads);
  const size_t block = (q + n_blocks - 1) / n_blocks;
  std::vector<float> partial(n_blocks, 0.0f);
  std::vector<std::vector<size_t>> candidates(n_blocks);

  for (size_t j = 1; j < k; ++j) {
    stops.Check();
    const size_t newest = chosen[j - 1];
    for (size_t a = 0; a + 1 < j; ++a) to_newest[a] = distance(chosen[a], newest);
    ParallelFor(n_blocks, threads, [&](size_t blk, size_t) {
      const size_t lo = std::min(q, blk * block);
      const size_t hi = std::min(q, lo + block);
      // First the vectors that need a distance (reading only weights and owners), then their
      // distances, fetching a few vectors ahead: the skipped vectors leave gaps that defeat the
      // hardware's sequential prefetching.
      std::vector<size_t>& todo = candidates[blk];
      todo.clear();
      for (size_t i = lo; i < hi; ++i) {
        const uint32_t a = owner[i];
        if (a == kNoOwner || !(to_newest[a] >= kPruneFactor * weights[i])) {
          todo.push_back(i);
        }
      }
      constexpr size_t kAhead = 4;
      for (size_t t = 0; t < todo.size(); ++t) {
        if (t + kAhead < todo.size()) {
          const char* next = reinterpret_cast<const char*>(points + todo[t + kAhead] * g);
          for (size_t line = 0; line < g * sizeof(float); line += 64) {
            __builtin_prefetch(next + line);
          }
        }
        const size_t i = todo[t];
        const float dv = distance(i, newest);
        if (!(weights[i] < dv)) {
          weights[i] = dv;
          owner[i] = static_cast<uint32_t>(j - 1);
        }
      }
      float sum = 0.0f;
      for (size_t i = lo; i < hi; ++i) sum += weights[i];
      partial[blk] = sum;
    });

    float total = 0.0f;
    for (float v : partial) total += v;
    size_t pick = q - 1;
    if (total <= 0.0f) {
      pick = uniform(engine);
    } else {
      // r uniform over [0, total) from one 32-bit draw; the first index whose running sum reaches
      // r wins (the last index when rounding leaves every running sum below r).
      const uint32_t u = static_cast<uint32_t>(engine());
      const float r = total * (static_cast<float>(u) * 0x1p-32f);
      float running = 0.0f;
      bool found = false;
      for (size_t blk = 0; blk < n_blocks && !found; ++blk) {
        const size_t lo = std::min(q, blk * block);
        const size_t hi = std::min(q, lo + block);
        if (running + partial[blk] < r) {
          running += partial[blk];
          continue;
        }
        for (size_t i = lo; i < hi; ++i) {
          running += weights[i];
          if (running >= r) {
            pick = i;
            found = true;
            break;
          }
        }
      }
    }
    chosen[j] = pick;
  }
  for (size_t j = 0; j < k; ++j) {
    std::copy(sample + chosen[j] * g, sample + chosen[j] * g + g, centroids.colptr(j));
  }
}

template <typename Metric>
std::vector<QuantizerMatrix> Train(const Array2D<float>& data, const KMeansParams& params) {
  Shape shape{};
  shape.n = data.rows();
  shape.d = data.cols();
  shape.m = params.n_subvectors;
  shape.k = params.n_clusters;
  if (shape.m == 0 || shape.d % shape.m != 0) Fail(errors::kIndivisibleDimension);
  if (shape.n == 0) Fail(errors::kNoTrainingVectors);
  if (shape.k == 0) Fail(errors::kNoClusters);
  if (shape.k > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
    Fail(errors::kTooManyClusters);
  }
  shape.g = shape.d / shape.m;
  shape.b = std::min<uint64_t>(shape.n, params.batch_size == 0 ? kDefaultBatchSize
                                                                : params.batch_size);
  const size_t widest = std::max(shape.b, shape.k);
  shape.p = widest >= (shape.n + 2) / 3 ? shape.n : 3 * widest;
  if (shape.p < shape.k) {
    GetLogger().warning("Initialization sample size (" + std::to_string(shape.p) +
                        ") is smaller than the number of clusters (" + std::to_string(shape.k) +
                        "). KMeans++ may fail to select enough unique centroids.");
  }
  StopPoints stops(params.stop_requested);

  const size_t m = shape.m, k = shape.k, g = shape.g, b = shape.b;
  const int n_threads = std::max(StepThreads(), 1);
  // With fewer slices than threads, each slice's work is spread over the threads as well.
  const bool split_slices = m < static_cast<size_t>(n_threads);

  std::vector<Slice> slices(m);
  // The vectors of the current batch, gathered once per iteration: slice s of batch vector t is
  // column s * b + t. Assignment and update both read them from here, in batch order.
  arma::fmat gathered;
  // Per thread slot: the products of its assignment work items, reused between them.
  std::vector<arma::fmat> products(static_cast<size_t>(n_threads));
  // Zeroes every buffer that held training data, on success and on failure alike.
  struct Wiper {
    std::vector<Slice>& slices;
    arma::fmat& gathered;
    std::vector<arma::fmat>& products;
    ~Wiper() {
      for (Slice& slice : slices) WipeMatrix(slice.centroids);
      WipeMatrix(gathered);
      for (arma::fmat& p : products) WipeMatrix(p);
    }
  } wiper{slices, gathered, products};
  if (g > 0) gathered.set_size(g, m * b);

  for (Slice& slice : slices) {
    slice.centroids.zeros(g, k);
    slice.counts.assign(k, 0.0f);
    if constexpr (kSquaredL2<Metric>) slice.norms.zeros(k);
  }

  // Seeding.
  if (split_slices) {
    for (size_t s = 0; s < m; ++s) {
      SeedSlice<Metric>(data, shape, s, n_threads, stops, slices[s].centroids);
    }
  } else {
    try {
      ParallelFor(m, n_threads, [&](size_t s, size_t) {
        SeedSlice<Metric>(data, shape, s, 1, stops, slices[s].centroids);
      });
    } catch (const Interrupted&) {
      stops.RethrowStop();
    }
  }
  if constexpr (kSquaredL2<Metric>) {
    for (Slice& slice : slices) {
      for (size_t j = 0; j < k && g > 0; ++j) {
        slice.norms[j] = internal::SquaredNorm(slice.centroids.memptr() + j * g, g);
      }
    }
  }

  // Work items of one iteration: assignment by (slice, batch columns), update by
  // (slice, centroid range). Updates of different centroids are independent, and each range
  // applies its vectors in batch order, exactly as one sequential pass would.
  const size_t per_slice_items =
      split_slices ? (static_cast<size_t>(n_threads) * 4 + m - 1) / m : 1;
  const size_t chunk =
      std::clamp((b + per_slice_items - 1) / per_slice_items, kMinAssignChunk, kMaxAssignChunk);
  const size_t chunks_per_slice = (b + chunk - 1) / chunk;
  const size_t ranges_per_slice =
      std::min(k, split_slices ? (static_cast<size_t>(n_threads) + m - 1) / m : size_t{1});
  const size_t range = (k + ranges_per_slice - 1) / ranges_per_slice;
  std::vector<uint32_t> assignment(m * b);

  IndexSampler batches(shape.n);
  for (uint64_t iter = 0; iter < params.max_iters; ++iter) {
    stops.Check();
    const size_t* batch = batches.Draw(b);

    // Several slices: every slice of a batch vector is copied while its row is in cache, before
    // the assignment (one slice: each work item gathers its own columns).
    if (m > 1 && g > 0) {
      ParallelFor((b + kGatherRows - 1) / kGatherRows, n_threads, [&](size_t part, size_t) {
        const size_t end = std::min(b, (part + 1) * kGatherRows);
        for (size_t t = part * kGatherRows; t < end; ++t) {
          const float* row = data.row(batch[t]);
          for (size_t s = 0; s < m; ++s) {
            std::copy(row + s * g, row + s * g + g, gathered.colptr(s * b + t));
          }
        }
      });
    }
    ParallelFor(m * chunks_per_slice, n_threads, [&](size_t item, size_t slot) {
      const size_t s = item / chunks_per_slice;
      const size_t c0 = (item % chunks_per_slice) * chunk;
      const size_t cs = std::min(b, c0 + chunk) - c0;
      float* columns = g > 0 ? gathered.colptr(s * b + c0) : nullptr;
      if (m == 1) Gather(data, shape, s, batch + c0, cs, columns, 1);
      const arma::fmat vectors = ColumnView(columns, g, cs);
      uint32_t* out = assignment.data() + s * b + c0;
      if constexpr (kSquaredL2<Metric>) {
        NearestSquaredL2(vectors, slices[s].centroids, slices[s].norms.memptr(), /*clamp=*/true,
                         out, products[slot]);
      } else {
        NearestCosine(vectors, internal::NormalisedColumns(slices[s].centroids), /*clamp=*/true,
                      out, products[slot]);
      }
    });

    ParallelFor(m * ranges_per_slice, n_threads, [&](size_t item, size_t) {
      const size_t s = item / ranges_per_slice;
      const size_t j0 = (item % ranges_per_slice) * range;
      const size_t j1 = std::min(k, j0 + range);
      Slice& slice = slices[s];
      const uint32_t* assigned = assignment.data() + s * b;
      std::vector<char> moved(j1 > j0 ? j1 - j0 : 0, 0);
      for (size_t t = 0; t < b; ++t) {
        const size_t j = assigned[t];
        if (j < j0 || j >= j1) continue;
        const float count = slice.counts[j] += 1.0f;
        const float rate = 1.0f / count;
        const float keep = 1.0f - rate;
        float* __restrict c = slice.centroids.memptr() + j * g;
        const float* __restrict x = gathered.colptr(s * b + t);
        for (size_t e = 0; e < g; ++e) c[e] = keep * c[e] + rate * x[e];
        moved[j - j0] = 1;
      }
      if constexpr (kSquaredL2<Metric>) {
        for (size_t j = j0; j < j1; ++j) {
          if (moved[j - j0]) {
            slice.norms[j] = internal::SquaredNorm(slice.centroids.memptr() + j * g, g);
          }
        }
      }
    });
  }

  std::vector<QuantizerMatrix> result(m);
  for (size_t s = 0; s < m; ++s) {
    result[s].count = static_cast<int32_t>(k);
    result[s].matrix = Array2D<float>(k, g);
    // Column j of the g x k centroid matrix is row j of the k x g result: same memory layout.
    if (k * g != 0) {
      std::copy(slices[s].centroids.memptr(), slices[s].centroids.memptr() + k * g,
                result[s].matrix.data());
    }
  }
  return result;
}

}  // namespace

template <typename Metric>
std::vector<QuantizerMatrix> TrainKMeansCodebooks(const Array2D<float>& data,
                                                  const KMeansParams& params) {
  return Train<Metric>(data, params);
}

template std::vector<QuantizerMatrix> TrainKMeansCodebooks<SquaredEuclidean>(const Array2D<float>&,
                                                                             const KMeansParams&);
template std::vector<QuantizerMatrix> TrainKMeansCodebooks<Cosine>(const Array2D<float>&,
                                                                   const KMeansParams&);

std::vector<QuantizerMatrix> TrainKMeansCodebooks(const Array2D<float>& data,
                                                  const KMeansParams& params,
                                                  DistanceMetric metric) {
  switch (metric) {
    case DistanceMetric::Euclidean:
    case DistanceMetric::SquaredEuclidean:
      return TrainKMeansCodebooks<SquaredEuclidean>(data, params);
    case DistanceMetric::Cosine:
      return TrainKMeansCodebooks<Cosine>(data, params);
  }
  GetLogger().error(errors::kUnsupportedMetric);
  throw std::runtime_error(errors::kUnsupportedMetric);
}

}  // namespace vorlix
