/*
 * Ranks IVFFlat candidates by exact distance. The templated body validates the payload, builds
 * PreparedRows once per call (norms, NaN rows, unit copies for cosine), and hands a FlatFamily to
 * RankWithPaths, which picks a path and calls back the family's scoring methods with an emit or
 * sink. FlatFamily scores short lists row by row with ScalarDistance and longer ones chunk by
 * chunk through the kernel, after NaN checks. The non-template front handles the empty cases,
 * fixes the effective top_k, builds the result and dispatches on the metric.
 */
#include "search/ranking/rank_ivf_flat_metric.h"

#include <algorithm>
#include <armadillo>
#include <cmath>
#include <optional>
#include <stdexcept>
#include <type_traits>

#include "common/shared_work.h"
#include "search/column_view.h"
#include "search/distance_kernels.h"
#include "search/ranking/candidate_distances.h"
#include "search/ranking/candidate_rows.h"
#include "search/ranking/ranking_errors.h"
#include "search/ranking/ranking_paths.h"
#include "search/wipe.h"

namespace vorlix {
namespace {

namespace errors = ranking_errors;

constexpr char kLabel[] = "RankIVFFlatMetric";

[[noreturn]] void Invalid(const std::string& message) {
  errors::LogAndThrow<std::invalid_argument>(message, message);
}

bool HasNaN(const float* v, size_t n) {
  bool nan = false;
  // Accumulates with |= instead of returning early; v[i] != v[i] holds only for NaN, and n == 0
  // gives false.
  for (size_t i = 0; i < n; ++i) nan |= v[i] != v[i];  // the compiler vectorises this form
  return nan;
}

// What every query of a batch reads of the candidate vectors, computed once per ranking call
// rather than once per query and list: the squared norm of each row, the rows that hold a NaN,
// and for the cosine body each row scaled to unit length. The kernels given these return what
// they return on the rows themselves. `given_norms`, when it holds one value per row, are those
// norms already computed (SquaredNormsOfRows, at retrieval); otherwise they are computed here.
template <typename Metric>
class PreparedRows {
 public:
  // Only the cosine body keeps unit-length copies; the other metrics read the rows in place.
  static constexpr bool kUnit = std::is_same_v<Metric, Cosine>;

  PreparedRows(Array2DView<float> vectors, const std::vector<float>& given_norms) {
    const size_t rows = vectors.rows, dim = vectors.cols;
    // Given norms are used only when there is exactly one per row; any other size, empty included,
    // makes them computed here. norms_ then borrows given_norms' storage, which must outlive this
    // object.
    if (given_norms.size() == rows) {
      norms_ = given_norms.data();
    } else {
      computed_norms_.emplace(rows, dim, [&](size_t r, float*) { return vectors.row(r); });
      norms_ = computed_norms_->data();
    }
    for (size_t r = 0; r < rows; ++r) {
      // A row is listed when its norm is NaN; the loop runs in row order, so nan_rows_ is
      // ascending, as HasNaNRows' binary search needs.
      if (std::isnan(norms_[r])) nan_rows_.push_back(static_cast<uint32_t>(r));
    }
    if (!kUnit || dim == 0) return;
    unit_.set_size(dim, rows);
    constexpr size_t kBlockRows = 256;
    // Rows go in blocks of 256, e.g. 1000 rows give 4 blocks, the last holding rows 768 .. 999;
    // the team size follows the total rows * dim floats. Each block writes its own columns of
    // unit_, so the threads never share an output.
    ShareWork((rows + kBlockRows - 1) / kBlockRows,
              StepTeamSize(rows * dim, kPrepareGrainFloats), [&](size_t block, int) {
                const size_t end = std::min(rows, (block + 1) * kBlockRows);
                for (size_t r = block * kBlockRows; r < end; ++r) {
                  const float* row = vectors.row(r);
                  const float norm = internal::NormOrOne(row, dim);
                  // unit_ is dim x rows in column order, so column r holds row r's scaled copy as
                  // dim contiguous floats.
                  float* out = unit_.colptr(static_cast<arma::uword>(r));
                  for (size_t i = 0; i < dim; ++i) out[i] = row[i] / norm;
                }
              });
  }
  PreparedRows(const PreparedRows&) = delete;
  PreparedRows& operator=(const PreparedRows&) = delete;
  // unit_ holds copies of candidate vectors, so it is wiped before being freed.
  ~PreparedRows() { WipeMatrix(unit_); }

  // True when one of the rows first .. first + n - 1 holds a NaN.
  bool HasNaNRows(size_t first, size_t n) const {
    // Finds the first NaN row at or after first; e.g. nan_rows_ {5, 40} with first 10 and n 30
    // gives 40, which is not below 40, so the answer is false.
    const auto it = std::lower_bound(nan_rows_.begin(), nan_rows_.end(), first);
    return it != nan_rows_.end() && *it < first + n;
  }

