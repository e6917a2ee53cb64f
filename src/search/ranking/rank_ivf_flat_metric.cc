#include "search/ranking/rank_ivf_flat_metric.h"

#include <armadillo>
#include <cmath>
#include <stdexcept>
#include <type_traits>

#include "search/column_view.h"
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
  for (size_t i = 0; i < n; ++i) nan |= std::isnan(v[i]);
  return nan;
}

// Stored float vectors, read in place.
template <typename Metric>
class FlatFamily {
 public:
  struct Scratch {
    arma::fmat gathered;  // copies of scattered rows (single-query path)
    std::vector<float> distances = std::vector<float>(ranking::kChunkRows);
    Scratch() = default;
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    ~Scratch() { WipeMatrix(gathered); }
  };

  FlatFamily(Array2DView<float> vectors, Array2DView<float> queries,
             const std::vector<uint8_t>& present)
      : vectors_(vectors), queries_(queries), present_(present),
        block_(ranking::BlockSize(vectors.cols)) {}

  void CheckList(uint64_t start, uint64_t end) const {
    if (start != end && end > vectors_.rows) {
      throw std::out_of_range(errors::FlatEnd(start, end - start, vectors_.rows));
    }
  }

  void PrepareQuery(size_t, Scratch&) const {}

  template <typename Emit>
  void ScoreList(size_t q, uint32_t start, uint32_t end, Scratch& scratch, Emit&& emit) const {
    const size_t dim = vectors_.cols;
    const float* query = queries_.row(q);
    const size_t count = end - start;
    if (count < block_ || dim == 0) {
      for (uint32_t r = start; r < end; ++r) {
        if (IsPresent(present_, r)) emit(r, ScalarDistance<Metric>(query, vectors_.row(r), dim));
      }
      return;
    }
    // The list's vectors are checked before the query, as one would check a copy of the whole
    // list; without a NaN query each chunk is checked just before it is scored.
    if (HasNaN(query, dim)) {
      if (HasNaN(vectors_.row(start), count * dim)) {
        throw std::runtime_error(errors::kFlatNanEmbeddings);
      }
      throw std::runtime_error(errors::kFlatNanQuery);
    }
    const arma::fvec q_col = QueryColumn(query, dim);
    float* distances = scratch.distances.data();
    for (uint32_t first = start; first < end;) {
      const uint32_t n = static_cast<uint32_t>(std::min<size_t>(ranking::kChunkRows, end - first));
      if (HasNaN(vectors_.row(first), n * dim)) {
        throw std::runtime_error(errors::kFlatNanEmbeddings);
      }
      KernelDistances<Metric>(ColumnView(vectors_.row(first), dim, n), q_col, distances);
      if (HasNaN(distances, n)) throw std::runtime_error(errors::kFlatNanDistances);
      for (uint32_t i = 0; i < n; ++i) emit(first + i, distances[i]);
      first += n;
    }
  }

  void PrepareSingleQuery() {}

  template <typename Emit>
  void ScoreRows(const uint32_t* rows, size_t n, Scratch& scratch, Emit&& emit) const {
    const size_t dim = vectors_.cols;
    bool contiguous = true;
    for (size_t i = 1; i < n && contiguous; ++i) contiguous = rows[i] == rows[0] + i;
    const float* block = vectors_.row(rows[0]);
    if (!contiguous) {
      if (scratch.gathered.n_elem == 0) scratch.gathered.set_size(dim, ranking::kChunkRows);
      for (size_t i = 0; i < n; ++i) {
        const float* src = vectors_.row(rows[i]);
        std::copy(src, src + dim, scratch.gathered.memptr() + i * dim);
      }
      block = scratch.gathered.memptr();
    }
    float* distances = scratch.distances.data();
    KernelDistances<Metric>(ColumnView(block, dim, n), QueryColumn(queries_.row(0), dim),
                            distances);
    for (size_t i = 0; i < n; ++i) emit(rows[i], distances[i]);
  }

 private:
  Array2DView<float> vectors_;
  Array2DView<float> queries_;
  const std::vector<uint8_t>& present_;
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
  if (top_k == 0) return;

  FlatFamily<Metric> family(vectors, queries, candidates.present);
  const ranking::RankBatch batch{kLabel,          candidates,      metadata,
                                 coarse,          top_k,           include_metadata,
                                 std::is_same_v<Metric, Euclidean>};
  ranking::RankWithPaths(batch, family, result);
}

RankResult RankIVFFlatMetric(const vorlix_encrypted_index::RetrieveNeighborsResult& candidates,
                             const std::vector<std::string>& metadata,
                             const CoarseSearchResult& coarse, Array2DView<float> queries,
                             uint64_t top_k, DistanceMetric metric,
                             const std::vector<ItemFields>& include) {
  const uint64_t n_queries = coarse.n_queries;
  if (candidates.vectors.rows() == 0 || n_queries == 0 || queries.rows == 0 || top_k == 0) {
    return RankResult(n_queries, 0);
  }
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
  errors::UnsupportedMetric();
}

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
