/*
 * Ranks scalar-quantized IVF candidates, whose code rows hold one uint8 or uint16 code per
 * dimension and are decoded to floats only as they are scored. The metric-dispatching front
 * returns an empty result for empty inputs, fixes the effective top_k and picks a metric body.
 * That body checks shapes, builds KernelQueries once for all queries, and hands an SqFamily to
 * RankWithPaths. SqFamily either decodes and scores present rows one at a time, or gathers them
 * into chunks decoded once and scored for every query probing the list. Its Scratch buffers are
 * reused from chunk to chunk and wiped when destroyed.
 */
#include "search/ranking/rank_ivf_sq_metric.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <armadillo>
#include <cmath>
#include <stdexcept>
#include <type_traits>

#include "common/cpu_features.h"
#include "search/column_view.h"
#include "search/ranking/candidate_distances.h"
#include "search/ranking/candidate_rows.h"
#include "search/ranking/ranking_errors.h"
#include "search/ranking/ranking_paths.h"
#include "search/ranking/sq_decode_x86_64_v3.h"
#include "search/search_errors.h"
#include "search/wipe.h"

namespace vorlix {
namespace {

namespace errors = ranking_errors;

constexpr char kLabel[] = "RankIVFSQMetric";

// Logs and throws std::invalid_argument, using the same text for the log and for the exception.
[[noreturn]] void Invalid(const std::string& message) {
  errors::LogAndThrow<std::invalid_argument>(message, message);
}

// Decoding one code row: out[d] = code[d] * scale[d] + min[d], one fused multiply-add (a single
// rounding). Where the baseline instruction set has no FMA (x86-64 without -mfma), std::fma is a
// library call per value; processors of the x86-64-v3 level take the copy built for them, which
// computes the same values.
template <typename Code>
void DecodeCodes(const Code* codes, const float* scale, const float* min, size_t dim, float* out) {
  if (CpuHasX86_64V3()) {
    internal::x86_64_v3::DecodeSqCodes(codes, scale, min, dim, out);
    return;
  }
  // Fallback path, for example code 3, scale 0.5, min -1.0 gives fma(3, 0.5, -1.0) = 0.5.
  for (size_t d = 0; d < dim; ++d) {
    out[d] = std::fma(static_cast<float>(codes[d]), scale[d], min[d]);
  }
}

template <typename Code>
Array2DView<Code> CodeRows(const Array2D<unsigned char>& payload) {
  // Byte codes use the payload as it is; wider codes reinterpret each payload row as values of
  // Code.
  if constexpr (std::is_same_v<Code, uint8_t>) {
    return payload.view();
  } else {
    return payload.ViewAs<Code>();
  }
}

// Code rows decoded on the fly, never as a whole candidate set.
template <typename Code, typename Metric>
class SqFamily {
 public:
  // Buffers owned by one Scratch and reused across chunks and lists, so nothing is reallocated per
  // chunk.
  struct Scratch {
    arma::fmat decoded;         // up to 1024 decoded rows, one per column
    // decoded keeps its full chunk width once allocated, but only the first decoded_cols columns
    // ever hold decoded data, so only those are wiped.
    size_t decoded_cols = 0;    // columns of `decoded` written so far (the ones to wipe)
    arma::fmat normalised;      // Cosine: those rows scaled to unit length
    std::vector<float> vector;  // one decoded row (row-by-row scoring)
    std::vector<uint32_t> rows = std::vector<uint32_t>(ranking::kChunkRows);
    std::vector<float> distances = std::vector<float>(ranking::kChunkRows);
    std::vector<float> norms = std::vector<float>(ranking::kChunkRows);
    Scratch() = default;
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    ~Scratch() {
      if (decoded_cols != 0) {
        OPENSSL_cleanse(decoded.memptr(), decoded_cols * decoded.n_rows * sizeof(float));
      }
      WipeMatrix(normalised);
      if (!vector.empty()) OPENSSL_cleanse(vector.data(), vector.size() * sizeof(float));
    }
  };

