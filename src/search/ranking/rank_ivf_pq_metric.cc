#include "search/ranking/rank_ivf_pq_metric.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <stdexcept>
#include <type_traits>

#include "common/shared_work.h"
#include "search/ranking/candidate_distances.h"
#include "search/ranking/candidate_rows.h"
#include "search/ranking/pq_table.h"
#include "search/ranking/ranking_errors.h"
#include "search/ranking/ranking_paths.h"

namespace vorlix {
namespace {

namespace errors = ranking_errors;

constexpr char kLabel[] = "RankIVFPQMetric";

[[noreturn]] void Invalid(const std::string& message) {
  errors::LogAndThrow<std::invalid_argument>(message, message);
}

void Wipe(std::vector<float>& v) {
  if (!v.empty()) OPENSSL_cleanse(v.data(), v.size() * sizeof(float));
}

// Writes the present rows from r on (every row when present is null) into rows, up to one chunk or
// the end of the list, and moves r past the rows it looked at. Returns the count. Kept out of line:
// the loop stays in registers instead of the ranking loop's spilled ones.
[[gnu::noinline]] size_t NextPresentRows(const uint8_t* present, uint32_t& r, uint32_t end,
                                         uint32_t* rows) {
  size_t n = 0;
  uint32_t row = r;
  for (; row < end && n < ranking::kChunkRows; ++row) {
    rows[n] = row;
    n += present == nullptr || present[row] != 0 ? 1 : 0;
  }
  r = row;
  return n;
}

// Code rows a thread takes at a time in the passes over every candidate's codes.
constexpr size_t kCodeRowsPerBlock = 4096;

// Calls body(begin, end) for consecutive blocks of [0, rows) in a shared step.
template <typename Body>
void ForEachCodeBlock(size_t rows, Body&& body) {
  const size_t blocks = (rows + kCodeRowsPerBlock - 1) / kCodeRowsPerBlock;
  ShareWork(blocks, StepTeamSize(blocks, 2), [&](size_t b, int) {
    const size_t begin = b * kCodeRowsPerBlock;
    body(begin, std::min(rows, begin + kCodeRowsPerBlock));
  });
}

// The first present row with a code of k or more, or codes.rows when there is none.
size_t FirstCodeOutOfRange(Array2DView<uint32_t> codes, const std::vector<uint8_t>& present,
                           size_t k) {
  std::atomic<size_t> first{codes.rows};
  ForEachCodeBlock(codes.rows, [&](size_t begin, size_t end) {
    for (size_t r = begin; r < end && r < first.load(std::memory_order_relaxed); ++r) {
      if (!IsPresent(present, r)) continue;
      const uint32_t* code = codes.row(r);
      uint32_t largest = 0;
      for (size_t s = 0; s < codes.cols; ++s) largest = std::max(largest, code[s]);
      if (largest >= k) {
        size_t seen = first.load(std::memory_order_relaxed);
        while (r < seen && !first.compare_exchange_weak(seen, r, std::memory_order_relaxed)) {
        }
        return;
      }
    }
  });
  return first.load();
}

// Codes read in place from the payload rows.
template <typename Metric>
class PqFamily {
 public:
  struct Scratch {
    std::vector<float> table;  // m x k slice distances of the current query
    std::vector<uint32_t> rows = std::vector<uint32_t>(ranking::kChunkRows);
    std::vector<float> distances = std::vector<float>(ranking::kChunkRows);
    Scratch() = default;
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    ~Scratch() {
      Wipe(table);
      Wipe(distances);
    }
  };

  PqFamily(Array2DView<uint32_t> codes, Array2DView<float> queries,
           const std::vector<QuantizerMatrix>& codebooks, const std::vector<uint8_t>& present,
           bool use_table)
      : codes_(codes), queries_(queries), codebooks_(codebooks), present_(present),
        m_(codebooks.size()), k_(codebooks[0].matrix.rows()), d_sub_(codebooks[0].matrix.cols()),
        use_table_(use_table) {
    if (use_table_) Prepare();
  }

  PqFamily(const PqFamily&) = delete;
  PqFamily& operator=(const PqFamily&) = delete;
  ~PqFamily() {
    Wipe(single_table_);
    Wipe(columns_);
    if (!narrow_.empty()) OPENSSL_cleanse(narrow_.data(), narrow_.size());
  }

  void CheckList(uint64_t, uint64_t end) const {
    if (end > codes_.rows) throw std::out_of_range(errors::PqEnd(end, codes_.rows));
  }

  void PrepareQuery(size_t q, Scratch& scratch) const {
    if (use_table_) BuildTable(queries_.row(q), scratch.table);
  }