  const float* norms() const { return norms_; }

  // The matrix the kernel reads for row r and the n - 1 rows after it: the rows themselves, or
  // their unit-length copies for the cosine body.
  const float* KernelRows(Array2DView<float> vectors, size_t r) const {
    // Both forms put row r + 1 right after row r, so n rows from r make one block that ColumnView
    // reads.
    if constexpr (kUnit) {
      return unit_.colptr(static_cast<arma::uword>(r));
    } else {
      return vectors.row(r);
    }
  }

 private:
  // Engaged only when the norms were computed here; norms_ then points into it, which is one
  // reason the class cannot be copied.
  std::optional<CandidateNorms> computed_norms_;
  const float* norms_ = nullptr;
  std::vector<uint32_t> nan_rows_;
  arma::fmat unit_;
};

// Stored float vectors, read in place.
template <typename Metric>
class FlatFamily {
 public:
  // Per-thread buffers; norms and distances hold kChunkRows values, so each kernel call they serve
  // covers at most kChunkRows rows.
  struct Scratch {
    arma::fmat gathered;  // copies of scattered rows (single-query path)
    std::vector<float> norms = std::vector<float>(ranking::kChunkRows);
    std::vector<float> distances = std::vector<float>(ranking::kChunkRows);
    bool query_nan = false;
    Scratch() = default;
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    ~Scratch() { WipeMatrix(gathered); }
  };

  FlatFamily(Array2DView<float> vectors, Array2DView<float> queries,
             const std::vector<uint8_t>& present, const PreparedRows<Metric>& prepared,
             const KernelQueries<Metric>& kernel_queries)
      : vectors_(vectors), queries_(queries), present_(present), prepared_(prepared),
        kernel_queries_(kernel_queries), block_(ranking::BlockSize(vectors.cols)) {}

  void CheckList(uint64_t start, uint64_t end) const {
    // An empty list is accepted whatever its start; a non-empty one must end within the rows.
    if (start != end && end > vectors_.rows) {
      throw std::out_of_range(errors::FlatEnd(start, end - start, vectors_.rows));
    }
  }

  void PrepareQuery(size_t q, Scratch& scratch) const {
    // Only records the query's NaN state; the throw waits until a list reaches the kernel path,
    // since lists scored row by row have no NaN checks.
    scratch.query_nan = HasNaN(queries_.row(q), vectors_.cols);
  }

  bool ScoresByKernel(uint32_t start, uint32_t end) const {
    // The list length from which the kernel is used; e.g. if block_ is 16, a 16-row list takes the
    // kernel and a 15-row list the scalar loop. Zero dim always takes the scalar loop.
    return end - start >= block_ && vectors_.cols != 0;
  }

  void ChunkDistances(size_t q, uint32_t first, uint32_t n, float* out) const {
    const size_t dim = vectors_.cols;
    // Distances of query q to rows first .. first + n - 1, given those rows' norms from the same
    // offset.
    kernel_queries_.Distances(ColumnView(prepared_.KernelRows(vectors_, first), dim, n),
                              prepared_.norms() + first, q, out);
  }

  template <typename Emit>
  void ScoreList(size_t q, uint32_t start, uint32_t end, Scratch& scratch, Emit&& emit,
                 const ranking::PrecomputedList* precomputed = nullptr) const {
    const size_t dim = vectors_.cols;
    const float* query = queries_.row(q);
    const size_t count = end - start;
    // Short lists: present rows only, scalar distances, no NaN checks.
    if (!ScoresByKernel(start, end)) {
      for (uint32_t r = start; r < end; ++r) {
        if (IsPresent(present_, r)) emit(r, ScalarDistance<Metric>(query, vectors_.row(r), dim));
      }
      return;
    }
    // The list's vectors are checked before the query, as one would check a copy of the whole
    // list.
    if (prepared_.HasNaNRows(start, count)) throw std::runtime_error(errors::kFlatNanEmbeddings);
    if (scratch.query_nan) throw std::runtime_error(errors::kFlatNanQuery);
    // Chunks of kChunkRows rows; e.g. with 1024 a 2500-row list runs chunks of 1024, 1024 and 452
    // rows, and chunk numbers the entries of precomputed->failures.
    for (uint32_t first = start, chunk = 0; first < end; ++chunk) {
      const uint32_t n = static_cast<uint32_t>(std::min<size_t>(ranking::kChunkRows, end - first));
      const float* distances = scratch.distances.data();
      if (precomputed != nullptr) {
        // A precomputed chunk that failed rethrows its stored exception where the chunk would have
        // been scored; its distances sit at the chunk's offset from the list start.
        if (precomputed->failures[chunk]) std::rethrow_exception(precomputed->failures[chunk]);
        distances = precomputed->distances + (first - start);
      } else {
        ChunkDistances(q, first, n, scratch.distances.data());
      }
      // Checked last, after the rows and the query, the order of the three NaN errors.
      if (HasNaN(distances, n)) throw std::runtime_error(errors::kFlatNanDistances);
      for (uint32_t i = 0; i < n; ++i) emit(first + i, distances[i]);
      first += n;
    }
  }