  // Keeps raw pointers into sq.min and sq.scale and references to present and kernel_queries, so
  // all of them must outlive the family.
  SqFamily(Array2DView<Code> codes, Array2DView<float> queries, const SQQuantizer& sq,
           const std::vector<uint8_t>& present, const KernelQueries<Metric>& kernel_queries)
      : codes_(codes), queries_(queries), min_(sq.min.data()), scale_(sq.scale.data()),
        present_(present), kernel_queries_(kernel_queries), block_(ranking::BlockSize(codes.cols)) {}

  // The squared-L2 bodies score with the norms of the decoded rows (internal::SquaredNorm),
  // taken as each chunk is decoded and read by every query scored against it.
  static constexpr bool kNorms = !std::is_same_v<Metric, Cosine>;

  void CheckList(uint64_t start, uint64_t end) const {
    // An empty list passes even if its end lies beyond the code rows; a non-empty list must end
    // within them.
    if (start != end && end > codes_.rows) {
      throw std::out_of_range(errors::SqEnd(end, codes_.rows));
    }
  }

  // Each list is decoded once per block of queries and scored for every query probing it.
  static constexpr bool kListMajor = true;

  template <typename QueryOf, typename Sink>
  void ScoreListForQueries(uint32_t start, uint32_t end, size_t n_queries, QueryOf&& query_of,
                           Scratch& scratch, Sink&& sink) const {
    const size_t dim = codes_.cols;
    // Lists shorter than block_, or zero-dimensional codes, are scored row by row, and sink is
    // called for every query of one row before moving to the next row.
    if (end - start < block_ || dim == 0) {
      scratch.vector.resize(dim);
      for (uint32_t r = start; r < end; ++r) {
        if (!IsPresent(present_, r)) continue;
        Decode(r, scratch.vector.data());
        for (size_t i = 0; i < n_queries; ++i) {
          sink(i, ScalarDistance<Metric>(queries_.row(query_of(i)), scratch.vector.data(), dim));
        }
      }
      return;
    }
    // Present rows only, up to one chunk at a time, decoded once for all the queries.
    const auto score_chunk = [&](size_t n) {
      DecodeRows(scratch.rows.data(), n, scratch);
      for (size_t i = 0; i < n_queries; ++i) {
        ScoreDecoded(query_of(i), scratch.rows.data(), n, scratch,
                     [&](uint32_t, float distance) { sink(i, distance); });
      }
    };
    size_t n = 0;
    // Absent rows are skipped before decoding. With 2500 present rows and 1024-row chunks, the
    // chunks hold 1024, 1024 and 452 rows.
    for (uint32_t r = start; r < end; ++r) {
      if (!IsPresent(present_, r)) continue;
      scratch.rows[n++] = r;
      if (n == ranking::kChunkRows) {
        score_chunk(n);
        n = 0;
      }
    }
    if (n > 0) score_chunk(n);
  }

  // Nothing to prepare: ScoreRows decodes its own rows.
  void PrepareSingleQuery() {}

  template <typename Emit>
  void ScoreRows(const uint32_t* rows, size_t n, Scratch& scratch, Emit&& emit) const {
    // Single-query path: the rows are decoded, then scored against query 0 only.
    DecodeRows(rows, n, scratch);
    ScoreDecoded(0, rows, n, scratch, emit);
  }

 private:
  void Decode(uint32_t r, float* out) const {
    DecodeCodes(codes_.row(r), scale_, min_, codes_.cols, out);
  }