  template <typename Emit>
  void ScoreList(size_t q, uint32_t start, uint32_t end, Scratch& scratch, Emit&& emit) const {
    if (!use_table_) {
      const float* query = queries_.row(q);
      for (uint32_t r = start; r < end; ++r) {
        if (IsPresent(present_, r)) emit(r, DirectDistance(query, r));
      }
      return;
    }
    // Present rows only (an absent row's codes are not checked), up to one chunk at a time.
    const uint8_t* present = present_.empty() ? nullptr : present_.data();
    uint32_t* rows = scratch.rows.data();
    for (uint32_t r = start; r < end;) {
      const size_t n = NextPresentRows(present, r, end, rows);
      // Squared-L2 tables hold no negative entries: rows the heap would drop may stop early.
      const float bound = kSquaredL2 ? emit.Bound() : kNoBound;
      if (n > 0) ScoreTableRows(scratch.table.data(), rows, n, scratch, emit, bound);
    }
  }

  void PrepareSingleQuery() {
    if (columns_.empty()) Prepare();
    BuildTable(queries_.row(0), single_table_);
  }

  template <typename Emit>
  void ScoreRows(const uint32_t* rows, size_t n, Scratch& scratch, Emit&& emit) const {
    ScoreTableRows(single_table_.data(), rows, n, scratch, emit, kNoBound);
  }

 private:
  static constexpr bool kSquaredL2 = !std::is_same_v<Metric, Cosine>;
  static constexpr float kNoBound = std::numeric_limits<float>::infinity();

  // The table distances of the n rows (n <= 1024), emitted in order (see TableDistances for
  // `bound`).
  template <typename Emit>
  void ScoreTableRows(const float* table, const uint32_t* rows, size_t n, Scratch& scratch,
                      Emit&& emit, float bound) const {
    float* distances = scratch.distances.data();
    if (narrow_.empty()) {
      TableDistancesOfRows(table, m_, k_, codes_.data, rows, n, distances, bound);
    } else {
      TableDistancesOfRows(table, m_, k_, narrow_.data(), rows, n, distances, bound);
    }
    for (size_t i = 0; i < n; ++i) emit(rows[i], distances[i]);
  }

  const float* Codeword(size_t s, uint32_t c) const {
    const Array2D<float>& book = codebooks_[s].matrix;
    return book.data() + static_cast<size_t>(c) * book.cols();
  }

  // What table scoring reads: the codes as bytes when every code fits one (a quarter of the memory
  // to stream per query; absent rows, whose codes are not checked, become 0), and the codebooks
  // transposed.
  void Prepare() {
    if (k_ <= 256) {
      narrow_.resize(codes_.rows * m_);
      ForEachCodeBlock(codes_.rows, [&](size_t begin, size_t end) {
        for (size_t r = begin; r < end; ++r) {
          const bool present = IsPresent(present_, r);
          const uint32_t* code = codes_.row(r);
          uint8_t* out = narrow_.data() + r * m_;
          for (size_t s = 0; s < m_; ++s) out[s] = present ? static_cast<uint8_t>(code[s]) : 0;
        }
      });
    }
    Transpose();
  }

  // The first k codewords of every codebook, transposed for SliceDistances: codebook s is the
  // d_sub x k block at s * d_sub * k.
  void Transpose() {
    columns_.resize(m_ * d_sub_ * k_);
    for (size_t s = 0; s < m_; ++s) {
      float* block = columns_.data() + s * d_sub_ * k_;
      for (size_t c = 0; c < k_; ++c) {
        const float* word = Codeword(s, static_cast<uint32_t>(c));
        for (size_t e = 0; e < d_sub_; ++e) block[e * k_ + c] = word[e];
      }
    }
  }

  void BuildTable(const float* query, std::vector<float>& table) const {
    table.resize(m_ * k_);
    for (size_t s = 0; s < m_; ++s) {
      SliceDistances<Metric>(query + s * d_sub_, columns_.data() + s * d_sub_ * k_, d_sub_, k_,
                             table.data() + s * k_);
    }
  }

  float DirectDistance(const float* query, uint32_t r) const {
    const uint32_t* code = codes_.row(r);
    float sum = 0.0f;
    for (size_t s = 0; s < m_; ++s) {
      sum += ScalarDistance<Metric>(query + s * d_sub_, Codeword(s, code[s]), d_sub_);
    }
    return sum;
  }

