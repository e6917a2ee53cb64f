#include "search/codebook_encoding.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "common/logger.h"
#include "common/parallel.h"
#include "common/shared_work.h"
#include "search/logged_errors.h"
#include "search/column_view.h"
#include "search/distance_kernels.h"
#include "search/search_errors.h"
#include "search/wipe.h"

namespace vorlix {
namespace {

namespace errors = search_errors;

// Vectors per distance matrix: bounds each thread's matrix to k_b x 256 floats, and cuts a batch
// of 10,000 vectors into some forty shares, so that the threads of the step finish close together
// (a matrix of 256 columns still keeps the matrix product at full speed).
constexpr size_t kBlock = 256;

[[noreturn]] void Fail(const char* log, const char* what) {
  GetLogger().error(log);
  throw std::invalid_argument(what);
}

[[noreturn]] void UnsupportedMetric() {
  GetLogger().error(errors::kUnsupportedMetric);
  throw std::runtime_error(errors::kUnsupportedMetric);
}

// Every check of the header, in its order. Returns d_sub.
size_t CheckArguments(const Array2D<float>& vectors, const std::vector<QuantizerMatrix>& codebooks,
                      const Array2DView<unsigned int>* out) {
  const size_t m = codebooks.size();
  const size_t dim = vectors.cols();
  const size_t d_sub = m == 0 ? 0 : dim / m;
  if (d_sub * m != dim) Fail(errors::kIndivisibleDimension, errors::kIndivisibleDimension);
  if (out != nullptr && (out->rows != vectors.rows() || out->cols != m)) {
    Fail(errors::kOutputViewLog, errors::kOutputView);
  }
  if (m > 0 && dim == 0) Fail(errors::kZeroDimension, errors::kZeroDimension);
  for (const QuantizerMatrix& codebook : codebooks) {
    const uint32_t k = static_cast<uint32_t>(codebook.count);
    if (k == 0) continue;
    if (codebook.matrix.rows() < k) Fail(errors::kCodebookTooShort, errors::kCodebookTooShort);
    if (codebook.matrix.cols() != d_sub) Fail(errors::kCodebookWidth, errors::kCodebookWidth);
  }
  return d_sub;
}

// What the blocks of one codebook are measured against, prepared once as the distance kernels
// would prepare it: the codewords normalised (cosine) or their squared norms (squared L2).
struct PreparedCodebook {
  arma::fmat normalised;  // cosine only; wiped by the caller
  arma::frowvec norms;    // squared L2 only
};

template <typename Metric>
PreparedCodebook Prepare(const QuantizerMatrix& codebook, size_t d_sub) {
  const arma::fmat codewords =
      ColumnView(codebook.matrix.data(), d_sub, static_cast<uint32_t>(codebook.count));
  PreparedCodebook prepared;
  if constexpr (std::is_same_v<Metric, Cosine>) {
    prepared.normalised = internal::NormalisedColumns(codewords);
  } else {
    prepared.norms = internal::ColumnSquaredNorms(codewords);
  }
  return prepared;
}

// Encodes after CheckArguments succeeded; code (r, b) goes to out[r * stride + b].
template <typename Metric>
void Encode(const Array2D<float>& vectors, const std::vector<QuantizerMatrix>& codebooks,
            size_t d_sub, unsigned int* out, size_t stride) {
  const size_t n = vectors.rows();
  const size_t m = codebooks.size();
  if (n == 0 || m == 0) return;

  // One work item per (codebook, block of vectors), so that a single codebook (list assignment)
  // spreads over all threads as well.
  struct Item {
    size_t codebook;
    size_t first;
  };
  std::vector<Item> items;
  for (size_t b = 0; b < m; ++b) {
    if (codebooks[b].count == 0) continue;
    for (size_t o = 0; o < n; o += kBlock) items.push_back({b, o});
  }
  if (items.empty()) return;

  std::vector<PreparedCodebook> prepared(m);
  for (size_t b = 0; b < m; ++b) {
    if (codebooks[b].count != 0) prepared[b] = Prepare<Metric>(codebooks[b], d_sub);
  }
  // Codes of one codebook in vector order, when they are not written straight to `out`.
  std::vector<uint32_t> nearest(stride == 1 ? 0 : n * m);

  const bool in_place = m == 1;  // the slice is the whole vector: blocks are read where they lie
  // A shared step (common/shared_work.h): an OpenMP team would go on spinning after the last
  // block, on the cores the upsert's next steps need.
  const size_t slots = static_cast<size_t>(StepTeamSize(items.size(), 1));
  std::vector<arma::fmat> scratch(slots), products(slots);
  ParallelErrors failures;
  ShareWork(items.size(), static_cast<int>(scratch.size()), [&](size_t t, int slot) {
    RunLogged(failures, [&] {
      const size_t b = items[t].codebook;
      const size_t o = items[t].first;
      const size_t bs = std::min(n, o + kBlock) - o;
      arma::fmat& own = scratch[static_cast<size_t>(slot)];
      if (!in_place) {
        if (own.n_elem == 0) own.set_size(d_sub, kBlock);
        for (size_t i = 0; i < bs; ++i) {
          const float* src = vectors.row(o + i) + b * d_sub;
          std::copy(src, src + d_sub, own.colptr(i));
        }
      }
      // Both operands are prvalues, so the block borrows its memory instead of copying it.
      const arma::fmat block = in_place ? ColumnView(vectors.row(o), d_sub, bs)
                                        : ColumnView(own.memptr(), d_sub, bs);
      uint32_t* codes = stride == 1 ? out + o : nearest.data() + b * n + o;
      arma::fmat& own_products = products[static_cast<size_t>(slot)];
      if constexpr (std::is_same_v<Metric, Cosine>) {
        NearestCosine(block, prepared[b].normalised, /*clamp=*/false, codes, own_products);
      } else {
        const arma::fmat codewords = ColumnView(codebooks[b].matrix.data(), d_sub,
                                                static_cast<uint32_t>(codebooks[b].count));
        NearestSquaredL2(block, codewords, prepared[b].norms.memptr(), /*clamp=*/false, codes,
                         own_products);
      }
      if (stride != 1) {
        for (size_t i = 0; i < bs; ++i) out[(o + i) * stride + b] = codes[i];
      }
    });
  });
  // Each slot's matrices (a product of 256 x 256 floats for 256 lists) are wiped on the threads
  // of a step: one after another they cost the calling thread as much as the blocks of a slot.
  ShareWork(slots, static_cast<int>(slots), [&](size_t s, int) {
    WipeMatrix(scratch[s]);
    WipeMatrix(products[s]);
  });
  for (PreparedCodebook& p : prepared) WipeMatrix(p.normalised);
  failures.Rethrow();
}

}  // namespace

template <typename Metric>
Array2D<unsigned int> EncodeWithCodebooks(const Array2D<float>& vectors,
                                          const std::vector<QuantizerMatrix>& codebooks) {
  const size_t d_sub = CheckArguments(vectors, codebooks, nullptr);
  Array2D<unsigned int> codes(vectors.rows(), codebooks.size());
  Encode<Metric>(vectors, codebooks, d_sub, codes.data(), codes.cols());
  return codes;
}

template <typename Metric>
void EncodeWithCodebooksInto(const Array2D<float>& vectors,
                             const std::vector<QuantizerMatrix>& codebooks,
                             Array2DView<unsigned int> out) {
  const size_t d_sub = CheckArguments(vectors, codebooks, &out);
  Encode<Metric>(vectors, codebooks, d_sub, out.data, out.cols);
}

template Array2D<unsigned int> EncodeWithCodebooks<SquaredEuclidean>(
    const Array2D<float>&, const std::vector<QuantizerMatrix>&);
template Array2D<unsigned int> EncodeWithCodebooks<Cosine>(const Array2D<float>&,
                                                           const std::vector<QuantizerMatrix>&);
template void EncodeWithCodebooksInto<SquaredEuclidean>(const Array2D<float>&,
                                                        const std::vector<QuantizerMatrix>&,
                                                        Array2DView<unsigned int>);
template void EncodeWithCodebooksInto<Cosine>(const Array2D<float>&,
                                              const std::vector<QuantizerMatrix>&,
                                              Array2DView<unsigned int>);

Array2D<unsigned int> EncodeWithCodebooks(const Array2D<float>& vectors,
                                          const std::vector<QuantizerMatrix>& codebooks,
                                          DistanceMetric metric) {
  switch (metric) {
    case DistanceMetric::Euclidean:
    case DistanceMetric::SquaredEuclidean:
      return EncodeWithCodebooks<SquaredEuclidean>(vectors, codebooks);
    case DistanceMetric::Cosine:
      return EncodeWithCodebooks<Cosine>(vectors, codebooks);
  }
  UnsupportedMetric();
}

void EncodeWithCodebooksInto(const Array2D<float>& vectors,
                             const std::vector<QuantizerMatrix>& codebooks,
                             Array2DView<unsigned int> out, DistanceMetric metric) {
  switch (metric) {
    case DistanceMetric::Euclidean:
    case DistanceMetric::SquaredEuclidean:
      return EncodeWithCodebooksInto<SquaredEuclidean>(vectors, codebooks, out);
    case DistanceMetric::Cosine:
      return EncodeWithCodebooksInto<Cosine>(vectors, codebooks, out);
  }
  UnsupportedMetric();
}

}  // namespace vorlix