  // Decodes the n rows (n <= 1024) into scratch.decoded, one per column, and gathers their norms.
  void DecodeRows(const uint32_t* rows, size_t n, Scratch& scratch) const {
    const size_t dim = codes_.cols;
    // Allocated once as dim x kChunkRows, with decoded row i in column i at memptr + i * dim;
    // later calls reuse it unchanged.
    if (dim > 0 && scratch.decoded.n_elem == 0) scratch.decoded.set_size(dim, ranking::kChunkRows);
    // The maximum over all calls, so the destructor wipes every column that any chunk wrote.
    scratch.decoded_cols = std::max(scratch.decoded_cols, n);
    if constexpr (kNorms) {
      if (dim > 0 && CpuHasX86_64V3()) {
        for (size_t i = 0; i < n; ++i) {
          // Decodes and returns the squared norm in one pass, then returns early and skips the
          // separate norm loop below.
          scratch.norms[i] = internal::x86_64_v3::DecodeSqCodesWithNorm(
              codes_.row(rows[i]), scale_, min_, dim, scratch.decoded.memptr() + i * dim);
        }
        return;
      }
    }
    // The dim > 0 guard keeps this loop off the never-allocated matrix when rows have no
    // dimensions.
    for (size_t i = 0; i < n && dim > 0; ++i) Decode(rows[i], scratch.decoded.memptr() + i * dim);
    if constexpr (kNorms) {
      for (size_t i = 0; i < n; ++i) {
        scratch.norms[i] = internal::SquaredNorm(scratch.decoded.memptr() + i * dim, dim);
      }
    } else if (n > 0) {
      // Wipes the previous chunk's normalised rows before the assignment replaces them.
      WipeMatrix(scratch.normalised);
      scratch.normalised =
          internal::NormalisedColumns(ColumnView(scratch.decoded.memptr(), dim, n));
    }
  }

  // One kernel call of query q over the n rows DecodeRows left in scratch.
  template <typename Emit>
  void ScoreDecoded(size_t q, const uint32_t* rows, size_t n, Scratch& scratch,
                    Emit&& emit) const {
    const size_t dim = codes_.cols;
    float* distances = scratch.distances.data();
    if constexpr (kNorms) {
      const arma::fmat decoded = ColumnView(scratch.decoded.memptr(), dim, n);
      // The squared-L2 kernels take the squared norms gathered by DecodeRows for these n columns.
      kernel_queries_.Distances(decoded, scratch.norms.data(), q, distances);
    } else if (n > 0) {
      // KernelDistances with the normalising done once per chunk: the same values.
      kernel_queries_.Distances(scratch.normalised, nullptr, q, distances);
    }
    // Emits in the order of rows, so callers see distances paired with their own row numbers.
    for (size_t i = 0; i < n; ++i) emit(rows[i], distances[i]);
  }