  Array2DView<uint32_t> codes_;
  Array2DView<float> queries_;
  const std::vector<QuantizerMatrix>& codebooks_;
  const std::vector<uint8_t>& present_;
  size_t m_;
  size_t k_;
  size_t d_sub_;
  bool use_table_;
  std::vector<float> columns_;   // the codebooks transposed (table scoring only)
  std::vector<uint8_t> narrow_;  // the codes as bytes (table scoring with k <= 256 only)
  std::vector<float> single_table_;
};

}  // namespace

template <typename Metric>
void RankIVFPQMetric(const vorlix_encrypted_index::RetrieveNeighborsResult& candidates,
                     const std::vector<std::string>& metadata, const CoarseSearchResult& coarse,
                     Array2DView<float> queries, const std::vector<QuantizerMatrix>& codebooks,
                     uint32_t top_k, const std::vector<ItemFields>& include, RankResult& result) {
  const Array2DView<uint32_t> codes = candidates.vectors.ViewAs<uint32_t>();
  if (codebooks.empty()) Invalid(errors::kPqNoCodebooks);
  const size_t m = codebooks.size();
  const size_t k = codebooks[0].matrix.rows();
  const size_t d_sub = codebooks[0].matrix.cols();
  if (queries.cols != m * d_sub) {
    errors::LogAndThrow<std::invalid_argument>(errors::kPqQueryDimensionLog,
                                               errors::kPqQueryDimension);
  }
  for (size_t s = 0; s < m; ++s) {
    const Array2D<float>& book = codebooks[s].matrix;
    if (book.rows() < k || book.cols() != d_sub) {
      Invalid(errors::PqCodebookShape(s, book.rows(), book.cols(), k, d_sub));
    }
  }
  if (codes.cols != m) Invalid(errors::PqCodeWidth(codes.cols, m));
  const size_t keys = candidates.item_id_shas.size();
  if (codes.rows != keys) {
    errors::LogAndThrow<std::invalid_argument>(errors::kIdsAndRowsLog, errors::kIdsAndRows);
  }
  const bool include_metadata = IncludesMetadata(include);
  if (include_metadata && metadata.size() != keys) {
    Invalid(errors::MetadataSize(kLabel, metadata.size(), keys));
  }
  CheckCandidateBatch(kLabel, candidates, coarse, queries.rows);
  const size_t bad_row = FirstCodeOutOfRange(codes, candidates.present, k);
  if (bad_row < codes.rows) Invalid(errors::PqCodeRange(bad_row, k));
  if (top_k == 0) return;

  PqFamily<Metric> family(codes, queries, codebooks, candidates.present, keys >= k);
  const ranking::RankBatch batch{kLabel,          candidates,      metadata,
                                 coarse,          top_k,           include_metadata,
                                 std::is_same_v<Metric, Euclidean>};
  ranking::RankWithPaths(batch, family, result);
}

RankResult RankIVFPQMetric(const vorlix_encrypted_index::RetrieveNeighborsResult& candidates,
                           const std::vector<std::string>& metadata,
                           const CoarseSearchResult& coarse, Array2DView<float> queries,
                           const std::vector<QuantizerMatrix>& codebooks, uint64_t top_k,
                           DistanceMetric metric, const std::vector<ItemFields>& include) {
  const uint64_t n_queries = coarse.n_queries;
  if (candidates.vectors.rows() == 0 || n_queries == 0 || queries.rows == 0 || top_k == 0) {
    return RankResult(n_queries, 0);
  }
  const uint32_t k = ranking::EffectiveTopK(top_k, candidates.item_id_shas.size());
  RankResult result(n_queries, k);
  switch (metric) {
    case DistanceMetric::Cosine:
      RankIVFPQMetric<Cosine>(candidates, metadata, coarse, queries, codebooks, k, include,
                              result);
      return result;
    case DistanceMetric::Euclidean:
      RankIVFPQMetric<Euclidean>(candidates, metadata, coarse, queries, codebooks, k, include,
                                 result);
      return result;
    case DistanceMetric::SquaredEuclidean:
      RankIVFPQMetric<SquaredEuclidean>(candidates, metadata, coarse, queries, codebooks, k,
                                        include, result);
      return result;
  }
  errors::UnsupportedMetric();
}

#define VORLIX_PQ_BODY(Metric)                                                                  \
  template void RankIVFPQMetric<Metric>(                                                        \
      const vorlix_encrypted_index::RetrieveNeighborsResult&, const std::vector<std::string>&, \
      const CoarseSearchResult&, Array2DView<float>, const std::vector<QuantizerMatrix>&,       \
      uint32_t, const std::vector<ItemFields>&, RankResult&);
VORLIX_PQ_BODY(Cosine)
VORLIX_PQ_BODY(Euclidean)
VORLIX_PQ_BODY(SquaredEuclidean)
#undef VORLIX_PQ_BODY

}  // namespace vorlix