  // A batch scores each list for every query that probes it while the list's rows are in cache:
  // the same kernel calls, values and checks as ScoreList, query by query within each chunk.
  static constexpr bool kListMajor = true;

  template <typename QueryOf, typename Sink>
  void ScoreListForQueries(uint32_t start, uint32_t end, size_t n_queries, QueryOf&& query_of,
                           Scratch& scratch, Sink&& sink) const {
    const size_t dim = vectors_.cols;
    // Row outer, query inner: each present row is read once for all queries. sink receives i, the
    // query's position among n_queries, not its query number.
    if (!ScoresByKernel(start, end)) {
      for (uint32_t r = start; r < end; ++r) {
        if (!IsPresent(present_, r)) continue;
        for (size_t i = 0; i < n_queries; ++i) {
          sink(i, ScalarDistance<Metric>(queries_.row(query_of(i)), vectors_.row(r), dim));
        }
      }
      return;
    }
    if (prepared_.HasNaNRows(start, end - start)) {
      throw std::runtime_error(errors::kFlatNanEmbeddings);
    }
    // Every probing query is checked before any chunk is scored, so a NaN query throws ahead of
    // any NaN distance.
    for (size_t i = 0; i < n_queries; ++i) {
      if (HasNaN(queries_.row(query_of(i)), dim)) throw std::runtime_error(errors::kFlatNanQuery);
    }
    float* distances = scratch.distances.data();
    for (uint32_t first = start; first < end;) {
      const uint32_t n = static_cast<uint32_t>(std::min<size_t>(ranking::kChunkRows, end - first));
      // Chunk outer, query inner, so the chunk's rows stay in cache across queries; the single
      // distances buffer is overwritten per query, so sink must consume each query's values before
      // the next call.
      for (size_t i = 0; i < n_queries; ++i) {
        ChunkDistances(query_of(i), first, n, distances);
        if (HasNaN(distances, n)) throw std::runtime_error(errors::kFlatNanDistances);
        for (uint32_t j = 0; j < n; ++j) {
          if (IsPresent(present_, first + j)) sink(i, distances[j]);
        }
      }
      first += n;
    }
  }

  void PrepareSingleQuery() {}

  template <typename Emit>
  void ScoreRows(const uint32_t* rows, size_t n, Scratch& scratch, Emit&& emit) const {
    const size_t dim = vectors_.cols;
    bool contiguous = true;
    // rows[0] is read unconditionally, so n must be at least 1, and at most kChunkRows to fit the
    // scratch buffers. Contiguous means rows[0], rows[0] + 1, ...; e.g. {7, 8, 9} is read in
    // place, while {7, 9} is gathered.
    for (size_t i = 1; i < n && contiguous; ++i) contiguous = rows[i] == rows[0] + i;
    const float* block = prepared_.KernelRows(vectors_, rows[0]);
    const float* norms = prepared_.norms() + rows[0];
    if (!contiguous) {
      // Allocated on first use at full chunk size and reused; row i is copied into column i.
      if (scratch.gathered.n_elem == 0) scratch.gathered.set_size(dim, ranking::kChunkRows);
      for (size_t i = 0; i < n; ++i) {
        const float* src = prepared_.KernelRows(vectors_, rows[i]);
        std::copy(src, src + dim, scratch.gathered.memptr() + i * dim);
        scratch.norms[i] = prepared_.norms()[rows[i]];
      }
      block = scratch.gathered.memptr();
      norms = scratch.norms.data();
    }
    float* distances = scratch.distances.data();
    // Query 0, since this path serves a single query.
    kernel_queries_.Distances(ColumnView(block, dim, n), norms, 0, distances);
    // No NaN checks on this path, as the header states.
    for (size_t i = 0; i < n; ++i) emit(rows[i], distances[i]);
  }