  Array2DView<Code> codes_;
  Array2DView<float> queries_;
  const float* min_;
  const float* scale_;
  const std::vector<uint8_t>& present_;
  const KernelQueries<Metric>& kernel_queries_;
  // List length at or above which the chunked, decode-once path is used.
  size_t block_;
};

}  // namespace

template <typename Code, typename Metric>
void RankIVFSQMetric(const vorlix_encrypted_index::RetrieveNeighborsResult& candidates,
                     const std::vector<std::string>& metadata, const CoarseSearchResult& coarse,
                     Array2DView<float> queries, const SQQuantizer& sq, uint32_t top_k,
                     const std::vector<ItemFields>& include, RankResult& result) {
  const Array2DView<Code> codes = CodeRows<Code>(candidates.vectors);
  const size_t dim = codes.cols;
  const size_t keys = candidates.item_id_shas.size();
  // Checks run in this order, so the first failing one decides which exception is thrown.
  if (queries.cols != dim) {
    errors::LogAndThrow<std::invalid_argument>(errors::kSqQueryDimensionLog,
                                               errors::kSqQueryDimension);
  }
  // The quantizer needs exactly one min and one scale per code column; the message reports the
  // size of min.
  if (sq.min.size() != dim || sq.scale.size() != dim) {
    Invalid(search_errors::kSqCodesDimensionPrefix + std::to_string(sq.min.size()) +
            search_errors::kGotInfix + std::to_string(dim));
  }
  if (codes.rows != keys) {
    errors::LogAndThrow<std::invalid_argument>(errors::kIdsAndRowsLog, errors::kIdsAndRows);
  }
  const bool include_metadata = IncludesMetadata(include);
  if (include_metadata && metadata.size() != keys) {
    Invalid(errors::MetadataSize(kLabel, metadata.size(), keys));
  }
  CheckCandidateBatch(kLabel, candidates, coarse, queries.rows);
  // A zero top_k returns only after every check, so malformed input still throws.
  if (top_k == 0) return;

  // Built once per call and read by reference by the family for every list and chunk.
  const KernelQueries<Metric> kernel_queries(queries);
  SqFamily<Code, Metric> family(codes, queries, sq, candidates.present, kernel_queries);
  const ranking::RankBatch batch{kLabel,          candidates,      metadata,
                                 coarse,          top_k,           include_metadata,
                                 std::is_same_v<Metric, Euclidean>};
  ranking::RankWithPaths(batch, family, result);
}

template <typename Code>
RankResult RankIVFSQMetric(const vorlix_encrypted_index::RetrieveNeighborsResult& candidates,
                           const std::vector<std::string>& metadata,
                           const CoarseSearchResult& coarse, Array2DView<float> queries,
                           const SQQuantizer& sq, uint64_t top_k, DistanceMetric metric,
                           const std::vector<ItemFields>& include) {
  const uint64_t n_queries = coarse.n_queries;
  // Returns a result with count 0 without validating anything else.
  if (candidates.vectors.rows() == 0 || n_queries == 0 || queries.rows == 0 || top_k == 0) {
    return RankResult(n_queries, 0);
  }
  // min(top_k, number of item keys), narrowed to 32 bits.
  const uint32_t k = ranking::EffectiveTopK(top_k, candidates.item_id_shas.size());
  RankResult result(n_queries, k);
  switch (metric) {
    case DistanceMetric::Cosine:
      RankIVFSQMetric<Code, Cosine>(candidates, metadata, coarse, queries, sq, k, include, result);
      return result;
    case DistanceMetric::Euclidean:
      RankIVFSQMetric<Code, Euclidean>(candidates, metadata, coarse, queries, sq, k, include,
                                       result);
      return result;
    case DistanceMetric::SquaredEuclidean:
      RankIVFSQMetric<Code, SquaredEuclidean>(candidates, metadata, coarse, queries, sq, k,
                                              include, result);
      return result;
  }
  // Reached only for a metric value outside the three enumerators.
  errors::UnsupportedMetric();
}

// Explicit instantiations of the front for byte and 16-bit codes.
template RankResult RankIVFSQMetric<uint8_t>(
    const vorlix_encrypted_index::RetrieveNeighborsResult&, const std::vector<std::string>&,
    const CoarseSearchResult&, Array2DView<float>, const SQQuantizer&, uint64_t, DistanceMetric,
    const std::vector<ItemFields>&);
template RankResult RankIVFSQMetric<uint16_t>(
    const vorlix_encrypted_index::RetrieveNeighborsResult&, const std::vector<std::string>&,
    const CoarseSearchResult&, Array2DView<float>, const SQQuantizer&, uint64_t, DistanceMetric,
    const std::vector<ItemFields>&);

// Instantiates the six bodies, one per code width and metric, that the fronts call.
#define VORLIX_SQ_BODY(Code, Metric)                                                            \
  template void RankIVFSQMetric<Code, Metric>(                                                  \
      const vorlix_encrypted_index::RetrieveNeighborsResult&, const std::vector<std::string>&, \
      const CoarseSearchResult&, Array2DView<float>, const SQQuantizer&, uint32_t,              \
      const std::vector<ItemFields>&, RankResult&);
VORLIX_SQ_BODY(uint8_t, Cosine)
VORLIX_SQ_BODY(uint8_t, Euclidean)
VORLIX_SQ_BODY(uint8_t, SquaredEuclidean)
VORLIX_SQ_BODY(uint16_t, Cosine)
VORLIX_SQ_BODY(uint16_t, Euclidean)
VORLIX_SQ_BODY(uint16_t, SquaredEuclidean)
#undef VORLIX_SQ_BODY

}  // namespace vorlix