 private:
  Array2DView<float> vectors_;
  Array2DView<float> queries_;
  // Held by reference: the family must not outlive present, prepared or kernel_queries, which
  // RankIVFFlatMetric keeps on its stack.
  const std::vector<uint8_t>& present_;
  const PreparedRows<Metric>& prepared_;
  const KernelQueries<Metric>& kernel_queries_;
  size_t block_;
};

}  // namespace

template <typename Metric>
void RankIVFFlatMetric(const vorlix_encrypted_index::RetrieveNeighborsResult& candidates,
                       const std::vector<std::string>& metadata, const CoarseSearchResult& coarse,
                       Array2DView<float> queries, uint32_t top_k,
                       const std::vector<ItemFields>& include, RankResult& result) {
  const Array2DView<float> vectors = candidates.vectors.ViewAs<float>();
  const size_t keys = candidates.item_id_shas.size();
  // The checks run in the order the header lists; rows with no columns are rejected before rows
  // are compared with keys.
  if (vectors.rows > 0 && vectors.cols == 0) Invalid(errors::FlatNoCols(vectors.rows, 0));
  if (vectors.rows != keys) {
    errors::LogAndThrow<std::invalid_argument>(errors::kIdsAndRowsLog, errors::kIdsAndRows);
  }
  const bool include_metadata = IncludesMetadata(include);
  if (include_metadata && metadata.size() != vectors.rows) {
    Invalid(errors::MetadataSize(kLabel, metadata.size(), keys));
  }
  if (queries.cols != vectors.cols) {
    errors::LogAndThrow<std::invalid_argument>(errors::kFlatQueryDimensionLog,
                                               errors::kFlatQueryDimension);
  }
  CheckCandidateBatch(kLabel, candidates, coarse, queries.rows);
  // top_k 0 returns only after all validation, leaving result as the caller built it.
  if (top_k == 0) return;

  // Built once per call and only read afterwards, by every path and thread.
  const PreparedRows<Metric> prepared(vectors, candidates.row_summaries);
  const KernelQueries<Metric> kernel_queries(queries);
  FlatFamily<Metric> family(vectors, queries, candidates.present, prepared, kernel_queries);
  const ranking::RankBatch batch{kLabel,          candidates,      metadata,
                                 coarse,          top_k,           include_metadata,
                                 std::is_same_v<Metric, Euclidean>};
  ranking::RankWithPaths(batch, family, result, vectors.cols);
}

RankResult RankIVFFlatMetric(const vorlix_encrypted_index::RetrieveNeighborsResult& candidates,
                             const std::vector<std::string>& metadata,
                             const CoarseSearchResult& coarse, Array2DView<float> queries,
                             uint64_t top_k, DistanceMetric metric,
                             const std::vector<ItemFields>& include) {
  const uint64_t n_queries = coarse.n_queries;
  // These empty cases return before any validation, as the header states.
  if (candidates.vectors.rows() == 0 || n_queries == 0 || queries.rows == 0 || top_k == 0) {
    return RankResult(n_queries, 0);
  }
  // Computed from the item keys before the body checks that rows match keys.
  const uint32_t k = ranking::EffectiveTopK(top_k, candidates.item_id_shas.size());
  RankResult result(n_queries, k);
  switch (metric) {
    case DistanceMetric::Cosine:
      RankIVFFlatMetric<Cosine>(candidates, metadata, coarse, queries, k, include, result);
      return result;
    case DistanceMetric::Euclidean:
      RankIVFFlatMetric<Euclidean>(candidates, metadata, coarse, queries, k, include, result);
      return result;
    case DistanceMetric::SquaredEuclidean:
      RankIVFFlatMetric<SquaredEuclidean>(candidates, metadata, coarse, queries, k, include,
                                          result);
      return result;
  }
  // Reached only for a value outside the three cases; per the header, UnsupportedMetric throws a
  // logged std::runtime_error.
  errors::UnsupportedMetric();
}

// Explicit instantiations, so the template declared in the header links for each of the three
// metrics.
template void RankIVFFlatMetric<Cosine>(const vorlix_encrypted_index::RetrieveNeighborsResult&,
                                        const std::vector<std::string>&,
                                        const CoarseSearchResult&, Array2DView<float>, uint32_t,
                                        const std::vector<ItemFields>&, RankResult&);
template void RankIVFFlatMetric<Euclidean>(const vorlix_encrypted_index::RetrieveNeighborsResult&,
                                           const std::vector<std::string>&,
                                           const CoarseSearchResult&, Array2DView<float>,
                                           uint32_t, const std::vector<ItemFields>&, RankResult&);
template void RankIVFFlatMetric<SquaredEuclidean>(
    const vorlix_encrypted_index::RetrieveNeighborsResult&, const std::vector<std::string>&,
    const CoarseSearchResult&, Array2DView<float>, uint32_t, const std::vector<ItemFields>&,
    RankResult&);

}  // namespace vorlix
